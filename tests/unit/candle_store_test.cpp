// The local candle store: covered-range arithmetic, what of a provider's answer may be
// kept (never a forming candle), and the SQLite store itself in a temporary folder.
#include "providers/candle_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <fstream>
#include <iterator>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <unistd.h>

namespace bv {
namespace {

namespace fs = std::filesystem;

using Ranges = std::vector<TimeRange>;

// The prices are fixed with at most five decimals, so tests built on this helper differ in times
// and completeness alone. Passing complete = false makes a candle that is still forming.
CandleData candle(std::int64_t t, bool complete = true) {
    return {t, 1.10005, 1.1002, 1.09991, 1.1001, 42, complete};
}

// The n candles open 60 seconds apart, so the range they fill is from up to, not including, from +
// 60 * n. minutes(600, 10) opens at 600, 660, ... 1140 and belongs with the range {600, 1200}.
std::vector<CandleData> minutes(std::int64_t from, int n) {
    std::vector<CandleData> out;
    for (int i = 0; i < n; ++i) out.push_back(candle(from + 60 * i));
    return out;
}

// ---------------------------------------------------------------- merge_range

struct MergeCase {
    const char* name;
    Ranges before;
    // Ranges are half-open: {10, 20} holds 10 but not 20, which is why {20, 30} touches it without
    // sharing a point.
    TimeRange added;
    Ranges after;
};

// A new range swallows each stored range it overlaps or touches, and the result runs from the
// lowest start to the highest end. {15, 55} reaches into {10, 20} and {50, 60} and takes in {30,
// 40}, so all three become {10, 60}.
TEST(CandleStoreRanges, MergeKeepsRangesSortedAndDisjoint) {
    const MergeCase cases[] = {
        {"into nothing", {}, {10, 20}, {{10, 20}}},
        {"empty range adds nothing", {{10, 20}}, {30, 30}, {{10, 20}}},
        {"before, apart", {{30, 40}}, {10, 20}, {{10, 20}, {30, 40}}},
        {"after, apart", {{10, 20}}, {30, 40}, {{10, 20}, {30, 40}}},
        {"touching joins", {{10, 20}}, {20, 30}, {{10, 30}}},
        {"overlap on the left", {{10, 20}}, {5, 15}, {{5, 20}}},
        {"inside", {{10, 40}}, {20, 30}, {{10, 40}}},
        {"covers several", {{10, 20}, {30, 40}, {50, 60}}, {15, 55}, {{10, 60}}},
        {"fills a gap exactly", {{10, 20}, {30, 40}}, {20, 30}, {{10, 40}}},
        {"between, apart", {{10, 20}, {50, 60}}, {30, 40}, {{10, 20}, {30, 40}, {50, 60}}},
    };
    // Whole lists are compared, so a right set of ranges in the wrong order fails too.
    for (const auto& c : cases) EXPECT_EQ(merge_range(c.before, c.added), c.after) << c.name;
}

// The rows a merged range records: those of the ranges it takes in, and the rows stored
// now in the parts of the new range that no range held (here one row per time unit).
TEST(CandleStoreRanges, MergeCountsTheRowsOfTheNewPartsOnly) {
    using Counted = std::vector<CountedRange>;
    struct Case {
        const char* name;
        Counted before;
        TimeRange added;
        Counted after;
    };
    // In the last case the held counts 10 + 2 + 10 stay as recorded, and the gaps 20 to 30 and 40
    // to 50 add 10 rows each, giving 42. The total stays below the 50 units of the merged range
    // because {30, 40} brings its recorded 2 rows, not a fresh count of 10.
    const Case cases[] = {
        {"into nothing", {}, {10, 20}, {{{10, 20}, 10}}},
        {"apart", {{{30, 40}, 7}}, {10, 20}, {{{10, 20}, 10}, {{30, 40}, 7}}},
        {"touching", {{{10, 20}, 4}}, {20, 30}, {{{10, 30}, 14}}},
        {"inside: nothing new", {{{10, 40}, 25}}, {20, 30}, {{{10, 40}, 25}}},
        {"overlap on the left", {{{10, 20}, 10}}, {5, 15}, {{{5, 20}, 15}}},
        {"over several", {{{10, 20}, 10}, {{30, 40}, 2}, {{50, 60}, 10}}, {15, 55}, {{{10, 60}, 42}}},
    };
    // Stands in for the row counter that merge_counted calls on a new part; with one row per unit
    // the count is the length of the part.
    const auto one_per_unit = [](TimeRange r) { return r.to - r.from; };
    for (const auto& c : cases) EXPECT_EQ(merge_counted(c.before, c.added, one_per_unit), c.after) << c.name;
}

// ---------------------------------------------------------------- plan_load

struct PlanCase {
    const char* name;
    Ranges covered;
    std::int64_t start;
    // The pieces in time order. The first flag marks a piece read from the store, the second the
    // open-ended piece that runs to the present; a gap between stored ranges has neither set.
    std::vector<LoadPiece> pieces;
};

TEST(CandleStoreRanges, PlanReadsStoredRangesAndAsksForGapsAndThePresent) {
    // The open piece has no known end, so its range starts and stops at the same time, here where
    // the stored range {0, 100} ends.
    const LoadPiece open100{{100, 100}, false, true};
    const PlanCase cases[] = {
        {"nothing stored: all from the provider", {}, 0, {{{0, 0}, false, true}}},
        {"stored from the start", {{0, 100}}, 0, {{{0, 100}, true, false}, open100}},
        {"start inside a stored range", {{0, 100}}, 40, {{{40, 100}, true, false}, open100}},
        {"gap before the stored range", {{50, 100}}, 0, {{{0, 50}, false, false}, {{50, 100}, true, false}, open100}},
        {"gap between two ranges",
         {{0, 40}, {60, 100}},
         0,
         {{{0, 40}, true, false}, {{40, 60}, false, false}, {{60, 100}, true, false}, open100}},
        {"ranges ending before the start are ignored", {{0, 10}, {20, 100}}, 30, {{{30, 100}, true, false}, open100}},
        {"stored range ending at the start", {{0, 30}}, 30, {{{30, 30}, false, true}}},
    };
    // A plan leaves no hole between the start and the present: each piece begins where the one
    // before it ended, and the last is the open one.
    for (const auto& c : cases) EXPECT_EQ(plan_load(c.covered, c.start), c.pieces) << c.name;
}

// ---------------------------------------------------------------- keepable

struct KeepCase {
    const char* name;
    std::vector<CandleData> candles;
    // Half-open indices into candles: only candles[first] up to candles[end - 1] are considered.
    std::size_t first, end;
    TimeRange cover;
    double now;
    std::size_t count;
    // Empty when nothing is known about any part of the range, which differs from a known range
    // that holds no candles.
    std::optional<TimeRange> kept_cover;
};

// Two results are checked together: how many candles from first on may be stored, and how far the
// range may be called covered. Covering past a refused candle would hide it from later loads,
// since a covered range is read from the store and not fetched again.
TEST(CandleStoreRanges, OnlyClosedCandlesAreKeptAndTheRangeStopsAtTheFirstOtherOne) {
    const std::int64_t T = 6000;
    const std::vector<CandleData> three = minutes(T, 3);
    // With T = 6000, the third candle opens at 6120 and ends at 6180. At now = 6170 it has not
    // ended although its complete flag is true, so two candles are kept and the cover stops at
    // 6120. In the last case the stray candle at 6300 lies past the cover's end of 6120, so the
    // cover keeps its own end and is not stretched to 6300.
    const KeepCase cases[] = {
        {"all closed", three, 0, 3, {T, T + 180}, T + 1000, 3, TimeRange{T, T + 180}},
        {"forming candle refused (complete false)",
         {candle(T), candle(T + 60), candle(T + 120, false)},
         0, 3,
         {T, T + 180},
         T + 1000,
         2,
         TimeRange{T, T + 120}},
        {"candle not ended by now refused", three, 0, 3, {T, T + 180}, T + 170, 2, TimeRange{T, T + 120}},
        {"the part asked for only", three, 1, 2, {T + 60, T + 120}, T + 1000, 1, TimeRange{T + 60, T + 120}},
        {"only a forming candle: nothing known", {candle(T, false)}, 0, 1, {T, T + 60}, T + 30, 0, std::nullopt},
        {"forming candle after a gap keeps the gap covered",
         {candle(T + 600, false)},
         0, 1,
         {T, T + 660},
         T + 630,
         0,
         TimeRange{T, T + 600}},
        {"no candles: the whole range is known empty", {}, 0, 0, {T, T + 600}, T + 1000, 0, TimeRange{T, T + 600}},
        {"candle outside the range stops the kept part",
         {candle(T), candle(T + 300)},
         0, 2,
         {T, T + 120},
         T + 1000,
         1,
         TimeRange{T, T + 120}},
    };
    for (const auto& c : cases) {
        // The 60 is the candle length in seconds, from which the end of each candle is worked out
        // and compared with now.
        const Keepable k = keepable(c.candles, c.first, c.end, c.cover, 60, c.now);
        EXPECT_EQ(k.count, c.count) << c.name;
        EXPECT_EQ(k.cover, c.kept_cover) << c.name;
    }
}

// A NaN price ends the kept part just as a forming candle does: the bad candle opens at 660, so
// the cover shrinks from {600, 720} to {600, 660}.
TEST(CandleStoreRanges, NonFiniteCandleIsNotKept) {
    std::vector<CandleData> page = minutes(600, 2);
    page[1].high = std::numeric_limits<double>::quiet_NaN();
    const Keepable k = keepable(page, 0, 2, {600, 720}, 60, 10000);
    EXPECT_EQ(k.count, 1u);
    EXPECT_EQ(k.cover, (TimeRange{600, 660}));
}

TEST(CandleStoreRanges, SeriesKeyAcceptsOnlyPlainText) {
    EXPECT_TRUE(series_key("oanda", "https://api-fxpractice.oanda.com/v3", "EUR_USD", "M1"));
    EXPECT_TRUE(series_key("binance", "http://127.0.0.1:4321/api/v3", "BTCUSDT", "H4"));
    // The address is part of the provider name in the key, so candles of the practice and live
    // hosts never share a series.
    EXPECT_NE(series_key("oanda", "http://127.0.0.1:1/v3", "EUR_USD", "M1")->provider,
              series_key("oanda", "https://api-fxtrade.oanda.com/v3", "EUR_USD", "M1")->provider);
    // One name for each kind of refusal: empty, a space, quotes and semicolons, a slash, and a
    // letter outside ASCII.
    const char* bad_instruments[] = {"", "EUR USD", "x\";DROP TABLE series;--", "EUR/USD", "É_USD"};
    for (const char* name : bad_instruments) EXPECT_FALSE(series_key("oanda", "http://h/v3", name, "M1")) << name;
    EXPECT_FALSE(series_key("oanda", "http://h/v3", "EUR_USD", "M2"));
    // The address is checked as well as the instrument: a quote in the host gives no key.
    EXPECT_FALSE(series_key("oanda", "http://h'/v3", "EUR_USD", "M1"));
}

// ---------------------------------------------------------------- the SQLite store

class StoreFile : public ::testing::Test {
protected:
    // The process id and test name keep tests running in parallel out of each other's folders. The
    // removal clears what an interrupted run with the same id may have left.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("bv-store-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // The stores are locals of the test bodies, so they are closed before their folder is removed
    // here.
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    // The first series stored in a new file gets the table candles_1. The tests that change rows
    // with SQL name that table, so they must store this key before any other.
    const SeriesKey key{"oanda@h", "EUR_USD", "M1"};
};

// Comparing bits is stricter than ==, which takes 0.0 and -0.0 as equal.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST_F(StoreFile, CandlesReadBackBitForBit) {
    CandleStore store(dir / "c.sqlite3");
    ASSERT_TRUE(store.usable());
    // The rows mix prices with a short decimal form and raw doubles. The last one has a high below
    // its low and a negative volume: put stores what it is given without judging the prices.
    std::vector<CandleData> in = {
        {60, 1.10005, 1.1002, 1.09991, 1.1001, 42, true},
        {120, 151.234, 151.3, 150.999, 151.001, 0, true},       // three decimals
        {180, 42123.45, 42200.0, 42000.01, 42100.99, 7, true},  // crypto
        {240, 0.1 + 0.2, 1.0 / 3.0, 1e-9, std::numbers::pi, 1, true},       // no short decimal form
        {300, 1e300, -2.5, 0.0, 123456789012.5, -3, true},
    };
    store.put(key, in, {60, 360});
    std::vector<CandleData> out;
    store.read(key, {0, 1000}, 100, out);
    // Stops the test on a wrong size, as the loop below indexes both lists by the same i.
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].time, in[i].time);
        EXPECT_TRUE(same_bits(out[i].open, in[i].open)) << i;
        EXPECT_TRUE(same_bits(out[i].high, in[i].high)) << i;
        EXPECT_TRUE(same_bits(out[i].low, in[i].low)) << i;
        EXPECT_TRUE(same_bits(out[i].close, in[i].close)) << i;
        EXPECT_EQ(out[i].volume, in[i].volume);
        EXPECT_TRUE(out[i].complete);
    }
}

