// The review of a replay's closed trades: excursions, equity and drawdown, breakdowns in
// a time zone, the R histogram, and that nothing after the current candle is read.
#include <gtest/gtest.h>

#include <map>

#include "domain/review.h"
#include "domain/time_zone.h"
#include "replay_test_util.h"

namespace bv {
namespace {

constexpr std::int64_t T0 = 1710374400;   // 2024-03-14 00:00 UTC
constexpr std::int64_t H = 3600;

// The open is set equal to the close, so a test picks only the range and the close. Arguments run
// high, low, close, while the Candle itself is filled as time, open, high, low, close, volume.
Candle bar(std::int64_t t, double high, double low, double close) { return {t, close, high, low, close, 100}; }

// Builds a replay whose last revealed candle is the one at index current; later candles stay in
// all_candles as bait. The balance stays at 10000 even when a test adds closed trades, so the
// equity checks need a curve built from the initial balance and each trade's profit.
ReplayState session(std::string instrument, std::vector<Candle> candles, std::int64_t current) {
    ReplayState st;
    st.instrument = instrument;
    st.instrument_info = instrument_record(instrument);
    st.granularity = "H1";
    st.all_candles = std::move(candles);
    st.current_index = current;
    st.initial_balance = st.balance = 10000;
    return st;
}

// Starts from the shared closed trade with zero profit and overwrites what the excursion depends
// on. Both the current and the initial stop get the same price, so the risk behind R is the same
// whichever of them is read.
Trade closed(Side side, double entry, std::int64_t entry_time, double exit, std::int64_t exit_time, ExitReason how,
             std::optional<double> stop, std::string instrument = "EUR_USD") {
    Trade t = testutil::closed_trade(0.0);
    t.instrument = std::move(instrument);
    t.direction = side;
    t.entry_price = entry;
    t.entry_time = entry_time;
    t.exit_price = exit;
    t.exit_time = exit_time;
    t.result = how;
    t.stop_loss = t.initial_stop_loss = stop;
    return t;
}

// Three revealed candles of EUR_USD, then one that would change every figure if read.
std::vector<Candle> eur_candles() {
    // The sessions here use index 2 as the current candle, so the fourth bar is never revealed.
    // Its range of 1.0700 to 1.1300 lies outside all the others, so reading it would show up as a
    // far larger excursion.
    return {bar(T0, 1.1010, 1.0990, 1.1000), bar(T0 + H, 1.1030, 1.0980, 1.1020),
            bar(T0 + 2 * H, 1.1050, 1.1000, 1.1040), bar(T0 + 3 * H, 1.1300, 1.0700, 1.1000)};
}

// One trade with the candles it lived through and the figures expected. Both excursions are
// positive distances from the entry whatever the side, and R divides them by the distance from
// entry to stop. The minutes are keyed by the start time of the candle they split up.
struct ExcursionCase {
    const char* name;
    std::string instrument;
    std::vector<Candle> candles;
    Trade trade;
    std::map<std::int64_t, std::vector<Candle>> minutes;
    double mae_price, mfe_price, mae_pips, mfe_pips;
    std::optional<double> mae_r, mfe_r;
    std::int64_t holding;
};

Trade filled_within_one_candle() {
    // A buy limit placed on the first candle, filled at 1.0990 on the second and closed
    // at its take-profit 1.1025 on that same candle.
    Trade t = closed(Side::buy, 1.0990, T0 + H, 1.1025, T0 + H, ExitReason::take_profit, 1.0970);
    // The order waits from the first candle, but holding time runs from the fill. Entry and exit
    // carry the same candle time, which is why the cases expect 0 seconds held.
    t.placed_time = T0;
    t.take_profit = 1.1025;
    return t;
}

TEST(Review, ExcursionsOfClosedTrades) {
    // The buy limit is at 1.0990. The first minute's low of 1.0995 does not reach it; the second
    // falls to 1.0985, an adverse move of 0.0005. The third passes the target, but the gain stops
    // at 1.1025, or 0.0035. Counting the last minute's low of 1.0980 would double the adverse move
    // to 0.0010.
    const std::vector<Candle> minutes{
        bar(T0 + H, 1.1010, 1.0995, 1.1000),            // before the fill: not counted
        bar(T0 + H + 60, 1.0998, 1.0985, 1.0990),       // the fill
        bar(T0 + H + 120, 1.1026, 1.0992, 1.1020),      // reaches the take-profit
        bar(T0 + H + 180, 1.1030, 1.0980, 1.1000)};     // after the exit: not counted
    // In the first case the low of 1.0980 gives 0.0020 against and the high of 1.1050 gives 0.0050
    // in favour, above the exit at 1.1040, because a close by hand counts the whole candle. With
    // 0.0020 at risk that is 1.0 R and 2.5 R. The stopped sell ends at 1.1025 although its candle
    // reached 1.1030, and 0.0020 / 0.0025 gives 0.8 R.
    const std::vector<ExcursionCase> cases{
        {"buy at a candle's close, closed by hand", "EUR_USD", eur_candles(),
         closed(Side::buy, 1.1000, T0, 1.1040, T0 + 2 * H, ExitReason::manual, 1.0980), {},
         0.0020, 0.0050, 20.0, 50.0, 1.0, 2.5, 2 * H},
        {"sell stopped out: the range beyond the stop is after the exit", "EUR_USD", eur_candles(),
         closed(Side::sell, 1.1000, T0, 1.1025, T0 + H, ExitReason::stop_loss, 1.1025), {},
         0.0025, 0.0020, 25.0, 20.0, 1.0, 0.8, H},
        {"no stop-loss: R is null", "EUR_USD", eur_candles(),
         closed(Side::buy, 1.1000, T0, 1.1020, T0 + H, ExitReason::manual, std::nullopt), {},
         0.0020, 0.0030, 20.0, 30.0, std::nullopt, std::nullopt, H},
        {"filled and closed within one candle, whole candle cut at the exit", "EUR_USD", eur_candles(),
         filled_within_one_candle(), {}, 0.0010, 0.0035, 10.0, 35.0, 0.5, 1.75, 0},
        {"filled and closed within one candle, by its minutes", "EUR_USD", eur_candles(),
         filled_within_one_candle(), {{T0 + H, minutes}}, 0.0005, 0.0035, 5.0, 35.0, 0.25, 1.75, 0},
        {"yen pair: pips of 0.01", "USD_JPY",
         {bar(T0, 150.10, 149.90, 150.00), bar(T0 + H, 150.45, 149.80, 150.30)},
         closed(Side::buy, 150.00, T0, 150.30, T0 + H, ExitReason::manual, 149.50, "USD_JPY"), {},
         0.20, 0.45, 20.0, 45.0, 0.4, 0.9, H},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayState st = session(c.instrument, c.candles, 2);
        st.minute_candles = c.minutes;
        const TradeExcursion e = trade_excursion(st, c.trade);
        // Prices get a tolerance because subtracting two decimals such as 1.1000 and 1.0980 leaves
        // binary noise. Pips and R below are held to the decimal figures almost or fully exactly,
        // so noise of that size left in them can fail the test.
        EXPECT_NEAR(e.mae_price, c.mae_price, 1e-9);
        EXPECT_NEAR(e.mfe_price, c.mfe_price, 1e-9);
        EXPECT_DOUBLE_EQ(e.mae_pips, c.mae_pips);
        EXPECT_DOUBLE_EQ(e.mfe_pips, c.mfe_pips);
        EXPECT_EQ(e.mae_r, c.mae_r);
        EXPECT_EQ(e.mfe_r, c.mfe_r);
        EXPECT_EQ(e.holding_seconds, c.holding);
    }
}

// Loads a zone on first use and keeps it for the whole run. Map nodes do not move when others are
// added, so the references handed out, and the pointers stored in ReviewZones, stay valid. The
// loaded value is dereferenced unchecked: call this only after have_zone_files() has returned
// true.
const TimeZone& zone(const char* name) {
    static std::map<std::string, TimeZone> zones;
    auto it = zones.find(name);
    if (it == zones.end()) it = zones.emplace(name, *load_time_zone(name)).first;
    return it->second;
}

// Probes a single zone and takes it as a sign that the others are installed too. Tests that need
// zones skip when it is absent, since a machine without zone files says nothing about the review.
bool have_zone_files() { return load_time_zone("America/New_York").has_value(); }

// The first member is the zone in which hours and weekdays are told; the session zones are filled
// by index to match kTradingSessions. Sessions therefore keep their own local clocks whatever zone
// the review is shown in.
ReviewZones zones_in(const char* name) {
    ReviewZones z{&zone(name), {}};
    for (std::size_t i = 0; i < kTradingSessions.size(); ++i) z.sessions[i] = &zone(kTradingSessions[i].zone);
    return z;
}

TEST(Review, EquityCurveAndDrawdown) {
    if (!have_zone_files()) GTEST_SKIP() << "no zone files in " << zone_folder();
    struct Case {
        std::vector<double> pnl;
        std::vector<double> balance, drawdown, drawdown_pct;
        double max_usd, max_pct;
    };
    // Drawdown is measured from the highest balance so far, starting with the initial one. In the
    // second case the peak is 10025, so 10017.5 is 7.5 down, or 0.0748 percent, expected as 0.07.
    // In the third the first loss already counts against 10000, and the later peak of 10030 turns
    // 9980 into a drawdown of 50.
    const std::vector<Case> cases{
        {{}, {10000}, {0}, {0}, 0, 0},
        {{25.0, -7.5, -2.5}, {10000, 10025, 10017.5, 10015}, {0, 0, 7.5, 10}, {0, 0, 0.07, 0.1}, 10, 0.1},
        {{-10, 40, -30, -20}, {10000, 9990, 10030, 10000, 9980}, {0, 10, 0, 30, 50}, {0, 0.1, 0, 0.3, 0.5}, 50, 0.5},
    };
    for (const auto& c : cases) {
        ReplayState st = session("EUR_USD", eur_candles(), 2);
        // Each trade closes at the moment the next one opens, so point i + 1 of the curve falls at
        // the exit of trade i, an hour after the previous point.
        for (std::size_t i = 0; i < c.pnl.size(); ++i) {
            Trade t = testutil::closed_trade(c.pnl[i]);
            t.entry_time = T0 + static_cast<std::int64_t>(i) * H;
            t.exit_time = t.entry_time + H;
            st.closed_trades.push_back(t);
        }
        const Review r = review_of(st, zones_in("UTC"));
        // The curve has one point more than there are trades, the extra one being the starting
        // balance. The assertion must stop the test on a mismatch, as the loop below indexes both
        // vectors together.
        ASSERT_EQ(r.equity.size(), c.balance.size());
        EXPECT_EQ(r.equity.front().time, c.pnl.empty() ? T0 + 2 * H : T0);   // the first entry, or the current candle
        for (std::size_t i = 0; i < c.balance.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_DOUBLE_EQ(r.equity[i].balance, c.balance[i]);
            EXPECT_DOUBLE_EQ(r.equity[i].drawdown_usd, c.drawdown[i]);
            EXPECT_DOUBLE_EQ(r.equity[i].drawdown_pct, c.drawdown_pct[i]);
            if (i) {
                EXPECT_EQ(r.equity[i].time, T0 + static_cast<std::int64_t>(i) * H);   // each exit
            }
        }
        EXPECT_DOUBLE_EQ(r.max_drawdown_usd, c.max_usd);
        EXPECT_DOUBLE_EQ(r.max_drawdown_pct, c.max_pct);
    }
}

// Finds a group by breakdown name and key. The reference points into the review passed in, so that
// review must outlive it.
const BreakdownGroup& group(const Review& r, std::string_view breakdown, std::string_view key) {
    for (const auto& b : r.breakdowns)
        if (b.name == breakdown)
            for (const auto& g : b.groups)
                if (g.key == key) return g;
    static const BreakdownGroup none = [] {
        BreakdownGroup g;
        g.key = "(absent)";
        return g;
    }();
    return none;
}

TEST(Review, BreakdownsByEntryInAZone) {
    if (!have_zone_files()) GTEST_SKIP() << "no zone files in " << zone_folder();
    ReplayState st = session("EUR_USD", eur_candles(), 2);
    // Profit and R are set separately, so a trade can have a profit and no R. That is how the
    // table below tells the net sum, which takes every trade, from the expectancy, which takes
    // just those with an R.
    const auto trade = [](std::int64_t entry, Side side, double pnl, std::optional<double> r,
                          std::vector<std::string> tags, std::string instrument) {
        Trade t = testutil::closed_trade(pnl);
        t.entry_time = entry;
        t.exit_time = entry + H;
        t.direction = side;
        t.r_multiple = r;
        t.tags = std::move(tags);
        t.instrument = std::move(instrument);
        return t;
    };
    // Friday 2024-03-08 14:00 UTC: 09:00 in New York (EST), London and New York open.
    st.closed_trades.push_back(trade(1709906400, Side::buy, 50, 1.0, {"breakout"}, "EUR_USD"));
    // Sunday 2024-03-10 03:30 UTC: Saturday 22:30 in New York; Sydney and Tokyo open.
    st.closed_trades.push_back(trade(1710041400, Side::sell, -20, -0.5, {}, "EUR_USD"));
    // Monday 2024-03-11 14:00 UTC: 10:00 in New York, whose clocks moved on the 10th.
    st.closed_trades.push_back(trade(1710165600, Side::buy, 30, std::nullopt, {"breakout", "news"}, "GBP_USD"));

    // The same three trades are reviewed in two zones. Hours and weekdays must shift with the
    // zone, as the table below shows for the sale that is on Saturday in New York and on Sunday in
    // UTC.
    const Review ny = review_of(st, zones_in("America/New_York"));
    EXPECT_EQ(ny.time_zone, "America/New_York");
    struct Expect {
        const Review* review;
        const char* breakdown;
        const char* key;
        std::int64_t trades, wins;
        double win_rate, net;
        std::optional<double> expectancy_r;
    };
    const Review utc = review_of(st, zones_in("UTC"));
    // The Friday and Monday trades share hour 14 in UTC but fall into 09 and 10 in New York, as
    // the offset changed in between. Their expectancy is 1.0, not 0.5, because the Monday trade
    // has no R and is left out of the average. For EUR_USD, (1.0 - 0.5) / 2 gives 0.25. A trade
    // counts in each session open at its entry and under each of its tags, so those groups can add
    // up to more than three trades.
    const std::vector<Expect> expect{
        {&ny, "hour", "09", 1, 1, 1.0, 50, 1.0},
        {&ny, "hour", "10", 1, 1, 1.0, 30, std::nullopt},
        {&ny, "hour", "14", 0, 0, 0.0, 0, std::nullopt},
        {&utc, "hour", "14", 2, 2, 1.0, 80, 1.0},
        {&ny, "weekday", "sat", 1, 0, 0.0, -20, -0.5},
        {&utc, "weekday", "sun", 1, 0, 0.0, -20, -0.5},
        {&ny, "weekday", "mon", 1, 1, 1.0, 30, std::nullopt},
        {&ny, "session", "london", 2, 2, 1.0, 80, 1.0},
        {&ny, "session", "new_york", 2, 2, 1.0, 80, 1.0},
        {&ny, "session", "sydney", 1, 0, 0.0, -20, -0.5},
        {&ny, "session", "tokyo", 1, 0, 0.0, -20, -0.5},
        {&ny, "direction", "BUY", 2, 2, 1.0, 80, 1.0},
        {&ny, "direction", "SELL", 1, 0, 0.0, -20, -0.5},
        {&ny, "instrument", "EUR_USD", 2, 1, 0.5, 30, 0.25},
        {&ny, "instrument", "GBP_USD", 1, 1, 1.0, 30, std::nullopt},
        {&ny, "tag", "breakout", 2, 2, 1.0, 80, 1.0},
        {&ny, "tag", "news", 1, 1, 1.0, 30, std::nullopt},
        {&ny, "tag", "", 1, 0, 0.0, -20, -0.5},
    };
    for (const auto& e : expect) {
        SCOPED_TRACE(std::string(e.review == &ny ? "New York " : "UTC ") + e.breakdown + " " + e.key);
        const BreakdownGroup& g = group(*e.review, e.breakdown, e.key);
        EXPECT_EQ(g.key, e.key);
        EXPECT_EQ(g.trades, e.trades);
        EXPECT_EQ(g.wins, e.wins);
        EXPECT_DOUBLE_EQ(g.win_rate, e.win_rate);
        EXPECT_DOUBLE_EQ(g.net_usd, e.net);
        EXPECT_EQ(g.expectancy_r, e.expectancy_r);
    }
    // Weekdays and hours list every group, in order; sessions end with the trades in none.
    for (const auto& b : ny.breakdowns) {
        if (b.name == "weekday") {
            EXPECT_EQ(b.groups.size(), 7u);
        } else if (b.name == "hour") {
            EXPECT_EQ(b.groups.size(), 24u);
        } else if (b.name == "session") {
            // Position matters as well as presence: the group for trades outside all sessions must
            // come last.
            EXPECT_EQ(b.groups.back().key, "none");
        }
    }
    // The key is the fixed identifier used for lookup, while the label is the Spanish text for
    // display.
    EXPECT_EQ(group(ny, "weekday", "mon").label, "Lunes");
}

TEST(Review, RHistogramBins) {
    if (!have_zone_files()) GTEST_SKIP() << "no zone files in " << zone_folder();
    // Bins are 0.5 wide and include their lower edge, so -0.25 goes down to the bin from -0.5 and
    // 0.5 opens its own. The outermost bins collect what lies beyond them: 25 R lands in 9.5 to 10
    // and -30 R in -10 to -9.5.
    const struct {
        double r;
        double from;
    } bins[] = {{-1.0, -1.0}, {-0.25, -0.5}, {0.0, 0.0}, {0.5, 0.5}, {2.6, 2.5}, {25.0, 9.5}, {-30.0, -10.0}};
    for (const auto& b : bins) {
        SCOPED_TRACE(b.r);
        ReplayState st = session("EUR_USD", eur_candles(), 2);
        st.closed_trades.push_back(testutil::closed_trade(1));
        st.closed_trades.back().r_multiple = b.r;
        const RHistogram h = review_of(st, zones_in("UTC")).r_histogram;
        ASSERT_EQ(h.bins.size(), 1u);
        EXPECT_DOUBLE_EQ(h.bins[0].from, b.from);
        EXPECT_DOUBLE_EQ(h.bins[0].to, b.from + 0.5);
        EXPECT_EQ(h.bins[0].count, 1);
    }
    // Bins run without gaps from the lowest R to the highest; trades without R apart.
    ReplayState st = session("EUR_USD", eur_candles(), 2);
    // -1.0 falls in the bin from -1.0 and 1.2 in the bin from 1.0, which makes five bins with
    // three empty ones between. The trade without an R adds no bin and is counted in without_r.
    for (std::optional<double> r : {std::optional<double>(-1.0), std::optional<double>(1.2), std::optional<double>()}) {
        st.closed_trades.push_back(testutil::closed_trade(1));
        st.closed_trades.back().r_multiple = r;
    }
    const RHistogram h = review_of(st, zones_in("UTC")).r_histogram;
    ASSERT_EQ(h.bins.size(), 5u);
    EXPECT_EQ(h.bins.front().count, 1);
    EXPECT_EQ(h.bins[1].count + h.bins[2].count + h.bins[3].count, 0);
    EXPECT_EQ(h.bins.back().count, 1);
    EXPECT_DOUBLE_EQ(h.bins.back().from, 1.0);
    EXPECT_EQ(h.without_r, 1);
}

TEST(Review, ReadsNoCandleAfterTheCurrentOne) {
    if (!have_zone_files()) GTEST_SKIP() << "no zone files in " << zone_folder();
    // A trade closed on a coarser candle than the session's (after a change to a finer
    // timeframe): its close moment lies beyond the current candle's end.
    Trade t = closed(Side::buy, 1.1000, T0, 1.1040, T0 + 2 * H, ExitReason::manual, 1.0980);
    // The current candle ends at T0 + 3 * H, so a review that trusted this moment would run on
    // through three hours that are not revealed yet.
    t.closed_at = T0 + 6 * H;
    t.pnl_usd = 40;
    const auto review_with = [&](std::vector<Candle> later) {
        std::vector<Candle> candles = eur_candles();
        // Drops the built-in fourth bar, so that the unrevealed candles are exactly the ones each
        // call passes in.
        candles.resize(3);
        candles.insert(candles.end(), later.begin(), later.end());
        ReplayState st = session("EUR_USD", candles, 2);
        // The later candles are offered as minute data too, because the excursion can be worked
        // out from minutes and must not look ahead there either.
        for (const Candle& c : later) st.minute_candles[c.time] = {c};
        st.closed_trades.push_back(t);
        // Comparing the written text covers every figure the review writes out, not just the
        // excursions.
        json_text::Writer w;
        write_review(w, review_of(st, zones_in("UTC")));
        return w.take();
    };
    const std::string calm = review_with({bar(T0 + 3 * H, 1.1010, 1.0990, 1.1000)});
    const std::string wild = review_with({bar(T0 + 3 * H, 1.2000, 1.0000, 1.1000), bar(T0 + 4 * H, 1.3, 0.9, 1.0)});
    EXPECT_EQ(calm, wild);
    // Equal texts would also come from a review that computed nothing. This pins the figure that
    // the revealed candles give, 1.1050 - 1.1000, and the comma after it rules out trailing
    // digits.
    EXPECT_NE(calm.find("\"mfe_price\":0.005,"), std::string::npos) << calm;
}

}  // namespace
}  // namespace bv
