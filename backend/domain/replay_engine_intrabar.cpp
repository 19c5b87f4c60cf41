// The order of events inside a candle: one-minute candles, or the fixed rule.
#include <algorithm>

#include "domain/intrabar.h"
#include "domain/replay_engine.h"

namespace bv {

namespace {

using I64 = std::int64_t;

bool sl_reached(const Trade& t, const Candle& c) {
    if (!level_set(t.stop_loss)) return false;
    return t.direction == Side::buy ? c.low <= *t.stop_loss : c.high >= *t.stop_loss;
}

bool tp_reached(const Trade& t, const Candle& c) {
    if (!level_set(t.take_profit)) return false;
    return t.direction == Side::buy ? c.high >= *t.take_profit : c.low <= *t.take_profit;
}

// The fixed rule: the stop-loss first when the range reaches both.
std::optional<ExitReason> fixed_exit(const Trade& t, const Candle& c) {
    if (sl_reached(t, c)) return ExitReason::stop_loss;
    if (tp_reached(t, c)) return ExitReason::take_profit;
    return std::nullopt;
}

}  // namespace

BarExit resolve_bar(const Trade& trade, const Candle& candle, bool entered, const std::vector<Candle>* minutes) {
    const bool sl = sl_reached(trade, candle), tp = tp_reached(trade, candle);
    BarExit out;
    out.exit = fixed_exit(trade, candle);
    if (!((sl && tp) || (entered && (sl || tp)))) return out;   // one event: no order to decide
    out.rule = ExitRule::fixed;
    if (!minutes) {
        out.needs_minutes = true;
        return out;
    }
    bool in_trade = !entered;
    for (const Candle& m : *minutes) {
        if (!in_trade) {
            if (!reaches_entry(trade, m)) continue;
            in_trade = true;   // the fill minute: within it the fixed rule stands
        }
        if (auto e = fixed_exit(trade, m)) {
            out.exit = e;
            out.rule = ExitRule::m1;
            return out;
        }
    }
    // Filled, and no exit level reached after the fill: the trade stays open.
    if (entered && in_trade) {
        out.exit.reset();
        out.rule = ExitRule::m1;
    }
    // Otherwise the minutes do not show what the candle does: the fixed rule stands.
    return out;
}

std::vector<std::int64_t> ReplayEngine::minute_periods_needed(std::int64_t bars) const {
    std::vector<I64> out;
    if (!state || bars <= 0 || timeframe_seconds(state->granularity) <= 60) return out;
    const ReplayState& st = *state;
    const auto& candles = st.all_candles;
    const I64 n = static_cast<I64>(candles.size());
    const I64 first = std::max<I64>(st.current_index + 1, 0);
    const I64 last = bars >= n ? n - 1 : std::min(n - 1, st.current_index + bars);   // inclusive
    if (first > last) return out;
    auto minutes_of = [&](I64 t) -> const std::vector<Candle>* {
        auto it = st.minute_candles.find(t);
        return it == st.minute_candles.end() ? nullptr : &it->second;
    };
    // Follows one trade from candle `from` (entered on it when `entered`) until it
    // closes or meets a candle whose order needs minutes not held.
    auto follow = [&](const Trade& t, I64 from, bool entered) {
        for (I64 i = from; i <= last; ++i) {
            const Candle& c = candles[static_cast<std::size_t>(i)];
            const BarExit r = resolve_bar(t, c, entered && i == from, minutes_of(c.time));
            if (r.needs_minutes) {
                out.push_back(c.time);
                return;
            }
            if (r.exit) return;
        }
    };
    // A pending order: from its fill candle on.
    auto follow_order = [&](const Trade& t, I64 from) {
        for (I64 i = from; i <= last; ++i)
            if (reaches_entry(t, candles[static_cast<std::size_t>(i)])) return follow(t, i, true);
    };
    auto index_at = [&](I64 time) {
        return static_cast<I64>(std::lower_bound(candles.begin(), candles.end(), time,
                                                 [](const Candle& c, I64 v) { return c.time < v; }) -
                                candles.begin());
    };
    for (const Trade& t : st.open_trades) follow(t, first, false);
    for (const Trade& t : st.pending_trades) follow_order(t, first);
    for (const Trade& t : st.future_trades) {
        const I64 at = std::max(first, index_at(t.entry_time));
        if (at <= last) follow(t, at, candles[static_cast<std::size_t>(at)].time == t.entry_time);
    }
    // Placed again on the candle that reaches their placing time, filled from the next.
    for (const Trade& t : st.future_pending_trades) follow_order(t, std::max(first, index_at(t.entry_time) + 1));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void ReplayEngine::add_minute_candles(std::int64_t period_time, std::vector<Candle> minutes) {
    if (!state) return;
    const I64 end = period_time + timeframe_seconds(state->granularity);
    std::erase_if(minutes, [&](const Candle& m) { return m.time < period_time || m.time >= end; });
    std::sort(minutes.begin(), minutes.end(), [](const Candle& a, const Candle& b) { return a.time < b.time; });
    state->minute_candles[period_time] = std::move(minutes);
}

}  // namespace bv
