// The reference a session file holds to candles kept in the candle store.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "domain/candles.h"
#include "support/fields.h"
#include "support/json_text.h"

namespace bv {

// Where a session file's leading candles are kept instead of in the file: `count`
// candles of the candle store's series (`provider` as the store names it, instrument,
// timeframe) opening from `from` through `to` (Unix seconds), the first candles of the
// session; those after them are the file's all_candles. `checksum` (candles_checksum)
// tells whether candles found again are the same ones. `indicators`, when set, holds the
// indicator settings the session's indicator set is computed with from its candles (the
// file then holds none); unset, the file keeps its indicator set.
struct CandlesRef {
    std::string provider;
    std::string instrument;
    std::string granularity;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::int64_t count = 0;
    std::string checksum;
    std::optional<ojson> indicators;
};
inline constexpr auto kCandlesRefFields = std::make_tuple(
    field("provider", &CandlesRef::provider, true), field("instrument", &CandlesRef::instrument, true),
    field("granularity", &CandlesRef::granularity, true), field("from", &CandlesRef::from, true),
    field("to", &CandlesRef::to, true), field("count", &CandlesRef::count, true),
    field("checksum", &CandlesRef::checksum, true), field_when_set("indicators", &CandlesRef::indicators));

// 16 lower-case hex digits summing up the candles' times, prices and volumes (FNV-1a over
// their bits): equal lists give equal sums.
inline std::string candles_checksum(std::span<const Candle> candles) {
    std::uint64_t h = 14695981039346656037ull;
    const auto mix = [&](std::uint64_t v) {
        for (int b = 0; b < 8; ++b) {
            h ^= (v >> (8 * b)) & 0xFF;
            h *= 1099511628211ull;
        }
    };
    for (const Candle& c : candles) {
        mix(static_cast<std::uint64_t>(c.time));
        for (double v : {c.open, c.high, c.low, c.close}) mix(std::bit_cast<std::uint64_t>(v));
        mix(static_cast<std::uint64_t>(c.volume));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    return out;
}

// Whether `candles` are the ones `ref` names (their count and checksum).
inline bool candles_match(const CandlesRef& ref, std::span<const Candle> candles) {
    return static_cast<std::int64_t>(candles.size()) == ref.count && candles_checksum(candles) == ref.checksum;
}

}  // namespace bv
