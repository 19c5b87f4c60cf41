// The play loop on a real io_context: message sequences, pacing by speed, ends and
// cancellation. Waits are the product's own (0.05 s to 1 s).
#include <cmath>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/replay_play.h"
#include "replay_test_util.h"
#include "support/tasks.h"

namespace bv {
namespace {

using testutil::flat_candles;
using testutil::full_indicators;

// Keeps the keys in the object's own iteration order, so comparing the result with a list checks
// the order of the fields as well as which ones are present.
std::vector<std::string> keys_of(const ojson& o) {
    std::vector<std::string> k;
    for (const auto& [key, v] : o.items()) k.push_back(key);
    return k;
}

// Each test runs the loop by hand on one io_context in the test's own thread: play() spawns it,
// the run helpers let it advance, and the checks read msgs and the engine between those runs. No
// locking is needed for that reason.
class Play : public ::testing::Test {
protected:
    // A session of `n` candles with raw arrays, cursor on `cursor`.
    void session(std::size_t n, std::int64_t cursor, bool with_indicators = true) {
        // The session has to exist before its cursor can be set; start leaves the cursor at candle
        // 0. Calling this again in the same test replaces the previous session.
        testutil::start(engine, flat_candles(n), "EUR_USD", 10000.0, with_indicators);
        testutil::state(engine).current_index = cursor;
    }
    void play(double speed) {
        // Runs at the moment of each message, so it can sample is_playing then; by the end of a
        // run the flag has usually changed. The session is tested first because a test may play
        // after ending it.
        auto send = [this](std::string m) {
            msgs.push_back(ojson::parse(m));
            playing_at_send.push_back(engine.session() && testutil::state(engine).is_playing);
        };
        // As the play command does: cancel the running loop, then start a new one.
        if (task) task->cancel();
        // The flag is raised after the old loop is cancelled and before the new one is spawned,
        // because a loop that finds is_playing false after a wait ends without sending anything
        // more.
        if (engine.session()) {
            testutil::state(engine).speed = speed;
            testutil::state(engine).is_playing = true;
        }
        task = Task::spawn(io.get_executor(), start_play(engine, speed, send));
    }
    // What pausing does: the session stops playing and the loop ends at its wait.
    void stop_play() {
        // The flag must be cleared here by hand: a cancelled loop leaves it as it is, so that it
        // cannot switch off a newer loop that has taken its place.
        if (engine.session()) testutil::state(engine).is_playing = false;
        task->cancel();
    }
    // Runs one handler at a time, blocking on timers when nothing is ready. The done() test keeps
    // a loop that ends early from leaving this spinning on a context without work. More than n
    // messages may have arrived on return if one handler sends several.
    void run_until_messages(std::size_t n) {
        while (msgs.size() < n && !task->done()) io.run_one();
    }
    // run() returns when no work is left and leaves the context stopped; without restart() a
    // second play in the same test would never run.
    void run_to_end() { io.run(); io.restart(); }
    std::vector<std::string> types() const {
        std::vector<std::string> t;
        for (const auto& m : msgs) t.push_back(m["type"]);
        return t;
    }

