// The candle store kept in SQLite.
#include "providers/candle_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include "support/fsutil.h"
#include "support/log.h"

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace bv {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- candle encoding
//
// A row is the open time (the table's key) and one small record of the rest. Prices are
// kept as whole numbers of 10^-p (the open, then high, low and close as differences
// from it, all as variable-length integers: a few bytes each) when dividing them back
// gives the very same double, which holds for every decimal price a provider sends: the
// division of two exactly held integers rounds correctly, like the parse of the decimal
// text did. Other prices are kept as the eight bytes of their doubles.
//
//   record: p (one byte: 0..12, or 255 for doubles), then either the zigzag varints of
//           open, high-open, low-open, close-open, or four doubles (little-endian);
//           then the zigzag varint of the volume.

namespace {

constexpr int kMaxScale = 12;
constexpr double kPow10[kMaxScale + 1] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
// Below this bound each whole number has a double of its own, so the casts between the two lose
// nothing.
constexpr double kExact = 9007199254740992.0;   // 2^53

// Tries to write x as n / 10^p and succeeds only if the division gives x back. For 1.2345, p = 3
// gives n = 1234 and 1.234, which fails; p = 4 gives n = 12345 and the same double again. The
// caller keeps p within 0..kMaxScale, the bounds of kPow10.
bool scaled(double x, int p, std::int64_t& n) {
    const double v = std::nearbyint(x * kPow10[p]);
    // Negated so that NaN, for which each comparison is false, is turned down along with
    // infinities and large values.
    if (!(std::fabs(v) < kExact)) return false;
    n = static_cast<std::int64_t>(v);
    // The bits are compared, not the values: -0.0 equals 0.0 but would come back without its sign,
    // so it has to go the way of the raw doubles.
    return std::bit_cast<std::uint64_t>(static_cast<double>(n) / kPow10[p]) == std::bit_cast<std::uint64_t>(x);
}

// Lies outside 0..kMaxScale, so the first byte alone tells the two record forms apart.
constexpr unsigned char kRawDoubles = 255;

// Zigzag folds the sign into the lowest bit so that small negative differences stay short: 15
// becomes 30 and -5 becomes 9, one byte each. The result goes out seven bits at a time, lowest
// first, with the high bit set on each byte but the last. 110 becomes 220 and takes two bytes,
// 0xDC and 0x01.
void put_varint(std::string& out, std::int64_t v) {
    std::uint64_t z = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    while (z >= 0x80) {
        out.push_back(static_cast<char>((z & 0x7f) | 0x80));
        z >>= 7;
    }
    out.push_back(static_cast<char>(z));
}

// False when the record ends first.
bool get_varint(const unsigned char*& p, const unsigned char* end, std::int64_t& v) {
    std::uint64_t z = 0;
    // Ten groups of seven bits cover 64 bits. A tenth byte that still announces another one ends
    // the loop, and the number is refused.
    for (int shift = 0; shift < 64; shift += 7) {
        if (p == end) return false;
        const unsigned char b = *p++;
        z |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            // Undoes the zigzag: for 9, 9 >> 1 is 4 and the odd lowest bit gives a mask of -1, so
            // 4 ^ -1 is -5.
            v = static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
            return true;
        }
    }
    return false;
}

void put_double(std::string& out, double d) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    // The byte order is fixed by the shifts, not by the machine, so a store file reads the same on
    // any processor.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

double get_double(const unsigned char* p) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

// Takes the smallest p at which all four prices survive the round trip, since smaller whole
// numbers make shorter varints. Open 1.1, high 1.25, low 1.05 and close 1.2 fail at p = 1 because
// of 1.25, and at p = 2 become 110 and the differences 15, -5 and 10. The time and the complete
// flag are not in the record; read_rows supplies them.
void encode(const CandleData& k, std::string& out) {
    out.clear();
    std::int64_t o, h, l, c;
    for (int p = 0; p <= kMaxScale; ++p)
        if (scaled(k.open, p, o) && scaled(k.high, p, h) && scaled(k.low, p, l) && scaled(k.close, p, c)) {
            out.push_back(static_cast<char>(p));
            put_varint(out, o);
            put_varint(out, h - o);
            put_varint(out, l - o);
            put_varint(out, c - o);
            put_varint(out, k.volume);
            return;
        }
    out.push_back(static_cast<char>(kRawDoubles));
    for (double d : {k.open, k.high, k.low, k.close}) put_double(out, d);
    put_varint(out, k.volume);
}

// False for a record of another form (the row is then left out).
bool decode(const unsigned char* p, std::size_t n, CandleData& c) {
    const unsigned char* end = p + n;
    if (p == end) return false;
    const unsigned char scale = *p++;
    if (scale == kRawDoubles) {
        // The four doubles have no end marks of their own, so their 32 bytes must be there before
        // get_double reads them.
        if (end - p < 32) return false;
        c.open = get_double(p);
        c.high = get_double(p + 8);
        c.low = get_double(p + 16);
        c.close = get_double(p + 24);
        p += 32;
    } else {
        // Keeps a damaged first byte from indexing past the end of kPow10.
        if (scale > kMaxScale) return false;
        std::int64_t o, dh, dl, dc;
        if (!get_varint(p, end, o) || !get_varint(p, end, dh) || !get_varint(p, end, dl) || !get_varint(p, end, dc))
            return false;
        // The whole numbers are restored first and divided once each, just as scaled tested them.
        // Adding differences that were already divided could round to another double.
        const double div = kPow10[scale];
        c.open = static_cast<double>(o) / div;
        c.high = static_cast<double>(o + dh) / div;
        c.low = static_cast<double>(o + dl) / div;
        c.close = static_cast<double>(o + dc) / div;
    }
    // Bytes left over after the volume also mean a record of another form.
    return get_varint(p, end, c.volume) && p == end;
}

// ---------------------------------------------------------------- SQLite helpers

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Owns one prepared statement and turns SQLite's error codes into DbError, so callers need no
// checks and unwinding finalizes the statement. Parameters count from 1 and columns from 0, as
// SQLite has them. The connection must outlive the object.
class Stmt {
public:
    Stmt(sqlite3* db, const std::string& sql) : db_(db) {
        // If preparing fails the destructor does not run, but SQLite then leaves s_ null and there
        // is nothing to finalize.
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s_, nullptr) != SQLITE_OK)
            throw DbError(sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(s_, i, v)); }
    Stmt& bind(int i, double v) { return check(sqlite3_bind_double(s_, i, v)); }
    Stmt& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound.
        return check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    Stmt& bind_blob(int i, const std::string& v) {
        // SQLITE_STATIC makes no copy: the string must stay alive and unchanged until the
        // statement has run. The write loop relies on this, running each insert before it encodes
        // the next candle into the same buffer.
        return check(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
    }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw DbError(sqlite3_errmsg(db_));
    }
    // For statements whose rows don't matter. The reset makes the statement ready for the next set
    // of values, and clearing the bindings drops the pointer that bind_blob left in it.
    void run() {
        step();
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    std::int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
    std::string text(int col) const {
        // The text is fetched before its length because fetching may convert the value, and the
        // length has to be that of the result. A NULL column gives an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
    }
    // The bytes of a blob column, valid until the next step.
    std::pair<const unsigned char*, std::size_t> blob(int col) const {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s_, col));
        return {p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))};
    }

