#include "server/live_handlers.h"
#include "server/live_feed.h"

#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

using namespace bv;

namespace {

CandleData candle(std::int64_t t, double c, bool complete = true) { return {t, c, c + 0.5, c - 0.5, c, 10, complete}; }

struct Captured {
    std::vector<ojson> msgs;
    SafeSend send() {
        return SafeSend{[this](std::string s) { msgs.push_back(ojson::parse(s)); }, {}};
    }
};

ojson tick(std::int64_t t, double bid, double ask) { return ojson{{"time", t}, {"bid", bid}, {"ask", ask}}; }

Config default_config() {
    Config c;
    c.data = Config::defaults();
    return c;
}

}  // namespace

TEST(HistoricalCache, FirstInFirstOutWithoutRefreshOnHits) {
    HistoricalCache cache;
    for (int i = 0; i < 20; ++i) cache.store("k" + std::to_string(i), {candle(i, 1.0)});
    ASSERT_NE(cache.find("k0"), nullptr);  // a hit does not refresh k0
    cache.store("k20", {candle(20, 1.0)});
    EXPECT_EQ(cache.size(), 20u);
    EXPECT_EQ(cache.find("k0"), nullptr);
    EXPECT_NE(cache.find("k1"), nullptr);
    cache.store("k0", {candle(0, 2.0)});  // fetched again: stored as the newest entry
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
    const char* name = "BRIVANTA_TEST_SUBSCRIBE_TIMEOUT_MS";
    ::unsetenv(name);
    EXPECT_EQ(subscribe_time_limit(), 10.0);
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

TEST(LiveFeed, TestVariablesShortenTheBackOffAndTheStaleLimit) {
    ::unsetenv("BRIVANTA_TEST_RECONNECT_MS");
    ::unsetenv("BRIVANTA_TEST_STALE_MS");
    EXPECT_EQ(reconnect_scale(), 1.0);
    EXPECT_EQ(stale_after("M1"), 60.0);
    EXPECT_EQ(stale_after("H4"), 14400.0);
    EXPECT_EQ(stale_after("X"), 300.0);
    ::setenv("BRIVANTA_TEST_RECONNECT_MS", "100", 1);
    ::setenv("BRIVANTA_TEST_STALE_MS", "1500", 1);
    EXPECT_EQ(reconnect_scale(), 0.1);
    EXPECT_EQ(stale_after("M1"), 1.5);
    ::setenv("BRIVANTA_TEST_RECONNECT_MS", "-1", 1);
    ::setenv("BRIVANTA_TEST_STALE_MS", "soon", 1);
    EXPECT_EQ(reconnect_scale(), 1.0);
    EXPECT_EQ(stale_after("M5"), 300.0);
    ::unsetenv("BRIVANTA_TEST_RECONNECT_MS");
    ::unsetenv("BRIVANTA_TEST_STALE_MS");
}

TEST(LiveFeed, FeedStatusMembersInOrderAndOnlyWhereTheyApply) {
    EXPECT_EQ(feed_status_text("BTCUSDT", "M1", "connected", 0, 0, ""),
              R"({"type":"feed_status","instrument":"BTCUSDT","timeframe":"M1","state":"connected"})");
    EXPECT_EQ(feed_status_text("EUR_USD", "M5", "down", 3, 4.0371, "conexi\xC3\xB3n rechazada"),
              R"({"type":"feed_status","instrument":"EUR_USD","timeframe":"M5","state":"down","attempt":3,)"
              R"("retry_in":4.0,"reason":"conexi\u00f3n rechazada"})");
}

TEST(CandlesToDataframe, SortsByTimeStablyAndKeepsTheCompleteColumn) {
    CandleTable t = sorted_candle_table({candle(300, 3), candle(100, 1), candle(200, 2, false), candle(100, 9)});
    ASSERT_EQ(t.rows(), 4u);
    EXPECT_EQ(t.time, (std::vector<double>{100, 100, 200, 300}));
    EXPECT_EQ(t.close, (std::vector<double>{1, 9, 2, 3}));
    ASSERT_TRUE(t.has_complete);
    EXPECT_EQ(t.complete, (std::vector<char>{1, 1, 0, 1}));
    EXPECT_EQ(sorted_candle_table({}).rows(), 0u);
}

TEST(LocalPriceCallback, RollOverAtTheEndOfTheHalfOpenSpan) {
    struct Case {
        const char* timeframe;
        std::int64_t first_tick_offset;
        bool rolls;
    } cases[] = {
        {"M5", 299, false}, {"M5", 300, true},     {"W", 604799, false}, {"W", 604800, true},
        {"XX", 299, false}, {"XX", 300, true},     {"M1", 59, false},    {"M1", 61, true},
        {"M5", -50, false},  // a tick before the candle's time is folded into it
    };
    const std::int64_t T = 1'700'000'000;
    for (const auto& c : cases) {
        Config cfg = default_config();
        Captured cap;
        DataManager dm;
        dm.set_history({candle(T - 300, 1.0), candle(T, 1.1, false)}, "BTCUSDT", c.timeframe);
        local_price_callback(tick(T + c.first_tick_offset, 2.0, 2.2), "BTCUSDT", &dm, cap.send(), cfg);
        ASSERT_EQ(cap.msgs.size(), 1u) << c.timeframe;
        const ojson& upd = cap.msgs[0];
        EXPECT_EQ(upd["type"], "candle_update");
        if (c.rolls) {
            EXPECT_EQ(dm.candles.size(), 2u);
            EXPECT_EQ(upd["candle"]["time"], T + c.first_tick_offset);
            EXPECT_EQ(upd["candle"]["volume"], 1);
            EXPECT_DOUBLE_EQ(upd["candle"]["open"].get<double>(), 2.1);
        } else {
            EXPECT_EQ(dm.candles.size(), 1u) << c.timeframe << " " << c.first_tick_offset;
            EXPECT_EQ(upd["candle"]["time"], T);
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
    for (std::int64_t t : {T + 307, T + 606, T + 607, T + 5000})
        local_price_callback(tick(t, 1.1, 1.1002), "EUR_USD", &dm, cap.send(), cfg);
    ASSERT_EQ(dm.candles.size(), 3u);
    EXPECT_EQ(dm.candles[1].time, T + 307);
    EXPECT_EQ(dm.candles[1].volume, 2);
    EXPECT_EQ(dm.candles[2].time, T + 607);  // silent periods make no empty candles
    EXPECT_EQ(dm.current_candle->time, T + 5000);
    EXPECT_DOUBLE_EQ(dm.current_candle->close, 1.1001);
}

TEST(LocalPriceCallback, IndicatorUpdateDependsOnTheRowsAvailable) {
    struct Case {
        int complete_rows;
        std::vector<std::string> keys;
    } cases[] = {{9, {}}, {12, {}}, {13, {"rsi"}}, {14, {"rsi"}}, {15, {"rsi", "stoch_k"}}, {17, {"rsi", "stoch_k", "stoch_d"}}};
    for (const auto& c : cases) {
        Config cfg = default_config();
        Captured cap;
        DataManager dm;
        std::vector<CandleData> hist;
        for (int i = 0; i < c.complete_rows; ++i) hist.push_back(candle(60 * i, 1.0 + 0.01 * ((i * 7) % 5)));
        dm.set_history(hist, "BTCUSDT", "M1");
        // The tick opens the forming candle: one more row.
        local_price_callback(tick(60 * c.complete_rows, 1.02, 1.02), "BTCUSDT", &dm, cap.send(), cfg);
        ASSERT_EQ(cap.msgs.size(), 1u);
        std::vector<std::string> keys;
        for (auto& [k, v] : cap.msgs[0]["indicators_update"].items()) {
            keys.push_back(k);
            EXPECT_EQ(v["time"], 60 * c.complete_rows);
        }
        EXPECT_EQ(keys, c.keys) << c.complete_rows + 1 << " rows";
    }
}

TEST(LocalPriceCallback, BadTicksAndForeignBuffersProduceNothingAndTheStreamGoesOn) {
    Config cfg = default_config();
    Captured cap;
    DataManager dm;
    dm.set_history({candle(0, 1.0, false)}, "EUR_USD", "M5");
    local_price_callback(ojson{{"time", 10}, {"ask", 1.0}}, "EUR_USD", &dm, cap.send(), cfg);
    local_price_callback(tick(10, 1.0, 1.0), "GBP_USD", &dm, cap.send(), cfg);
    local_price_callback(tick(10, 1.0, 1.0), "EUR_USD", nullptr, cap.send(), cfg);
    EXPECT_TRUE(cap.msgs.empty());
    ojson good = tick(20, 1.0, 1.2);
    good["spread"] = 0.2;
    local_price_callback(good, "EUR_USD", &dm, cap.send(), cfg);
    ASSERT_EQ(cap.msgs.size(), 1u);
    EXPECT_EQ(cap.msgs[0]["tick"], good);  // the tick exactly as received
    std::string order;
    for (auto& [k, v] : cap.msgs[0].items()) order += k + ",";
    EXPECT_EQ(order, "type,instrument,candle,indicators_update,tick,");
}
