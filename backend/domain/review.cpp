// The review of a replay's closed trades (see review.h for its conventions).
#include "domain/review.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "domain/intrabar.h"
#include "domain/json_out.h"
#include "domain/replay_engine.h"
#include "domain/time_zone.h"
#include "support/rounding.h"

namespace bv {

// The order is shared with ReviewZones::sessions and with the session groups, which are all
// addressed by the same index. The label "S\xC3\xAD" "dney" is split because a hex escape takes in
// every hex digit that follows, and the d would be one.
const std::array<TradingSession, 4> kTradingSessions{{
    {"sydney", "S\xC3\xAD" "dney", "Australia/Sydney", 7, 16},
    {"tokyo", "Tokio", "Asia/Tokyo", 9, 18},
    {"london", "Londres", "Europe/London", 8, 17},
    {"new_york", "Nueva York", "America/New_York", 8, 17},
}};

namespace {

using I64 = std::int64_t;

constexpr double kBinR = 0.5;
constexpr double kHistogramEdgeR = 10.0;

// The range of prices a trade saw, as excursions from its entry.
struct Excursion {
    // Held by reference, so the trade must outlive this object.
    const Trade& t;
    double adverse = 0, favourable = 0;
    // For a buy at 1.1000, a high of 1.1030 and a low of 1.0990 give 0.0030 favourable and 0.0010
    // adverse; for a sell the two swap. Starting from 0 and taking the maximum keeps both from
    // going negative.
    void add(double high, double low) {
        const double up = high - t.entry_price, down = t.entry_price - low;
        if (t.direction == Side::buy) {
            favourable = std::max(favourable, up);
            adverse = std::max(adverse, down);
        } else {
            favourable = std::max(favourable, down);
            adverse = std::max(adverse, up);
        }
    }
    void add(const Candle& c) { add(c.high, c.low); }
};

// Whether the quoted candle reaches the level a trade closed at by `reason`.
bool reaches_exit(const Trade& t, ExitReason reason, double level, const Candle& q) {
    // True for a buy's take-profit and a sell's stop, the two levels that price reaches by rising.
    // Any reason other than take_profit is treated as a stop.
    const bool from_below = (t.direction == Side::buy) == (reason == ExitReason::take_profit);
    return from_below ? q.high >= level : q.low <= level;
}

// The quoted candle without what lies beyond the exit level (after the exit).
Candle cut_at_exit(const Trade& t, ExitReason reason, double level, Candle q) {
    const bool from_below = (t.direction == Side::buy) == (reason == ExitReason::take_profit);
    // Only the side facing the level is trimmed; the other extreme of the candle stays, as it may
    // have come before the exit.
    if (from_below) q.high = std::min(q.high, level);
    else q.low = std::max(q.low, level);
    return q;
}

std::optional<double> in_r(double price, const std::optional<double>& risk) {
    // trade_excursion leaves the risk unset when the stop equals the entry, so that zero distance
    // does not become a divisor here. A move of 0.0025 on a risk of 0.0010 gives 2.5.
    if (!risk) return std::nullopt;
    return round_half_even(price / *risk, 2);
}

// Seconds east of UTC added: the local wall time of `t` as seconds since the local epoch.
I64 local_seconds(I64 t, const TimeZone& zone) { return t + zone.offset_at(t); }
// C++ division truncates toward zero, which would put the second before 1970 in day 0; this rounds
// down, so -1 / 86400 gives -1.
I64 floor_div(I64 a, I64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Groups of one breakdown, filled trade by trade.
struct Groups {
    std::vector<BreakdownGroup> groups;
    // Runs parallel to `groups`: declare() extends both, and the same index serves both until
    // finish().
    std::vector<double> r_sums;
    void declare(std::string key, std::string label) {
        BreakdownGroup g;
        g.key = std::move(key);
        g.label = std::move(label);
        groups.push_back(std::move(g));
        r_sums.push_back(0);
    }
    std::size_t find_or_add(const std::string& key, const std::string& label) {
        for (std::size_t i = 0; i < groups.size(); ++i)
            if (groups[i].key == key) return i;
        declare(key, label);
        return groups.size() - 1;
    }
    void add(std::size_t i, const Trade& t) {
        BreakdownGroup& g = groups[i];
        // A trade without a result in dollars still counts as a trade, with 0 added and no win.
        const double pnl = t.pnl_usd.value_or(0.0);
        ++g.trades;
        if (pnl > 0) ++g.wins;
        g.net_usd += pnl;
        if (t.r_multiple) {
            ++g.r_trades;
            r_sums[i] += *t.r_multiple;
        }
    }
    Breakdown finish(std::string name, std::string label, bool sort_by_key) {
        // Sums stay unrounded until here so that rounding errors do not build up trade by trade.
        // Call it once: it moves the groups out.
        for (std::size_t i = 0; i < groups.size(); ++i) {
            BreakdownGroup& g = groups[i];
            g.win_rate = g.trades ? round_half_even(static_cast<double>(g.wins) / static_cast<double>(g.trades), 4) : 0.0;
            g.net_usd = round_half_even(g.net_usd, 2);
            if (g.r_trades) g.expectancy_r = round_half_even(r_sums[i] / static_cast<double>(g.r_trades), 2);
        }
        // Sorting comes after the averages, because it reorders `groups` but not `r_sums`.
        if (sort_by_key)
            std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
        return {std::move(name), std::move(label), std::move(groups)};
    }
};

// Takes 0 to 99; a larger value would give a first character that is not a digit.
std::string two_digits(int v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); }

std::vector<Breakdown> breakdowns_of(const std::vector<Trade>& closed, const ReviewZones& zones) {
    static constexpr std::array<const char*, 7> kDayKeys{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    static constexpr std::array<const char*, 7> kDayLabels{"Lunes", "Martes", "Mi\xC3\xA9rcoles", "Jueves",
                                                            "Viernes", "S\xC3\xA1" "bado", "Domingo"};
    Groups weekday, hour, session, direction, instrument, tag;
    // These groups are declared up front so that they appear even without trades, and so that
    // their index can be computed directly instead of searched for.
    for (std::size_t d = 0; d < 7; ++d) weekday.declare(kDayKeys[d], kDayLabels[d]);
    for (int h = 0; h < 24; ++h) hour.declare(two_digits(h), two_digits(h) + ":00");
    for (const auto& s : kTradingSessions) session.declare(s.key, s.label);
    // Lands at index kTradingSessions.size(), which the loop below uses for trades outside every
    // session.
    session.declare("none", "Fuera de sesi\xC3\xB3n");
    direction.declare("BUY", "Compra");
    direction.declare("SELL", "Venta");

    for (const Trade& t : closed) {
        const I64 local = local_seconds(t.entry_time, *zones.zone);
        // Rounding down keeps the remainder within 0 to 86399 also before 1970, so the hour is
        // from 0 to 23. For the weekday, day 0 gives index 3 (Thursday) and day 4 gives 0
        // (Monday).
        const I64 day = floor_div(local, 86400);
        // 1970-01-01 was a Thursday (index 3 from Monday).
        weekday.add(static_cast<std::size_t>(((day + 3) % 7 + 7) % 7), t);
        hour.add(static_cast<std::size_t>((local - day * 86400) / 3600), t);
        bool in_any = false;
        for (std::size_t i = 0; i < kTradingSessions.size(); ++i) {
            // Opening hours are read on each city's own clock, so daylight saving moves them in
            // UTC. An entry at 13:00 UTC in January is 13:00 in London and 08:00 in New York, and
            // counts in both.
            const I64 l = local_seconds(t.entry_time, *zones.sessions[i]);
            const I64 minute = (l - floor_div(l, 86400) * 86400) / 60;
            // The comparison works within a single local day, so it needs open below close; hours
            // running past midnight would match nothing.
            if (minute >= kTradingSessions[i].open * 60 && minute < kTradingSessions[i].close * 60) {
                session.add(i, t);
                in_any = true;
            }
        }
        if (!in_any) session.add(kTradingSessions.size(), t);
        direction.add(t.direction == Side::buy ? 0 : 1, t);
        instrument.add(instrument.find_or_add(t.instrument, t.instrument), t);
        if (t.tags.empty()) tag.add(tag.find_or_add("", "Sin etiqueta"), t);
        // A trade with several tags adds its full result to each, so the tag groups can sum to
        // more than the session's total.
        for (const std::string& name : t.tags) tag.add(tag.find_or_add(name, name), t);
    }
    std::vector<Breakdown> out;
    out.push_back(weekday.finish("weekday", "D\xC3\xAD" "a de la semana", false));
    out.push_back(hour.finish("hour", "Hora de entrada", false));
    out.push_back(session.finish("session", "Sesi\xC3\xB3n", false));
    out.push_back(direction.finish("direction", "Direcci\xC3\xB3n", false));
    out.push_back(instrument.finish("instrument", "Instrumento", true));
    out.push_back(tag.finish("tag", "Etiqueta", true));
    return out;
}

RHistogram histogram_of(const std::vector<Trade>& closed) {
    RHistogram h;
    h.bin_r = kBinR;
    std::map<I64, I64> counts;   // by bin index (bin i holds [i * kBinR, (i + 1) * kBinR))
    for (const Trade& t : closed) {
        if (!t.r_multiple) {
            ++h.without_r;
            continue;
        }
        // The upper limit sits half a bin inside the edge, since 10 itself would open bin 20. An R
        // of 14 becomes 9.75 and falls in bin 19, [9.5, 10); an R of -12 becomes -10 and falls in
        // bin -20, [-10, -9.5).
        const double r = std::clamp(*t.r_multiple, -kHistogramEdgeR, kHistogramEdgeR - kBinR / 2);
        // floor, not a plain cast, for negative R: -0.3 / 0.5 is -0.6, which belongs in bin -1,
        // [-0.5, 0), and a cast would give bin 0.
        ++counts[static_cast<I64>(std::floor(r / kBinR))];
    }
    // Without any R there is no first or last bin to run between, and begin() and rbegin() could
    // not be read.
    if (counts.empty()) return h;
    for (I64 i = counts.begin()->first; i <= counts.rbegin()->first; ++i) {
        const auto it = counts.find(i);
        h.bins.push_back({static_cast<double>(i) * kBinR, static_cast<double>(i + 1) * kBinR,
                          it == counts.end() ? 0 : it->second});
    }
    return h;
}

}  // namespace

TradeExcursion trade_excursion(const ReplayState& st, const Trade& t) {
    TradeExcursion out;
    out.id = t.id;
    const I64 len = timeframe_seconds(st.granularity);
    const I64 end = closed_moment(t, len);
    // Clamped so that a close moment before the open moment gives 0 instead of a negative time.
    out.holding_seconds = std::max<I64>(0, end - opened_moment(t, len));
    if (level_set(t.initial_stop_loss) && *t.initial_stop_loss != t.entry_price)
        out.risk_price = tidy(std::abs(t.entry_price - *t.initial_stop_loss));

    Excursion ex{t};
    ex.add(t.entry_price, t.entry_price);
    // Counted on its own, so that the exit shows in the excursions even when the loop below finds
    // no candle to walk.
    if (t.exit_price) ex.add(*t.exit_price, *t.exit_price);
    // A filled order entered during its fill candle; a trade opened at a candle's close
    // runs from the next one.
    const bool filled = t.placed_time.has_value();
    const I64 start = filled ? t.entry_time : opened_moment(t, len);
    // Set only when something other than the trader closed the trade and an exit price exists, so
    // the exit price can be read wherever level_exit is set. A manual close leaves it empty, and
    // its last candle is then taken without a cut.
    const std::optional<ExitReason> level_exit =
        t.result && *t.result != ExitReason::manual && t.exit_price ? t.result : std::nullopt;

    const auto& candles = st.all_candles;
    // Candles after the current one are not revealed yet and must not enter the result.
    const I64 last = std::min<I64>(st.current_index, static_cast<I64>(candles.size()) - 1);
    auto it = std::lower_bound(candles.begin(), candles.end(), start,
                               [](const Candle& c, I64 v) { return c.time < v; });
    for (; it != candles.end() && it - candles.begin() <= last && it->time < end; ++it) {
        const Candle& c = *it;
        const bool entry_candle = filled && c.time == t.entry_time;
        const bool exit_candle = level_exit && t.exit_time && c.time == *t.exit_time;
        const auto held = st.minute_candles.find(c.time);
        const bool minutes = held != st.minute_candles.end() && !held->second.empty();
        // Minutes matter only on the entry and exit candles, where part of the range lies outside
        // the trade. The candles between were held throughout, so their whole range counts.
        if ((entry_candle || exit_candle) && minutes) {
            // On a candle that is only the exit candle the trade is already open, so every minute
            // counts from the first.
            bool in_trade = !entry_candle;
            bool walked = false;
            for (const Candle& m : held->second) {
                const Candle q = st.exit_quotes(t, m);
                // The assignment inside the condition is intended: the minute that reaches the
                // entry switches in_trade on and is itself counted, and later minutes skip the
                // test.
                if (!in_trade && !(in_trade = reaches_entry(t, q))) continue;
                walked = true;
                // Later minutes come after the exit, so the walk stops here. When entry and exit
                // share a candle, minutes before the entry were already skipped, so a touch of the
                // level there does not end the walk.
                if (exit_candle && reaches_exit(t, *level_exit, *t.exit_price, q)) {
                    ex.add(cut_at_exit(t, *level_exit, *t.exit_price, q));
                    break;
                }
                ex.add(q);
            }
            if (walked) continue;   // else the minutes do not show the trade: the whole candle
        }
        const Candle q = st.exit_quotes(t, c);
        ex.add(exit_candle ? cut_at_exit(t, *level_exit, *t.exit_price, q) : q);
    }

    const double pip_factor = instrument_record(t.instrument).pip_factor;
    out.mae_price = tidy(ex.adverse);
    out.mfe_price = tidy(ex.favourable);
    // Pips and R start from the unrounded excursion rather than from the tidied price, so rounding
    // is not applied twice.
    out.mae_pips = round_half_even(ex.adverse * pip_factor, 1);
    out.mfe_pips = round_half_even(ex.favourable * pip_factor, 1);
    out.mae_r = in_r(ex.adverse, out.risk_price);
    out.mfe_r = in_r(ex.favourable, out.risk_price);
    return out;
}

Review review_of(const ReplayState& st, const ReviewZones& zones) {
    Review r;
    r.time_zone = zones.zone->name();
    const auto& closed = st.closed_trades;
    r.trades.reserve(closed.size());
    for (const Trade& t : closed) r.trades.push_back(trade_excursion(st, t));

    // The equity curve starts at the first entry (the current candle without trades).
    I64 first = 0;
    if (!closed.empty()) {
        // Searches for the earliest entry rather than taking the first trade, since trades may
        // close in another order than they were opened.
        first = std::min_element(closed.begin(), closed.end(),
                                 [](const Trade& a, const Trade& b) { return a.entry_time < b.entry_time; })
                    ->entry_time;
    } else if (const Candle* c = st.current_candle()) {
        first = c->time;
    }
    double balance = st.initial_balance, peak = balance;
    const auto point = [&](I64 time) {
        // The peak is raised before the drawdown is taken, so the drawdown is never negative.
        // Balances of 10000, 10500 and 9975 give 0, 0 and 525, the last being 5% of the 10500
        // peak.
        peak = std::max(peak, balance);
        const double dd = peak - balance;
        EquityPoint p{time, round_half_even(balance, 2), round_half_even(dd, 2),
                      peak > 0 ? round_half_even(dd / peak * 100.0, 2) : 0.0};
        // The maxima come from the rounded points, so each matches a value found on the curve.
        r.max_drawdown_usd = std::max(r.max_drawdown_usd, p.drawdown_usd);
        r.max_drawdown_pct = std::max(r.max_drawdown_pct, p.drawdown_pct);
        r.equity.push_back(p);
    };
    point(first);
    // Follows the order of closed_trades, on which both the running balance and the peak depend.
    for (const Trade& t : closed) {
        balance += t.pnl_usd.value_or(0.0);
        point(t.exit_time.value_or(t.entry_time));
    }

    r.breakdowns = breakdowns_of(closed, zones);
    r.r_histogram = histogram_of(closed);
    return r;
}

namespace json_out {
template <class O>
void app_member(O& o, const TradeExcursion& e) { app_record<kTradeExcursionFields>(o, e); }
template <class O>
void app_member(O& o, const EquityPoint& p) { app_record<kEquityPointFields>(o, p); }
template <class O>
void app_member(O& o, const BreakdownGroup& g) { app_record<kBreakdownGroupFields>(o, g); }
template <class O>
void app_member(O& o, const Breakdown& b) { app_record<kBreakdownFields>(o, b); }
template <class O>
void app_member(O& o, const RBin& b) { app_record<kRBinFields>(o, b); }
template <class O>
void app_member(O& o, const RHistogram& h) { app_record<kRHistogramFields>(o, h); }
}  // namespace json_out

void write_review(json_text::Writer& w, const Review& r) {
    // Only Review's own field list is named here; the app_member overloads above pair each nested
    // record with its list.
    json_out::write_with(w, [&](auto& o) { json_out::app_record<kReviewFields>(o, r); });
}

}  // namespace bv
