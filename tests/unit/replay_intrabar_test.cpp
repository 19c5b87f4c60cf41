// The order of a trade's events inside one candle: one-minute candles or the fixed rule.
#include <gtest/gtest.h>

#include "domain/intrabar.h"
#include "domain/json_out.h"
#include "domain/replay_engine.h"
#include "replay_test_util.h"

namespace bv {
namespace {

using testutil::flat_candles;

// The H1 candle the cases step onto: its range holds 1.0950 and 1.1050.
constexpr double kOpen = 1.1, kHigh = 1.1060, kLow = 1.0940;

// Open and close both sit at the midpoint, so only the high and low can reach a level: 1.1010 and
// 1.0990 give a candle that opens and closes at 1.1000.
Candle minute(std::int64_t t, double high, double low) { return {t, (high + low) / 2, high, low, (high + low) / 2, 1}; }

// Minutes of the period starting at `t0`: quiet, then `first` reached, then `second`.
std::vector<Candle> path(std::int64_t t0, double first, double second) {
    // One minute touches one level only. A level above kOpen becomes the high with the low held at
    // kOpen, any other becomes the low with the high at kOpen: 1.1050 gives the range 1.1000 to
    // 1.1050, 1.0950 gives 1.0950 to 1.1000.
    auto reach = [&](std::int64_t t, double level) {
        return level > kOpen ? minute(t, level, kOpen) : minute(t, kOpen, level);
    };
    // The two levels fall in separate minutes, at 60 and 180 seconds, so time alone settles their
    // order. The quiet minutes span 1.0990 to 1.1010 and touch none of the levels used in these
    // tests.
    return {minute(t0, 1.1010, 1.0990), reach(t0 + 60, first), minute(t0 + 120, 1.1010, 1.0990),
            reach(t0 + 180, second)};
}

// `none` means add_minute_candles is not called, `empty` that it is called with an empty list.
// Both end in the fixed rule, but only the second counts as an answer for the period.
enum class Minutes { none, empty, sl_first, tp_first, quiet };

struct OrderCase {
    const char* name;
    Side direction;
    Minutes minutes;
    std::optional<ExitReason> result;
    std::optional<ExitRule> rule;
};

// Each case opens a trade, supplies the minutes its row names, then steps onto the one candle
// whose range holds both exit levels. That candle alone cannot tell which level came first, so the
// result depends on the minutes or, failing them, on the fixed rule, which picks the stop-loss for
// buys and sells alike.
TEST(IntrabarOrder, BothLevelsInOneCandle) {
    // Buy: stop-loss 1.0950, take-profit 1.1050. Sell: stop-loss 1.1050, take-profit 1.0950.
    const std::vector<OrderCase> cases = {
        {"buy, minutes reach the stop-loss first", Side::buy, Minutes::sl_first, ExitReason::stop_loss, ExitRule::m1},
        {"buy, minutes reach the take-profit first", Side::buy, Minutes::tp_first, ExitReason::take_profit,
         ExitRule::m1},
        {"sell, minutes reach the stop-loss first", Side::sell, Minutes::sl_first, ExitReason::stop_loss, ExitRule::m1},
        {"sell, minutes reach the take-profit first", Side::sell, Minutes::tp_first, ExitReason::take_profit,
         ExitRule::m1},
        {"buy, no minute data: fixed rule", Side::buy, Minutes::none, ExitReason::stop_loss, ExitRule::fixed},
        {"sell, no minute data: fixed rule", Side::sell, Minutes::none, ExitReason::stop_loss, ExitRule::fixed},
        {"buy, the provider has no minutes: fixed rule", Side::buy, Minutes::empty, ExitReason::stop_loss,
         ExitRule::fixed},
        {"buy, minutes that reach neither level are not trusted", Side::buy, Minutes::quiet, ExitReason::stop_loss,
         ExitRule::fixed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayEngine e;
        auto candles = flat_candles(3);
        candles[1] = {candles[1].time, kOpen, kHigh, kLow, kOpen, 1};
        testutil::start(e, candles);
        const bool buy = c.direction == Side::buy;
        const double sl = buy ? 1.0950 : 1.1050, tp = buy ? 1.1050 : 1.0950;
        e.open_trade(c.direction, 0.1, sl, tp);
        // The look-ahead covers two candles, but only the one reaching both levels is asked for.
        // Its start time is the key under which the minutes are added below.
        ASSERT_EQ(e.minute_periods_needed(2), std::vector<std::int64_t>{candles[1].time});
        const std::int64_t t1 = candles[1].time;
        switch (c.minutes) {
        case Minutes::none: break;
        case Minutes::empty: e.add_minute_candles(t1, {}); break;
        case Minutes::sl_first: e.add_minute_candles(t1, path(t1, sl, tp)); break;
        case Minutes::tp_first: e.add_minute_candles(t1, path(t1, tp, sl)); break;
        case Minutes::quiet: e.add_minute_candles(t1, {minute(t1, 1.1010, 1.0990)}); break;
        }
        // Even an empty answer settles the period, otherwise a provider without minutes would be
        // asked for it again and again.
        if (c.minutes != Minutes::none) {
            EXPECT_TRUE(e.minute_periods_needed(2).empty());
        }
        auto closed = e.step_forward().second;
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].result, c.result);
        // The exit is at the level itself, not at the candle's close or extreme: a sell stopped
        // out here closes at 1.1050, though the high is 1.1060.
        EXPECT_EQ(closed[0].exit_price, c.result == ExitReason::stop_loss ? sl : tp);
        EXPECT_EQ(closed[0].exit_rule, c.rule);
        // The rule has to be on the session's own record too, not just on the trade the step
        // returns.
        EXPECT_EQ(testutil::state(e).closed_trades.back().exit_rule, c.rule);
    }
}

TEST(IntrabarOrder, OneLevelInTheCandleNeedsNoRule) {
    ReplayEngine e;
    auto candles = flat_candles(3);
    // The high of 1.1010 stays short of the take-profit at 1.1050 while the low of 1.0940 passes
    // the stop-loss at 1.0950, so there is no order to decide and the exit rule stays unset.
    candles[1] = {candles[1].time, kOpen, 1.1010, kLow, kOpen, 1};
    testutil::start(e, candles);
    e.open_trade(Side::buy, 0.1, 1.0950, 1.1050);
    EXPECT_TRUE(e.minute_periods_needed(5).empty());
    auto closed = e.step_forward().second;
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].result, ExitReason::stop_loss);
    EXPECT_EQ(closed[0].exit_rule, std::nullopt);
}

