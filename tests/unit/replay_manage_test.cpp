// Managing open trades (levels, break-even, partial close, trailing stop), trading costs
// (spread and commission) and the journal figures built on them.
#include <gtest/gtest.h>

#include <cmath>

#include "domain/replay_engine.h"
#include "replay_test_util.h"

namespace bv {
namespace {

using testutil::flat_candles;
using Level = std::optional<double>;

// A session on flat candles (close 1.1, high 1.101, low 1.099) at candle 0.
ReplayEngine session(std::vector<Candle> candles = flat_candles(8), double spread = 0, double commission = 0) {
    ReplayEngine e;
    testutil::start(e, std::move(candles));
    testutil::state(e).spread_pips = spread;
    testutil::state(e).commission_per_lot = commission;
    return e;
}

Candle bar(double high, double low, double close) { return {0, close, high, low, close, 1}; }

// Candles whose prices follow `bars`, an hour apart, after a flat first candle.
std::vector<Candle> with_bars(std::vector<Candle> bars) {
    auto out = flat_candles(bars.size() + 1);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        bars[i].time = out[i + 1].time;
        out[i + 1] = bars[i];
    }
    return out;
}

struct ModifyCase {
    const char* what;
    Side side;
    bool pending;          // a pending order at 1.095 (buy) or 1.105 (sell)
    TradeChange change;
    bool refused;
    Level sl, tp;          // afterwards
    double entry;
};

TEST(ReplayManage, ModifyLevels) {
    auto some = [](double v) { return std::optional<Level>{Level{v}}; };
    const std::optional<Level> none{Level{}};
    const std::vector<ModifyCase> cases = {
        {"buy: stop below, target above", Side::buy, false, {some(1.095), some(1.11), {}, {}}, false, 1.095, 1.11, 1.1},
        {"buy: stop above the bid", Side::buy, false, {some(1.1005), {}, {}, {}}, true, 1.09, 1.12, 1.1},
        {"buy: target below the bid", Side::buy, false, {{}, some(1.099), {}, {}}, true, 1.09, 1.12, 1.1},
        {"buy: stop removed", Side::buy, false, {none, {}, {}, {}}, false, Level{}, 1.12, 1.1},
        {"sell: stop above, target below", Side::sell, false, {some(1.105), some(1.08), {}, {}}, false, 1.105, 1.08, 1.1},
        {"sell: stop below the price", Side::sell, false, {some(1.0995), {}, {}, {}}, true, 1.11, 1.08, 1.1},
        {"sell: target above the price", Side::sell, false, {{}, some(1.1001), {}, {}}, true, 1.11, 1.08, 1.1},
        {"open trade: entry cannot move", Side::buy, false, {{}, {}, 1.09, {}}, true, 1.09, 1.12, 1.1},
        {"pending buy: entry and stop moved", Side::buy, true, {some(1.08), {}, 1.085, {}}, false, 1.08, 1.12, 1.085},
        // The levels are checked against the new entry.
        {"pending buy: entry below its stop", Side::buy, true, {{}, {}, 1.085, {}}, true, 1.09, 1.12, 1.095},
        {"pending buy: stop above the entry", Side::buy, true, {some(1.096), {}, {}, {}}, true, 1.09, 1.12, 1.095},
        {"pending sell: entry moved up", Side::sell, true, {{}, {}, 1.107, {}}, false, 1.11, 1.08, 1.107},
        {"pending sell: target above the entry", Side::sell, true, {{}, some(1.106), {}, {}}, true, 1.11, 1.08, 1.105},
        {"pending: entry must be positive", Side::buy, true, {{}, {}, -1.0, {}}, true, 1.09, 1.12, 1.095},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayEngine e = session();
        const bool buy = c.side == Side::buy;
        const Level entry = c.pending ? Level{buy ? 1.095 : 1.105} : Level{};
        Trade t = e.open_trade(c.side, 0.1, buy ? 1.09 : 1.11, buy ? 1.12 : 1.08, entry);
        bool refused = false;
        try {
            Trade changed = e.modify_trade(t.id, c.change);
            EXPECT_EQ(changed.stop_loss, c.sl);
        } catch (const TradeRefused& err) {
            refused = true;
            EXPECT_NE(std::string(err.what()), "");
        }
        EXPECT_EQ(refused, c.refused);
        const Trade& now = c.pending ? testutil::state(e).pending_trades.at(0) : testutil::state(e).open_trades.at(0);
        EXPECT_EQ(now.stop_loss, c.sl);
        EXPECT_EQ(now.take_profit, c.tp);
        EXPECT_EQ(now.entry_price, c.entry);
        // A pending order's risk counts from the stop it will fill with; an open trade's
        // from the stop it opened with.
        EXPECT_EQ(now.initial_stop_loss, c.pending ? c.sl : Level{buy ? 1.09 : 1.11});
    }
    ReplayEngine e = session();
    EXPECT_THROW(e.modify_trade("nothing", {}), TradeRefused);
    // A trade opened without a stop-loss counts its risk from the first one it is given.
    Trade bare = e.open_trade(Side::buy, 0.1);
    e.modify_trade(bare.id, {Level{1.095}, {}, {}, {}});
    e.modify_trade(bare.id, {Level{1.098}, {}, {}, {}});
    EXPECT_EQ(testutil::state(e).open_trades.back().initial_stop_loss, 1.095);
}

TEST(ReplayManage, ModifiedPendingEntryFillsThere) {
    ReplayEngine e = session(with_bars({bar(1.1, 1.0975, 1.098), bar(1.1, 1.0965, 1.098)}));
    Trade p = e.open_trade(Side::buy, 0.1, std::nullopt, std::nullopt, 1.098);
    e.modify_trade(p.id, {{}, {}, 1.097, {}});
    e.step_forward();   // low 1.0975: the old entry would fill, the new one not
    ASSERT_EQ(testutil::state(e).pending_trades.size(), 1u);
    e.step_forward();
    ASSERT_EQ(testutil::state(e).open_trades.size(), 1u);
    EXPECT_EQ(testutil::state(e).open_trades[0].entry_price, 1.097);
}

struct BreakEvenCase {
    Side side;
    double close;   // of the candle stepped to
    bool refused;
};

TEST(ReplayManage, BreakEven) {
    const std::vector<BreakEvenCase> cases = {
        {Side::buy, 1.102, false}, {Side::buy, 1.1, true}, {Side::buy, 1.098, true},
        {Side::sell, 1.098, false}, {Side::sell, 1.1, true}, {Side::sell, 1.102, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_text(c.side)) + " at " + std::to_string(c.close));
        // Then a candle through the entry.
        ReplayEngine e = session(with_bars({bar(1.103, 1.097, c.close), bar(1.101, 1.099, 1.1)}));
        const bool buy = c.side == Side::buy;
        Trade t = e.open_trade(c.side, 0.1, buy ? 1.09 : 1.11);
        e.step_forward();
        if (c.refused) {
            EXPECT_THROW(e.break_even(t.id), TradeRefused);
            EXPECT_EQ(testutil::state(e).open_trades[0].stop_loss, buy ? 1.09 : 1.11);
            continue;
        }
        EXPECT_EQ(e.break_even(t.id).stop_loss, 1.1);
        auto [revealed, closed] = e.step_forward();
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].result, ExitReason::stop_loss);
        EXPECT_EQ(closed[0].pnl_usd, 0.0);
        EXPECT_EQ(closed[0].r_multiple, 0.0);   // against the stop it opened with
        EXPECT_EQ(testutil::state(e).balance, 10000.0);
    }
}