    boost::asio::io_context io;
    ReplayEngine engine;
    std::shared_ptr<Task> task;
    std::vector<ojson> msgs;
    // Lines up with msgs by index only while a test does not clear msgs, since the clearing tests
    // leave this one alone.
    std::vector<bool> playing_at_send;
};

using Types = std::vector<std::string>;

TEST(PlayPace, SpeedTable) {
    struct Row {
        double speed;
        std::int64_t bars;
        double wait;
    };
    // Below 10 it is one bar with a wait of 1/speed: 5 gives 0.2 s and 0.5 gives 2 s. From 10 up
    // the bars are a tenth of the speed rounded down, so 15 still gives 1 and 250 gives 25. Above
    // 100 the wait drops from 0.1 s to 0.05 s.
    for (const Row r : {Row{1, 1, 1.0}, Row{5, 1, 0.2}, Row{10, 1, 0.1}, Row{15, 1, 0.1}, Row{20, 2, 0.1},
                        Row{100, 10, 0.1}, Row{101, 10, 0.05}, Row{250, 25, 0.05}, Row{0.5, 1, 2.0},
                        // clamped to 0.1..1000: no wait too long for a timer, no batch without bound
                        Row{0.1, 1, 10.0}, Row{1e-11, 1, 10.0}, Row{4.9e-324, 1, 10.0}, Row{1000, 100, 0.05},
                        Row{1e300, 100, 0.05}}) {
        SCOPED_TRACE(r.speed);
        auto p = play_pace(r.speed);
        EXPECT_EQ(p.bars, r.bars);
        EXPECT_DOUBLE_EQ(p.wait_seconds, r.wait);
    }
}

TEST_F(Play, SpeedOneRevealsOneCandlePerIterationAndEndsAfterTheLastWait) {
    session(103, 100);
    // GoogleTest allows one stdout capture at a time, so each CaptureStdout needs its
    // GetCapturedStdout before the next, also where the text is thrown away.
    testing::internal::CaptureStdout();
    play(1);
    run_until_messages(2);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "[REPLAY] Starting play loop. Speed: 1.0, Index: 100/103\n");
    ASSERT_EQ(types(), (Types{"replay_candle", "replay_candle"}));
    EXPECT_EQ(msgs[0]["current_index"], 101);
    EXPECT_EQ(msgs[0]["candle"]["time"], testutil::state(engine).all_candles[101].time);
    EXPECT_EQ(msgs[1]["current_index"], 102);
    // The loop now waits its second before it ends.
    io.poll();
    // poll() runs what is ready without blocking, so the one-second timer is still pending here
    // and the flag must still be up although the last candle has been sent.
    EXPECT_FALSE(task->done());
    EXPECT_TRUE(testutil::state(engine).is_playing);
    run_to_end();
    EXPECT_EQ(msgs.size(), 2u);
    EXPECT_FALSE(testutil::state(engine).is_playing);
    EXPECT_EQ(testutil::state(engine).speed, 1.0);

