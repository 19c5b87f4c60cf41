// The local candle store: covered-range arithmetic, what of a provider's answer may be
// kept (never a forming candle), and the SQLite store itself in a temporary folder.
#include "providers/candle_store.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <unistd.h>

namespace bv {
namespace {

namespace fs = std::filesystem;

using Ranges = std::vector<TimeRange>;

CandleData candle(std::int64_t t, bool complete = true) {
    return {t, 1.10005, 1.1002, 1.09991, 1.1001, 42, complete};
}

std::vector<CandleData> minutes(std::int64_t from, int n) {
    std::vector<CandleData> out;
    for (int i = 0; i < n; ++i) out.push_back(candle(from + 60 * i));
    return out;
}

// ---------------------------------------------------------------- merge_range

struct MergeCase {
    const char* name;
    Ranges before;
    TimeRange added;
    Ranges after;
};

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
    for (const auto& c : cases) EXPECT_EQ(merge_range(c.before, c.added), c.after) << c.name;
}

// ---------------------------------------------------------------- plan_load

struct PlanCase {
    const char* name;
    Ranges covered;
    std::int64_t start;
    std::vector<LoadPiece> pieces;
};

TEST(CandleStoreRanges, PlanReadsStoredRangesAndAsksForGapsAndThePresent) {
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
    for (const auto& c : cases) EXPECT_EQ(plan_load(c.covered, c.start), c.pieces) << c.name;
}

// ---------------------------------------------------------------- keepable

struct KeepCase {
    const char* name;
    std::vector<CandleData> candles;
    std::size_t first, end;
    TimeRange cover;
    double now;
    std::size_t count;
    std::optional<TimeRange> kept_cover;
};

TEST(CandleStoreRanges, OnlyClosedCandlesAreKeptAndTheRangeStopsAtTheFirstOtherOne) {
    const std::int64_t T = 6000;
    const std::vector<CandleData> three = minutes(T, 3);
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
        const Keepable k = keepable(c.candles, c.first, c.end, c.cover, 60, c.now);
        EXPECT_EQ(k.count, c.count) << c.name;
        EXPECT_EQ(k.cover, c.kept_cover) << c.name;
    }
}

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
    EXPECT_NE(series_key("oanda", "http://127.0.0.1:1/v3", "EUR_USD", "M1")->provider,
              series_key("oanda", "https://api-fxtrade.oanda.com/v3", "EUR_USD", "M1")->provider);
    const char* bad_instruments[] = {"", "EUR USD", "x\";DROP TABLE series;--", "EUR/USD", "É_USD"};
    for (const char* name : bad_instruments) EXPECT_FALSE(series_key("oanda", "http://h/v3", name, "M1")) << name;
    EXPECT_FALSE(series_key("oanda", "http://h/v3", "EUR_USD", "M2"));
    EXPECT_FALSE(series_key("oanda", "http://h'/v3", "EUR_USD", "M1"));
}

// ---------------------------------------------------------------- the SQLite store

class StoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("bv-store-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    const SeriesKey key{"oanda@h", "EUR_USD", "M1"};
};

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST_F(StoreFile, CandlesReadBackBitForBit) {
    CandleStore store(dir / "c.sqlite3");
    ASSERT_TRUE(store.usable());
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

TEST_F(StoreFile, CoverageMergesAcrossWritesAndSurvivesReopening) {
    {
        CandleStore store(dir / "c.sqlite3");
        store.put(key, minutes(600, 10), {600, 1200});
        store.put_later(key, minutes(1800, 10), {1800, 2400});
        store.wait_idle();
        EXPECT_EQ(store.coverage(key, 0), (Ranges{{600, 1200}, {1800, 2400}}));
        store.put(key, minutes(1200, 10), {1200, 1800});   // fills the gap
    }
    CandleStore again(dir / "c.sqlite3");
    EXPECT_EQ(again.coverage(key, 0), (Ranges{{600, 2400}}));
    EXPECT_EQ(again.coverage(key, 2400), Ranges{});
    EXPECT_EQ(again.coverage(SeriesKey{"oanda@h", "EUR_USD", "M5"}, 0), Ranges{});
    std::vector<CandleData> out;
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
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].time, 600 + 60 * static_cast<std::int64_t>(i));
}

TEST_F(StoreFile, FormingOrStrayCandleIsRefusedAndNothingStored) {
    CandleStore store(dir / "c.sqlite3");
    std::vector<CandleData> page = minutes(600, 3);
    page.back().complete = false;
    EXPECT_THROW(store.put(key, page, {600, 780}), std::invalid_argument);
    EXPECT_THROW(store.put_later(key, page, {600, 780}), std::invalid_argument);
    EXPECT_THROW(store.put(key, minutes(600, 3), {600, 700}), std::invalid_argument);   // one lies outside
    store.wait_idle();
    EXPECT_EQ(store.coverage(key, 0), Ranges{});
}

TEST_F(StoreFile, PageBeforeNeedsAFullPageInsideOneCoveredRange) {
    CandleStore store(dir / "c.sqlite3");
    store.put(key, minutes(600, 10), {600, 1200});
    store.put(key, minutes(1800, 10), {1800, 2400});
    auto page = store.page_before(key, 2400, 5);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 5u);
    EXPECT_EQ(page->front().time, 2100);
    EXPECT_EQ(page->back().time, 2340);
    EXPECT_FALSE(store.page_before(key, 2100, 6));   // the range before 2100 holds five
    EXPECT_FALSE(store.page_before(key, 1500, 1));   // not covered up to the bound
    EXPECT_FALSE(store.page_before(key, 3000, 1));
}

TEST_F(StoreFile, ClearEmptiesTheStoreAndShrinksIt) {
    CandleStore store(dir / "c.sqlite3");
    store.put(key, minutes(0, 20000), {0, 20000 * 60});
    const std::int64_t full = store.size_bytes();
    EXPECT_GT(full, 100000);
    store.clear();
    EXPECT_EQ(store.coverage(key, 0), Ranges{});
    EXPECT_LT(store.size_bytes(), full / 10);
    store.put(key, minutes(0, 3), {0, 180});   // usable again
    EXPECT_EQ(store.coverage(key, 0), (Ranges{{0, 180}}));
}

TEST_F(StoreFile, UnopenableFileLeavesAnEmptyStore) {
    fs::create_directories(dir / "a-folder.sqlite3");
    CandleStore store(dir / "a-folder.sqlite3");
    EXPECT_FALSE(store.usable());
    store.put_later(key, minutes(0, 3), {0, 180});
    store.wait_idle();
    EXPECT_EQ(store.coverage(key, 0), Ranges{});
    EXPECT_FALSE(store.page_before(key, 180, 1));
}

}  // namespace
}  // namespace bv