// A buy order at 1.0960 with take-profit 1.1050: the candle reaches both, the
// take-profit an hour's minutes earlier than the fill in the first case.
TEST(IntrabarOrder, OrderFilledOnTheCandleOfItsExitLevel) {
    struct Case {
        const char* name;
        bool tp_before_fill;
        bool with_minutes;
        bool closes;
        std::optional<ExitRule> rule;
    };
    // In the last row tp_before_fill has no effect, since no minutes are added.
    const std::vector<Case> cases = {
        {"take-profit reached before the fill: stays open", true, true, false, std::nullopt},
        {"take-profit reached after the fill", false, true, true, ExitRule::m1},
        {"no minute data: filled, then the take-profit", true, false, true, ExitRule::fixed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayEngine e;
        auto candles = flat_candles(4);
        candles[1] = {candles[1].time, kOpen, kHigh, kLow, kOpen, 1};
        testutil::start(e, candles);
        // The last argument is the entry price. With no stop-loss, the only open question in the
        // candle is whether the fill at 1.0960 or the take-profit came first.
        const Trade order = e.open_trade(Side::buy, 0.1, std::nullopt, 1.1050, 1.0960);
        const std::int64_t t1 = candles[1].time;
        EXPECT_EQ(e.minute_periods_needed(3), std::vector<std::int64_t>{t1});
        if (c.with_minutes)
            e.add_minute_candles(t1, c.tp_before_fill ? path(t1, 1.1050, 1.0960) : path(t1, 1.0960, 1.1050));
        auto closed = e.step_forward().second;
        EXPECT_TRUE(testutil::state(e).pending_trades.empty());   // filled either way
        if (!c.closes) {
            EXPECT_TRUE(closed.empty());
            ASSERT_EQ(testutil::state(e).open_trades.size(), 1u);
            EXPECT_EQ(testutil::state(e).open_trades[0].id, order.id);
            // The entry time is the start of the H1 candle, although the minute that fills the
            // order begins 180 seconds later.
            EXPECT_EQ(testutil::state(e).open_trades[0].entry_time, t1);
            continue;
        }
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].result, ExitReason::take_profit);
        EXPECT_EQ(closed[0].exit_rule, c.rule);
    }
}

