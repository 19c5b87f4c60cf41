// Stepping, simulated orders and trades, valuation and rewinds.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "domain/replay_engine.h"
#include "server/protocol/replay_messages.h"
#include "replay_test_util.h"

namespace bv {
namespace {

using testutil::flat_candles;

// The ids come out in list order, so comparing against Ids checks which trades a list holds and
// also their order.
std::vector<std::string> ids(const std::vector<Trade>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.id);
    return out;
}
using Ids = std::vector<std::string>;

// Renames the newest trade of a list so the story reads by letters.
void name_last(std::vector<Trade>& v, const std::string& id) { v.back().id = id; }

// The expected pips and money are compared with exact equality, so the engine's results must come
// out as these very doubles.
struct PnlCase {
    const char* instrument;
    Side direction;
    double entry, exit, lots;
    double pips, money;
};

TEST(ReplayPnl, WorkedValues) {
    // For EUR_USD a pip is 0.0001 and the money is pips x lots x 10: 1.1000 to 1.1025 is 25 pips,
    // and 25 x 0.1 x 10 = 25. A lot size of 0 is valued as 0.01, giving -25 x 0.01 x 10 = -2.5.
    // USD_JPY counts 0.01 as a pip, so 0.50 is 50 pips, and 50 x 0.01 x 1000 = 500. BTCUSDT and
    // XAU_USD use the plain price difference times lots. EURUSD takes that path too, and its
    // difference of 0.0025 is expected as 0.0, so the results are rounded.
    const std::vector<PnlCase> cases = {
        {"EUR_USD", Side::buy, 1.1000, 1.1025, 0.1, 25.0, 25.0},
        {"EUR_USD", Side::sell, 1.1000, 1.1025, 0, -25.0, -2.5},
        {"USD_JPY", Side::sell, 150.00, 149.50, 0.01, 50.0, 500.0},
        {"GBP_USD", Side::buy, 1.2500, 1.2485, 0.05, -15.0, -7.5},
        {"BTCUSDT", Side::buy, 40000, 41000, 0.5, 1000.0, 500.0},
        {"XAU_USD", Side::buy, 2000, 2010, 1, 10.0, 10.0},
        // The session's name counts, with "/" read as "_"; without "_" nothing is forex.
        {"EUR/USD", Side::buy, 1.1000, 1.1025, 0.1, 25.0, 25.0},
        {"EURUSD", Side::buy, 1.1000, 1.1025, 0.1, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.instrument) + " " + std::string(to_text(c.direction)));
        ReplayEngine e;
        testutil::start(e, flat_candles(2), c.instrument);
        Trade t;
        // The valuation must follow the session's instrument; a result that depended on this name
        // would miss the expected pips.
        t.instrument = "ignored";
        t.direction = c.direction;
        t.entry_price = c.entry;
        t.lot_size = c.lots;
        // Calls the valuation directly on the session state with a hand-made trade, so neither the
        // cursor nor the candles' prices play a part.
        auto [pips, money] = testutil::state(e).pnl(t, c.exit);
        EXPECT_EQ(pips, c.pips);
        EXPECT_EQ(money, c.money);
    }
}

