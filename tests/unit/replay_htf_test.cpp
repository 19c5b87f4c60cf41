// The higher timeframe beside the replay (aggregation of the revealed candles) and the
// landing candle of a jump to a date.
#include <gtest/gtest.h>

#include "domain/higher_timeframe.h"
#include "domain/replay_engine.h"
#include "replay_test_util.h"

namespace bv {
namespace {

constexpr std::int64_t kMonday = 1710115200;   // 2024-03-11 00:00 UTC, a Monday

TEST(HigherTimeframe, PeriodStart) {
    struct Case {
        std::int64_t t, tf, start;
    };
    const std::vector<Case> cases = {
        {kMonday + 3 * 3600 + 59, 14400, kMonday},             // H4 from midnight
        {kMonday + 4 * 3600, 14400, kMonday + 4 * 3600},
        {kMonday + 23 * 3600 + 45 * 60, 86400, kMonday},       // D
        {kMonday + 6 * 86400 + 86399, 604800, kMonday},        // W from Monday, not Thursday
        {kMonday - 1, 604800, kMonday - 604800},
        {kMonday + 17 * 60, 900, kMonday + 15 * 60},           // M15
        {-1, 3600, -3600},                                     // before the epoch: downwards
    };
    for (const auto& c : cases) EXPECT_EQ(period_start(c.t, c.tf), c.start) << c.t << " " << c.tf;
}

// Hourly candles across the start of daylight saving in New York (Sunday 2024-03-10, 07:00
// UTC), folded into forex days closing at 17:00 New York: 22:00 UTC before the change,
// 21:00 UTC after it, the day between lasting 23 hours; weeks from Sunday 17:00.
TEST(HigherTimeframe, NewYorkCloseFoldingAcrossDaylightSaving) {
    constexpr std::int64_t kFri = 1709856000;   // 2024-03-08 00:00 UTC, a Friday
    const std::vector<Candle> h1 = testutil::flat_candles(4 * 24 + 2, kFri, 3600);   // to Tuesday 02:00
    struct Case {
        std::int64_t tf;
        bool ny_close;
        std::vector<std::pair<std::int64_t, std::int64_t>> periods;   // start, hours
    };
    const std::vector<Case> cases = {
        {86400, true,
         {{kFri - 2 * 3600, 22}, {kFri + 22 * 3600, 24}, {kFri + 46 * 3600, 23}, {kFri + 69 * 3600, 24},
          {kFri + 93 * 3600, 5}}},
        {86400, false, {{kFri, 24}, {kFri + 86400, 24}, {kFri + 2 * 86400, 24}, {kFri + 3 * 86400, 24}, {kFri + 4 * 86400, 2}}},
        {604800, true, {{kFri - 4 * 86400 - 2 * 3600, 69}, {kFri + 69 * 3600, 29}}},   // Sunday 17:00 EST, then EDT
        {604800, false, {{kFri - 4 * 86400, 72}, {kFri + 3 * 86400, 26}}},              // Monday 00:00 UTC
        {14400, true, {}},   // shorter periods keep their UTC grid
    };
    for (const auto& c : cases) {
        const auto folded = aggregate_candles(h1, c.tf, c.ny_close);
        if (c.periods.empty()) {
            const auto utc = aggregate_candles(h1, c.tf);
            ASSERT_EQ(folded.size(), utc.size()) << c.tf;
            for (std::size_t i = 0; i < utc.size(); ++i) EXPECT_EQ(folded[i].time, utc[i].time) << c.tf;
            continue;
        }
        ASSERT_EQ(folded.size(), c.periods.size()) << c.tf << " " << c.ny_close;
        std::int64_t first_hour = 0;
        for (std::size_t i = 0; i < folded.size(); ++i) {
            const auto [start, hours] = c.periods[i];
            EXPECT_EQ(folded[i].time, start) << c.tf << " " << c.ny_close << " period " << i;
            // flat_candles' volumes count the candles: 100 + index each.
            std::int64_t volume = 0;
            for (std::int64_t k = 0; k < hours; ++k) volume += 100 + first_hour + k;
            EXPECT_EQ(folded[i].volume, volume) << c.tf << " " << c.ny_close << " period " << i;
            if (i + 1 < folded.size()) {
                EXPECT_EQ(period_end(start, c.tf, c.ny_close), c.periods[i + 1].first) << i;
            }
            first_hour += hours;
        }
        EXPECT_EQ(first_hour, static_cast<std::int64_t>(h1.size()));
    }
    // The 23-hour day ends where the next begins, not 24 hours after its start.
    EXPECT_EQ(period_end(kFri + 47 * 3600, 86400, true), kFri + 69 * 3600);
    EXPECT_EQ(period_end(kFri + 47 * 3600, 86400, false), kFri + 2 * 86400);
}

// A daily view of a forex session follows the New York close once the session is set so:
// its periods (and their count) change, the clock does not.
TEST(HigherTimeframe, ViewFoldsAtTheNewYorkCloseWhenSet) {
    constexpr std::int64_t kFri = 1709856000;   // 2024-03-08 00:00 UTC
    ReplayEngine e;
    testutil::start(e, testutil::flat_candles(4 * 24 + 2, kFri, 3600));
    e.set_cursor(60);   // Sunday 2024-03-10 12:00 UTC
    ASSERT_TRUE(set_view(e, "D", ojson::object()));
    EXPECT_EQ(shown_total(e), 5);
    EXPECT_EQ(view_periods(e).back().time, kFri + 2 * 86400);
    const std::int64_t clock = testutil::state(e).replayed_moment();
    e.set_ny_close(true);
    EXPECT_EQ(shown_total(e), 5);
    EXPECT_EQ(view_periods(e).size(), 3u);
    EXPECT_EQ(view_periods(e).back().time, kFri + 46 * 3600);   // Saturday 17:00 EST
    EXPECT_EQ(view_periods(e).back().volume, (100 + 46 + 100 + 60) * 15 / 2);   // candles 46 to 60
    EXPECT_EQ(testutil::state(e).replayed_moment(), clock);
    // A step to the end of the shown day reveals up to Sunday 17:00 EDT (21:00 UTC), no further.
    EXPECT_EQ(base_bars_forward(e, 1), 69 - 1 - 60);
}

TEST(HigherTimeframe, ValidChoices) {
    EXPECT_TRUE(valid_higher_timeframe("H4", "M15"));
    EXPECT_TRUE(valid_higher_timeframe("W", "D"));
    EXPECT_TRUE(valid_higher_timeframe("M5", "M1"));
    EXPECT_FALSE(valid_higher_timeframe("M15", "M15"));   // not higher
    EXPECT_FALSE(valid_higher_timeframe("M5", "H1"));     // lower
    EXPECT_FALSE(valid_higher_timeframe("H4", "x"));
    EXPECT_FALSE(valid_higher_timeframe("H3", "M15"));    // no such code
}

TEST(HigherTimeframe, AggregatesOpenExtremesCloseAndVolume) {
    const std::vector<Candle> m15 = {
        {kMonday + 3 * 3600 + 45 * 60, 1.0, 1.5, 0.9, 1.2, 5},   // last of 00:00-04:00
        {kMonday + 4 * 3600, 1.2, 1.3, 1.1, 1.25, 1},
        {kMonday + 4 * 3600 + 15 * 60, 1.25, 1.6, 1.2, 1.4, 2},
        {kMonday + 5 * 3600, 1.4, 1.45, 0.8, 1.0, 3},             // a gap inside the period
    };
    const auto h4 = aggregate_candles(m15, 14400);
    ASSERT_EQ(h4.size(), 2u);
    const Candle a = h4[0], b = h4[1];
    EXPECT_EQ(a.time, kMonday);
    EXPECT_EQ(a.open, 1.0);
    EXPECT_EQ(a.close, 1.2);
    EXPECT_EQ(b.time, kMonday + 4 * 3600);
    EXPECT_EQ(b.open, 1.2);
    EXPECT_EQ(b.high, 1.6);
    EXPECT_EQ(b.low, 0.8);
    EXPECT_EQ(b.close, 1.0);
    EXPECT_EQ(b.volume, 6);
    EXPECT_TRUE(aggregate_candles({}, 14400).empty());
}

// M15 candles with rising highs: any candle from after the cursor would raise the forming
// period's high and close.
std::vector<Candle> rising_m15(std::size_t n) {
    std::vector<Candle> v;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = 1.0 + 0.001 * static_cast<double>(i);
        v.push_back({kMonday + static_cast<std::int64_t>(i) * 900, x, x + 0.0005, x - 0.0005, x + 0.0002, 1});
    }
    return v;
}

// Folding kept between calls gives what folding from nothing gives, whatever the order of
// the revealed lengths: steps inside a period, across periods, rewinds, all and nothing.
TEST(HigherTimeframe, KeptFoldingEqualsFoldingAgain) {
    const std::vector<Candle> m15 = rising_m15(200);
    std::vector<Candle> other = rising_m15(200);   // the same times, other prices and volumes
    for (Candle& c : other) {
        c.open += 1, c.high += 1, c.low += 1, c.close += 1;
        c.volume = 3;
    }
    struct Case {
        const std::vector<Candle>* list;
        std::size_t revealed;
        std::int64_t tf;
    };
    const std::vector<Case> cases = {
        {&m15, 1, 14400},   {&m15, 5, 14400},   {&m15, 16, 14400},  {&m15, 17, 14400},   // one, inside, whole, next
        {&m15, 17, 14400},  {&m15, 90, 14400},  {&m15, 40, 14400},  {&m15, 33, 14400},   // same, far, back, back to a start
        {&m15, 0, 14400},   {&m15, 200, 14400}, {&m15, 200, 3600},  {&m15, 150, 86400},  // nothing, all, other periods
        {&other, 120, 86400}, {&other, 121, 86400},                                      // another list at once
    };
    CandleFolding folding;
    for (const auto& c : cases) {
        const std::span<const Candle> lower(c.list->data(), c.revealed);
        const std::vector<Candle> want = aggregate_candles(lower, c.tf);
        const std::vector<Candle>& got = folding.fold(lower, c.tf);
        ASSERT_EQ(got.size(), want.size()) << c.revealed << " " << c.tf;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].time, want[i].time) << c.revealed << " period " << i;
            EXPECT_EQ(got[i].open, want[i].open) << c.revealed << " period " << i;
            EXPECT_EQ(got[i].high, want[i].high) << c.revealed << " period " << i;
            EXPECT_EQ(got[i].low, want[i].low) << c.revealed << " period " << i;
            EXPECT_EQ(got[i].close, want[i].close) << c.revealed << " period " << i;
            EXPECT_EQ(got[i].volume, want[i].volume) << c.revealed << " period " << i;
        }
    }
}

