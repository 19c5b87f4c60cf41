/*
 * Links a saved session to the candle store by a reference instead of by the candles. Saving
 * writes the leading candles to the store, reads them back and describes only the run that came
 * back identical. Loading rebuilds the series key from that reference, reads the same span and
 * accepts it only if it matches. Both directions wait for queued writes before they read.
 */
#include "providers/candle_store_ref.h"

#include <algorithm>

namespace bv {

namespace {

bool same_candle(const CandleData& a, const Candle& b) {
    return a.time == b.time && a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close &&
           a.volume == b.volume;
}

// How many of `candles` the store gives back alike from the start of `cover`.
std::size_t stored_alike(CandleStore& store, const SeriesKey& series, TimeRange cover, std::span<const Candle> candles) {
    std::vector<CandleData> got;
    if (!store.read(series, cover, candles.size(), got)) return 0;
    std::size_t n = 0;
    while (n < got.size() && n < candles.size() && same_candle(got[n], candles[n])) ++n;
    return n;
}

}  // namespace

std::optional<CandlesRef> keep_session_candles(CandleStore& store, const SeriesKey& series,
                                               std::span<const Candle> candles, std::int64_t period_seconds,
                                               double now) {
    // The last candle is set apart below, so a single candle leaves nothing to keep.
    if (!store.usable() || candles.size() < 2) return std::nullopt;
    std::vector<CandleData> closed;
    closed.reserve(candles.size() - 1);
    // Marked complete because put refuses a forming candle.
    for (const Candle& c : candles.first(candles.size() - 1))
        closed.push_back({c.time, c.open, c.high, c.low, c.close, c.volume, true});
    const Keepable k = keepable(closed, 0, closed.size(), {candles.front().time, candles.back().time},
                                period_seconds, now);
    if (!k.cover || k.count == 0) return std::nullopt;
    const std::span<const Candle> kept = candles.first(k.count);
    // Queued writes must land first, or the read would miss candles about to be stored.
    store.wait_idle();
    std::size_t n = stored_alike(store, series, *k.cover, kept);
    if (n < kept.size()) {
        closed.resize(k.count);
        try {
            store.put(series, closed, *k.cover);
        } catch (const std::invalid_argument&) {
            return std::nullopt;
        }
        // A failed write is only logged by the store, so reading back is what tells whether it
        // worked.
        n = stored_alike(store, series, *k.cover, kept);
    }
    if (n == 0) return std::nullopt;
    CandlesRef ref;
    ref.provider = series.provider;
    ref.instrument = series.instrument;
    ref.granularity = series.timeframe;
    ref.from = candles.front().time;
    // Open time of the last kept candle, thus inclusive, unlike the store's half-open ranges.
    ref.to = candles[n - 1].time;
    ref.count = static_cast<std::int64_t>(n);
    ref.checksum = candles_checksum(candles.first(n));
    return ref;
}

std::optional<std::vector<Candle>> stored_session_candles(CandleStore& store, const CandlesRef& ref) {
    // The series as the store names it, its members checked as any key is.
    const auto at = ref.provider.find('@');
    // The load reads up to ref.to + 1, which would overflow at INT64_MAX.
    if (at == std::string::npos || ref.count <= 0 || ref.to < ref.from || ref.to == INT64_MAX) return std::nullopt;
    const auto key = series_key(std::string_view(ref.provider).substr(0, at),
                                std::string_view(ref.provider).substr(at + 1), ref.instrument, ref.granularity);
    if (!key || key->provider != ref.provider || !store.usable()) return std::nullopt;
    store.wait_idle();
    std::vector<CandleData> got;
    // One more than the count is requested, so an additional stored candle in the span reaches
    // candles_match instead of being cut off.
    if (!store.read(*key, {ref.from, ref.to + 1}, static_cast<std::size_t>(ref.count) + 1, got)) return std::nullopt;
    std::vector<Candle> out;
    out.reserve(got.size());
    for (const CandleData& c : got) out.push_back(to_candle(c));
    if (!candles_match(ref, out)) return std::nullopt;
    return out;
}

}  // namespace bv