// Without a price an order opens at once at the current candle's close and time; with a price it
// goes to the pending list instead. The cancel calls then show that the pending list is the one
// searched.
TEST(ReplayTrades, MarketAndPendingOrders) {
    ReplayEngine e;
    testutil::start(e, flat_candles(3));   // close 1.1, high 1.101, low 1.099
    Trade m = e.open_trade(Side::buy, 0.1, 1.09, 1.12);
    EXPECT_TRUE(std::regex_match(m.id, std::regex("[0-9a-f]{8}"))) << m.id;
    EXPECT_EQ(m.status, TradeStatus::open);
    EXPECT_EQ(m.entry_price, 1.1);
    EXPECT_EQ(m.entry_time, testutil::state(e).all_candles[0].time);
    EXPECT_EQ(m.instrument, "EUR_USD");
    EXPECT_EQ(m.stop_loss, 1.09);
    EXPECT_EQ(m.notes, "");
    // The fifth argument is the order's price and makes it pending; the sixth is the risk percent,
    // stored on the trade as given.
    Trade p = e.open_trade(Side::buy, 0.1, std::nullopt, std::nullopt, 1.2, 2.5);
    EXPECT_EQ(p.status, TradeStatus::pending);
    EXPECT_EQ(p.risk_percent, 2.5);
    EXPECT_EQ(testutil::state(e).open_trades.size(), 1u);
    EXPECT_EQ(ids(testutil::state(e).pending_trades), Ids{p.id});
    // Opening or placing an order leaves the balance alone; it changes when a trade closes.
    EXPECT_EQ(testutil::state(e).balance, 10000.0);

    EXPECT_FALSE(e.cancel_pending_trade(m.id));   // open, not pending
    // An id that is not text is answered with false, as an unknown one is, and does not throw.
    EXPECT_FALSE(e.cancel_pending_trade(ojson(nullptr)));
    EXPECT_TRUE(e.cancel_pending_trade(ojson(p.id)));
    EXPECT_TRUE(testutil::state(e).pending_trades.empty());

    // Ids come from a random source.
    std::set<std::string> seen;
    // The test asks for no more than two different ids among twenty, which rules out a constant id
    // without demanding that no two ever collide.
    for (int i = 0; i < 20; ++i) seen.insert(e.open_trade(Side::buy, 0.1).id);
    EXPECT_GT(seen.size(), 1u);
}

