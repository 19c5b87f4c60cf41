// Session files that keep their candles in the candle store: the reference a save
// writes, and the candles a load finds again through it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "domain/candles_ref.h"
#include "providers/candle_store.h"

namespace bv {

// Keeps the leading candles of a session (`candles`, of `period_seconds`, loaded from the
// provider of `series`) in `store` and returns their reference (without indicator
// settings). Every candle but the last was closed when loaded (the last may have been
// forming, so it stays in the file), and only candles that have ended by `now` are
// kept. The store keeps them as they are unless it holds them already; the reference
// names as many as it then gives back alike. Nothing when it keeps none.
std::optional<CandlesRef> keep_session_candles(CandleStore& store, const SeriesKey& series,
                                               std::span<const Candle> candles, std::int64_t period_seconds,
                                               double now);

// The candles `ref` names as the store holds them, or nothing when it does not hold them
// all alike (a reference naming no series the store accepts finds nothing).
std::optional<std::vector<Candle>> stored_session_candles(CandleStore& store, const CandlesRef& ref);

}  // namespace bv