// The inner block closes the first store, so what the second one reports has come from the file.
TEST_F(StoreFile, CoverageMergesAcrossWritesAndSurvivesReopening) {
    {
        CandleStore store(dir / "c.sqlite3");
        store.put(key, minutes(600, 10), {600, 1200});
        store.put_later(key, minutes(1800, 10), {1800, 2400});
        // put_later only queues the page; without this wait the coverage below could be read
        // before the page is written.
        store.wait_idle();
        EXPECT_EQ(store.coverage(key, 0), (Ranges{{600, 1200}, {1800, 2400}}));
        store.put(key, minutes(1200, 10), {1200, 1800});   // fills the gap
    }
    CandleStore again(dir / "c.sqlite3");
    EXPECT_EQ(again.coverage(key, 0), (Ranges{{600, 2400}}));
    // The stored range ends at 2400 and does not include it, so from 2400 on nothing is covered.
    EXPECT_EQ(again.coverage(key, 2400), Ranges{});
    EXPECT_EQ(again.coverage(SeriesKey{"oanda@h", "EUR_USD", "M5"}, 0), Ranges{});
    std::vector<CandleData> out;
    // Ten candles open from 900 to 1440; the one at 1500 is left out because the end of the range
    // is exclusive.
    again.read(key, {900, 1500}, 1000, out);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out.front().time, 900);
    EXPECT_EQ(out.back().time, 1440);
    out.clear();
    again.read(key, {600, 2400}, 7, out);   // the limit
    EXPECT_EQ(out.size(), 7u);
}