// An order with a price never fills on the candle shown when it is placed: that
// candle's range lies before the order existed. It fills on the first later candle whose
// range holds the price (both ends included), at that price and that candle's time.
TEST(ReplayTrades, OrderWithAPriceWaitsForALaterCandle) {
    struct Case {
        const char* name;
        Side direction;
        double price;   // the placing candle spans 1.099 to 1.101, close 1.1
        int fills_on;   // index of the filling candle, -1 for none within the history
    };
    // The side and the limit or stop kind do not decide the fill; the candle's range does. 1.0995
    // lies outside candle 1 (1.1 to 1.1) and candle 2 (1.1 to 1.1030) and inside candle 3 (1.0980
    // to 1.1), so it fills on 3. 1.1005 is already inside candle 2. The first four prices also lie
    // in the placing candle's range, so a fill there would show up at once.
    const Case cases[] = {
        {"buy limit under the close", Side::buy, 1.0995, 3},
        {"buy stop over the close", Side::buy, 1.1005, 2},
        {"sell limit at the high", Side::sell, 1.101, 2},
        {"sell stop at the low", Side::sell, 1.099, 3},
        {"exactly a later candle's low", Side::buy, 1.0980, 3},
        {"exactly a later candle's high", Side::sell, 1.1030, 2},
        {"outside every later range", Side::buy, 1.2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayEngine e;
        auto candles = flat_candles(5);
        candles[1] = {candles[1].time, 1.1, 1.1, 1.1, 1.1, 1};          // touches nothing
        candles[2] = {candles[2].time, 1.1, 1.1030, 1.1, 1.1020, 1};    // up to 1.1030
        candles[3] = {candles[3].time, 1.1, 1.1, 1.0980, 1.0990, 1};    // down to 1.0980
        // The session gets its own copy of the candles, which leaves this vector free for the time
        // comparison below.
        testutil::start(e, candles);
        Trade p = e.open_trade(c.direction, 0.1, std::nullopt, std::nullopt, c.price);
        EXPECT_EQ(p.status, TradeStatus::pending);
        EXPECT_TRUE(testutil::state(e).open_trades.empty());
        int filled = -1;
        // Steps one candle at a time, so the index at which the open list stops being empty is the
        // filling candle. Five candles allow four steps, and -1 remains when none of them fills
        // the order.
        for (int i = 1; i < 5 && filled < 0; ++i) {
            e.step_forward();
            if (!testutil::state(e).open_trades.empty()) filled = i;
        }
        EXPECT_EQ(filled, c.fills_on);
        if (filled >= 0) {
            const Trade& t = testutil::state(e).open_trades[0];
            // Filling moves the order between lists under the same id, so a caller can go on using
            // the id it got when placing.
            EXPECT_EQ(t.id, p.id);
            EXPECT_EQ(t.entry_price, c.price);
            EXPECT_EQ(t.entry_time, candles[static_cast<std::size_t>(filled)].time);
            EXPECT_TRUE(testutil::state(e).pending_trades.empty());
        }
    }
}

// The close price is the current candle's close, not the entry candle's: 1.1025 - 1.1000 is 25
// pips, and 25 x 0.1 x 10 = 25, which takes the balance from 10000 to 10025.
TEST(ReplayTrades, ManualCloseValuesAtTheCurrentClose) {
    ReplayEngine e;
    auto candles = flat_candles(3);
    candles[1].close = 1.1025;
    testutil::start(e, candles);
    Trade t = e.open_trade(Side::buy, 0.1);
    // A price of 1.5 lies above both later candles, so the order is still pending when the closes
    // are tried.
    Trade p = e.open_trade(Side::buy, 0.1, std::nullopt, std::nullopt, 1.5);
    e.step_forward();

    EXPECT_FALSE(e.close_trade(p.id));           // pending orders are cancelled, not closed
    EXPECT_FALSE(e.close_trade("nope"));
    EXPECT_FALSE(e.close_trade(ojson(42)));
    EXPECT_EQ(testutil::state(e).open_trades.size(), 1u);

    auto c = e.close_trade(t.id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, TradeStatus::closed);
    EXPECT_EQ(c->result, ExitReason::manual);
    EXPECT_EQ(c->exit_price, 1.1025);
    EXPECT_EQ(c->exit_time, candles[1].time);
    EXPECT_EQ(c->pnl_pips, 25.0);
    EXPECT_EQ(c->pnl_usd, 25.0);
    EXPECT_EQ(testutil::state(e).balance, 10025.0);
    // A closed trade has left the open list, so closing it again finds nothing and adds no second
    // entry to the closed list.
    EXPECT_FALSE(e.close_trade(t.id));           // already closed
    EXPECT_EQ(testutil::state(e).closed_trades.size(), 1u);
    EXPECT_EQ(ids(testutil::state(e).pending_trades), Ids{p.id});
}

// One trade opened on candle 0 and one following candle that may reach its levels. The exit price
// is not read when no result is expected.
struct LevelCase {
    const char* name;
    Side direction;
    std::optional<double> sl, tp;
    double open, high, low;
    std::optional<ExitReason> result;   // none: stays open
    double exit;
};

TEST(ReplayTrades, StopLossAndTakeProfit) {
    // When one candle reaches both levels the stop-loss wins, since a candle does not tell which
    // came first. A level counts as reached when the high or low equals it. After a gap the exit
    // is still the level: the candle opens at 1.0900, under the stop, yet the trade leaves at
    // 1.0950. In the two cases with a level of 0 the candle spans 0.5 to 2.0 and the trade stays
    // open.
    const std::vector<LevelCase> cases = {
        {"buy, both reached: stop-loss", Side::buy, 1.0950, 1.1100, 1.1, 1.1120, 1.0940, ExitReason::stop_loss, 1.0950},
        {"sell, high equals stop-loss", Side::sell, 1.1100, std::nullopt, 1.1, 1.1100, 1.0990, ExitReason::stop_loss, 1.1100},
        {"buy, high equals take-profit", Side::buy, std::nullopt, 1.1100, 1.1, 1.1100, 1.0990, ExitReason::take_profit, 1.1100},
        {"sell take-profit", Side::sell, 1.2, 1.0900, 1.1, 1.1010, 1.0890, ExitReason::take_profit, 1.0900},
        {"buy, exit at the level after a gap", Side::buy, 1.0950, std::nullopt, 1.0900, 1.0910, 1.0890, ExitReason::stop_loss, 1.0950},
        {"buy, stop-loss 0 and no take-profit", Side::buy, 0.0, std::nullopt, 1.1, 2.0, 0.5, std::nullopt, 0},
        {"sell, no stop-loss and take-profit 0", Side::sell, std::nullopt, 0.0, 1.1, 2.0, 0.5, std::nullopt, 0},
        {"buy, no stop-loss: take-profit tested", Side::buy, std::nullopt, 1.1100, 1.1, 1.2, 1.0, ExitReason::take_profit, 1.1100},
        {"sell, high beyond the stop-loss", Side::sell, 1.1050, std::nullopt, 1.1, 1.1060, 1.0990, ExitReason::stop_loss, 1.1050},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayEngine e;
        auto candles = flat_candles(2);
        candles[1] = {candles[1].time, c.open, c.high, c.low, c.open, 1};
        testutil::start(e, candles);
        // The levels are set on candle 0 and the step below reveals candle 1, the first candle
        // they are tested on.
        Trade t = e.open_trade(c.direction, 0.1, c.sl, c.tp);
        auto [revealed, closed] = e.step_forward();
        ASSERT_EQ(revealed.size(), 1u);
        if (!c.result) {
            EXPECT_TRUE(closed.empty());
            EXPECT_EQ(ids(testutil::state(e).open_trades), Ids{t.id});
            // Nothing closed, so the checks on the closed trade would index an empty vector.
            continue;
        }
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].result, c.result);
        EXPECT_EQ(closed[0].exit_price, c.exit);
        EXPECT_EQ(closed[0].exit_time, candles[1].time);
        EXPECT_EQ(closed[0].status, TradeStatus::closed);
        EXPECT_TRUE(testutil::state(e).open_trades.empty());
        // The balance moves by exactly the result stored on the trade, so a rewind can take the
        // same amount off again.
        EXPECT_EQ(testutil::state(e).balance, 10000.0 + *closed[0].pnl_usd);
    }
}