TEST(ReplayManage, PartialClose) {
    ReplayEngine e = session(with_bars({bar(1.103, 1.099, 1.102), bar(1.104, 1.1, 1.103), bar(1.101, 1.099, 1.1)}));
    Trade t = e.open_trade(Side::buy, 1.0, 1.09, std::nullopt, std::nullopt, 1.0);
    e.step_forward();   // close 1.102
    for (double lots : {0.0, -0.1, 1.0, 1.5, double(NAN)}) EXPECT_THROW(e.partial_close(t.id, lots), TradeRefused) << lots;
    EXPECT_THROW(e.partial_close("nothing", 0.1), TradeRefused);

    auto [part, rest] = e.partial_close(t.id, 0.3);
    EXPECT_NE(part.id, t.id);
    EXPECT_EQ(part.parent_id, t.id);
    EXPECT_EQ(part.lot_size, 0.3);
    EXPECT_EQ(part.status, TradeStatus::closed);
    EXPECT_EQ(part.result, ExitReason::manual);
    EXPECT_EQ(part.exit_price, 1.102);
    EXPECT_EQ(part.pnl_pips, 20.0);
    EXPECT_EQ(part.pnl_usd, 60.0);
    EXPECT_EQ(part.r_multiple, 0.2);     // 20 pips against a 100-pip stop
    EXPECT_EQ(rest.id, t.id);
    EXPECT_EQ(rest.lot_size, 0.7);       // not 0.7000000000000001
    EXPECT_EQ(rest.status, TradeStatus::open);
    EXPECT_EQ(testutil::state(e).balance, 10060.0);
    ASSERT_EQ(testutil::state(e).open_trades.size(), 1u);
    EXPECT_EQ(testutil::state(e).open_trades[0].lot_size, 0.7);
    // The position is still open: the part is in the balance, not yet in the statistics.
    auto s = e.get_statistics();
    EXPECT_EQ(s->total_trades, 0);
    EXPECT_EQ(s->total_pnl_usd, 0.0);
    EXPECT_EQ(s->open_pnl_usd, 140.0);   // the rest, 20 pips on 0.7 lots

    e.step_forward();   // close 1.103
    auto [part2, rest2] = e.partial_close(t.id, 0.2);
    EXPECT_EQ(part2.pnl_usd, 60.0);
    EXPECT_EQ(rest2.lot_size, 0.5);
    e.close_trade(t.id);
    EXPECT_EQ(testutil::state(e).closed_trades.back().pnl_usd, 150.0);
    EXPECT_EQ(testutil::state(e).balance, 10270.0);
    // Closed in three parts: one position, its result the parts' sum.
    s = e.get_statistics();
    EXPECT_EQ(s->total_trades, 1);
    EXPECT_EQ(s->total_pnl_usd, 270.0);
    EXPECT_EQ(s->max_win_streak, 1);
    EXPECT_EQ(testutil::state(e).closed_trades.size(), 3u);   // the parts stay in the journal

    // A rewind before a partial close puts its lots back into the trade.
    e.step_backward(1);   // to the candle of the first part
    ASSERT_EQ(testutil::state(e).open_trades.size(), 1u);
    EXPECT_EQ(testutil::state(e).open_trades[0].lot_size, 0.7);
    EXPECT_EQ(testutil::state(e).closed_trades.size(), 1u);
    EXPECT_EQ(testutil::state(e).balance, 10060.0);
    e.step_backward(1);
    ASSERT_EQ(testutil::state(e).open_trades.size(), 1u);
    EXPECT_EQ(testutil::state(e).open_trades[0].lot_size, 1.0);
    EXPECT_TRUE(testutil::state(e).closed_trades.empty());
    EXPECT_EQ(testutil::state(e).balance, 10000.0);
}

