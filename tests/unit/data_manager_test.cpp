/*
 * Tests the candle store behind a chart: a bounded buffer of complete candles plus at most one
 * forming candle kept beside it. History, older pages and fresh provider data enter through
 * set_history, prepend_candles and merge_from, while ticks go into the forming candle until
 * close_candle moves it to the buffer. The tests compare the buffer's times with the expected ones
 * and look at current_candle separately. candle_table and last_candle_object are the two views
 * that join buffer and forming candle.
 */
#include "domain/data_manager.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

using namespace bv;

namespace {

// Open equals close, high and low lie 0.5 to either side, and the volume is 10, so expected values
// can be worked out from the close alone.
CandleData candle(std::int64_t time, double close = 1.0, bool complete = true) {
    return {time, close, close + 0.5, close - 0.5, close, 10, complete};
}

// Both ends are included: run(0, 180) gives the four candles 0, 60, 120 and 180. The close equals
// the time, which makes a replaced candle easy to recognise.
std::vector<CandleData> run(std::int64_t first, std::int64_t last, bool complete = true) {
    std::vector<CandleData> out;
    for (std::int64_t t = first; t <= last; t += 60) out.push_back(candle(t, static_cast<double>(t), complete));
    return out;
}

// Lists the buffer only; a forming candle does not show up here and has to be checked through
// current_candle.
std::vector<std::int64_t> times(const DataManager& dm) {
    std::vector<std::int64_t> out;
    for (const auto& c : dm.candles) out.push_back(c.time);
    return out;
}

}  // namespace

TEST(DataManager, StartsEmpty) {
    DataManager dm;
    EXPECT_EQ(dm.max_candles, 2000u);
    EXPECT_TRUE(dm.candles.empty());
    EXPECT_FALSE(dm.current_candle);
    EXPECT_EQ(dm.last_candle_object(), ojson::object());
    CandleTable t = dm.candle_table();
    EXPECT_EQ(t.rows(), 0u);
    EXPECT_FALSE(t.has_complete);
}

TEST(DataManager, SetHistory) {
    DataManager dm(3);
    // A capacity of 3 lets four candles overflow the buffer.
    dm.set_history({}, "EUR_USD", "M5");
    EXPECT_EQ(dm.instrument, "EUR_USD");
    EXPECT_EQ(dm.timeframe, "M5");
    EXPECT_TRUE(dm.candles.empty());
    EXPECT_FALSE(dm.current_candle);

    // One complete candle more than the capacity: the oldest drops out.
    dm.set_history(run(0, 180), "BTCUSDT", "M1");
    EXPECT_EQ(times(dm), (std::vector<std::int64_t>{60, 120, 180}));

    // Two incomplete candles: the last one wins, wherever it stands.
    std::vector<CandleData> list = run(0, 120);
    // Placed second in the list although its time is 500: what decides is the position in the
    // list, where the candle of 900 comes later. The complete candles 0, 60, 120 and 180 around
    // the two are then cut to the newest three.
    list.insert(list.begin() + 1, candle(500, 5.0, false));
    list.push_back(candle(900, 9.0, false));
    list.push_back(candle(180));
    dm.set_history(list, "BTCUSDT", "M1");
    EXPECT_EQ(times(dm), (std::vector<std::int64_t>{60, 120, 180}));
    ASSERT_TRUE(dm.current_candle);
    EXPECT_EQ(dm.current_candle->time, 900);

    // A new history drops the forming candle.
    dm.set_history(run(0, 60), "X", "M1");
    EXPECT_FALSE(dm.current_candle);
}

TEST(DataManager, PrependCandles) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<CandleData> held;
        std::vector<CandleData> page;
        std::vector<std::int64_t> want;
    };
    // In the second case the buffer holds 3 of 5, so two places are free. Of the page's candles
    // older than 600 (300 to 540) the newest two, 480 and 540, go in, which leaves no gap before
    // 600. Held candles are not pushed out to make room for older ones.
    const Case cases[] = {
        {"overlap dropped", 10, run(600, 720), run(420, 660), {420, 480, 540, 600, 660, 720}},
        {"room for two: the newest kept ones", 5, run(600, 720), run(300, 600), {480, 540, 600, 660, 720}},
        {"full buffer unchanged", 3, run(600, 720), run(0, 300), {600, 660, 720}},
        {"nothing older", 10, run(600, 720), run(600, 900), {600, 660, 720}},
        {"empty buffer takes the page unfiltered", 10, {}, run(900, 1020), {900, 960, 1020}},
        {"empty buffer keeps the page's last", 2, {}, run(0, 180), {120, 180}},
    };
    for (const auto& c : cases) {
        DataManager dm(c.capacity);
        dm.set_history(c.held, "GBP_USD", "M1");
        dm.prepend_candles(c.page);
        EXPECT_EQ(times(dm), c.want) << c.name;
        EXPECT_EQ(dm.instrument, "GBP_USD") << c.name;
    }
}