// Unlike a market order, which is first tested on the candle after its own, an order that fills
// inside a candle's range is tested against its stop on that very candle.
TEST(ReplayTrades, PendingOrderFillsAndHitsItsStopOnTheSameCandle) {
    ReplayEngine e;
    auto candles = flat_candles(4);
    candles[0] = {candles[0].time, 1.0870, 1.0900, 1.0850, 1.0870, 1};
    candles[1] = {candles[1].time, 1.0870, 1.0900, 1.0850, 1.0870, 1};
    // This candle spans 1.0790 to 1.0860 and so holds both the order's price 1.0800 and the stop
    // 1.0795. The two candles before it stay at 1.0850 or higher and reach neither.
    candles[2] = {candles[2].time, 1.0850, 1.0860, 1.0790, 1.0800, 1};
    testutil::start(e, candles);
    Trade p = e.open_trade(Side::buy, 0.1, 1.0795, std::nullopt, 1.0800);
    ASSERT_EQ(p.status, TradeStatus::pending);
    e.step_forward();
    EXPECT_EQ(ids(testutil::state(e).pending_trades), Ids{p.id});   // not reached yet
    auto [revealed, closed] = e.step_forward();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].id, p.id);
    EXPECT_EQ(closed[0].entry_price, 1.0800);          // the order's price, unchanged
    EXPECT_EQ(closed[0].entry_time, candles[2].time);  // the filling candle
    EXPECT_EQ(closed[0].result, ExitReason::stop_loss);
    // 1.0795 - 1.0800 is -5 pips, and -5 x 0.1 x 10 = -5, hence the balance of 9995.
    EXPECT_EQ(closed[0].pnl_pips, -5.0);
    EXPECT_EQ(closed[0].pnl_usd, -5.0);
    EXPECT_TRUE(testutil::state(e).pending_trades.empty());
    EXPECT_EQ(testutil::state(e).balance, 9995.0);
}

TEST(ReplayStepping, ForwardStopsAtTheLastCandle) {
    ReplayEngine e;
    testutil::start(e, flat_candles(10));
    // Sets the cursor directly, which is enough here because there are no trades to carry along.
    testutil::state(e).current_index = 7;
    auto [revealed, closed] = e.step_forward(5);
    // From 7, five steps would lead to 12, but the last index is 9, so candles 8 and 9 are
    // revealed and the rest of the count is dropped.
    ASSERT_EQ(revealed.size(), 2u);
    EXPECT_EQ(revealed[1].time, testutil::state(e).all_candles[9].time);
    EXPECT_EQ(testutil::state(e).current_index, 9);
    EXPECT_TRUE(e.step_forward().first.empty());
    EXPECT_EQ(testutil::state(e).current_index, 9);
    EXPECT_TRUE(e.step_forward(0).first.empty());
    EXPECT_TRUE(e.step_forward(-3).first.empty());
}

