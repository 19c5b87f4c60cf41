/*
 * Checks the path from a provider's history to the messages sent for live ticks. A fake provider
 * stands in for the network when history is fetched, while the tick tests fill a DataManager, call
 * local_price_callback directly and inspect the captured JSON. Around these are tests of the page
 * cache, the time limits, the feed status text and the sorted candle table. Some tests change
 * environment variables, which the whole process shares, so they clear them before and after.
 */
#include "server/live_handlers.h"
#include "server/live_feed.h"

#include <cstdlib>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "providers/provider_common.h"
#include "support/net.h"

using namespace bv;

namespace {

// Opens and closes at c, reaches 0.5 either way and has volume 10, the base for the volumes
// expected after a tick is folded in.
CandleData candle(std::int64_t t, double c, bool complete = true) { return {t, c, c + 0.5, c - 0.5, c, 10, complete}; }

struct Captured {
    std::vector<ojson> msgs;
    SafeSend send() {
        // The callback holds a pointer to this object, so Captured must outlive the SafeSend.
        // Parsing each message makes text that is not JSON fail the test.
        return SafeSend{[this](std::string s) { msgs.push_back(ojson::parse(s)); }, {}};
    }
};

Tick tick(std::int64_t t, double bid, double ask) { return Tick{t, bid, ask, std::nullopt}; }

// A provider handed in through the interface: answers with `candles` or fails with `failure`.
struct FakeProvider : Provider {
    std::vector<CandleData> candles;
    // Null means success; when set, it is thrown from get_candles in place of an answer.
    std::exception_ptr failure;
    std::vector<std::string> asked;

    const char* name() const override { return "Fake"; }
    boost::asio::awaitable<std::vector<CandleData>> get_candles(std::string instrument, Timeframe tf, int count) override {
        // Recorded before the failure is raised, so a failing request leaves its trace too.
        asked.push_back(instrument + " " + std::string(tf.text()) + " " + std::to_string(count));
        if (failure) std::rethrow_exception(failure);
        co_return candles;
    }
    // This and the overrides below do nothing but satisfy the interface; fetching the latest
    // candles does not need their results.
    boost::asio::awaitable<std::vector<CandleData>> get_candles_before(std::string, Timeframe, double, int) override {
        co_return std::vector<CandleData>{};
    }
    boost::asio::awaitable<void> stream_ticks(std::string, Timeframe, TickCallback, StreamEvents) override { co_return; }
    boost::asio::awaitable<ojson> instruments() override { co_return ojson::array(); }
    boost::asio::awaitable<void> load_pages(BulkLoad&) override { co_return; }
    std::optional<SeriesKey> series(const std::string&, Timeframe) const override { return std::nullopt; }
};

// Drives the coroutine on an io_context of its own. run() returns once the work is finished, so
// get() has its result ready and rethrows an exception from the coroutine here. tf must be a valid
// timeframe name, since the parsed value is dereferenced unchecked.
std::vector<CandleData> fetch(std::shared_ptr<Provider> p, const std::string& instrument, const char* tf, int count) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, fetch_latest(std::move(p), instrument, *Timeframe::parse(tf), count),
                                      boost::asio::use_future);
    io.run();
    return done.get();
}

Config default_config() {
    Config c;
    c.data = Config::defaults();
    return c;
}

}  // namespace

TEST(HistoricalCache, FirstInFirstOutWithoutRefreshOnHits) {
    HistoricalCache cache;
    // Twenty pages fill the cache exactly, so the next new key forces an eviction.
    for (int i = 0; i < 20; ++i) cache.store("k" + std::to_string(i), {candle(i, 1.0)});
    ASSERT_NE(cache.find("k0"), nullptr);  // a hit does not refresh k0
    cache.store("k20", {candle(20, 1.0)});
    EXPECT_EQ(cache.size(), 20u);
    EXPECT_EQ(cache.find("k0"), nullptr);
    EXPECT_NE(cache.find("k1"), nullptr);
    cache.store("k0", {candle(0, 2.0)});  // fetched again: stored as the newest entry
    // Storing k0 as a new entry pushes out k1, by then the oldest.
    EXPECT_EQ(cache.find("k1"), nullptr);
    EXPECT_DOUBLE_EQ(cache.find("k0")->front().close, 2.0);
    // Stored again while present (two misses on one page at once): the page is replaced
    // in place, one entry, same position in the eviction order.
    cache.store("k2", {candle(2, 5.0)});
    EXPECT_EQ(cache.size(), 20u);
    EXPECT_DOUBLE_EQ(cache.find("k2")->front().close, 5.0);
    cache.store("k21", {candle(21, 1.0)});
    EXPECT_EQ(cache.find("k2"), nullptr);  // still the oldest entry, evicted first
    EXPECT_NE(cache.find("k3"), nullptr);
}