// Pages queued faster than they are written go in together: each series keeps its own
// candles and ranges whatever the order the pages of several series were queued in.
TEST_F(StoreFile, QueuedPagesOfSeveralSeriesKeepTheirOwnCandlesAndRanges) {
    const SeriesKey other{"binance@h", "BTCUSDT", "M1"};
    CandleStore store(dir / "c.sqlite3");
    struct Page {
        const SeriesKey* series;
        std::int64_t from;
    };
    // The page at 2400 is queued before the one at 1800, so the key's range has a gap until its
    // last page arrives. Its four pages make 600 to 3000 with 40 candles; the other series has
    // two, 600 to 1800 with 20.
    const std::vector<Page> pages = {{&key, 600}, {&other, 600}, {&key, 1200}, {&key, 2400}, {&other, 1200}, {&key, 1800}};
    for (const Page& p : pages) store.put_later(*p.series, minutes(p.from, 10), {p.from, p.from + 600});
    store.wait_idle();
    EXPECT_EQ(store.coverage(key, 0), (Ranges{{600, 3000}}));
    EXPECT_EQ(store.coverage(other, 0), (Ranges{{600, 1800}}));
    std::vector<CandleData> a, b;
    store.read(key, {0, 5000}, 1000, a);
    store.read(other, {0, 5000}, 1000, b);
    ASSERT_EQ(a.size(), 40u);
    ASSERT_EQ(b.size(), 20u);
    // Consecutive times show that no candle is missing, doubled or out of order across the page
    // borders.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].time, 600 + 60 * static_cast<std::int64_t>(i));
}