TEST(ReplayStepping, BackwardStopsAtZeroAndIgnoresNegativeCounts) {
    ReplayEngine e;
    testutil::start(e, flat_candles(10));
    testutil::state(e).current_index = 3;
    EXPECT_EQ(e.step_backward(10), 0);
    EXPECT_EQ(testutil::state(e).current_index, 0);
    testutil::state(e).current_index = 5;
    // A negative count moves by nothing; it must not turn into a step forward.
    EXPECT_EQ(e.step_backward(-4), 5);
    EXPECT_EQ(testutil::state(e).current_index, 5);
    // Without a session there is no cursor, and the call returns 0 before it needs one.
    ReplayEngine none;
    EXPECT_EQ(none.step_backward(), 0);
}

// The rewind told as the user sees it: cursor on 8; A opened on 2 and closed at its
// take-profit on 5; B opened on 4, still open; C opened on 6, closed by hand on 7;
// pending order P placed on 7.
TEST(ReplayStepping, RewindAndReplay) {
    ReplayEngine e;
    auto candles = flat_candles(10);
    // Reaches A's take-profit of 1.1050 on candle 5, which is 50 pips and 50 x 0.1 x 10 = 50 in
    // money.
    candles[5].high = 1.1060;
    testutil::start(e, candles);
    // The reference is kept through every step and rewind below, so the test depends on the engine
    // changing this state in place instead of replacing it.
    auto& st = testutil::state(e);
    e.step_forward(2);
    e.open_trade(Side::buy, 0.1, std::nullopt, 1.1050);
    // The new name sits in the engine's own list, so later moves between lists carry it and
    // close_trade can find the trade by it.
    name_last(st.open_trades, "A");
    e.step_forward(2);
    e.open_trade(Side::buy, 0.1);
    name_last(st.open_trades, "B");
    auto hit = e.step_forward().second;
    ASSERT_EQ(ids(hit), Ids{"A"});
    e.step_forward();
    e.open_trade(Side::buy, 0.1);
    name_last(st.open_trades, "C");
    e.step_forward();
    ASSERT_TRUE(e.close_trade("C"));
    // 1.05 lies under every candle's low of 1.099, so P stays pending for as long as it is in the
    // replay.
    e.open_trade(Side::buy, 0.1, std::nullopt, std::nullopt, 1.05);
    name_last(st.pending_trades, "P");
    e.step_forward();
    ASSERT_EQ(st.current_index, 8);
    // A copy, because the rewind takes A out of the closed list and a reference into it would not
    // survive.
    const Trade a_before = st.closed_trades[0];
    EXPECT_EQ(a_before.pnl_usd, 50.0);
    // C was opened and closed at 1.1 and adds nothing, so the 50 comes from A alone.
    EXPECT_EQ(st.balance, 10050.0);

    // 1. Five bars back: candle 3.
    EXPECT_EQ(e.step_backward(5), 3);
    // A was opened on 2 and closed on 5, so on candle 3 it is open again and its exit and result
    // fields are cleared. B and C were opened after 3 and wait in the future list.
    EXPECT_EQ(ids(st.open_trades), Ids{"A"});
    EXPECT_EQ(st.open_trades[0].status, TradeStatus::open);
    EXPECT_FALSE(st.open_trades[0].exit_time || st.open_trades[0].exit_price || st.open_trades[0].pnl_pips ||
                 st.open_trades[0].pnl_usd || st.open_trades[0].result);
    EXPECT_EQ(ids(st.future_trades), (Ids{"B", "C"}));
    EXPECT_EQ(st.future_trades[1].status, TradeStatus::future);
    // C's manual close is dropped on the way back; it waits as a trade that has yet to open.
    EXPECT_FALSE(st.future_trades[1].exit_time);
    EXPECT_TRUE(st.closed_trades.empty());
    EXPECT_TRUE(st.pending_trades.empty());   // placed on 7: not yet placed on 3
    EXPECT_EQ(ids(st.future_pending_trades), Ids{"P"});
    EXPECT_EQ(st.balance, 10000.0);
    // The page never sees future trades.
    auto msg = ojson::parse(step_candle_message(e, st.all_candles[3]));
    EXPECT_EQ(msg["open_trades"].size(), 1u);
    // Searches the whole message text, so a trade with that status would be noticed under any
    // member, not just among the open trades.
    EXPECT_EQ(msg.dump().find("\"future\""), std::string::npos);

    // 2. Forward again.
    e.step_forward();
    EXPECT_EQ(ids(st.open_trades), (Ids{"A", "B"}));
    // The take-profit is tested afresh against candle 5, and the result must equal the copy taken
    // before the rewind.
    hit = e.step_forward().second;
    ASSERT_EQ(ids(hit), Ids{"A"});
    EXPECT_EQ(hit[0].exit_price, a_before.exit_price);
    EXPECT_EQ(hit[0].pnl_usd, a_before.pnl_usd);
    EXPECT_EQ(hit[0].exit_time, a_before.exit_time);
    EXPECT_EQ(ids(st.open_trades), Ids{"B"});
    e.step_forward();
    EXPECT_EQ(ids(st.open_trades), (Ids{"B", "C"}));
    // 3. A manual close is not replayed.
    e.step_forward();
    EXPECT_EQ(ids(st.open_trades), (Ids{"B", "C"}));
    EXPECT_EQ(ids(st.closed_trades), Ids{"A"});
    // A's 50 was taken off by the rewind and is booked once more on the replay, so the balance
    // ends at the earlier value and not at 10100.
    EXPECT_EQ(st.balance, 10050.0);
    EXPECT_EQ(ids(st.pending_trades), Ids{"P"});   // placed again on candle 7
    EXPECT_EQ(st.pending_trades[0].status, TradeStatus::pending);
    EXPECT_TRUE(st.future_pending_trades.empty());
}

