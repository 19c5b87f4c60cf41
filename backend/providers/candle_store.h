// Local candle store: the closed candles the providers returned, kept in an SQLite
// database in the working directory so that a range loaded once is read locally next
// time. Each series (provider, instrument, timeframe) has its own table keyed by open
// time, and a list of covered ranges: a range [from, to) is covered when every candle
// the provider has that opens in it is stored. A forming candle is never stored.
//
// The database is an implementation detail: this header includes no SQLite header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/candles.h"

namespace bv {

// Unix seconds, from inclusive, to exclusive.
struct TimeRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool operator==(const TimeRange&) const = default;
};

// One piece of a load from a start time: a covered range read locally, or a gap asked
// of the provider (the last gap is open-ended: up to the present).
struct LoadPiece {
    TimeRange range;
    bool stored = false;
    bool open_ended = false;
    bool operator==(const LoadPiece&) const = default;
};

// `ranges` with `r` added: sorted, overlapping and touching ranges merged.
std::vector<TimeRange> merge_range(std::vector<TimeRange> ranges, TimeRange r);

// A covered range and the number of rows stored in it.
struct CountedRange {
    TimeRange range;
    std::int64_t rows = 0;
    bool operator==(const CountedRange&) const = default;
};

// `ranges` with `cover` added as merge_range does. The merged range holds the rows of the
// ranges it takes in and, for each part of `cover` outside them, `count(part)` (the rows
// stored there now).
std::vector<CountedRange> merge_counted(std::vector<CountedRange> ranges, TimeRange cover,
                                        const std::function<std::int64_t(TimeRange)>& count);

// The pieces of a load from `start` to the present given the covered ranges (sorted,
// disjoint): stored pieces and the gaps between them, always ending with an open gap.
std::vector<LoadPiece> plan_load(const std::vector<TimeRange>& covered, std::int64_t start);

// What of a provider's answer may be kept. `candles[first, end)` (sorted) are every
// candle the provider has that opens in [cover.from, cover.to). Kept are the leading
// ones that are complete, finite and have ended by `now`; the covered range ends at the
// first candle not kept, or stays `cover.to`.
struct Keepable {
    std::size_t count = 0;
    std::optional<TimeRange> cover;   // empty when nothing is known
};
Keepable keepable(const std::vector<CandleData>& candles, std::size_t first, std::size_t end, TimeRange cover,
                  std::int64_t period_seconds, double now);

// A series' identity. Every member is checked before it reaches the database.
struct SeriesKey {
    std::string provider;     // e.g. "oanda@api-fxpractice.oanda.com"
    std::string instrument;   // e.g. "EUR_USD", "BTCUSDT"
    std::string timeframe;    // a timeframe code (M1 ... W)
    bool operator==(const SeriesKey&) const = default;
};

// The key of an instrument's series at the provider whose base address is `base_url`
// (different addresses, such as a simulator's, keep different data), or nothing when a
// member is no text the store accepts (the load then goes to the provider alone).
std::optional<SeriesKey> series_key(std::string_view provider, std::string_view base_url,
                                    std::string_view instrument, std::string_view timeframe);

// Bytes on disk of the database `file` and its write-ahead log (0 when absent).
std::int64_t store_file_bytes(const std::filesystem::path& file);
// Removes the database `file` and its companion files (a store that is not open).
void remove_store_files(const std::filesystem::path& file);

// How many rows a covered range holds is recorded with it; a read checks it.
//
// Thread-safe. Reads run on the caller's thread; writes queued with put_later run on the
// store's own writer thread, one transaction each. Failures of the database are written
// to the console and make the store act as empty; they never fail a load.
class CandleStore {
public:
    // Opens (creating) the database file. A file that fails SQLite's integrity check is
    // moved aside as "<file>.bad-<UTC time>" (its companions with it) and a new store is
    // started. A file that cannot be opened leaves the store unusable (empty, keeping nothing).
    explicit CandleStore(std::filesystem::path file);
    ~CandleStore();
    CandleStore(const CandleStore&) = delete;
    CandleStore& operator=(const CandleStore&) = delete;

    bool usable() const;
    const std::filesystem::path& file() const;

    // Covered ranges of the series that end after `from`, sorted.
    std::vector<TimeRange> coverage(const SeriesKey& key, std::int64_t from);
    // Appends the stored candles opening in `range`, oldest first, at most `limit`, and
    // returns true; false, appending nothing, when no covered range overlaps `range` (the
    // store was cleared meanwhile) or one that does is damaged (a row missing, a record
    // that does not decode, a failing read). A damaged range is written to the console
    // and forgotten, so that it is fetched and written again.
    bool read(const SeriesKey& key, TimeRange range, std::size_t limit, std::vector<CandleData>& out);
    // The `count` stored candles opening last before `before`, when a covered range ending
    // at or after `before` holds that many; else nothing (the provider is asked). A
    // damaged range is forgotten as by read().
    std::optional<std::vector<CandleData>> page_before(const SeriesKey& key, std::int64_t before, std::size_t count);

    // Stores `candles` (all complete, opening in `cover`) and records `cover` as covered.
    // Throws std::invalid_argument, storing nothing, for a candle that is not complete or
    // lies outside `cover`.
    void put(const SeriesKey& key, const std::vector<CandleData>& candles, TimeRange cover);
    // The same on the writer thread; the candles are copied.
    void put_later(const SeriesKey& key, std::vector<CandleData> candles, TimeRange cover);
    // Waits until every queued write has ended.
    void wait_idle();

    // Bytes on disk (database and its write-ahead log).
    std::int64_t size_bytes();
    // Removes every stored candle and range and gives the space back, after the writes
    // queued before it; false (with a console line) when that failed.
    bool clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bv