// Ten seconds for a subscription's history; tests may set a shorter limit in milliseconds,
// and anything that is no positive number leaves the ten seconds.
TEST(SubscribeTimeLimit, TenSecondsUnlessTheTestVariableSetsAnother) {
    // The variable is cleared first so that a value inherited from the environment cannot alter
    // the default being checked.
    const char* name = "BRIVANTA_TEST_SUBSCRIBE_TIMEOUT_MS";
    ::unsetenv(name);
    EXPECT_EQ(subscribe_time_limit(), 10.0);
    // Milliseconds become seconds: 1500 gives 1.5. The whole text has to be a finite number, so
    // 100ms is rejected for its suffix, and inf and nan for not being finite.
    const std::pair<const char*, double> cases[] = {
        {"1500", 1.5}, {"250.5", 0.2505}, {"", 10.0}, {"0", 10.0}, {"-5", 10.0},
        {"abc", 10.0}, {"100ms", 10.0}, {"inf", 10.0}, {"nan", 10.0},
    };
    for (const auto& [text, seconds] : cases) {
        ::setenv(name, text, 1);
        EXPECT_EQ(subscribe_time_limit(), seconds) << '"' << text << '"';
    }
    ::unsetenv(name);
}

TEST(FetchLatest, AsksTheProviderHandedInAndNamesItInAFailure) {
    auto p = std::make_shared<FakeProvider>();
    p->candles = {candle(0, 1.0), candle(900, 2.0, false)};
    const std::vector<CandleData> got = fetch(p, "EUR_USD", "M15", 7);
    ASSERT_EQ(got.size(), 2u);
    // The candle still forming, marked incomplete, is returned as well.
    EXPECT_EQ(got[1].time, 900);
    EXPECT_EQ(p->asked, (std::vector<std::string>{"EUR_USD M15 7"}));

    struct Case {
        int status;
        bool transient;   // whether asking again later may help
    };
    // 503 and 429 describe a passing state, so asking later may help; 404 does not.
    for (const Case c : {Case{503, true}, Case{429, true}, Case{404, false}}) {
        p->failure = std::make_exception_ptr(net::StatusError(c.status, ""));
        try {
            fetch(p, "BTCUSDT", "H1", 500);
            // Reached if fetch returns normally; without it a missing exception would let the case
            // pass.
            ADD_FAILURE() << c.status << ": no failure";
        } catch (const provider::Failure& f) {
            const std::string reason = "el proveedor respondi\xC3\xB3 con el error HTTP " + std::to_string(c.status);
            EXPECT_EQ(std::string(f.what()),
                      "Proveedor no disponible: Fake no entreg\xC3\xB3 el historial de BTCUSDT (" + reason + ")");
            // The reason is kept apart from the full message, which wraps the same text with the
            // provider and instrument.
            EXPECT_EQ(f.reason, reason);
            EXPECT_EQ(f.transient, c.transient) << c.status;
        }
    }
}

TEST(LiveFeed, TestVariablesShortenTheBackOffAndTheStaleLimit) {
    ::unsetenv("BRIVANTA_TEST_RECONNECT_MS");
    ::unsetenv("BRIVANTA_TEST_STALE_MS");
    EXPECT_EQ(reconnect_scale(), 1.0);
    // Without the variable the limit is one candle's length: 60 seconds for M1, 4 * 3600 = 14400
    // for H4.
    EXPECT_EQ(stale_after(*Timeframe::parse("M1")), 60.0);
    EXPECT_EQ(stale_after(*Timeframe::parse("H4")), 14400.0);
    ::setenv("BRIVANTA_TEST_RECONNECT_MS", "100", 1);
    ::setenv("BRIVANTA_TEST_STALE_MS", "1500", 1);
    // The variable is divided by 1000 to give a factor on the waiting times: 100 becomes 0.1, and
    // the default of 1.0 corresponds to 1000.
    EXPECT_EQ(reconnect_scale(), 0.1);
    EXPECT_EQ(stale_after(*Timeframe::parse("M1")), 1.5);
    ::setenv("BRIVANTA_TEST_RECONNECT_MS", "-1", 1);
    ::setenv("BRIVANTA_TEST_STALE_MS", "soon", 1);
    // A negative number and a word both fall back to the defaults, so M5 is again measured by its
    // own 300 seconds.
    EXPECT_EQ(reconnect_scale(), 1.0);
    EXPECT_EQ(stale_after(*Timeframe::parse("M5")), 300.0);
    ::unsetenv("BRIVANTA_TEST_RECONNECT_MS");
    ::unsetenv("BRIVANTA_TEST_STALE_MS");
}