// A rewind before an order's placing candle takes the order back; it is placed again
// when the replay reaches that candle, and fills only on a later one.
TEST(ReplayStepping, RewindTakesBackOrdersPlacedLater) {
    ReplayEngine e;
    auto candles = flat_candles(8);
    // Candle 2 tempts the order before it is placed, candle 5 fills it, and candle 6 would fill it
    // if it were placed again too late.
    for (std::size_t i : {2u, 5u, 6u}) candles[i].low = 1.0490;   // each reaches the order's price
    testutil::start(e, candles);
    e.step_forward(5);
    Trade far = e.open_trade(Side::buy, 0.1, std::nullopt, std::nullopt, 1.2);   // never reached
    // Back to candle 3, before far was placed on 5, so far leaves the pending list until the
    // replay gets there.
    e.step_backward(2);
    Trade p = e.open_trade(Side::buy, 0.1, std::nullopt, std::nullopt, 1.05);   // placed on candle 3
    e.step_forward(2);
    ASSERT_EQ(ids(testutil::state(e).open_trades), Ids{p.id});   // filled on candle 5
    e.step_backward(4);                                // candle 1: both taken back
    EXPECT_TRUE(testutil::state(e).pending_trades.empty());
    EXPECT_TRUE(testutil::state(e).open_trades.empty());
    // A filled order whose placing candle lies ahead goes back to being an order. It must not wait
    // as a future trade, which would open without its price being reached.
    EXPECT_TRUE(testutil::state(e).future_trades.empty());
    EXPECT_EQ(ids(testutil::state(e).future_pending_trades), (Ids{far.id, p.id}));   // both placed again later
    e.step_forward();                                  // candle 2 reaches 1.05: nothing fills
    EXPECT_TRUE(testutil::state(e).open_trades.empty());
    EXPECT_TRUE(testutil::state(e).pending_trades.empty());
    e.step_forward(3);                                 // candles 3 to 5
    EXPECT_EQ(ids(testutil::state(e).open_trades), Ids{p.id});
    // The fill overwrote the entry time with candle 5, yet the order must return on candle 3,
    // where it was placed. Placed again on 5 it could not fill before candle 6.
    EXPECT_EQ(testutil::state(e).open_trades[0].entry_time, candles[5].time);
    EXPECT_EQ(ids(testutil::state(e).pending_trades), Ids{far.id});   // placed again on candle 5
    EXPECT_EQ(testutil::state(e).pending_trades[0].entry_time, candles[5].time);
    EXPECT_TRUE(testutil::state(e).future_pending_trades.empty());
}