    const ojson& m = msgs[1];
    EXPECT_EQ(keys_of(m), (Types{"type", "current_index", "global_offset", "total", "balance", "instrument",
                                 "timeframe", "open_trades", "pending_trades", "closed_trades", "stats", "candle",
                                 "indicators", "session_id"}));
    EXPECT_EQ(m["total"], 103);
    EXPECT_EQ(m["global_offset"], 0);
    EXPECT_EQ(m["timeframe"], "H1");
    // A single candle carries one point per series, an object and not an array. The test RSI is
    // the position plus 10, hence 112 at position 102.
    EXPECT_EQ(m["indicators"].dump(),
              R"({"rsi":{"time":1710741600,"value":112.0},"stoch_k":{"time":1710741600,"value":112.5},)"
              R"("stoch_d":{"time":1710741600,"value":112.25}})");
}

// The message type follows the number of candles actually revealed, not the speed. From cursor 97
// at speed 20 the five remaining candles go out as 2, 2 and 1, and the last one is a
// replay_candle.
TEST_F(Play, BatchesAndTheLastSingleCandle) {
    struct Case {
        double speed;
        std::int64_t cursor;   // of 103 candles
        Types types;
        std::vector<std::size_t> sizes;   // candles per message
    };
    const std::vector<Case> cases = {
        {50, 99, {"replay_batch"}, {3}},                                  // 5 per iteration, 3 left
        {20, 101, {"replay_candle"}, {1}},                                // one left at a batch speed
        {15, 99, {"replay_candle", "replay_candle", "replay_candle"}, {1, 1, 1}},
        {20, 97, {"replay_batch", "replay_batch", "replay_candle"}, {2, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        msgs.clear();
        session(103, c.cursor);
        testing::internal::CaptureStdout();
        play(c.speed);
        run_to_end();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(types(), c.types);
        // Bounded by both lengths because the type check above does not stop the test when it
        // fails.
        for (std::size_t i = 0; i < msgs.size() && i < c.sizes.size(); ++i)
            EXPECT_EQ(msgs[i]["type"] == "replay_batch" ? msgs[i]["candles"].size() : 1u, c.sizes[i]);
        EXPECT_EQ(testutil::state(engine).current_index, 102);
        EXPECT_FALSE(testutil::state(engine).is_playing);
    }
}

TEST_F(Play, BatchPointsComeFromTheRevealedPositions) {
    testutil::start(engine, flat_candles(206), "EUR_USD", 10000.0, true);
    // Speed 50 reveals positions 201 to 205. A NaN value is dropped, not sent as null, so the RSI
    // points are 201, 202, 204 and 205 and a point's index is no longer its candle's index. The
    // shortened stoch_k still covers 201 to 203.
    testutil::state(engine).all_indicators.raw[RSI][203] = NAN;
    testutil::state(engine).all_indicators.raw[STOCH_K].resize(204);   // the array ends inside the batch
    testutil::state(engine).current_index = 200;
    testing::internal::CaptureStdout();
    play(50);
    run_to_end();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(types(), Types{"replay_batch"});
    const ojson& m = msgs[0];
    EXPECT_EQ(keys_of(m), (Types{"type", "current_index", "global_offset", "total", "balance", "instrument",
                                 "timeframe", "open_trades", "pending_trades", "closed_trades", "stats", "candles",
                                 "indicators", "all_indicators", "session_id"}));
    EXPECT_EQ(m["candles"].size(), 5u);
    EXPECT_EQ(m["candles"][0]["time"], testutil::state(engine).all_candles[201].time);
    ASSERT_EQ(m["indicators"]["rsi"].size(), 4u);
    EXPECT_EQ(m["indicators"]["rsi"][2]["value"], 214.0);   // position 204: 203 left out
    EXPECT_EQ(m["indicators"]["stoch_k"].size(), 3u);
    EXPECT_EQ(m["indicators"]["stoch_d"].size(), 5u);
    EXPECT_EQ(m["indicators"], m["all_indicators"]);
}

// Speed 10 takes the single-candle path and speed 50 the batch path, with candles 8 and 9 left. A
// missing series is null in the first and an empty array in the second.
TEST_F(Play, WithoutRawArrays) {
    for (double speed : {10.0, 50.0}) {
        msgs.clear();
        session(10, 7, false);
        testing::internal::CaptureStdout();
        play(speed);
        run_to_end();
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(msgs.empty());
        if (speed == 10.0)
            EXPECT_EQ(msgs[0]["indicators"].dump(), R"({"rsi":null,"stoch_k":null,"stoch_d":null})");
        else
            EXPECT_EQ(msgs[0]["indicators"].dump(), R"({"rsi":[],"stoch_k":[],"stoch_d":[]})");
    }
}

TEST_F(Play, HitMessagesFollowTheBatchWithTheStateAfterIt) {
    auto candles = flat_candles(10);
    candles[4].low = 1.0;     // second candle of the batch: stop-loss
    candles[5].high = 1.2;    // fourth: take-profit
    testutil::start(engine, candles);
    testutil::state(engine).current_index = 2;
    Trade sl = engine.open_trade(Side::buy, 0.1, 1.05);
    // No stop-loss here, or the drop to 1.0 on candle 4 would close this trade too, before candle
    // 5 reaches its target.
    Trade tp = engine.open_trade(Side::buy, 0.1, std::nullopt, 1.15);
    testing::internal::CaptureStdout();
    play(40);   // 4 candles: 3, 4, 5, 6
    // Three candles are still unrevealed after this batch, so the loop has to be stopped at its
    // wait or it would send another one.
    run_until_messages(3);
    stop_play();
    run_to_end();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(types(), (Types{"replay_batch", "trade_sl_hit", "trade_tp_hit"}));
    EXPECT_EQ(msgs[0]["candles"].size(), 4u);
    const ojson& h = msgs[1];
    EXPECT_EQ(keys_of(h), (Types{"type", "trade", "balance", "open_trades", "pending_trades", "closed_trades",
                                 "stats"}));
    EXPECT_EQ(h["trade"]["id"], sl.id);
    EXPECT_EQ(h["trade"]["result"], "SL");
    EXPECT_EQ(msgs[2]["trade"]["id"], tp.id);
    // Both hits carry the lists and balance after the whole batch.
    for (const ojson* m : {&msgs[0], &msgs[1], &msgs[2]}) {
        EXPECT_EQ((*m)["closed_trades"].size(), 2u);
        EXPECT_EQ((*m)["open_trades"].size(), 0u);
        EXPECT_EQ((*m)["balance"], msgs[2]["balance"]);
        EXPECT_EQ((*m)["stats"]["total_trades"], 2);
    }
}

// The offset starts to grow once the cursor passes 500: index 500 gives 0, 501 gives 1 and 502
// gives 2.
TEST_F(Play, GlobalOffsetFollowsTheCursor) {
    session(503, 499);
    testing::internal::CaptureStdout();
    play(10);
    run_to_end();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0]["current_index"], 500);
    EXPECT_EQ(msgs[0]["global_offset"], 0);
    EXPECT_EQ(msgs[1]["global_offset"], 1);
    EXPECT_EQ(msgs[2]["global_offset"], 2);
}

TEST_F(Play, PauseCancelsAtTheWait) {
    session(100, 10);
    testing::internal::CaptureStdout();
    play(1);
    run_until_messages(1);
    stop_play();   // what replay_pause does
    run_to_end();         // returns at once: the wait was cancelled
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(task->done());
    EXPECT_EQ(msgs.size(), 1u);
    // The cursor stays on the candle of the last message, so a pause reveals nothing that was not
    // sent.
    EXPECT_EQ(testutil::state(engine).current_index, 11);
    EXPECT_FALSE(testutil::state(engine).is_playing);
}

TEST_F(Play, ANewPlayReplacesTheRunningOne) {
    session(20, 10);
    testing::internal::CaptureStdout();
    play(1);
    run_until_messages(1);
    // play() overwrites task, so the old loop is held here to check that it really ended.
    auto first = task;
    play(50);             // cancels the first loop; the new one plays the rest
    run_to_end();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(first->done());
    ASSERT_EQ(types(), (Types{"replay_candle", "replay_batch", "replay_batch"}));
    EXPECT_EQ(msgs[1]["candles"].size(), 5u);
    EXPECT_EQ(msgs[2]["current_index"], 19);
    // The cancelled loop never cleared the flag under the new one.
    EXPECT_TRUE(playing_at_send[2]);
    // False is also what a flag cleared too early would show here, which is why the value sampled
    // at the last send is checked as well.
    EXPECT_FALSE(testutil::state(engine).is_playing);
    EXPECT_EQ(testutil::state(engine).speed, 50.0);
}

TEST_F(Play, ANewSessionEndsTheLoopAfterItsWait) {
    session(100, 10);
    testing::internal::CaptureStdout();
    play(10);
    run_until_messages(1);
    // Nothing cancels the task here: the loop wakes from its 0.1 s wait, finds the new session not
    // playing and ends without moving its cursor.
    testutil::start(engine, flat_candles(50), "GBP_USD");   // not playing
    run_to_end();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(msgs.size(), 1u);
    EXPECT_EQ(testutil::state(engine).instrument, "GBP_USD");
    EXPECT_EQ(testutil::state(engine).current_index, 0);
    EXPECT_FALSE(testutil::state(engine).is_playing);
}

// Zero, negative and non-finite speeds are refused, unlike tiny or huge finite ones, which are
// clamped. play() has raised the flag beforehand, so finding it down shows that the refused start
// lowers it, and the empty output shows that it stops before the log line.
TEST_F(Play, SpeedsOutsideTheTableDoNotPlay) {
    for (double speed : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
        SCOPED_TRACE(speed);
        session(10, 0);
        testing::internal::CaptureStdout();
        play(speed);
        run_to_end();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(task->done());
        EXPECT_TRUE(msgs.empty());
        EXPECT_EQ(testutil::state(engine).current_index, 0);
        EXPECT_FALSE(testutil::state(engine).is_playing);
    }
    // Without a session: nothing at all.
    engine.end_session();
    play(5);
    run_to_end();
    EXPECT_TRUE(task->done());
    EXPECT_TRUE(msgs.empty());
}

}  // namespace
}  // namespace bv