TEST(DataManager, MergeFromReplacesWhatTheProviderSentAgain) {
    // Held: complete 600..720 (M1) and a forming candle at 780 built from ticks.
    struct Case {
        const char* name;
        std::vector<CandleData> fresh;
        std::optional<std::int64_t> from;
        std::vector<std::int64_t> want;
        std::optional<std::int64_t> forming;
    };
    auto with_forming = [](std::vector<CandleData> list, std::int64_t t) {
        list.push_back(candle(t, 9.0, false));
        return list;
    };
    // Where fresh data joins the held candles, the result is the time from which they were
    // replaced: 720, 780 or 540. Data starting at 900 would leave 780 and 840 missing, so the held
    // candles go and the result is empty. With nothing sent, the result is 781, one past the
    // forming candle's 780.
    const Case cases[] = {
        {"from the newest complete one", with_forming(run(720, 840), 900), 720, {600, 660, 720, 780, 840}, 900},
        {"from right after it", with_forming(run(780, 840), 900), 780, {600, 660, 720, 780, 840}, 900},
        {"from further back", with_forming(run(540, 840), 900), 540, {540, 600, 660, 720, 780, 840}, 900},
        {"all complete: no forming candle", run(720, 900), 720, {600, 660, 720, 780, 840, 900}, std::nullopt},
        {"a gap would stay: everything replaced", with_forming(run(900, 960), 1020), std::nullopt, {900, 960}, 1020},
        {"nothing sent: nothing changes", {}, 781, {600, 660, 720}, 780},
    };
    for (const auto& c : cases) {
        DataManager dm(10);
        dm.set_history(with_forming(run(600, 720), 780), "BTCUSDT", "M1");
        // The held and the fresh forming candles are both built with close 9.0. This value sets
        // the held one apart, so the check for 9.0 below proves it was replaced.
        dm.current_candle->close = 1234.5;   // ticks folded in
        EXPECT_EQ(dm.merge_from(c.fresh), c.from) << c.name;
        EXPECT_EQ(times(dm), c.want) << c.name;
        // Has to stop the test on a mismatch, because current_candle is dereferenced next.
        ASSERT_EQ(dm.current_candle.has_value(), c.forming.has_value()) << c.name;
        if (c.forming) {
            EXPECT_EQ(dm.current_candle->time, *c.forming) << c.name;
        }
        if (c.forming && !c.fresh.empty()) {
            EXPECT_EQ(dm.current_candle->close, 9.0) << c.name;
        }
        EXPECT_EQ(dm.instrument, "BTCUSDT") << c.name;
    }
    // The provider's values replace the held ones at the same times.
    DataManager dm;
    dm.set_history(run(600, 720), "BTCUSDT", "M1");
    // The candle held at 720 has close 720.0 from run, so 5.0 can only have come from the merge.
    dm.merge_from({candle(720, 5.0)});
    EXPECT_EQ(dm.candles.back().close, 5.0);
}

// With no complete candle in the buffer there is no oldest time to filter by, so the whole page is
// taken.
TEST(DataManager, PrependOnFormingOnlyBufferKeepsItLast) {
    DataManager dm;
    dm.set_history({candle(100, 1.0, false)}, "GBP_USD", "M1");
    // Unfiltered: even a candle at or after the forming candle's time goes in.
    dm.prepend_candles({candle(40), candle(100), candle(160)});
    EXPECT_EQ(times(dm), (std::vector<std::int64_t>{40, 100, 160}));
    CandleTable t = dm.candle_table();
    // Three buffered candles and the forming one. It stays the last row even though its time, 100,
    // is below the 160 before it, so the rows are not sorted by time.
    ASSERT_EQ(t.rows(), 4u);
    EXPECT_EQ(t.time.back(), 100.0);
    ASSERT_TRUE(dm.current_candle);
    EXPECT_FALSE(dm.current_candle->complete);
}