TEST_F(StoreFile, FormingOrStrayCandleIsRefusedAndNothingStored) {
    CandleStore store(dir / "c.sqlite3");
    std::vector<CandleData> page = minutes(600, 3);
    page.back().complete = false;
    EXPECT_THROW(store.put(key, page, {600, 780}), std::invalid_argument);
    // The queued form checks the page in the call itself, so the caller gets the exception and not
    // a failure later in the background.
    EXPECT_THROW(store.put_later(key, page, {600, 780}), std::invalid_argument);
    EXPECT_THROW(store.put(key, minutes(600, 3), {600, 700}), std::invalid_argument);   // one lies outside
    // Lets a page that was queued by mistake reach the file, so that the coverage check would see
    // it.
    store.wait_idle();
    EXPECT_EQ(store.coverage(key, 0), Ranges{});
}

TEST_F(StoreFile, PageBeforeNeedsAFullPageInsideOneCoveredRange) {
    CandleStore store(dir / "c.sqlite3");
    store.put(key, minutes(600, 10), {600, 1200});
    store.put(key, minutes(1800, 10), {1800, 2400});
    // The five candles just before 2400 open at 2100, 2160, 2220, 2280 and 2340. They come oldest
    // first, and the bound itself is excluded.
    auto page = store.page_before(key, 2400, 5);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 5u);
    EXPECT_EQ(page->front().time, 2100);
    EXPECT_EQ(page->back().time, 2340);
    // A sixth candle would have to come from before the gap of 1200 to 1800, where the store can't
    // tell whether the provider has candles.
    EXPECT_FALSE(store.page_before(key, 2100, 6));   // the range before 2100 holds five
    EXPECT_FALSE(store.page_before(key, 1500, 1));   // not covered up to the bound
    // The nearest range stops at 2400, so candles between 2400 and 3000 may exist that the store
    // does not know of.
    EXPECT_FALSE(store.page_before(key, 3000, 1));
}