// Which periods are needed depends on how the trade fares on the candles before them, so adding
// minutes for one period can make a later one matter.
TEST(IntrabarOrder, PeriodsNeededFollowEachTradeUntilItCloses) {
    ReplayEngine e;
    auto candles = flat_candles(8);
    auto& c2 = candles[2];
    auto& c5 = candles[5];
    c2 = {c2.time, kOpen, kHigh, kLow, kOpen, 1};     // reaches the order's entry and take-profit
    c5 = {c5.time, kOpen, kHigh, 1.0890, kOpen, 1};   // reaches its take-profit and stop-loss
    testutil::start(e, candles);
    // The stop-loss at 1.0900 lies below candle 2's low of 1.0940 but above candle 5's low of
    // 1.0890, so only candle 5 can reach it.
    e.open_trade(Side::buy, 0.1, 1.0900, 1.1050, 1.0960);
    EXPECT_TRUE(e.minute_periods_needed(1).empty());   // candle 2 lies beyond one step
    EXPECT_TRUE(e.minute_periods_needed(0).empty());
    // Candle 5 is not listed yet: without minutes the fixed rule fills the order and takes profit
    // on candle 2, leaving no trade to follow further.
    EXPECT_EQ(e.minute_periods_needed(100), std::vector<std::int64_t>{c2.time});
    // The take-profit came before the fill: the trade outlives candle 2, so candle 5 matters.
    e.add_minute_candles(c2.time, path(c2.time, 1.1050, 1.0960));
    EXPECT_EQ(e.minute_periods_needed(100), std::vector<std::int64_t>{c5.time});
    // Minutes outside the period are dropped.
    e.add_minute_candles(c5.time, {minute(c5.time + 60, 1.1050, 1.1000), minute(c5.time + 3600, 2.0, 0.5)});
    // The dropped minute starts 3600 seconds in, which is already the next hour. The one kept
    // reaches 1.1050 but not the stop-loss, which is why the trade later closes at its take-profit
    // by the minutes.
    EXPECT_EQ(testutil::state(e).minute_candles.at(c5.time).size(), 1u);
    EXPECT_TRUE(e.minute_periods_needed(100).empty());

    // Six steps in one call run past candle 5 to candle 6. The trade is still closed at candle 5's
    // time, not where the step ends.
    auto closed = e.step_forward(6).second;
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].exit_time, c5.time);
    EXPECT_EQ(closed[0].result, ExitReason::take_profit);
    EXPECT_EQ(closed[0].exit_rule, ExitRule::m1);

    // A rewind reopens the trade and clears how it closed; the held minutes still count.
    e.step_backward(2);
    // Going back two candles from candle 6 lands on candle 4, before the exit but after the fill,
    // so the trade is open again and not pending.
    ASSERT_EQ(testutil::state(e).open_trades.size(), 1u);
    EXPECT_EQ(testutil::state(e).open_trades[0].exit_rule, std::nullopt);
    EXPECT_EQ(testutil::state(e).open_trades[0].result, std::nullopt);
    EXPECT_TRUE(e.minute_periods_needed(100).empty());

    // M1 sessions have no finer candles to ask for.
    ReplayEngine m1;
    m1.start_session(flat_candles(4, 1710374400, 60), instrument_record("EUR_USD"), "M1", 10000);
    // The candle is changed in the session's own list, after the start. Its range holds both
    // levels, which in an H1 session would call for minutes.
    testutil::state(m1).all_candles[1] = {testutil::state(m1).all_candles[1].time, kOpen, kHigh, kLow, kOpen, 1};
    m1.open_trade(Side::buy, 0.1, 1.0950, 1.1050);
    EXPECT_TRUE(m1.minute_periods_needed(3).empty());
}

TEST(IntrabarOrder, ExitRuleIsTheTradeObjectsLastMemberWhenSet) {
    Trade t;
    t.id = "a";
    t.exit_rule = ExitRule::m1;
    const ojson j = trade_json(t);
    ASSERT_TRUE(j.contains("exit_rule"));
    // Stepping back from end() yields the member written last only if ojson keeps members in
    // insertion order; with sorted keys this would check the alphabet instead.
    EXPECT_EQ((--j.end()).key(), "exit_rule");
    EXPECT_EQ(j["exit_rule"], "m1");
    // Unset, it is left out: trades without it keep the text they always had.
    t.exit_rule.reset();
    EXPECT_FALSE(trade_json(t).contains("exit_rule"));
    // The trade has a second route to JSON, through the text writer, and both must leave the unset
    // member out. The closing brace shows that the object still ends properly without it.
    json_text::Writer w;
    json_out::write(w, t);
    EXPECT_EQ(w.str().find("exit_rule"), std::string::npos);
    EXPECT_EQ(w.str().back(), '}');
}

}  // namespace
}  // namespace bv
