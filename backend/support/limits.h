// Bounds on what the page and files may ask of the server. Each is sized to what the
// page really sends or needs, with room to spare; past them a request is refused (or a
// number clamped) with a clear message instead of costing unbounded memory or time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/json_text.h"

namespace bv::limits {

// Largest WebSocket message read and largest HTTP request body (larger bodies are
// answered 413). The page's largest message is a saved session's drawings (a few hundred
// bytes per drawing); each type has its own, smaller limit (MessageLimit below).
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

// What one message of a type may hold: its bytes, and its values (every scalar, array and
// object, which the tree it is parsed into spends memory on; the text is counted before
// any tree is built). No message of the page needs more than a few kilobytes but the
// drawings (save_drawings, backtest_save) and the UI state (save_session), held to a
// little over their stored caps. A backtest_load carrying a session in `data` is read
// straight into the session without a tree: the whole read limit applies to it.
struct MessageLimit {
    std::size_t bytes;
    std::size_t values;
    const char* too_big;   // the start of the refusal's text
};
inline constexpr std::size_t kEnvelopeBytes = 64u << 10;
inline constexpr MessageLimit kOtherMessage{1u << 20, 20000, "Mensaje demasiado grande"};
inline constexpr MessageLimit kDrawingsMessage{kDrawings.bytes + kEnvelopeBytes, 250000, "Dibujos demasiado grandes"};
inline constexpr MessageLimit kUiStateMessage{kUiState.bytes + kEnvelopeBytes, 100000,
                                              "Estado de la interfaz demasiado grande"};
inline constexpr MessageLimit kSessionMessage{kMessageBytes, kDrawingsMessage.values, "Mensaje demasiado grande"};
inline constexpr std::size_t kMessageValues = kDrawingsMessage.values;

inline constexpr const MessageLimit& message_limit(std::string_view type) {
    if (type == "save_drawings" || type == "backtest_save") return kDrawingsMessage;
    if (type == "save_session") return kUiStateMessage;
    if (type == "backtest_load") return kSessionMessage;
    return kOtherMessage;
}

// Candles per history page (`backtest_load_more_history`, `load_more`); the page asks
// for 300. Counts are clamped to 0..kHistoryPage (replay) and 1..kHistoryPage (live).
inline constexpr std::int64_t kHistoryPage = 5000;

// Replay speeds (candles per second below 10, batches above) are clamped to this range:
// the page offers 1 to 500; below the minimum a candle would wait over ten seconds, above
// the maximum a batch would reveal more than 100 candles every 50 ms.
inline constexpr double kMinSpeed = 0.1;
inline constexpr double kMaxSpeed = 1000.0;

// The largest starting balance and lot size taken: far above any real account, and low
// enough that no profit, cost or balance figure computed from them leaves the doubles.
inline constexpr double kMaxBalance = 1e12;
inline constexpr double kMaxLots = 1e6;

// Tags of a trade: free words the trader picks; more or longer ones are refused.
inline constexpr std::size_t kTagsPerTrade = 20;
inline constexpr std::size_t kTagChars = 40;

}  // namespace bv::limits