TEST_F(StoreFile, ClearEmptiesTheStoreAndShrinksIt) {
    CandleStore store(dir / "c.sqlite3");
    store.put(key, minutes(0, 20000), {0, 20000 * 60});
    const std::int64_t full = store.size_bytes();
    EXPECT_GT(full, 100000);
    store.clear();
    EXPECT_EQ(store.coverage(key, 0), Ranges{});
    // Deleting rows by itself normally leaves an SQLite file at its old size, with the freed pages
    // kept for reuse, so this shows that clear also gives the space back.
    EXPECT_LT(store.size_bytes(), full / 10);
    store.put(key, minutes(0, 3), {0, 180});   // usable again
    EXPECT_EQ(store.coverage(key, 0), (Ranges{{0, 180}}));
}

// Runs SQL on the store's file behind the store's back.
void tamper(const fs::path& file, const std::string& sql) {
    // Callers close their store first and open a new one afterwards. The function returns void
    // because the ASSERT macros need it, and a failed one leaves this function but not the calling
    // test.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // err stays null when the SQL succeeds, so it is replaced by an empty text before printing.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// A range whose rows no longer match what was written is not stored: read() and
// page_before() refuse it (nothing appended), a console line names it, and it is no
// longer covered, so the next load fetches and rewrites it. The other range is untouched.
TEST_F(StoreFile, DamagedRangeIsRefusedAndForgotten) {
    struct Case {
        const char* name;
        const char* sql;
    };
    // The first case removes the three rows at 900, 960 and 1020, as BETWEEN includes both ends.
    // The other two leave the row count right and spoil one record, so counting rows alone would
    // not find them.
    const Case cases[] = {
        {"rows missing", "DELETE FROM \"candles_1\" WHERE t BETWEEN 900 AND 1020"},
        {"a record that no longer decodes", "UPDATE \"candles_1\" SET d = x'07ff' WHERE t = 960"},
        {"a record cut short", "UPDATE \"candles_1\" SET d = substr(d, 1, 2) WHERE t = 960"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The position of the case in the array names the file, giving each case a store of its
        // own.
        const fs::path file = dir / (std::string("c") + std::to_string(&c - cases) + ".sqlite3");
        {
            CandleStore store(file);
            store.put(key, minutes(600, 10), {600, 1200});
            store.put(key, minutes(1800, 10), {1800, 2400});
        }
        tamper(file, c.sql);
        CandleStore store(file);
        std::vector<CandleData> out = minutes(0, 2);   // what the caller had before stays
        // Capturing starts after the store has opened, so the log holds what the read itself
        // prints.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(store.read(key, {600, 1200}, 1000, out));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.size(), 2u);
        EXPECT_NE(log.find("[STORE] Stored candles of oanda@h EUR_USD M1 from 600 to 1200 are damaged"), std::string::npos)
            << log;
        // This has to follow the failed read, which is what drops the range from the coverage.
        EXPECT_EQ(store.coverage(key, 0), (Ranges{{1800, 2400}}));
        EXPECT_TRUE(store.read(key, {1800, 2400}, 1000, out));
        // The two candles held before plus the ten of the intact range: read appends to the list
        // and does not clear it.
        EXPECT_EQ(out.size(), 12u);
        // Written again, the range reads whole.
        store.put(key, minutes(600, 10), {600, 1200});
        out.clear();
        EXPECT_TRUE(store.read(key, {600, 1200}, 1000, out));
        EXPECT_EQ(out.size(), 10u);
    }
}

TEST_F(StoreFile, PageBeforeADamagedRangeIsAskedOfTheProvider) {
    {
        CandleStore store(dir / "c.sqlite3");
        store.put(key, minutes(600, 10), {600, 1200});
    }
    tamper(dir / "c.sqlite3", "DELETE FROM \"candles_1\" WHERE t = 660");
    CandleStore store(dir / "c.sqlite3");
    testing::internal::CaptureStdout();
    // The page would be the rows from 900 to 1140, while the missing row is at 660. The refusal
    // therefore comes from checking the whole range, nine rows against the ten recorded.
    EXPECT_FALSE(store.page_before(key, 1200, 5));   // the five rows there are whole, the range is not
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(store.coverage(key, 0), Ranges{});
}

// A range cleared after a load planned to read it: the read says so instead of giving
// nothing, and the load asks the provider.
TEST_F(StoreFile, RangeClearedBeforeItsReadIsNotStored) {
    CandleStore store(dir / "c.sqlite3");
    store.put(key, minutes(600, 10), {600, 1200});
    // Plays the part of the load's plan, made while the range was still stored.
    ASSERT_EQ(store.coverage(key, 0), (Ranges{{600, 1200}}));
    EXPECT_TRUE(store.clear());
    std::vector<CandleData> out;
    EXPECT_FALSE(store.read(key, {600, 1200}, 1000, out));
    EXPECT_TRUE(out.empty());
}

// A file that fails SQLite's integrity check is set aside whole ("<name>.bad-<time>")
// and a new store starts in its place.
TEST_F(StoreFile, DamagedFileIsSetAsideAndANewStoreStarts) {
    struct Case {
        const char* name;
        bool overwrite_page;   // else the whole file is no database
    };
    for (const Case c : {Case{"no database", false}, Case{"a page overwritten", true}}) {
        SCOPED_TRACE(c.name);
        // Starting each case with an empty folder lets the count of files set aside below be
        // exactly one.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path file = dir / "c.sqlite3";
        if (c.overwrite_page) {
            {
                CandleStore store(file);
                // Enough candles to spread over many pages, so that the middle of the file is well
                // away from its header.
                store.put(key, minutes(0, 20000), {0, 20000 * 60});
            }
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            // The integer division rounds the middle of the file down to a multiple of 4096. For
            // 413,696 bytes the half is 206,848, which holds 50 whole blocks, so the junk goes to
            // 204,800. Opening with in and out together keeps the rest of the file.
            f.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2 / 4096 * 4096));
            const std::string junk(4096, '\x5a');
            f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        } else {
            std::ofstream(file, std::ios::binary) << std::string(8192, 'x');
        }
        std::ifstream in(file, std::ios::binary);
        // The bytes are taken before the store opens, because opening moves the file away and puts
        // a new one under its name.
        const std::string damaged((std::istreambuf_iterator<char>(in)), {});
        testing::internal::CaptureStdout();
        CandleStore store(file);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(store.usable());
        EXPECT_EQ(store.coverage(key, 0), Ranges{});
        std::vector<fs::path> aside;
        // The time in the new name isn't known to the test, so files are matched by the part
        // before it.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("c.sqlite3.bad-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        std::ifstream kept(aside[0], std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), damaged);
        EXPECT_NE(log.find("[STORE] " + file.string() + " is damaged ("), std::string::npos) << log;
        EXPECT_NE(log.find("kept as " + aside[0].string() + " and a new store is started"), std::string::npos) << log;
        store.put(key, minutes(0, 3), {0, 180});   // usable
        EXPECT_EQ(store.coverage(key, 0), (Ranges{{0, 180}}));
    }
}

