// The replay's one clock: a rewind puts back exactly the account the replay had at the
// moment it goes back to, and a view of a higher timeframe is made of the revealed candles.
#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "domain/higher_timeframe.h"
#include "domain/json_out.h"
#include "domain/replay_engine.h"
#include "replay_test_util.h"

namespace bv {
namespace {

using testutil::flat_candles;
using Ids = std::vector<std::string>;

std::vector<std::string> ids(const std::vector<Trade>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.id);
    return out;
}

// What the trader sees of the account: balance and the three lists, each in id order, as
// their JSON text (every member of every trade counts).
struct Account {
    double balance = 0;
    std::string open, pending, closed;
    bool operator==(const Account&) const = default;
};

std::string list_text(std::vector<Trade> v) {
    std::sort(v.begin(), v.end(), [](const Trade& a, const Trade& b) { return a.id < b.id; });
    json_text::Writer w;
    json_out::write(w, v);
    return w.take();
}

Account account_of(const ReplayEngine& e) {
    const ReplayState& st = testutil::state(e);
    return {st.balance, list_text(st.open_trades), list_text(st.pending_trades), list_text(st.closed_trades)};
}

std::ostream& operator<<(std::ostream& os, const Account& a) {
    return os << "balance " << a.balance << "\nopen " << a.open << "\npending " << a.pending << "\nclosed " << a.closed;
}

// Candles of a random walk, an hour apart, with ranges wide enough to reach levels.
std::vector<Candle> walk(std::size_t n, std::mt19937& gen) {
    std::uniform_real_distribution<double> step(-0.0015, 0.0015), wick(0.0, 0.0012);
    std::vector<Candle> v;
    double price = 1.1;
    for (std::size_t i = 0; i < n; ++i) {
        const double open = price;
        price = std::round((price + step(gen)) * 1e5) / 1e5;
        const double high = std::round((std::max(open, price) + wick(gen)) * 1e5) / 1e5;
        const double low = std::round((std::min(open, price) - wick(gen)) * 1e5) / 1e5;
        v.push_back({1710374400 + static_cast<std::int64_t>(i) * 3600, open, high, low, price, 100});
    }
    return v;
}

// Three faults of the rewind, each told as the trader met it.
TEST(ReplayClock, RewindPutsBackWhatTheMomentHad) {
    // A pending buy placed on candle 1 fills on candle 4 and hits its stop on candle 6; a
    // rewind to candle 5 (after the fill) keeps it open, to candle 3 (after the placing,
    // before the fill) makes it pending again, and forward it fills and stops as before.
    auto candles = flat_candles(10);
    candles[4].low = 1.0940;
    candles[6].low = 1.0880;
    ReplayEngine e;
    testutil::start(e, candles);
    e.step_forward(1);
    const Trade order = e.open_trade(Side::buy, 0.1, 1.09, std::nullopt, 1.095);
    e.step_forward(6);
    ASSERT_EQ(ids(testutil::state(e).closed_trades), Ids{order.id});
    const Trade stopped = testutil::state(e).closed_trades[0];
    EXPECT_EQ(stopped.placed_time, candles[1].time);

    e.step_backward(2);   // candle 5
    EXPECT_EQ(ids(testutil::state(e).open_trades), Ids{order.id});
    e.step_backward(2);   // candle 3
    EXPECT_TRUE(testutil::state(e).open_trades.empty());
    EXPECT_TRUE(testutil::state(e).future_trades.empty());
    ASSERT_EQ(ids(testutil::state(e).pending_trades), Ids{order.id});
    const Trade& again = testutil::state(e).pending_trades[0];
    EXPECT_EQ(again.status, TradeStatus::pending);
    EXPECT_EQ(again.entry_time, candles[1].time);
    EXPECT_EQ(again.entry_price, 1.095);
    EXPECT_FALSE(again.placed_time);
    EXPECT_EQ(list_text({again}), list_text({order}));   // exactly the order as placed
    EXPECT_EQ(testutil::state(e).balance, 10000.0);

    e.step_forward(3);
    ASSERT_EQ(testutil::state(e).closed_trades.size(), 1u);
    EXPECT_EQ(list_text(testutil::state(e).closed_trades), list_text({stopped}));

    // Back before the placing: placed again on candle 1, never filled on it.
    e.step_backward(9);
    EXPECT_TRUE(testutil::state(e).pending_trades.empty());
    EXPECT_EQ(ids(testutil::state(e).future_pending_trades), Ids{order.id});
    e.step_forward(1);
    EXPECT_EQ(ids(testutil::state(e).pending_trades), Ids{order.id});
}

// The trader's changes are undone by a rewind, also after the session was saved and
// loaded again (the journal of changes is kept in the file).
TEST(ReplayClock, RewindUndoesTheTradersLaterChanges) {
    for (const bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "after a save and a load" : "in one sitting");
        auto candles = flat_candles(10);
        ReplayEngine e;
        testutil::start(e, candles);
        e.step_forward(1);
        const Trade a = e.open_trade(Side::buy, 0.3, 1.09, 1.12);
        const Trade p = e.open_trade(Side::sell, 0.1, std::nullopt, std::nullopt, 1.2);
        const Account at1 = account_of(e);
        e.step_forward(2);   // candle 3
        TradeChange change;
        change.stop_loss = std::optional<double>(1.095);
        change.take_profit = std::optional<double>();
        e.modify_trade(a.id, change);
        ASSERT_TRUE(e.cancel_pending_trade(p.id));
        e.partial_close(a.id, 0.1);
        const Account at3 = account_of(e);
        e.step_forward(2);   // candle 5
        change = {};
        change.trailing_stop_pips = std::optional<double>(5.0);
        e.modify_trade(a.id, change);
        e.step_forward(2);
        if (reload) {
            const std::string text = session_file_text(testutil::state(e));
            ASSERT_NE(text.find("\"trade_edits\""), std::string::npos);
            e.load_session_text(text);
        }

        e.step_backward(4);   // candle 3: the changes made on it stay
        EXPECT_EQ(account_of(e), at3);
        e.step_backward(1);   // candle 2: every change undone, the order placed again
        e.step_backward(1);
        EXPECT_EQ(account_of(e), at1);
    }
}