TEST(ReplayStepping, ZeroBarRewindAfterASeekUndoesLaterEvents) {
    ReplayEngine e;
    auto candles = flat_candles(10);
    candles[4].low = 1.0;
    testutil::start(e, candles);
    e.step_forward();
    // The stop at 1.05 is 500 pips under the entry, so by the usual rule X loses 500 x 0.1 x 10 =
    // 500.
    e.open_trade(Side::buy, 0.1, 1.05);   // closes at its stop-loss on candle 4
    name_last(testutil::state(e).open_trades, "X");
    e.step_forward(5);
    e.open_trade(Side::buy, 0.1);         // opened on candle 6
    name_last(testutil::state(e).open_trades, "Y");
    ASSERT_EQ(ids(testutil::state(e).closed_trades), Ids{"X"});
    const double closed_balance = testutil::state(e).balance;
    EXPECT_LT(closed_balance, 10000.0);

    testutil::state(e).current_index = 4;   // a seek: nothing undone yet
    // A count of zero leaves the cursor where it is but still sorts the trades by it. Y, opened on
    // 6, moves to the future list.
    EXPECT_EQ(e.step_backward(0), 4);
    EXPECT_EQ(ids(testutil::state(e).closed_trades), Ids{"X"});   // closed on the new current candle: stays
    EXPECT_EQ(ids(testutil::state(e).future_trades), Ids{"Y"});
    EXPECT_EQ(testutil::state(e).balance, closed_balance);

    // Now the cursor lies between X's opening on 1 and its closing on 4, so X opens again and its
    // loss is given back.
    testutil::state(e).current_index = 2;
    e.step_backward(0);
    EXPECT_EQ(ids(testutil::state(e).open_trades), Ids{"X"});
    EXPECT_EQ(testutil::state(e).balance, 10000.0);
}

// A market order opened at a candle's close is tested from the next candle on, when it
// is opened and again when a rewind has taken it back and the replay passes it.
TEST(ReplayStepping, ReplayedMarketOrderIsTestedFromTheNextCandle) {
    ReplayEngine e;
    auto candles = flat_candles(10);
    testutil::start(e, candles);
    e.step_forward(6);
    Trade t = e.open_trade(Side::buy, 0.1, 1.0995);   // candle 6's low 1.099 lies below the stop
    EXPECT_EQ(testutil::state(e).open_trades.size(), 1u);  // not tested on the candle it opened on
    e.step_backward(1);
    EXPECT_EQ(ids(testutil::state(e).future_trades), Ids{t.id});
    // Candle 6 returns the trade to the open list, and its low of 1.099 must not trigger the stop
    // at 1.0995 there. Otherwise the replay would differ from the first run.
    EXPECT_TRUE(e.step_forward().second.empty());
    EXPECT_EQ(ids(testutil::state(e).open_trades), Ids{t.id});
    auto hit = e.step_forward().second;
    ASSERT_EQ(ids(hit), Ids{t.id});
    EXPECT_EQ(hit[0].exit_time, candles[7].time);
    EXPECT_EQ(hit[0].result, ExitReason::stop_loss);
}

TEST(ReplayStepping, SeekToClampsAndSteps) {
    ReplayEngine e;
    auto candles = flat_candles(10);
    candles[3].low = 1.0;
    testutil::start(e, candles);
    e.open_trade(Side::buy, 0.1, 1.05);
    // The target is clamped to the last index, 9, and the candles between are played one after
    // another, so the stop on candle 3 is not skipped.
    e.seek_to(50);
    EXPECT_EQ(testutil::state(e).current_index, 9);
    EXPECT_EQ(testutil::state(e).closed_trades.size(), 1u);   // stepped through candle 3
    // Clamped to 0, the candle the trade was opened on. The closing on 3 is undone and the trade
    // itself stays.
    e.seek_to(-5);
    EXPECT_EQ(testutil::state(e).current_index, 0);
    EXPECT_EQ(testutil::state(e).open_trades.size(), 1u);
}

TEST(ReplayTrades, NotesOfOpenAndClosedTradesOnly) {
    ReplayEngine e;
    testutil::start(e, flat_candles(3));
    Trade o = e.open_trade(Side::buy, 0.1);
    Trade p = e.open_trade(Side::buy, 0.1, std::nullopt, std::nullopt, 2.0);
    EXPECT_TRUE(e.update_trade_notes(ojson(o.id), "why"));
    // A pending order's id is known to the engine but refused here, and its notes remain empty.
    EXPECT_FALSE(e.update_trade_notes(ojson(p.id), "no"));
    EXPECT_EQ(testutil::state(e).open_trades[0].notes, "why");
    EXPECT_EQ(testutil::state(e).pending_trades[0].notes, "");
}

}  // namespace
}  // namespace bv