TEST(DataManager, TicksFoldIntoTheFormingCandle) {
    DataManager dm;
    dm.set_history(run(0, 60), "EUR_USD", "M1");
    dm.add_tick(Tick{125, 1.1000, 1.1002, std::nullopt});
    ASSERT_TRUE(dm.current_candle);
    // The candle takes the first tick's own time and is not rounded down to the minute at 120.
    EXPECT_EQ(dm.current_candle->time, 125);
    EXPECT_EQ(dm.current_candle->volume, 1);
    // The open is the middle of the tick's two prices. The same expression gives the same double,
    // so exact equality holds here, while the decimal 1.1001 below needs a tolerance.
    EXPECT_EQ(dm.current_candle->open, (1.1000 + 1.1002) / 2);
    EXPECT_NEAR(dm.current_candle->close, 1.1001, 1e-12);
    EXPECT_FALSE(dm.current_candle->complete);

    // The prices go up to 1.2 and then down to 1.0, so high, low and close each get a value that
    // tells them apart from the open.
    dm.add_tick(Tick{150, 1.2, 1.2, std::nullopt});
    dm.add_tick(Tick{170, 1.0, 1.0, std::nullopt});
    const CandleData& c = *dm.current_candle;
    EXPECT_EQ(c.time, 125);
    EXPECT_EQ(c.volume, 3);
    EXPECT_EQ(c.open, (1.1000 + 1.1002) / 2);
    EXPECT_EQ(c.high, 1.2);
    EXPECT_EQ(c.low, 1.0);
    EXPECT_EQ(c.close, 1.0);
    // The forming candle is the last candle, as a candle object.
    EXPECT_EQ(json_text::dump(dm.last_candle_object()),
              R"({"time":125,"open":)" + json_text::real_text(c.open) + R"(,"high":1.2,"low":1.0,"close":1.0,"volume":3})");

    // A forming candle from the history keeps its provider volume and adds one per tick.
    DataManager dm2;
    dm2.set_history({candle(0), candle(60, 2.0, false)}, "X", "M1");
    dm2.add_tick(Tick{70, 3.0, 3.0, std::nullopt});
    // The history candle starts with volume 10 and one tick makes it 11. Its high rises from 2.5
    // to 3.0 and its open stays at 2.0.
    EXPECT_EQ(dm2.current_candle->volume, 11);
    EXPECT_EQ(dm2.current_candle->high, 3.0);
    EXPECT_EQ(dm2.current_candle->open, 2.0);
}

TEST(DataManager, CloseCandleMovesItIntoTheBuffer) {
    DataManager dm(2);
    dm.set_history(run(0, 60), "EUR_USD", "M1");
    dm.close_candle();   // nothing forming: nothing happens
    EXPECT_EQ(times(dm), (std::vector<std::int64_t>{0, 60}));
    dm.add_tick(Tick{120, 2.0, 2.0, std::nullopt});
    dm.close_candle();
    // The buffer was full with 0 and 60, so the closed candle of 120 pushes out the oldest.
    EXPECT_EQ(times(dm), (std::vector<std::int64_t>{60, 120}));
    EXPECT_TRUE(dm.candles.back().complete);
    EXPECT_FALSE(dm.current_candle);
    // With nothing forming, the last candle object falls back to the newest one in the buffer.
    EXPECT_EQ(dm.last_candle_object()["time"], 120);
}

TEST(DataManager, DataframeIsACopyInBufferOrder) {
    DataManager dm;
    dm.set_history({candle(0, 1.0), candle(60, 2.0), candle(120, 3.0, false)}, "EUR_USD", "M1");
    CandleTable t = dm.candle_table();
    ASSERT_EQ(t.rows(), 3u);
    EXPECT_EQ(t.time, (std::vector<double>{0, 60, 120}));
    EXPECT_EQ(t.close, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(t.volume, (std::vector<double>{10, 10, 10}));
    // Changing the table must not reach the manager, whose forming candle is checked right after.
    t.close.back() = 99.0;
    EXPECT_EQ(dm.current_candle->close, 3.0);
    EXPECT_EQ(dm.last_candle_object(),
              ojson::parse(R"({"time": 120, "open": 3.0, "high": 3.5, "low": 2.5, "close": 3.0, "volume": 10})"));
}