// A store written before ranges recorded their rows: they are counted when it opens, and
// a row lost afterwards is noticed.
TEST_F(StoreFile, StoreWithoutRowCountsGetsThemCounted) {
    const fs::path file = dir / "c.sqlite3";
    {
        CandleStore store(file);
        store.put(key, minutes(600, 10), {600, 1200});
    }
    // Rebuilds the ranges table with series, start and stop alone, by copying these columns to a
    // new table that then takes the old name. The candle rows are not touched.
    tamper(file,
           "CREATE TABLE old_ranges (series INTEGER NOT NULL, start INTEGER NOT NULL, stop INTEGER NOT NULL, "
           "PRIMARY KEY (series, start)) WITHOUT ROWID;"
           "INSERT INTO old_ranges SELECT series, start, stop FROM ranges; DROP TABLE ranges;"
           "ALTER TABLE old_ranges RENAME TO ranges;");
    {
        CandleStore store(file);
        std::vector<CandleData> out;
        EXPECT_TRUE(store.read(key, {600, 1200}, 1000, out));
        EXPECT_EQ(out.size(), 10u);
    }
    // Nine rows are left, while the opening above recorded ten. If each opening counted afresh,
    // nine would match nine and the loss would go unnoticed.
    tamper(file, "DELETE FROM \"candles_1\" WHERE t = 660");
    CandleStore store(file);
    std::vector<CandleData> out;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(store.read(key, {600, 1200}, 1000, out));
    testing::internal::GetCapturedStdout();
}