struct TrailStep {
    Candle candle;
    Level stop_after;   // null: the trade closed on this candle
};

// Buy with a 10-pip trailing stop and a sell mirrored around 1.1.
TEST(ReplayManage, TrailingStopFollowsForwardOnly) {
    const std::vector<TrailStep> buy_steps = {
        // Its low lies below the stop it moves to: the candle that moves a stop never hits it.
        {bar(1.103, 1.0995, 1.1025), 1.102},
        {bar(1.1025, 1.1021, 1.1022), 1.102},   // a lower high never moves it back
        {bar(1.106, 1.1022, 1.1055), 1.105},
        {bar(1.1055, 1.1049, 1.105), Level{}},  // hit at 1.105
    };
    for (const Side side : {Side::buy, Side::sell}) {
        SCOPED_TRACE(std::string(to_text(side)));
        const bool buy = side == Side::buy;
        auto mirror = [&](double p) { return buy ? p : std::round((2.2 - p) * 1e8) / 1e8; };
        std::vector<Candle> bars;
        for (const auto& s : buy_steps) {
            const Candle& c = s.candle;
            bars.push_back(buy ? c : bar(mirror(c.low), mirror(c.high), mirror(c.close)));
        }
        ReplayEngine e = session(with_bars(bars));
        Trade t = e.open_trade(side, 0.1, std::nullopt, std::nullopt, std::nullopt, 0.0, 10.0);
        EXPECT_EQ(t.stop_loss, Level{});
        for (std::size_t i = 0; i < buy_steps.size(); ++i) {
            SCOPED_TRACE(i);
            auto [revealed, closed] = e.step_forward();
            if (!buy_steps[i].stop_after) {
                ASSERT_EQ(closed.size(), 1u);
                EXPECT_EQ(closed[0].exit_price, mirror(1.105));
                EXPECT_EQ(closed[0].pnl_pips, 50.0);
                continue;
            }
            EXPECT_TRUE(closed.empty());
            ASSERT_EQ(testutil::state(e).open_trades.size(), 1u);
            EXPECT_EQ(testutil::state(e).open_trades[0].stop_loss, mirror(*buy_steps[i].stop_after));
        }
        // A rewind takes the stop back to where the candles up to the cursor left it:
        // nothing from later candles remains.
        e.step_backward(2);
        ASSERT_EQ(testutil::state(e).open_trades.size(), 1u);
        EXPECT_EQ(testutil::state(e).open_trades[0].stop_loss, mirror(1.102));
        e.step_backward(2);
        EXPECT_EQ(testutil::state(e).open_trades[0].stop_loss, Level{});
    }
}

