// Statistics of the replay account.
#include <gtest/gtest.h>

#include "domain/replay_engine.h"
#include "domain/json_out.h"
#include "domain/account.h"
#include "replay_test_util.h"

namespace bv {
namespace {

// Goes through the same text writer as the real output, so comparisons pin the key order and the
// difference between 0 and 0.0 as well as the values. An engine without a session gives "{}".
std::string stats_text(const ReplayEngine& e) {
    json_text::Writer w;
    json_out::write(w, e.get_statistics());
    return w.str();
}

// One row of the table: the USD results of the closed trades, in closing order, and the whole
// object expected from them. Order matters, since the streaks and the drawdown depend on it.
struct StatsCase {
    std::vector<double> closed;
    // The expected object, as text: integer zeros are written without a point.
    std::string json;
};

// Pins the complete serialised object for short runs of closed trades, so a renamed, moved or
// retyped field fails here even if its value is still right.
TEST(ReplayStats, Table) {
    // With no losing money the profit factor is the gross profit held to 99.99: 42.5 stays 42.5
    // and 150 becomes 99.99, while a lone 0.0 trade gives 1.0. Otherwise it is profit over loss,
    // as 40 / 60 = 0.67. The drawdown is the largest fall from a running peak: after -10 and +40
    // the total is 30, then -30 and -20 take it to -20, a fall of 50.
    const std::vector<StatsCase> cases = {
        {{25.0, -7.5, -2.5},
         R"({"total_trades":3,"win_rate":0.33,"profit_factor":2.5,"total_pnl_pips":0.0,"total_pnl_usd":15.0,)"
         R"("avg_win_usd":25.0,"avg_loss_usd":-5.0,"max_drawdown_usd":10.0,"best_trade_usd":25.0,)"
         R"("worst_trade_usd":-7.5,"rr_ratio":5.0,"open_pnl_usd":0,)"
         R"("expectancy_r":null,"max_win_streak":1,"max_loss_streak":2,"gross_profit_usd":25.0,)"
         R"("gross_loss_usd":10.0,"total_costs_usd":0.0,)"
         R"("expectancy_r_trades":0,"winning_trades":1})"},
        {{12.5, 30.0},
         R"({"total_trades":2,"win_rate":1.0,"profit_factor":42.5,"total_pnl_pips":0.0,"total_pnl_usd":42.5,)"
         R"("avg_win_usd":21.25,"avg_loss_usd":0,"max_drawdown_usd":0,"best_trade_usd":30.0,)"
         R"("worst_trade_usd":12.5,"rr_ratio":0,"open_pnl_usd":0,)"
         R"("expectancy_r":null,"max_win_streak":2,"max_loss_streak":0,"gross_profit_usd":42.5,)"
         R"("gross_loss_usd":0.0,"total_costs_usd":0.0,)"
         R"("expectancy_r_trades":0,"winning_trades":2})"},
        {{150.0},
         R"({"total_trades":1,"win_rate":1.0,"profit_factor":99.99,"total_pnl_pips":0.0,"total_pnl_usd":150.0,)"
         R"("avg_win_usd":150.0,"avg_loss_usd":0,"max_drawdown_usd":0,"best_trade_usd":150.0,)"
         R"("worst_trade_usd":150.0,"rr_ratio":0,"open_pnl_usd":0,)"
         R"("expectancy_r":null,"max_win_streak":1,"max_loss_streak":0,"gross_profit_usd":150.0,)"
         R"("gross_loss_usd":0.0,"total_costs_usd":0.0,)"
         R"("expectancy_r_trades":0,"winning_trades":1})"},
        {{0.0},
         R"({"total_trades":1,"win_rate":0.0,"profit_factor":1.0,"total_pnl_pips":0.0,"total_pnl_usd":0.0,)"
         R"("avg_win_usd":0,"avg_loss_usd":0.0,"max_drawdown_usd":0,"best_trade_usd":0.0,)"
         R"("worst_trade_usd":0.0,"rr_ratio":0,"open_pnl_usd":0,)"
         R"("expectancy_r":null,"max_win_streak":0,"max_loss_streak":1,"gross_profit_usd":0.0,)"
         R"("gross_loss_usd":0.0,"total_costs_usd":0.0,)"
         R"("expectancy_r_trades":0,"winning_trades":0})"},
        {{-10.0, 40.0, -30.0, -20.0},
         R"({"total_trades":4,"win_rate":0.25,"profit_factor":0.67,"total_pnl_pips":0.0,"total_pnl_usd":-20.0,)"
         R"("avg_win_usd":40.0,"avg_loss_usd":-20.0,"max_drawdown_usd":50.0,"best_trade_usd":40.0,)"
         R"("worst_trade_usd":-30.0,"rr_ratio":2.0,"open_pnl_usd":0,)"
         R"("expectancy_r":null,"max_win_streak":1,"max_loss_streak":2,"gross_profit_usd":40.0,)"
         R"("gross_loss_usd":60.0,"total_costs_usd":0.0,)"
         R"("expectancy_r_trades":0,"winning_trades":1})"},
        // The deepest fall starts from the initial balance, before any gain.
        {{-10.0, 5.0},
         R"({"total_trades":2,"win_rate":0.5,"profit_factor":0.5,"total_pnl_pips":0.0,"total_pnl_usd":-5.0,)"
         R"("avg_win_usd":5.0,"avg_loss_usd":-10.0,"max_drawdown_usd":10.0,"best_trade_usd":5.0,)"
         R"("worst_trade_usd":-10.0,"rr_ratio":0.5,"open_pnl_usd":0,)"
         R"("expectancy_r":null,"max_win_streak":1,"max_loss_streak":1,"gross_profit_usd":5.0,)"
         R"("gross_loss_usd":10.0,"total_costs_usd":0.0,)"
         R"("expectancy_r_trades":0,"winning_trades":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ReplayEngine e;
        testutil::start(e, testutil::flat_candles(3));
        // The trades go straight into the session state, so the results are exactly those of the
        // row, with no prices, spread or fills involved.
        for (double p : c.closed) testutil::state(e).closed_trades.push_back(testutil::closed_trade(p));
        EXPECT_EQ(stats_text(e), c.json);
    }
}

// Rounding belongs to the final figure, not to each trade: tiny results that would each round to
// zero must still add up.
TEST(ReplayStats, FiguresComeFromUnroundedSums) {
    ReplayEngine e;
    testutil::start(e, testutil::flat_candles(3));
    // The second argument is the result in pips. Three times 0.04 is 0.12, shown as 0.1, while
    // rounding each trade first would give 0.0.
    for (double p : {0.004, 0.004, 0.004}) testutil::state(e).closed_trades.push_back(testutil::closed_trade(p, 0.04));
    auto s = e.get_statistics();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_pnl_usd, 0.01);   // 0.012 rounded once, not 0.0 + 0.0 + 0.0
    EXPECT_EQ(s->total_pnl_pips, 0.1);
    // A null profit counts as a break-even loss and is left out of best and worst.
    Trade t = testutil::closed_trade(0);
    // An empty result is not the same as 0 in the trade record, so the statistics have to handle
    // the missing value without reading it.
    t.pnl_usd.reset();
    testutil::state(e).closed_trades.push_back(t);
    s = e.get_statistics();
    // Three wins out of four: the trade without a result still counts in the total.
    EXPECT_EQ(s->win_rate, 0.75);
    // The smallest known result is 0.004, which rounds to 0.0 in cents; the best trade rounds the
    // same way.
    EXPECT_EQ(s->worst_trade_usd, 0.0);
    EXPECT_EQ(s->best_trade_usd, 0.0);
}

// Separates two empty situations: no session at all, which gives an empty object, and a session
// without closed trades, which gives every field with zeros and a null expectancy.
TEST(ReplayStats, WithoutClosedTrades) {
    ReplayEngine none;
    EXPECT_EQ(stats_text(none), "{}");
    EXPECT_EQ(stats_json(none.get_statistics()), ojson::object());

    ReplayEngine e;
    auto candles = testutil::flat_candles(3);
    // Only the second candle closes higher, so the open trade has no gain until the replay steps
    // onto it.
    candles[1].close = 1.1025;
    testutil::start(e, candles);
    // Here the gross figures and costs are written as 0.0 while the other zeros are plain 0; the
    // text comparison holds that difference.
    EXPECT_EQ(stats_text(e),
              R"({"total_trades":0,"win_rate":0,"profit_factor":0,"total_pnl_pips":0,"total_pnl_usd":0,)"
              R"("avg_win_usd":0,"avg_loss_usd":0,"max_drawdown_usd":0,"best_trade_usd":0,"worst_trade_usd":0,)"
              R"("rr_ratio":0,"open_pnl_usd":0,"expectancy_r":null,"max_win_streak":0,"max_loss_streak":0,)"
              R"("gross_profit_usd":0.0,"gross_loss_usd":0.0,"total_costs_usd":0.0,"expectancy_r_trades":0,)"
              R"("winning_trades":0})");

    // One open BUY of 0.1 lots from 1.1000 while the current close is 1.1025.
    e.open_trade(Side::buy, 0.1);
    e.open_trade(Side::buy, 0.1, std::nullopt, std::nullopt, 1.5);   // pending: not counted
    // Must come after the order is opened: the entry is taken at 1.1000 and the step then moves
    // the close to 1.1025.
    e.step_forward();
    auto s = e.get_statistics();
    ASSERT_TRUE(s);
    // 0.0025 of price on 0.1 lots of 100,000 units is 25.0. A contribution from the pending order
    // would change this sum.
    EXPECT_EQ(s->open_pnl_usd, 25.0);
    EXPECT_EQ(s->total_trades, 0);
    EXPECT_NE(stats_text(e).find(R"("rr_ratio":0,"open_pnl_usd":25.0,"expectancy_r":null,)"), std::string::npos);
}

// The journal figures: R multiples, streaks, gross figures and costs.
TEST(ReplayStats, JournalFigures) {
    struct Closed { double pnl; std::optional<double> r; double costs; };
    struct Case {
        std::vector<Closed> closed;
        // Mean R over the trades that have one, empty when none has: (1 + 2 - 1) / 3 = 0.67 in the
        // first case, where the fourth trade has no R and is left out of the divisor too.
        std::optional<double> expectancy;
        std::int64_t win_streak, loss_streak;
        double gross_profit, gross_loss, costs;
    };
    // A zero result extends a losing streak, so -1, -2, 0 makes 3 in the second case, yet it adds
    // nothing to the gross loss, which stays 3.
    const std::vector<Case> cases = {
        {{{10, 1.0, 1.5}, {20, 2.0, 1.5}, {-10, -1.0, 2}, {5, std::nullopt, 0}}, 0.67, 2, 1, 35, 10, 5},
        {{{-1, -0.5, 0}, {-2, -1.0, 0}, {0, 0.0, 0}, {4, 2.0, 0}}, 0.12, 1, 3, 4, 3, 0},   // 0.125, half to even
        {{{3, std::nullopt, 0}}, std::nullopt, 1, 0, 3, 0, 0},   // no stop-loss anywhere: no expectancy
    };
    for (const auto& c : cases) {
        ReplayEngine e;
        testutil::start(e, testutil::flat_candles(3));
        for (const auto& t : c.closed) {
            Trade tr = testutil::closed_trade(t.pnl);
            tr.r_multiple = t.r;
            tr.costs_usd = t.costs;
            testutil::state(e).closed_trades.push_back(tr);
        }
        const auto s = e.get_statistics();
        EXPECT_EQ(s->expectancy_r, c.expectancy);
        EXPECT_EQ(s->max_win_streak, c.win_streak);
        EXPECT_EQ(s->max_loss_streak, c.loss_streak);
        EXPECT_EQ(s->gross_profit_usd, c.gross_profit);
        EXPECT_EQ(s->gross_loss_usd, c.gross_loss);
        EXPECT_EQ(s->total_costs_usd, c.costs);
    }
}

// Positions: the parts of a partial close count once, with their trade's final close; win
// rate over positions, and how many positions the expectancy in R covers.
TEST(ReplayStats, PositionsClosedInParts) {
    // A part carries its own id and names the trade it was cut from in parent; the final close has
    // that trade's id and no parent.
    struct Closed {
        std::string id;
        std::optional<std::string> parent;
        double pnl, pips, lots;
        std::optional<double> r;
    };
    struct Case {
        const char* what;
        std::vector<Closed> closed;
        std::int64_t total, wins;
        double win_rate, profit_factor, total_usd, total_pips, max_dd;
        std::optional<double> expectancy;
        std::int64_t r_trades;
    };
    // In the second case pips are 20 x 0.3 + 30 x 0.2 + 30 x 0.5 = 27 over 1.0 lots, and R
    // likewise 0.27. In the third, the part's +10 waits for its trade's close, so the positions
    // run +5 then -20, a drawdown of 20; counting the part when it closed would give 30.
    const std::vector<Case> cases = {
        {"parts of a trade still open count nothing",
         {{"p1", "a", 60, 20, 0.3, 0.2}}, 0, 0, 0, 0, 0, 0, 0, std::nullopt, 0},
        {"two parts and the rest: one winning position, pips and R weighted by lots",
         {{"p1", "a", 60, 20, 0.3, 0.2}, {"p2", "a", 60, 30, 0.2, 0.3}, {"a", {}, 150, 30, 0.5, 0.3}},
         1, 1, 1.0, 99.99, 270, 27.0, 0, 0.27, 1},
        {"a part in profit and a larger loss make one losing position",
         {{"p1", "a", 10, 10, 0.5, std::nullopt}, {"b", {}, 5, 5, 0.1, std::nullopt}, {"a", {}, -30, -30, 0.5, std::nullopt}},
         2, 1, 0.5, 0.25, -15, -5.0, 20, std::nullopt, 0},
        {"one win in three", {{"a", {}, 10, 10, 0.1, 1.0}, {"b", {}, -5, -5, 0.1, -0.5}, {"c", {}, -5, -5, 0.1, std::nullopt}},
         3, 1, 0.33, 1.0, 0, 0, 10, 0.25, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayEngine e;
        testutil::start(e, testutil::flat_candles(3));
        for (const auto& t : c.closed) {
            Trade tr = testutil::closed_trade(t.pnl, t.pips);
            tr.id = t.id;
            tr.parent_id = t.parent;
            // The lots are the weights when the parts of a position are averaged, so they have to
            // be set for each part.
            tr.lot_size = t.lots;
            tr.r_multiple = t.r;
            testutil::state(e).closed_trades.push_back(tr);
        }
        const auto s = e.get_statistics();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->total_trades, c.total);
        EXPECT_EQ(s->winning_trades, c.wins);
        EXPECT_EQ(s->win_rate, c.win_rate);
        EXPECT_EQ(s->profit_factor, c.profit_factor);
        EXPECT_EQ(s->total_pnl_usd, c.total_usd);
        EXPECT_EQ(s->total_pnl_pips, c.total_pips);
        EXPECT_EQ(s->max_drawdown_usd, c.max_dd);
        EXPECT_EQ(s->expectancy_r, c.expectancy);
        EXPECT_EQ(s->expectancy_r_trades, c.r_trades);
    }
}

// The money a trade loses at its stop-loss, as the account would close it there: the
// figure the trade tables show as a share of the balance.
TEST(AccountRisk, LossAtTheStopWithCommission) {
    // An empty stop means no stop-loss; an empty risk means no figure can be given, which differs
    // from a risk of 0.0.
    struct Case {
        const char* what;
        const char* instrument;
        Side side;
        double entry, lots;
        std::optional<double> stop;
        double commission_per_lot;
        std::optional<double> risk;
    };
    // Commission is per lot and per side. Third case: 0.0010 x 50,000 = 50, plus 3.5 x 0.5 x 2 =
    // 3.5, gives 53.5. With the stop in profit, 14 of commission less 10 gained leaves 4; when the
    // gain is larger than the costs the result stops at 0 and does not go negative.
    const Case cases[] = {
        {"a buy 20 pips above its stop", "EUR_USD", Side::buy, 1.1000, 0.1, 1.0980, 0, 20.0},
        {"a sell 15 pips below its stop", "EUR_USD", Side::sell, 1.1000, 0.2, 1.1015, 0, 30.0},
        {"both sides' commission are lost too", "EUR_USD", Side::buy, 1.1000, 0.5, 1.0990, 3.5, 53.5},
        {"a yen pair's pip", "USD_JPY", Side::buy, 150.00, 1.0, 149.50, 0, 50000.0},
        {"a crypto pair counts price units", "BTCUSDT", Side::sell, 60000, 0.25, 61000, 0, 250.0},
        {"a stop in profit risks only the commission it does not cover", "EUR_USD", Side::buy, 1.1000, 1.0, 1.1001, 7, 4.0},
        {"a stop locking in more than the costs risks nothing", "EUR_USD", Side::buy, 1.1000, 1.0, 1.1050, 7, 0.0},
        {"no stop-loss: no figure", "EUR_USD", Side::buy, 1.1000, 1.0, std::nullopt, 0, std::nullopt},
        {"a stop of 0 is none", "EUR_USD", Side::sell, 1.1000, 1.0, 0.0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Account a;
        // The account needs the instrument's record as well as the trade's own name for it,
        // because the worth of a price move differs between a forex pair and a crypto pair.
        a.instrument_info = instrument_record(c.instrument);
        Trade t;
        t.instrument = c.instrument;
        t.direction = c.side;
        t.entry_price = c.entry;
        t.lot_size = c.lots;
        t.stop_loss = c.stop;
        t.commission_per_lot = c.commission_per_lot;
        const std::optional<double> risk = a.risk_usd(t);
        // Fatal on a mismatch, so that below a present risk guarantees a present expected value to
        // dereference.
        ASSERT_EQ(risk.has_value(), c.risk.has_value());
        if (risk) {
            // Price differences such as 1.1000 - 1.0980 are not exact in binary, so the money is
            // compared within a tolerance.
            EXPECT_NEAR(*risk, *c.risk, 1e-9);
        }
    }
}

}  // namespace
}  // namespace bv