// Clearing reports its failure: here another connection holds the database's write lock.
TEST_F(StoreFile, ClearThatFailsSaysSo) {
    CandleStore store(dir / "c.sqlite3");
    store.put(key, minutes(600, 10), {600, 1200});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "c.sqlite3").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without changing anything, and holds it until
    // the rollback.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(store.clear());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[STORE] Could not clear the store: "), std::string::npos);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The failed clear has left the range covered; once the lock is released, the same call
    // succeeds.
    EXPECT_EQ(store.coverage(key, 0), (Ranges{{600, 1200}}));
    EXPECT_TRUE(store.clear());
}

TEST_F(StoreFile, UnopenableFileLeavesAnEmptyStore) {
    // A folder under the file's name can't be opened as a database, which makes the store unusable
    // from the start.
    fs::create_directories(dir / "a-folder.sqlite3");
    CandleStore store(dir / "a-folder.sqlite3");
    EXPECT_FALSE(store.usable());
    // On an unusable store, queueing a page must neither throw nor leave wait_idle waiting for a
    // write that can't happen.
    store.put_later(key, minutes(0, 3), {0, 180});
    store.wait_idle();
    EXPECT_EQ(store.coverage(key, 0), Ranges{});
    EXPECT_FALSE(store.page_before(key, 180, 1));
}

}  // namespace
}  // namespace bv