TEST(LiveFeed, FeedStatusMembersInOrderAndOnlyWhereTheyApply) {
    // Zero attempt, zero delay and an empty reason are left out of the message instead of being
    // sent as empty values.
    EXPECT_EQ(feed_status_text("BTCUSDT", "M1", "connected", 0, 0, ""),
              R"({"type":"feed_status","instrument":"BTCUSDT","timeframe":"M1","state":"connected"})");
    // The delay 4.0371 is shortened to 4.0, and the accented letter is escaped so the text stays
    // ASCII.
    EXPECT_EQ(feed_status_text("EUR_USD", "M5", "down", 3, 4.0371, "conexi\xC3\xB3n rechazada"),
              R"({"type":"feed_status","instrument":"EUR_USD","timeframe":"M5","state":"down","attempt":3,)"
              R"("retry_in":4.0,"reason":"conexi\u00f3n rechazada"})");
}

TEST(CandlesToDataframe, SortsByTimeStablyAndKeepsTheCompleteColumn) {
    // Two candles share time 100, closing at 1 and 9. They must keep the order they arrived in,
    // which a sort that is not stable would not guarantee.
    CandleTable t = sorted_candle_table({candle(300, 3), candle(100, 1), candle(200, 2, false), candle(100, 9)});
    ASSERT_EQ(t.rows(), 4u);
    EXPECT_EQ(t.time, (std::vector<double>{100, 100, 200, 300}));
    EXPECT_EQ(t.close, (std::vector<double>{1, 9, 2, 3}));
    ASSERT_TRUE(t.has_complete);
    EXPECT_EQ(t.complete, (std::vector<char>{1, 1, 0, 1}));
    EXPECT_EQ(sorted_candle_table({}).rows(), 0u);
}

TEST(LocalPriceCallback, RollOverAtTheEndOfTheHalfOpenSpan) {
    // The end of the span belongs to the next candle: for M5, second 299 is still inside and 300
    // starts a new one. A week is 7 * 86400 = 604800 seconds. The unknown name XX behaves like 300
    // seconds.
    struct Case {
        const char* timeframe;
        std::int64_t first_tick_offset;
        bool rolls;
    } cases[] = {
        {"M5", 299, false}, {"M5", 300, true},     {"W", 604799, false}, {"W", 604800, true},
        {"XX", 299, false}, {"XX", 300, true},     {"M1", 59, false},    {"M1", 61, true},
        {"M5", -50, false},  // a tick before the candle's time is folded into it
    };
    // Not a multiple of 300 or 60, so the cases also show that spans run from the candle's own
    // time: T + 299 passes a clock boundary of M5 at T + 100 without rolling over.
    const std::int64_t T = 1'700'000'000;
    for (const auto& c : cases) {
        Config cfg = default_config();
        Captured cap;
        DataManager dm;
        // The incomplete last candle becomes the forming one and is held outside dm.candles, which
        // is why the size is 1 until it rolls over.
        dm.set_history({candle(T - 300, 1.0), candle(T, 1.1, false)}, "BTCUSDT", c.timeframe);
        local_price_callback(tick(T + c.first_tick_offset, 2.0, 2.2), "BTCUSDT", &dm, cap.send(), cfg);
        ASSERT_EQ(cap.msgs.size(), 1u) << c.timeframe;
        const ojson& upd = cap.msgs[0];
        EXPECT_EQ(upd["type"], "candle_update");
        if (c.rolls) {
            EXPECT_EQ(dm.candles.size(), 2u);
            // The new candle takes the time of its first tick, not the end of the old span: on M1
            // a tick at 61 gives T + 61. It opens at the middle of bid and ask, (2.0 + 2.2) / 2 =
            // 2.1, with volume 1.
            EXPECT_EQ(upd["candle"]["time"], T + c.first_tick_offset);
            EXPECT_EQ(upd["candle"]["volume"], 1);
            EXPECT_DOUBLE_EQ(upd["candle"]["open"].get<double>(), 2.1);
        } else {
            EXPECT_EQ(dm.candles.size(), 1u) << c.timeframe << " " << c.first_tick_offset;
            EXPECT_EQ(upd["candle"]["time"], T);
            // The 10 the candle started with plus this tick; its time is unchanged even for the
            // tick 50 seconds early.
            EXPECT_EQ(upd["candle"]["volume"], 11);
        }
    }
}

