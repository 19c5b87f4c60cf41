// The connection's send queue: its bound in bytes, the wait for written messages, and the
// play loop held back by a page that does not read.
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/replay_play.h"
#include "replay_test_util.h"
#include "support/tasks.h"
#include "server/websocket_server.h"

namespace bv {
namespace {

// Whether the box's sender drained everything: takes and marks written what waits.
void drain(Outbox& box) {
    while (!box.queue.empty()) {
        std::string m = box.take();
        box.sent(m.size());
    }
}

TEST(Outbox, MoreThanTheBoundWaitingClosesTheConnectionOnce) {
    boost::asio::io_context io;
    Outbox box(io.get_executor(), 100);
    int overflows = 0;
    box.on_overflow = [&] { ++overflows; };
    // One message beyond the bound is accepted when nothing else waits (a large session).
    box.push(std::string(500, 'a'));
    EXPECT_EQ(box.bytes, 500u);
    drain(box);
    EXPECT_EQ(box.bytes, 0u);
    box.push(std::string(60, 'b'));
    box.push(std::string(30, 'c'));
    EXPECT_EQ(box.peak_bytes, 500u);
    EXPECT_EQ(overflows, 0);
    box.push(std::string(20, 'd'));  // 110 bytes would wait
    EXPECT_EQ(overflows, 1);
    EXPECT_TRUE(box.failed);
    EXPECT_TRUE(box.queue.empty());
    box.push("e");
    EXPECT_EQ(overflows, 1);
    EXPECT_TRUE(box.queue.empty());
}

TEST(Outbox, WrittenWaitsForEverythingPushedBefore) {
    boost::asio::io_context io;
    Outbox box(io.get_executor());
    box.push("1");
    box.push("2");
    bool done = false;
    Task::spawn(io.get_executor(), [](Outbox& b, bool& d) -> asio::awaitable<void> {
        co_await b.written();
        d = true;
    }(box, done));
    io.poll();
    EXPECT_FALSE(done);
    std::string m = box.take();
    box.sent(m.size());
    io.poll();
    EXPECT_FALSE(done);
    box.push("3");  // pushed after the wait began: not waited for
    m = box.take();
    box.sent(m.size());
    io.poll();
    EXPECT_TRUE(done);
}

TEST(Outbox, WrittenReturnsWhenTheConnectionFails) {
    boost::asio::io_context io;
    Outbox box(io.get_executor());
    box.push("1");
    bool done = false;
    Task::spawn(io.get_executor(), [](Outbox& b, bool& d) -> asio::awaitable<void> {
        co_await b.written();
        d = true;
    }(box, done));
    io.poll();
    EXPECT_FALSE(done);
    box.fail();
    io.poll();
    EXPECT_TRUE(done);
}

TEST(PlayBackPressure, TheLoopStepsOnlyAfterThePreviousMessagesWereWritten) {
    boost::asio::io_context io;
    ReplayEngine engine;
    testutil::start(engine, testutil::flat_candles(2000), "EUR_USD", 10000.0, true);
    testutil::state(engine).current_index = 0;
    auto box = std::make_shared<Outbox>(io.get_executor());
    const SafeSend send = make_safe_send(box);
    auto task = Task::spawn(io.get_executor(),
                                    start_play(engine, 500, [&](std::string m) { send.text(std::move(m)); }, send.written));
    // Nobody writes: after ten of the pace's waits, one iteration only.
    io.run_for(std::chrono::milliseconds(500));
    EXPECT_EQ(testutil::state(engine).current_index, 50);
    EXPECT_EQ(box->queue.size(), 1u);
    // Each write lets exactly one more iteration through.
    for (int i = 2; i <= 4; ++i) {
        drain(*box);
        io.run_for(std::chrono::milliseconds(150));
        EXPECT_EQ(testutil::state(engine).current_index, 50 * i);
    }
    testutil::state(engine).is_playing = false;
    task->cancel();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(task->done());
}

}  // namespace
}  // namespace bv