private:
    Stmt& check(int rc) {
        if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
        return *this;
    }
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : "unknown failure";
        // SQLite allocated the message, so it is copied first and then given back to SQLite's own
        // allocator.
        sqlite3_free(err);
        throw DbError(text);
    }
}

// The table of a series: its name is made of the series' number alone.
std::string table_of(std::int64_t id) { return "\"candles_" + std::to_string(id) + "\""; }

// Throws DbError for a record that does not decode: the range it lies in is damaged.
void read_rows(Stmt& s, std::vector<CandleData>& out) {
    // Expects the open time in column 0 and the record in column 1. Rows decoded before a bad one
    // stay in `out`, so a caller that goes on after the exception has to cut them off, as
    // CandleStore::read does.
    while (s.step()) {
        CandleData c;
        c.time = s.i64(0);
        c.complete = true;
        const auto [p, n] = s.blob(1);
        if (!p || !decode(p, n, c)) throw DbError("the record of the candle at " + std::to_string(c.time) + " does not decode");
        out.push_back(c);
    }
}

// The caller owns the connection and closes it. It is opened without SQLite's own mutex, so after
// construction Impl::db_mu is what keeps two threads from using it at once.
sqlite3* open_file(const fs::path& file) {
    sqlite3* db = nullptr;
    // SQLite takes UTF-8 names on every system (Windows paths are wide).
    const std::u8string name = file.u8string();
    const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a connection, which holds the message and has to be
        // closed; the message is copied before that.
        const std::string text = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DbError(text);
    }
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// What SQLite's quick integrity check finds wrong with the database, or nothing. Other
// failures (a locked file) throw DbError: they say nothing about the file's state.
std::optional<std::string> damage_of(sqlite3* db) {
    try {
        Stmt s(db, "PRAGMA quick_check(1)");
        const std::string first = s.step() ? s.text(0) : std::string("no answer");
        if (first == "ok") return std::nullopt;
        return first;
    } catch (const DbError& e) {
        // The low byte is the primary code; extended codes carry their detail in the bits above
        // it.
        const int code = sqlite3_errcode(db) & 0xff;
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return e.what();
        throw;
    }
}

