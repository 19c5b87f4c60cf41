// The order of events inside one candle of a replay: when a candle's range holds a
// trade's stop-loss and take-profit (or the entry of an order filled on it and an exit
// level), the one-minute candles of that period say which came first; without them the
// fixed rule decides (the stop-loss first). Pure functions, no I/O: the minute candles
// are handed in.
#pragma once

#include <optional>
#include <span>

#include "domain/candles.h"
#include "domain/trade.h"

namespace bv {

// What one candle does to a trade that is open on it.
struct BarExit {
    std::optional<ExitReason> exit;   // stop_loss or take_profit; nothing: still open
    std::optional<ExitRule> rule;     // set when the candle held more than one event
    bool needs_minutes = false;       // more than one event and no minute candles given
};

// `entered`: the trade entered during this candle (an order filled on it), so its entry
// is one of the events: exits count only from the first minute that reaches the entry.
// `minutes`: the period's one-minute candles in time order; null when not known (the
// fixed rule decides and needs_minutes is set), empty when there are none (the fixed
// rule decides). Minutes that never show the candle's events are not trusted either.
BarExit resolve_bar(const Trade& trade, const Candle& candle, bool entered, const std::vector<Candle>* minutes);

// Whether the candle's range reaches the order's entry price (the fill test).
inline bool reaches_entry(const Trade& trade, const Candle& candle) {
    return candle.low <= trade.entry_price && trade.entry_price <= candle.high;
}

}  // namespace bv