TEST(ReplayManage, TrailingStopSetLaterStartsFromTheStop) {
    ReplayEngine e = session(with_bars({bar(1.103, 1.0995, 1.1025), bar(1.1045, 1.102, 1.104)}));
    Trade t = e.open_trade(Side::buy, 0.1, 1.095);
    e.step_forward();
    e.modify_trade(t.id, {{}, {}, {}, Level{20.0}});
    EXPECT_EQ(testutil::state(e).open_trades[0].stop_loss, 1.095);   // not moved by the candle before
    e.step_forward();
    EXPECT_EQ(testutil::state(e).open_trades[0].stop_loss, 1.1025);
    // A stop moved by hand is where the trailing goes on from.
    e.modify_trade(t.id, {Level{1.103}, {}, {}, {}});
    EXPECT_EQ(testutil::state(e).open_trades[0].trail_base, 1.103);
    e.modify_trade(t.id, {{}, {}, {}, Level{}});
    EXPECT_EQ(testutil::state(e).open_trades[0].trailing_stop_pips, Level{});
}

struct CostCase {
    const char* what;
    Side side;
    Candle next;                 // the candle after the opening one
    Level sl, tp;
    double entry;                // fill
    std::optional<ExitReason> exit;   // on `next`; else closed by hand at its close
    double exit_price, pips, pnl, costs;
};