TEST(LocalPriceCallback, CandlesAfterARollOverAreMeasuredFromTheirFirstTick) {
    const std::int64_t T = 1'700'000'000;
    Config cfg = default_config();
    Captured cap;
    DataManager dm;
    dm.set_history({candle(T, 1.0, false)}, "EUR_USD", "M5");
    // T + 307 closes the candle at T and opens another. T + 606 is 299 seconds later and is folded
    // in, giving volume 2. T + 607 reaches 300 and rolls over, and so does T + 5000, leaving three
    // closed candles and one forming.
    for (std::int64_t t : {T + 307, T + 606, T + 607, T + 5000})
        local_price_callback(tick(t, 1.1, 1.1002), "EUR_USD", &dm, cap.send(), cfg);
    ASSERT_EQ(dm.candles.size(), 3u);
    EXPECT_EQ(dm.candles[1].time, T + 307);
    EXPECT_EQ(dm.candles[1].volume, 2);
    EXPECT_EQ(dm.candles[2].time, T + 607);  // silent periods make no empty candles
    EXPECT_EQ(dm.current_candle->time, T + 5000);
    // The middle of 1.1 and 1.1002.
    EXPECT_DOUBLE_EQ(dm.current_candle->close, 1.1001);
}

TEST(LocalPriceCallback, IndicatorUpdateDependsOnTheRowsAvailable) {
    // The tick adds a row, so 12 complete candles make 13 rows and give nothing, while 13 make 14
    // and give rsi. stoch_k first appears at 16 rows, and stoch_d is there at 18. An indicator
    // without enough rows is left out of the message.
    struct Case {
        int complete_rows;
        std::vector<std::string> keys;
    } cases[] = {{9, {}}, {12, {}}, {13, {"rsi"}}, {14, {"rsi"}}, {15, {"rsi", "stoch_k"}}, {17, {"rsi", "stoch_k", "stoch_d"}}};
    for (const auto& c : cases) {
        Config cfg = default_config();
        Captured cap;
        DataManager dm;
        std::vector<CandleData> hist;
        // The closes cycle through 1.00, 1.02, 1.04, 1.01 and 1.03, so the indicators see both
        // rises and falls and a price range that is not zero.
        for (int i = 0; i < c.complete_rows; ++i) hist.push_back(candle(60 * i, 1.0 + 0.01 * ((i * 7) % 5)));
        dm.set_history(hist, "BTCUSDT", "M1");
        // The tick opens the forming candle: one more row.
        local_price_callback(tick(60 * c.complete_rows, 1.02, 1.02), "BTCUSDT", &dm, cap.send(), cfg);
        ASSERT_EQ(cap.msgs.size(), 1u);
        std::vector<std::string> keys;
        for (auto& [k, v] : cap.msgs[0]["indicators_update"].items()) {
            keys.push_back(k);
            // Each value carries the time of the candle the tick has just opened, not that of the
            // last complete one.
            EXPECT_EQ(v["time"], 60 * c.complete_rows);
        }
        EXPECT_EQ(keys, c.keys) << c.complete_rows + 1 << " rows";
    }
}

TEST(LocalPriceCallback, ForeignBuffersProduceNothingAndTheStreamGoesOn) {
    Config cfg = default_config();
    Captured cap;
    DataManager dm;
    dm.set_history({candle(0, 1.0, false)}, "EUR_USD", "M5");
    // Neither a tick for another instrument nor a null DataManager may send a message or throw.
    // The valid tick that follows shows the buffer is still usable.
    local_price_callback(tick(10, 1.0, 1.0), "GBP_USD", &dm, cap.send(), cfg);
    local_price_callback(tick(10, 1.0, 1.0), "EUR_USD", nullptr, cap.send(), cfg);
    EXPECT_TRUE(cap.msgs.empty());
    local_price_callback(tick(20, 1.0, 1.2), "EUR_USD", &dm, cap.send(), cfg);
    ASSERT_EQ(cap.msgs.size(), 1u);
    // The spread is written as 1.2 - 1.0 because the comparison is exact and that difference is
    // not the same double as 0.2.
    EXPECT_EQ(cap.msgs[0]["tick"], (ojson{{"time", 20}, {"bid", 1.0}, {"ask", 1.2}, {"spread", 1.2 - 1.0}}));
    std::string order;
    for (auto& [k, v] : cap.msgs[0].items()) order += k + ",";
    // ojson iterates in document order, so this fixes the order of members that clients receive.
    EXPECT_EQ(order, "type,instrument,candle,indicators_update,tick,");
}