// A change to a finer timeframe: the trades' times name candles of the coarser one, and
// what happened on a coarser candle happened by its end. A rewind to a moment inside that
// candle takes it back; the replay passing that moment again gives it back.
TEST(ReplayClock, FinerTimeframeCountsCoarseEventsFromTheirCandlesEnd) {
    const auto hours = flat_candles(8);
    ReplayEngine e;
    testutil::start(e, hours);
    e.step_forward(1);
    const Trade early = e.open_trade(Side::buy, 0.1);                 // opened by 02:00
    e.step_forward(1);
    const Trade late = e.open_trade(Side::sell, 0.1);                 // opened by 03:00
    const Trade order = e.open_trade(Side::buy, 0.1, std::nullopt, std::nullopt, 1.05);   // placed by 03:00
    TradeChange change;
    change.stop_loss = std::optional<double>(1.09);
    e.modify_trade(early.id, change);                                 // moved by 03:00
    ASSERT_TRUE(e.close_trade(early.id));                              // closed by 03:00
    const Account at_clock = account_of(e);
    const std::int64_t clock = testutil::state(e).replayed_moment();
    const std::string session = testutil::state(e).session_id;

    // Quarter hours over the same time.
    e.change_base(flat_candles(32, hours.front().time, 900), "M15", {}, "2024-03-14");
    EXPECT_EQ(testutil::state(e).replayed_moment(), clock);
    EXPECT_EQ(testutil::state(e).session_id, session);
    EXPECT_EQ(account_of(e), at_clock);

    e.step_backward(1);   // 02:45: inside the hour all of it happened in
    EXPECT_EQ(ids(testutil::state(e).open_trades), Ids{early.id});
    EXPECT_TRUE(testutil::state(e).closed_trades.empty());
    EXPECT_TRUE(testutil::state(e).pending_trades.empty());
    EXPECT_EQ(testutil::state(e).open_trades[0].stop_loss, std::nullopt);
    e.step_backward(4);   // 01:45: before the first trade too
    EXPECT_TRUE(testutil::state(e).open_trades.empty());

    // 03:00 again: the trades opened and the order placed by then are back (the close by
    // hand and the change, undone by the rewind, are the trader's to make again).
    e.step_forward(5);
    EXPECT_EQ(testutil::state(e).replayed_moment(), clock);
    Ids open = ids(testutil::state(e).open_trades);
    std::sort(open.begin(), open.end());
    Ids want{early.id, late.id};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(open, want);
    EXPECT_EQ(ids(testutil::state(e).pending_trades), Ids{order.id});
}