// The settings and tables of an open store. Ranges record their rows (`n`); a store
// written before they did gets them counted once.
void prepare_store(sqlite3* db) {
    exec(db, "PRAGMA journal_mode=WAL");
    // The store is a copy of the providers' data: a power cut may lose the last
    // writes, never the database.
    exec(db, "PRAGMA synchronous=NORMAL");
    // Long ranges are read straight from the mapped file, without copies into the page cache.
    exec(db, "PRAGMA mmap_size=1073741824");
    exec(db,
         "CREATE TABLE IF NOT EXISTS series (id INTEGER PRIMARY KEY, provider TEXT NOT NULL, "
         "instrument TEXT NOT NULL, timeframe TEXT NOT NULL, UNIQUE (provider, instrument, timeframe));"
         "CREATE TABLE IF NOT EXISTS ranges (series INTEGER NOT NULL, start INTEGER NOT NULL, "
         "stop INTEGER NOT NULL, n INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (series, start)) WITHOUT ROWID;");
    // Preparing the SELECT is the whole test, since SQLite resolves column names at that point. A
    // table just created above has the column and returns here; an older one goes on to the
    // upgrade.
    try {
        Stmt probe(db, "SELECT n FROM ranges LIMIT 0");
        return;
    } catch (const DbError&) {
    }
    // The column and its counts are committed together. Were the column to stay without the
    // counts, the probe would pass next time and ranges with rows would record 0, which
    // check_whole takes for damage.
    exec(db, "BEGIN IMMEDIATE");
    try {
        exec(db, "ALTER TABLE ranges ADD COLUMN n INTEGER NOT NULL DEFAULT 0");
        std::vector<std::int64_t> ids;
        {
            Stmt s(db, "SELECT id FROM series");
            while (s.step()) ids.push_back(s.i64(0));
        }
        for (std::int64_t id : ids) {
            const std::string table = table_of(id);
            // The table is created if absent so that the count has something to read; its ranges
            // then record 0 rows. The count takes `start` in and leaves `stop` out, as count_rows
            // does.
            exec(db, ("CREATE TABLE IF NOT EXISTS " + table + " (t INTEGER PRIMARY KEY, d BLOB NOT NULL);"
                      "UPDATE ranges SET n = (SELECT count(*) FROM " + table +
                      " WHERE t >= ranges.start AND t < ranges.stop) WHERE series = " + std::to_string(id))
                         .c_str());
        }
        exec(db, "COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace

// ---------------------------------------------------------------- the store

struct CandleStore::Impl {
    fs::path file;
    // Guards `ids` as well. `db` itself is set once, before the writer thread starts, and keeps
    // its value until destruction, so its being null may be tested without the lock.
    std::mutex db_mu;   // the connection: one user at a time
    sqlite3* db = nullptr;
    std::map<std::string, std::int64_t> ids;   // series already in the database

    // Guards `jobs`, `busy` and `stopping`. The writer lets go of it before it takes db_mu, so
    // queuing candles does not wait for a transaction.
    std::mutex q_mu;
    std::condition_variable q_cv, idle_cv;
    struct Job {
        SeriesKey key;
        std::vector<CandleData> candles;
        TimeRange cover;
    };
    std::deque<Job> jobs;
    // `busy` covers the time when the writer has emptied the queue but not yet finished the
    // transaction; an empty queue alone does not mean that the candles are stored.
    bool busy = false, stopping = false;
    std::thread writer;

    // The line breaks keep the parts apart, so that "ab" with "c" and "a" with "bc" don't share a
    // key.
    static std::string id_key(const SeriesKey& k) { return k.provider + '\n' + k.instrument + '\n' + k.timeframe; }

    // The series' number; with `create`, a new series gets one and its table.
    std::optional<std::int64_t> series_id(const SeriesKey& k, bool create) {
        // Needs db_mu held, like the other members that use the connection. A hit in `ids` skips
        // the database; a series that isn't found is not remembered, so it is looked up again next
        // time.
        const std::string name = id_key(k);
        if (auto it = ids.find(name); it != ids.end()) return it->second;
        Stmt sel(db, "SELECT id FROM series WHERE provider = ?1 AND instrument = ?2 AND timeframe = ?3");
        sel.bind(1, k.provider).bind(2, k.instrument).bind(3, k.timeframe);
        std::optional<std::int64_t> id;
        if (sel.step()) id = sel.i64(0);
        if (!id && create) {
            Stmt ins(db, "INSERT INTO series(provider, instrument, timeframe) VALUES (?1, ?2, ?3)");
            ins.bind(1, k.provider).bind(2, k.instrument).bind(3, k.timeframe).run();
            id = sqlite3_last_insert_rowid(db);
        }
        if (id) {
            // Also run for a series found in the database, so that later statements can count on
            // its table being there.
            exec(db, ("CREATE TABLE IF NOT EXISTS " + table_of(*id) + " (t INTEGER PRIMARY KEY, d BLOB NOT NULL)").c_str());
            ids[name] = *id;
        }
        return id;
    }

    // Sorted by start, the order in which the merge in `write` receives them.
    std::vector<CountedRange> ranges_of(std::int64_t id) {
        Stmt s(db, "SELECT start, stop, n FROM ranges WHERE series = ?1 ORDER BY start");
        s.bind(1, id);
        std::vector<CountedRange> out;
        while (s.step()) out.push_back({{s.i64(0), s.i64(1)}, s.i64(2)});
        return out;
    }

    std::int64_t count_rows(std::int64_t id, TimeRange r) {
        Stmt s(db, "SELECT count(*) FROM " + table_of(id) + " WHERE t >= ?1 AND t < ?2");
        s.bind(1, r.from).bind(2, r.to);
        return s.step() ? s.i64(0) : 0;
    }

    // Throws DbError when the range lacks rows it had when written.
    void check_whole(std::int64_t id, const CountedRange& r) {
        // A range records how many rows it held when written. If it recorded 500 and 498 are
        // counted now, candles are gone that a plain read would pass over as a gap in trading.
        // More rows than recorded count as damage too.
        const std::int64_t n = count_rows(id, r.range);
        if (n != r.rows)
            throw DbError(std::to_string(n) + " candles where " + std::to_string(r.rows) + " were stored");
    }

    // A range found damaged: a console line, and it is no longer covered (what is fetched
    // for it is written again).
    void forget(const SeriesKey& key, std::optional<std::int64_t> id, const std::vector<CountedRange>& ranges,
                const std::string& why) {
        const std::string series = key.provider + " " + key.instrument + " " + key.timeframe;
        if (ranges.empty()) log_line("[STORE] Stored candles of " + series + " are damaged (" + why + ")");
        for (const CountedRange& r : ranges) {
            log_line("[STORE] Stored candles of " + series + " from " + std::to_string(r.range.from) + " to " +
                     std::to_string(r.range.to) + " are damaged (" + why + "); they are fetched again");
            // Only the entry in `ranges` is deleted. The candle rows stay, and INSERT OR REPLACE
            // overwrites them when the span is stored again.
            if (!id) continue;
            try {
                Stmt del(db, "DELETE FROM ranges WHERE series = ?1 AND start = ?2");
                del.bind(1, *id).bind(2, r.range.from).run();
            } catch (const std::exception& e) {
                log_line(std::string("[STORE] Could not forget the damaged range: ") + e.what());
            }
        }
    }

    // Writes the jobs in one transaction: their candles, then each series' covered ranges
    // merged once. On a failure nothing of them is stored.
    void write(std::span<const Job> batch) {
        std::lock_guard lock(db_mu);
        if (!db) return;
        try {
            // Takes the write lock at the start, so that waiting for another writer happens here
            // and not halfway through the batch.
            exec(db, "BEGIN IMMEDIATE");
            try {
                std::map<std::int64_t, std::vector<TimeRange>> covers;
                std::string record;
                // The inner loop moves `i` on past each run of one series. Jobs for A, A, B, A
                // make three runs, but `covers` gathers by id, so A's ranges are still merged and
                // rewritten once.
                for (std::size_t i = 0; i < batch.size();) {
                    const std::int64_t id = *series_id(batch[i].key, true);
                    Stmt ins(db, "INSERT OR REPLACE INTO " + table_of(id) + " VALUES (?1, ?2)");
                    // The following jobs of the same series share the statement.
                    const SeriesKey& series = batch[i].key;
                    for (; i < batch.size() && batch[i].key == series; ++i) {
                        for (const CandleData& c : batch[i].candles) {
                            encode(c, record);
                            // A candle already stored at the same time is replaced, so storing a
                            // span twice leaves one row for each time.
                            ins.bind(1, c.time).bind_blob(2, record).run();
                        }
                        covers[id].push_back(batch[i].cover);
                    }
                }
                for (const auto& [id, added] : covers) {
                    std::vector<CountedRange> merged = ranges_of(id);
                    // Runs after the inserts and inside the same transaction, so the counts
                    // include the rows just written. Counting before them would record too few,
                    // and check_whole would later report the range as damaged.
                    const auto count = [&, id = id](TimeRange part) { return count_rows(id, part); };
                    for (const TimeRange& cover : added) merged = merge_counted(std::move(merged), cover, count);
                    // The series' ranges are replaced as a whole, since a merge can make one out
                    // of several: the old entries must not remain beside it.
                    Stmt del(db, "DELETE FROM ranges WHERE series = ?1");
                    del.bind(1, id).run();
                    Stmt add(db, "INSERT INTO ranges(series, start, stop, n) VALUES (?1, ?2, ?3, ?4)");
                    for (const CountedRange& r : merged)
                        add.bind(1, id).bind(2, r.range.from).bind(3, r.range.to).bind(4, r.rows).run();
                }
                exec(db, "COMMIT");
            } catch (...) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                // The rollback may have removed series whose numbers were cached in this batch.
                // Keeping them would send later writes to a number with no series row.
                ids.clear();
                throw;
            }
        } catch (const std::exception& e) {
            // The failure ends here: neither the writer thread nor a caller of put sees an
            // exception from the database.
            log_line(std::string("[STORE] Could not store candles: ") + e.what());
        }
    }

    void run_writer() {
#ifdef __linux__
        // Storing is background work: the loads it follows and the event loop come first.
        setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#elif defined(_WIN32)
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#endif
        std::unique_lock lock(q_mu);
        for (;;) {
            q_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
            // Tests the queue and not `stopping`, so jobs still waiting at shutdown are written
            // before the thread ends.
            if (jobs.empty()) return;
            // Whatever has queued up goes in one transaction.
            std::vector<Job> batch(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
            jobs.clear();
            busy = true;
            // The queue is unlocked during the transaction so that put_later can go on adding;
            // what arrives meanwhile forms the next batch.
            lock.unlock();
            write(batch);
            lock.lock();
            busy = false;
            // With more jobs waiting the store isn't idle yet, and the next round gives the
            // notice.
            if (jobs.empty()) idle_cv.notify_all();
        }
    }
};

// Opens and checks the file, starts a new one if it is damaged, and starts the writer last, once
// the connection is ready. A failure leaves `db` null instead of throwing; the store then answers
// as an empty one and has no writer thread.
CandleStore::CandleStore(fs::path file) : impl_(std::make_unique<Impl>()) {
    impl_->file = std::move(file);
    sqlite3* db = nullptr;
    try {
        db = open_file(impl_->file);
        if (const auto damage = damage_of(db)) {
            // Closed before the file is moved, as Windows does not rename a file that SQLite holds
            // open. The pointer is cleared so that the handler below does not close it a second
            // time.
            sqlite3_close(db);
            db = nullptr;
            // The log and its index belong to the damaged database and have to leave with it; the
            // new file must not find them under its name.
            const auto aside = fsutil::keep_aside(impl_->file, {"-wal", "-shm"});
            log_line("[STORE] " + impl_->file.string() + " is damaged (" + *damage + "); " +
                     (aside ? "kept as " + aside->string() + " and a new store is started"
                            : std::string("it could not be moved aside")));
            if (!aside) throw DbError("damaged");
            db = open_file(impl_->file);
        }
        prepare_store(db);
        impl_->db = db;
    } catch (const std::exception& e) {
        const std::u8string name = impl_->file.u8string();
        log_line("[STORE] Candle store unavailable (" + std::string(name.begin(), name.end()) + "): " + e.what());
        sqlite3_close(db);
        return;
    }
    // The thread holds a plain pointer to Impl, which stays valid because the destructor joins it
    // before impl_ is released.
    impl_->writer = std::thread([impl = impl_.get()] { impl->run_writer(); });
}

CandleStore::~CandleStore() {
    if (impl_->writer.joinable()) {
        {
            std::lock_guard lock(impl_->q_mu);
            // Set under the lock so that the writer can't miss it between testing its condition
            // and going to sleep.
            impl_->stopping = true;
        }
        impl_->q_cv.notify_all();
        impl_->writer.join();
    }
    // Comes after the join, because the writer uses the connection for its last batch. Closing
    // null does nothing.
    sqlite3_close(impl_->db);
}

bool CandleStore::usable() const { return impl_->db != nullptr; }

const fs::path& CandleStore::file() const { return impl_->file; }

std::vector<TimeRange> CandleStore::coverage(const SeriesKey& key, std::int64_t from) {
    std::lock_guard lock(impl_->db_mu);
    if (!impl_->db) return {};
    try {
        const auto id = impl_->series_id(key, false);
        if (!id) return {};
        std::vector<TimeRange> out;
        // Ranges are half-open and returned whole, not cut at `from`. With [0, 100) and [200,
        // 300), a `from` of 100 leaves out the first and 50 returns both.
        for (const CountedRange& r : impl_->ranges_of(*id))
            if (r.range.to > from) out.push_back(r.range);
        return out;
    } catch (const std::exception& e) {
        log_line(std::string("[STORE] Could not read the store: ") + e.what());
        return {};
    }
}

// Appends up to `limit` candles of the range, oldest first. True means that some stored range
// overlaps the request, not that all of it is covered, and it may come with no candles. On a
// failure `out` gets back its former length and the ranges under suspicion are forgotten, so the
// next request finds them uncovered.
bool CandleStore::read(const SeriesKey& key, TimeRange range, std::size_t limit, std::vector<CandleData>& out) {
    std::lock_guard lock(impl_->db_mu);
    if (!impl_->db) return false;
    const std::size_t before = out.size();
    std::optional<std::int64_t> id;
    std::vector<CountedRange> suspects;   // the ranges a failure is laid on
    try {
        id = impl_->series_id(key, false);
        if (!id) return false;
        std::vector<CountedRange> overlapping;
        for (const CountedRange& r : impl_->ranges_of(*id))
            if (r.range.to > range.from && r.range.from < range.to) overlapping.push_back(r);
        if (overlapping.empty()) return false;
        for (const CountedRange& r : overlapping) {
            // While counting, the blame lies on one range alone, so a short one is forgotten
            // without its neighbours.
            suspects = {r};
            impl_->check_whole(*id, r);
        }
        // The rows are read across all overlapping ranges in one go, so a record that does not
        // decode is laid on all of them.
        suspects = overlapping;
        Stmt s(impl_->db, "SELECT t, d FROM " + table_of(*id) + " WHERE t >= ?1 AND t < ?2 ORDER BY t LIMIT ?3");
        // Clamped because a larger size would turn negative in the cast, and SQLite takes a
        // negative LIMIT as no limit.
        s.bind(1, range.from).bind(2, range.to).bind(3, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
        read_rows(s, out);
        return true;
    } catch (const std::exception& e) {
        out.resize(before);
        impl_->forget(key, id, suspects, e.what());
        return false;
    }
}

std::optional<std::vector<CandleData>> CandleStore::page_before(const SeriesKey& key, std::int64_t before,
                                                                std::size_t count) {
    std::lock_guard lock(impl_->db_mu);
    if (!impl_->db || count == 0) return std::nullopt;
    std::optional<std::int64_t> id;
    std::vector<CountedRange> suspects;
    try {
        id = impl_->series_id(key, false);
        if (!id) return std::nullopt;
        for (const CountedRange& r : impl_->ranges_of(*id)) {
            // The page must come from one range that reaches up to `before`, as a gap between them
            // could hide candles. For [100, 200), a `before` of 200 fits, while 100 does not:
            // nothing in the range is older.
            if (!(r.range.from < before && before <= r.range.to)) continue;
            suspects = {r};
            impl_->check_whole(*id, r);
            // Descending order makes LIMIT keep the candles nearest to `before`; they are turned
            // round below to run oldest first.
            Stmt s(impl_->db, "SELECT t, d FROM " + table_of(*id) +
                                  " WHERE t >= ?1 AND t < ?2 ORDER BY t DESC LIMIT ?3");
            s.bind(1, r.range.from).bind(2, before).bind(3, static_cast<std::int64_t>(count));
            std::vector<CandleData> page;
            read_rows(s, page);
            // A short page is no answer, since older candles may exist outside the stored range.
            if (page.size() < count) return std::nullopt;
            std::reverse(page.begin(), page.end());
            return page;
        }
    } catch (const std::exception& e) {
        impl_->forget(key, id, suspects, e.what());
    }
    return std::nullopt;
}

namespace {

// Runs in the caller's thread before anything is written or queued, so a bad argument reaches the
// caller. An empty list with a valid range passes: it records that the span holds no candles.
void check_put(const std::vector<CandleData>& candles, TimeRange cover) {
    if (cover.to <= cover.from) throw std::invalid_argument("empty range");
    for (const CandleData& c : candles) {
        if (!c.complete) throw std::invalid_argument("a forming candle is never stored");
        if (c.time < cover.from || c.time >= cover.to) throw std::invalid_argument("candle outside its range");
    }
}

}  // namespace

// Writes in the calling thread and returns when the transaction is over. It does not wait for
// queued jobs, so a caller that needs them stored first calls wait_idle.
void CandleStore::put(const SeriesKey& key, const std::vector<CandleData>& candles, TimeRange cover) {
    check_put(candles, cover);
    const Impl::Job job{key, candles, cover};
    impl_->write(std::span(&job, 1));
}

void CandleStore::put_later(const SeriesKey& key, std::vector<CandleData> candles, TimeRange cover) {
    check_put(candles, cover);
    // Without a connection there is no writer to empty the queue, and wait_idle would wait forever
    // on a job left in it.
    if (!impl_->db) return;
    {
        std::lock_guard lock(impl_->q_mu);
        impl_->jobs.push_back({key, std::move(candles), cover});
    }
    impl_->q_cv.notify_one();
}

void CandleStore::wait_idle() {
    std::unique_lock lock(impl_->q_mu);
    impl_->idle_cv.wait(lock, [&] { return impl_->jobs.empty() && !impl_->busy; });
}

std::int64_t CandleStore::size_bytes() { return store_file_bytes(impl_->file); }

bool CandleStore::clear() {
    // Jobs queued earlier are written first; otherwise the writer could put them back after the
    // clearing. It has to precede db_mu, which the writer needs to finish.
    wait_idle();
    std::lock_guard lock(impl_->db_mu);
    if (!impl_->db) return true;
    try {
        // The numbers are gathered before any table goes, because SQLite refuses DROP TABLE while
        // a SELECT is still running.
        std::vector<std::int64_t> ids;
        {
            Stmt s(impl_->db, "SELECT id FROM series");
            while (s.step()) ids.push_back(s.i64(0));
        }
        exec(impl_->db, "BEGIN IMMEDIATE");
        for (std::int64_t id : ids) exec(impl_->db, ("DROP TABLE IF EXISTS " + table_of(id)).c_str());
        exec(impl_->db, "DELETE FROM ranges; DELETE FROM series; COMMIT");
        impl_->ids.clear();
        // Deleting only marks pages as free; VACUUM gives them back to the disk. It can't run
        // inside a transaction, hence after the COMMIT, and the checkpoint then cuts the log to
        // zero length.
        exec(impl_->db, "VACUUM");
        exec(impl_->db, "PRAGMA wal_checkpoint(TRUNCATE)");
        log_line("[STORE] Candle store cleared.");
        return true;
    } catch (const std::exception& e) {
        // If the failure came after the COMMIT there is nothing to roll back and the error is
        // ignored; the candles are then gone although the result is false.
        sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        impl_->ids.clear();
        log_line(std::string("[STORE] Could not clear the store: ") + e.what());
        return false;
    }
}

}  // namespace bv
