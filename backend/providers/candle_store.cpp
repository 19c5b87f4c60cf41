/*
 * Does the range arithmetic behind the candle store, along with building series keys and handling
 * the database's files on disk. plan_load turns covered ranges into pieces to read or fetch,
 * keepable decides how much of a fetched answer counts as known, and merge_range and merge_counted
 * fold a newly covered range into a list. Ranges are half-open, so the end of one can be the start
 * of the next without overlap. These functions keep no state between calls.
 */
#include "providers/candle_store.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- range logic

std::vector<TimeRange> merge_range(std::vector<TimeRange> ranges, TimeRange r) {
    // An empty or reversed range adds nothing, and the list comes back as it was, without sorting.
    if (r.to <= r.from) return ranges;
    std::vector<TimeRange> out;
    out.reserve(ranges.size() + 1);
    std::sort(ranges.begin(), ranges.end(), [](const TimeRange& a, const TimeRange& b) { return a.from < b.from; });
    for (const TimeRange& x : ranges) {
        // Strict comparisons make touching ranges merge too. Since `r` grows during the pass, it
        // can bridge several: adding [50, 120) to [0, 60) and [100, 200) gives first [0, 120),
        // then [0, 200).
        if (x.to < r.from || x.from > r.to) {
            out.push_back(x);
        } else {
            r.from = std::min(r.from, x.from);
            r.to = std::max(r.to, x.to);
        }
    }
    out.insert(std::upper_bound(out.begin(), out.end(), r,
                                [](const TimeRange& a, const TimeRange& b) { return a.from < b.from; }),
               r);
    return out;
}

std::vector<CountedRange> merge_counted(std::vector<CountedRange> ranges, TimeRange cover,
                                        const std::function<std::int64_t(TimeRange)>& count) {
    if (cover.to <= cover.from) return ranges;
    std::sort(ranges.begin(), ranges.end(),
              [](const CountedRange& a, const CountedRange& b) { return a.range.from < b.range.from; });
    std::vector<CountedRange> out;
    out.reserve(ranges.size() + 1);
    // Starts with no rows: ranges taken in bring their recorded totals, and only the uncovered
    // parts of `cover` are counted below, so no row is counted twice.
    CountedRange merged{cover, 0};
    std::vector<TimeRange> taken;
    for (const CountedRange& x : ranges) {
        if (x.range.to < merged.range.from || x.range.from > merged.range.to) {
            out.push_back(x);
        } else {
            merged.range.from = std::min(merged.range.from, x.range.from);
            merged.range.to = std::max(merged.range.to, x.range.to);
            merged.rows += x.rows;
            taken.push_back(x.range);
        }
    }
    // The parts of the cover that no range taken in held.
    std::int64_t cursor = cover.from;
    // For a cover [100, 300) over stored [50, 150) and [200, 250), the cursor moves from 100 to
    // 150, counts [150, 200), moves to 250, and the line after the loop counts [250, 300).
    for (const TimeRange& t : taken) {
        if (cursor >= cover.to) break;
        if (t.from > cursor) merged.rows += count({cursor, std::min(t.from, cover.to)});
        cursor = std::max(cursor, t.to);
    }
    if (cursor < cover.to) merged.rows += count({cursor, cover.to});
    out.insert(std::upper_bound(out.begin(), out.end(), merged,
                                [](const CountedRange& a, const CountedRange& b) { return a.range.from < b.range.from; }),
               merged);
    return out;
}

// With [100, 200) covered, a start of 50 gives the gap [50, 100), the stored piece [100, 200) and
// an open gap from 200. A start of 150 gives the stored piece [150, 200) and the same open gap.
std::vector<LoadPiece> plan_load(const std::vector<TimeRange>& covered, std::int64_t start) {
    std::vector<LoadPiece> out;
    std::int64_t cursor = start;
    for (const TimeRange& r : covered) {
        if (r.to <= cursor) continue;
        if (r.from > cursor) out.push_back({{cursor, r.from}, false, false});
        out.push_back({{std::max(cursor, r.from), r.to}, true, false});
        cursor = r.to;
    }
    out.push_back({{cursor, cursor}, false, true});
    return out;
}

Keepable keepable(const std::vector<CandleData>& candles, std::size_t first, std::size_t end, TimeRange cover,
                  std::int64_t period_seconds, double now) {
    Keepable k;
    end = std::min(end, candles.size());
    std::size_t i = first;
    for (; i < end; ++i) {
        const CandleData& c = candles[i];
        const bool finite = std::isfinite(c.open) && std::isfinite(c.high) && std::isfinite(c.low) && std::isfinite(c.close);
        // A candle must have ended by `now`: an hourly one opening at 3600 is refused at 7000 and
        // accepted from 7200 on.
        if (!c.complete || !finite || static_cast<double>(c.time + period_seconds) > now) break;
        if (c.time < cover.from || c.time >= cover.to) break;
    }
    k.count = i > first ? i - first : 0;
    // When no candle was refused, the whole cover counts as known, even with no candles at all:
    // the provider has none there. Otherwise it ends where the first refused candle opens.
    const std::int64_t to = i < end ? std::min(cover.to, candles[i].time) : cover.to;
    if (to > cover.from) k.cover = TimeRange{cover.from, to};
    return k;
}

namespace {

bool plain_text(std::string_view s, std::size_t max_len, std::string_view extra) {
    if (s.empty() || s.size() > max_len) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        extra.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// The host (and port) of an address such as "https://host:port/base/path".
std::string_view url_authority(std::string_view url) {
    if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
    if (auto p = url.find('/'); p != std::string_view::npos) url = url.substr(0, p);
    return url;
}

}  // namespace

std::optional<SeriesKey> series_key(std::string_view provider, std::string_view base_url,
                                    std::string_view instrument, std::string_view timeframe) {
    const std::string_view host = url_authority(base_url);
    // '@' is not accepted in any member, so the one joining provider and host below is the only
    // one in the key.
    if (!plain_text(provider, 16, "-") || !plain_text(host, 255, ".-:[]") || !plain_text(instrument, 40, "_"))
        return std::nullopt;
    if (!Timeframe::parse(timeframe)) return std::nullopt;
    return SeriesKey{std::string(provider) + "@" + std::string(host), std::string(instrument), std::string(timeframe)};
}

std::int64_t store_file_bytes(const fs::path& file) {
    std::int64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        // The error code overload doesn't throw for a missing file; that file simply adds nothing
        // to the total.
        std::error_code ec;
        const auto n = fs::file_size(file.string() + suffix, ec);
        if (!ec) total += static_cast<std::int64_t>(n);
    }
    return total;
}

void remove_store_files(const fs::path& file) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // Each removal has its own error code, so a missing or locked file doesn't stop the others
        // from being removed, and the caller gets no report.
        std::error_code ec;
        fs::remove(file.string() + suffix, ec);
    }
}

}  // namespace bv