TEST(HigherTimeframe, ViewHoldsOnlyRevealedCandles) {
    ReplayEngine e;
    e.start_session(rising_m15(1000), instrument_record("EUR_USD"), "M15", 10000);
    testutil::state(e).side_charts[0].timeframe = "H4";
    e.step_forward(580);   // cursor on candle 580: 145:00, the second hour of the period at 144:00
    const auto revealed = e.get_visible_candles();
    const HigherTimeframeView whole = higher_timeframe_view(e, "H4", ojson::object(), std::nullopt);
    ASSERT_EQ(whole.candles.size(), 37u);   // 36 whole periods of 16 candles and the forming one
    const Candle& last = whole.candles.back();
    const Candle& cur = revealed.back();
    EXPECT_EQ(last.time, kMonday + 144 * 3600);
    EXPECT_EQ(last.open, revealed[576].open);
    EXPECT_EQ(last.close, cur.close);
    EXPECT_EQ(last.high, cur.high);
    EXPECT_EQ(last.volume, 5);
    EXPECT_LE(last.time, cur.time);
    // RSI and Stochastic over the aggregated periods, one point per period at most.
    for (const auto& pts : whole.indicators.points) {
        ASSERT_FALSE(pts.empty());
        EXPECT_LE(pts.back().time, last.time);
    }

    // The periods a step changed, from the one holding the first revealed candle.
    const auto [stepped, closed] = e.step_forward(20);   // candles 581..600: to 150:00
    const HigherTimeframeView part = higher_timeframe_view(e, "H4", ojson::object(), stepped.front().time);
    ASSERT_EQ(part.candles.size(), 2u);
    EXPECT_EQ(part.candles[0].time, kMonday + 144 * 3600);
    EXPECT_EQ(part.candles[1].time, kMonday + 148 * 3600);
    EXPECT_EQ(part.candles[1].close, e.get_visible_candles().back().close);
    for (const auto& pts : part.indicators.points)
        for (const auto& p : pts) EXPECT_GE(p.time, kMonday + 144 * 3600);

    // Back again: the forming period shrinks with the rewind.
    e.step_backward(60);
    const HigherTimeframeView back = higher_timeframe_view(e, "H4", ojson::object(), std::nullopt, 3);
    ASSERT_EQ(back.candles.size(), 3u);
    EXPECT_EQ(back.candles.back().close, e.get_visible_candles().back().close);

    const std::string msg = htf_message(e, 0, stepped.front().time);
    EXPECT_EQ(msg.rfind(R"({"type":"replay_htf_update","timeframe":"H4","candles":[)", 0), 0u) << msg.substr(0, 80);
    testutil::state(e).side_charts[0].timeframe.clear();
    EXPECT_FALSE(shows_higher_timeframe(e));
    EXPECT_EQ(htf_message(e, 0).rfind(R"({"type":"replay_htf","timeframe":"","candles":[])", 0), 0u);
}

TEST(ReplayJump, LandsOnTheCandleHoldingTheMoment) {
    ReplayEngine e;
    EXPECT_FALSE(e.jump_target(0).has_value());   // no session
    const auto candles = testutil::flat_candles(5);   // H1 from t0
    const std::int64_t t0 = candles[0].time;
    testutil::start(e, candles);
    struct Case {
        std::int64_t moment;
        std::optional<std::int64_t> index;
        bool clamped;
    };
    const std::vector<Case> cases = {
        {t0 - 1, 0, true},                 // before the history: the first candle
        {t0, 0, false},
        {t0 + 3599, 0, false},             // inside the first candle's hour
        {t0 + 2 * 3600 + 1800, 2, false},
        {t0 + 4 * 3600 + 3599, 4, false},  // the last candle's last second
        {t0 + 5 * 3600, std::nullopt, false},   // after the history: refused
    };
    for (const auto& c : cases) {
        const auto target = e.jump_target(c.moment);
        ASSERT_EQ(target.has_value(), c.index.has_value()) << c.moment;
        if (!target) continue;
        EXPECT_EQ(target->index, *c.index) << c.moment;
        EXPECT_EQ(target->clamped, c.clamped) << c.moment;
    }
}

}  // namespace
}  // namespace bv