// EUR_USD with a spread of 1 pip and 3.5 per lot and side, 1 lot opened at close 1.1.
TEST(ReplayCosts, FillsTriggersAndCosts) {
    const std::vector<CostCase> cases = {
        {"buy at the ask, closed at the bid", Side::buy, bar(1.101, 1.099, 1.1), {}, {}, 1.1001, {}, 1.1, -1.0,
         -17.0, 17.0},
        {"sell at the bid, closed at the ask", Side::sell, bar(1.101, 1.099, 1.1), {}, {}, 1.1, {}, 1.1001, -1.0,
         -17.0, 17.0},
        {"buy stop hit by the bid", Side::buy, bar(1.101, 1.0985, 1.1), 1.0985, {}, 1.1001, ExitReason::stop_loss,
         1.0985, -16.0, -167.0, 17.0},
        {"buy target missed: only the ask reached it", Side::buy, bar(1.101, 1.099, 1.1), {}, 1.10105, 1.1001, {}, 1.1,
         -1.0, -17.0, 17.0},
        {"buy target hit by the bid", Side::buy, bar(1.102, 1.099, 1.1), {}, 1.102, 1.1001, ExitReason::take_profit,
         1.102, 19.0, 183.0, 17.0},
        {"sell stop hit by the ask", Side::sell, bar(1.1011, 1.099, 1.1), 1.1012, {}, 1.1, ExitReason::stop_loss,
         1.1012, -12.0, -127.0, 17.0},
        {"sell target hit by the ask", Side::sell, bar(1.101, 1.0994, 1.1), {}, 1.0995, 1.1, ExitReason::take_profit,
         1.0995, 5.0, 43.0, 17.0},
        {"sell target missed: only the bid reached it", Side::sell, bar(1.101, 1.0994, 1.1), {}, 1.0994, 1.1, {},
         1.1001, -1.0, -17.0, 17.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayEngine e = session(with_bars({c.next}), 1.0, 3.5);
        Trade t = e.open_trade(c.side, 1.0, c.sl, c.tp);
        EXPECT_EQ(t.entry_price, c.entry);
        EXPECT_EQ(t.spread_pips, 1.0);
        EXPECT_EQ(t.commission_usd, 3.5);
        EXPECT_EQ(t.costs_usd, 13.5);
        auto [revealed, closed] = e.step_forward();
        if (c.exit) {
            ASSERT_EQ(closed.size(), 1u);
            EXPECT_EQ(closed[0].result, c.exit);
        } else {
            ASSERT_TRUE(closed.empty());
            e.close_trade(t.id);
        }
        const Trade& done = testutil::state(e).closed_trades.at(0);
        EXPECT_EQ(done.exit_price, c.exit_price);
        EXPECT_EQ(done.pnl_pips, c.pips);
        EXPECT_EQ(done.pnl_usd, c.pnl);
        EXPECT_EQ(done.commission_usd, 7.0);
        EXPECT_EQ(done.costs_usd, c.costs);
        EXPECT_EQ(testutil::state(e).balance, 10000.0 + c.pnl);
        EXPECT_EQ(e.get_statistics()->total_costs_usd, c.costs);
    }
}

TEST(ReplayCosts, PendingBuyFillsAtTheAsk) {
    ReplayEngine e = session(with_bars({bar(1.101, 1.0986, 1.1), bar(1.101, 1.0984, 1.1)}), 1.0, 0.0);
    e.open_trade(Side::buy, 1.0, std::nullopt, std::nullopt, 1.0985);
    e.open_trade(Side::sell, 1.0, std::nullopt, std::nullopt, 1.0985);
    e.step_forward();   // bid low 1.0986, ask low 1.0987: neither fills
    EXPECT_EQ(testutil::state(e).pending_trades.size(), 2u);
    e.step_forward();   // bid low 1.0984 (the sell), ask low 1.0985 (the buy)
    ASSERT_EQ(testutil::state(e).open_trades.size(), 2u);
    EXPECT_EQ(testutil::state(e).open_trades[0].entry_price, 1.0985);
    EXPECT_EQ(testutil::state(e).open_trades[0].costs_usd, 10.0);   // the spread's money, no commission
}

// With no spread and no commission every figure is the plain valuation of the prices.
TEST(ReplayCosts, ZeroCostsGiveThePlainFigures) {
    ReplayEngine e = session(with_bars({bar(1.1030, 1.0990, 1.1020), bar(1.1050, 1.0940, 1.1010),
                                        bar(1.1015, 1.0995, 1.1005)}));
    const Trade a = e.open_trade(Side::buy, 0.3, 1.095, 1.104);
    const Trade b = e.open_trade(Side::sell, 0.2, 1.106, 1.096);
    const Trade c = e.open_trade(Side::sell, 0.1);
    EXPECT_EQ(a.entry_price, 1.1);
    EXPECT_EQ(c.entry_price, 1.1);
    e.open_trade(Side::buy, 0.5, std::nullopt, std::nullopt, 1.1015);
    e.step_forward();   // the order fills
    e.step_forward();   // a at its stop, b at its target
    e.close_trade(c.id);
    e.step_forward();
    e.close_trade(testutil::state(e).open_trades.at(0).id);
    struct Figures { double exit, pips, money; };
    const std::vector<Figures> expected = {{1.095, -50.0, -150.0}, {1.096, 40.0, 80.0}, {1.101, -10.0, -10.0},
                                           {1.1005, -10.0, -50.0}};
    ASSERT_EQ(testutil::state(e).closed_trades.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Trade& t = testutil::state(e).closed_trades[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(t.exit_price, expected[i].exit);
        EXPECT_EQ(t.pnl_pips, expected[i].pips);
        EXPECT_EQ(t.pnl_usd, expected[i].money);
        EXPECT_EQ(t.costs_usd, 0.0);
        EXPECT_EQ(t.commission_usd, 0.0);
    }
    EXPECT_EQ(testutil::state(e).balance, 9870.0);
    const auto s = e.get_statistics();
    EXPECT_EQ(s->total_pnl_usd, -130.0);
    EXPECT_EQ(s->gross_profit_usd, 80.0);
    EXPECT_EQ(s->gross_loss_usd, 210.0);
    EXPECT_EQ(s->total_costs_usd, 0.0);
    EXPECT_EQ(s->max_win_streak, 1);
    EXPECT_EQ(s->max_loss_streak, 2);
    EXPECT_EQ(testutil::state(e).closed_trades[0].r_multiple, -1.0);
    EXPECT_EQ(testutil::state(e).closed_trades[2].r_multiple, Level{});   // no stop-loss: no R
}

// A session file written before trades had costs, R, trailing stops and tags.
TEST(ReplayCosts, EarlierSessionFilesLoadWithoutCosts) {
    const std::string trade =
        R"({"id": "0000abcd", "instrument": "EUR_USD", "direction": "BUY", "entry_time": 1710374400, )"
        R"("entry_price": 1.1, "lot_size": 0.1, "stop_loss": 1.09, "take_profit": null, "exit_time": null, )"
        R"("exit_price": null, "pnl_pips": null, "pnl_usd": null, "status": "open", "result": null, )"
        R"("risk_percent": 1.0, "notes": "old"})";
    const std::string text =
        R"({"instrument": "EUR_USD", "granularity": "H1", "all_candles": [)"
        R"({"time": 1710374400, "open": 1.1, "high": 1.101, "low": 1.099, "close": 1.1, "volume": 1}, )"
        R"({"time": 1710378000, "open": 1.1, "high": 1.103, "low": 1.099, "close": 1.102, "volume": 1}], )"
        R"("all_indicators": {"rsi": [], "stoch_k": [], "stoch_d": []}, "current_index": 0, "balance": 10000.0, )"
        R"("initial_balance": 10000.0, "open_trades": [)" + trade + R"(], "closed_trades": [], "future_trades": [], )"
        R"("from_date": "2024-03-14", "created_at": "2024-03-14T00:00:00+00:00", "drawings": [], )"
        R"("pending_trades": [], "future_pending_trades": [], "target_date": "2024-03-14"})";
    ReplayEngine e;
    e.load_session_text(text);
    EXPECT_EQ(testutil::state(e).spread_pips, 0.0);
    EXPECT_EQ(testutil::state(e).commission_per_lot, 0.0);
    const Trade& t = testutil::state(e).open_trades.at(0);
    EXPECT_EQ(t.costs_usd, 0.0);
    EXPECT_TRUE(t.tags.empty());
    EXPECT_EQ(t.initial_stop_loss, 1.09);   // its stop-loss never moved
    e.step_forward();
    const Trade closed = *e.close_trade("0000abcd");
    EXPECT_EQ(closed.pnl_usd, 20.0);
    EXPECT_EQ(closed.r_multiple, 0.2);
    EXPECT_EQ(testutil::state(e).balance, 10020.0);
}

// A part, and what it leaves, is at least one lot step of the instrument (0.01 for
// forex, 0.00001 for crypto): dust is refused and books nothing, however often it is sent.
TEST(ReplayManage, PartialCloseOfLessThanOneLotStepIsRefused) {
    struct Case {
        const char* instrument;
        double trade_lots, part;
        bool refused;
    };
    const Case cases[] = {
        {"EUR_USD", 1.0, 1e-9, true},
        {"EUR_USD", 1.0, 0.004, true},
        {"EUR_USD", 1.0, 0.01, false},
        {"EUR_USD", 1.0, 0.99, false},
        {"EUR_USD", 1.0, 0.995, true},    // would leave half a step
        {"EUR_USD", 0.01, 0.005, true},   // one step cannot be split
        {"XAU_USD", 0.5, 0.001, true},
        {"BTCUSDT", 0.001, 0.000001, true},
        {"BTCUSDT", 0.001, 0.00001, false},
        {"BTCUSDT", 0.001, 0.000995, true},
        {"BTCUSDT", 0.001, 0.00099, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.instrument) + " " + std::to_string(c.part));
        ReplayEngine e;
        testutil::start(e, flat_candles(4), c.instrument);
        const Trade t = e.open_trade(Side::buy, c.trade_lots, std::nullopt, std::nullopt, std::nullopt, 1.0);
        e.step_forward();
        const double balance = testutil::state(e).balance;
        if (c.refused) {
            for (int i = 0; i < 100; ++i) EXPECT_THROW(e.partial_close(t.id, c.part), TradeRefused);
            EXPECT_EQ(testutil::state(e).balance, balance);
            EXPECT_TRUE(testutil::state(e).closed_trades.empty());
            EXPECT_EQ(testutil::state(e).open_trades.at(0).lot_size, c.trade_lots);
        } else {
            const auto [part, rest] = e.partial_close(t.id, c.part);
            EXPECT_EQ(part.lot_size, c.part);
            EXPECT_GE(rest.lot_size, lot_step(c.instrument));
        }
    }
}

// A new trade's lots: a finite number from one lot step up to 1,000,000.
TEST(ReplayManage, OpenTradeRefusesLotsOutsideTheRange) {
    struct Case {
        const char* instrument;
        double lots;
        bool refused;
    };
    const Case cases[] = {
        {"EUR_USD", 0.0, true},      {"EUR_USD", -1.0, true},  {"EUR_USD", NAN, true},
        {"EUR_USD", INFINITY, true}, {"EUR_USD", 1e308, true}, {"EUR_USD", 0.001, true},
        {"EUR_USD", 0.01, false},    {"EUR_USD", 1e6, false},  {"BTCUSDT", 0.00001, false},
        {"BTCUSDT", 0.000001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.instrument) + " " + std::to_string(c.lots));
        ReplayEngine e;
        testutil::start(e, flat_candles(4), c.instrument);
        if (c.refused) {
            EXPECT_THROW(e.open_trade(Side::buy, c.lots, std::nullopt, std::nullopt, std::nullopt, 1.0), TradeRefused);
            EXPECT_TRUE(testutil::state(e).open_trades.empty());
        } else {
            EXPECT_EQ(e.open_trade(Side::buy, c.lots, std::nullopt, std::nullopt, std::nullopt, 1.0).lot_size, c.lots);
        }
    }
}

// Prices far beyond any market give a profit past the doubles: what is stored stays finite.
TEST(ReplayManage, ProfitPastTheDoublesIsNeverStored) {
    std::vector<Candle> candles = flat_candles(3);
    candles[1] = {candles[1].time, 1e305, 1e305, 1e305, 1e305, 1};
    ReplayEngine e = session(candles, 0, 1e6);
    const Trade t = e.open_trade(Side::buy, 1e6, std::nullopt, std::nullopt, std::nullopt, 1.0);
    e.step_forward();
    e.close_trade(t.id);
    const Trade& closed = testutil::state(e).closed_trades.at(0);
    for (const std::optional<double>& v : {closed.pnl_usd, closed.pnl_pips, std::optional<double>(closed.costs_usd),
                                           std::optional<double>(closed.commission_usd)})
        EXPECT_TRUE(v && std::isfinite(*v));
    EXPECT_TRUE(std::isfinite(testutil::state(e).balance));
}

}  // namespace
}  // namespace bv
