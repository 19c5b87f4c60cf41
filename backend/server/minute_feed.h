// One-minute candles for the replay engine: when a candle about to be revealed holds
// more than one event of a trade (both exit levels, or a fill and an exit level), the
// minutes of its period say their order. They are fetched once per period through the
// bulk loader and handed to the engine, which does no I/O itself.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace bv {

class SharedState;

// Fetches and hands in the minutes the next `bars` forward steps of the replay need.
// A provider failure is logged and leaves the fixed rule for those periods; a session
// replaced meanwhile gets nothing.
boost::asio::awaitable<void> provide_minute_candles(SharedState& shared, std::int64_t bars);

}  // namespace bv