// A rewind to a moment gives the account that the same replay had when it passed that
// moment, whatever was done after it.
TEST(ReplayClock, RewindEqualsTheReplayAtThatMoment) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 gen(seed);
        const auto candles = walk(120, gen);
        ReplayEngine e;
        testutil::start(e, candles);
        std::vector<Account> seen;   // the account after each candle, as first passed
        seen.push_back(account_of(e));
        std::uniform_int_distribution<int> action(0, 9);
        std::uniform_real_distribution<double> offset(0.0005, 0.004);
        for (std::size_t i = 1; i < candles.size(); ++i) {
            // A few trader actions on the current candle, then the next one.
            for (int k = action(gen) % 3; k > 0; --k) {
                const double close = testutil::state(e).all_candles[static_cast<std::size_t>(testutil::state(e).current_index)].close;
                const auto& open = testutil::state(e).open_trades;
                const auto& pending = testutil::state(e).pending_trades;
                switch (action(gen)) {
                case 0: case 1:
                    e.open_trade(Side::buy, 0.2, close - offset(gen), close + offset(gen));
                    break;
                case 2:
                    e.open_trade(Side::sell, 0.1, close + offset(gen), close - offset(gen), std::nullopt, 0, 4.0);
                    break;
                case 3:
                    e.open_trade(Side::buy, 0.1, close - 0.006, close + 0.004, close - offset(gen));
                    break;
                case 4:
                    if (!open.empty()) e.close_trade(open.front().id);
                    break;
                case 5:
                    if (!open.empty() && open.back().lot_size > 0.1) e.partial_close(open.back().id, 0.1);
                    break;
                case 6:
                    if (!pending.empty()) e.cancel_pending_trade(pending.front().id);
                    break;
                case 7:
                    if (!open.empty()) {
                        TradeChange c;
                        c.take_profit = std::optional<double>();
                        e.modify_trade(open.front().id, c);
                    }
                    break;
                case 8:
                    if (!open.empty()) try {
                            e.break_even(open.back().id);
                        } catch (const TradeRefused&) {
                        }
                    break;
                default:
                    if (!pending.empty()) {
                        TradeChange c;
                        c.entry_price = pending.back().entry_price + 0.0003;
                        try {
                            e.modify_trade(pending.back().id, c);
                        } catch (const TradeRefused&) {
                        }
                    }
                }
            }
            seen.back() = account_of(e);   // what the candle ended with
            e.step_forward();
            seen.push_back(account_of(e));
        }
        // Rewinds to random moments, each from where the last one left off and forward again.
        std::uniform_int_distribution<std::int64_t> to(0, static_cast<std::int64_t>(candles.size()) - 1);
        for (int r = 0; r < 12; ++r) {
            const std::int64_t target = to(gen);
            if (target > testutil::state(e).current_index) continue;   // forward needs no check
            e.step_backward(testutil::state(e).current_index - target);
            ASSERT_EQ(account_of(e), seen[static_cast<std::size_t>(target)]) << "rewind to " << target;
            double closed = 0;
            for (const auto& t : testutil::state(e).closed_trades) closed += t.pnl_usd.value_or(0);
            EXPECT_NEAR(testutil::state(e).balance, 10000.0 + closed, 1e-6);
            const std::int64_t now = testutil::state(e).all_candles[static_cast<std::size_t>(target)].time;
            for (const auto* list : {&testutil::state(e).open_trades, &testutil::state(e).pending_trades, &testutil::state(e).closed_trades})
                for (const auto& t : *list) {
                    EXPECT_LE(t.entry_time, now);
                    if (t.exit_time) {
                        EXPECT_LE(*t.exit_time, now);
                    }
                }
        }
    }
}

// A view of H4 over H1 candles: the periods so far, the last one forming, and the page's
// indices translated to the session's candles.
TEST(ReplayClock, ViewOfAHigherTimeframe) {
    ReplayEngine e;
    // 2024-03-14 00:00 UTC onwards, an hour apart: H4 periods of four candles.
    auto candles = flat_candles(20);
    for (std::size_t i = 0; i < candles.size(); ++i) candles[i].close = candles[i].open = 1.1 + 0.0001 * i;
    testutil::start(e, candles);
    e.step_forward(5);   // candle 5: the second period holds candles 4 and 5 so far
    const Account before = account_of(e);
    ASSERT_TRUE(set_view(e, "H4", ojson::object()));
    EXPECT_FALSE(set_view(e, "M30", ojson::object()));   // below the session's: no view
    EXPECT_EQ(testutil::state(e).current_index, 5);
    EXPECT_EQ(account_of(e), before);
    EXPECT_EQ(shown_timeframe(e), "H4");
    EXPECT_EQ(shown_index(e), 1);
    EXPECT_EQ(shown_total(e), 5);
    const auto& periods = view_periods(e);
    ASSERT_EQ(periods.size(), 2u);
    EXPECT_EQ(periods[1].time, candles[4].time);
    EXPECT_EQ(periods[1].open, candles[4].open);
    EXPECT_EQ(periods[1].close, candles[5].close);   // forming: nothing after the clock

    struct Case {
        const char* what;
        std::int64_t count;
        std::int64_t bars;
    };
    for (const Case& c : {Case{"one step ends the forming period", 1, 2}, Case{"two steps: one whole period more", 2, 6},
                          Case{"past the end: to the last candle", 9, 14}, Case{"no step", 0, 0}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(base_bars_forward(e, c.count), c.bars);
    }
    EXPECT_EQ(base_index_of_shown(e, 0), 3);   // the end of the first period
    EXPECT_EQ(base_index_of_shown(e, 1), 5);   // the forming one: the clock itself
    EXPECT_EQ(base_index_of_shown(e, 7), 5);   // not revealed: clamped

    const HigherTimeframeView range = shown_range(e, 0, 2);
    ASSERT_EQ(range.candles.size(), 2u);
    EXPECT_EQ(range.candles[1].close, candles[5].close);

    e.step_forward(base_bars_forward(e, 1));
    EXPECT_EQ(testutil::state(e).current_index, 7);
    EXPECT_EQ(view_periods(e).back().close, candles[7].close);
    ASSERT_TRUE(set_view(e, "H1", ojson::object()));   // back to the session's own
    EXPECT_FALSE(shows_view(e));
    EXPECT_EQ(shown_index(e), 7);
}

}  // namespace
}  // namespace bv
