// Bounds on what the page and files may ask of the server. Each is sized to what the
// page really sends or needs, with room to spare; past them a request is refused (or a
// number clamped) with a clear message instead of costing unbounded memory or time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/json_text.h"

namespace bv::limits {

// Largest WebSocket message read and largest HTTP request body (larger bodies are
// answered 413). The page's largest message is a saved session's drawings (a few hundred
// bytes per drawing); a `backtest_load` carrying a whole session in `data` is parsed into
// a JSON tree of about 25 times its size, so it is held to this too (sessions of any
// size load from a file).
inline constexpr std::size_t kMessageBytes = 16u << 20;

// What is stored from messages and the configuration route, measured on the text as it
// is written and on the nesting of arrays and objects.
inline constexpr json_text::StoreLimits kDrawings{4u << 20, 32};
inline constexpr json_text::StoreLimits kUiState{1u << 20, 32};
inline constexpr json_text::StoreLimits kConfig{1u << 20, 32};

// The stored text of `value`, or std::invalid_argument when it passes `limit`: the text
// starts with `too_big` ("Dibujos demasiado grandes") and names the limits.
inline std::string stored_text(const ojson& value, json_text::Style style, json_text::StoreLimits limit,
                               const char* too_big) {
    auto text = json_text::dump_within(value, style, limit);
    if (!text)
        throw std::invalid_argument(std::string(too_big) + " para guardarse (m\xC3\xA1ximo " +
                                    std::to_string(limit.bytes >> 20) + " MB y " + std::to_string(limit.depth) +
                                    " niveles de anidamiento)");
    return std::move(*text);
}

// Candles per history page (`backtest_load_more_history`, `load_more`); the page asks
// for 300. Counts are clamped to 0..kHistoryPage (replay) and 1..kHistoryPage (live).
inline constexpr std::int64_t kHistoryPage = 5000;

// Replay speeds (candles per second below 10, batches above) are clamped to this range:
// the page offers 1 to 500; below the minimum a candle would wait over ten seconds, above
// the maximum a batch would reveal more than 100 candles every 50 ms.
inline constexpr double kMinSpeed = 0.1;
inline constexpr double kMaxSpeed = 1000.0;

// Tags of a trade: free words the trader picks; more or longer ones are refused.
inline constexpr std::size_t kTagsPerTrade = 20;
inline constexpr std::size_t kTagChars = 40;

}  // namespace bv::limits
