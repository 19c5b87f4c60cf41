#include "domain/indicators.h"
#include "domain/json_out.h"

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

using namespace bv;

namespace {

// A random walk of n candles, one every 60 s from t0.
CandleTable walk(std::size_t n, std::uint32_t seed, double t0 = 1'700'000'000.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> step(-1.0, 1.0), wick(0.0, 0.5);
    CandleTable t;
    double price = 100.0;
    for (std::size_t i = 0; i < n; ++i) {
        double o = price, c = price + step(rng);
        t.push_row(t0 + 60.0 * static_cast<double>(i), o, std::max(o, c) + wick(rng), std::min(o, c) - wick(rng),
                   c, 5.0);
        price = c;
    }
    return t;
}

CandleTable concat(const CandleTable& a, const CandleTable& b) {
    CandleTable t = a;
    for (std::size_t i = 0; i < b.rows(); ++i)
        t.push_row(b.time[i], b.open[i], b.high[i], b.low[i], b.close[i], b.volume[i]);
    return t;
}

const ojson kCandle = ojson::parse(R"({"time": 1, "open": 101.5, "high": 103.25, "low": 99.5, "close": 102.75,
                                       "volume": 42})");

ojson last_point(const std::vector<IndicatorPoint>& pts) { return indicator_point_json(pts.back()); }

std::vector<std::string> keys(const ojson& o) {
    std::vector<std::string> k;
    for (const auto& [key, v] : o.items()) k.push_back(key);
    return k;
}

}  // namespace

// ------------------------------------------------------------------ update_last_candle

TEST(UpdateLastCandle, MembersPresentDependOnRowCount) {
    struct Case {
        std::size_t rows;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {0, {}},
        {10, {}},
        {14, {"rsi"}},
        {15, {"rsi"}},
        {16, {"rsi", "stoch_k"}},
        {18, {"rsi", "stoch_k", "stoch_d"}},
        {120, {"rsi", "stoch_k", "stoch_d"}},
    };
    for (const auto& c : cases) {
        CandleTable t = walk(c.rows, 1);
        ojson u = update_last_candle(t, kCandle, ojson::object());
        EXPECT_EQ(keys(u), c.want) << c.rows << " rows";
        if (c.rows == 0) continue;
        // The same values as a full computation over the written table.
        IndicatorSet full = calculate_indicators(t, ojson::object());
        if (u.contains("rsi")) {
            EXPECT_EQ(u["rsi"], last_point(full.points[RSI]));
        }
        if (u.contains("stoch_k")) {
            EXPECT_EQ(u["stoch_k"], last_point(full.points[STOCH_K]));
        }
        if (u.contains("stoch_d")) {
            EXPECT_EQ(u["stoch_d"], last_point(full.points[STOCH_D]));
        }
    }
}

TEST(UpdateLastCandle, WritesTheLastRowAndKeepsItsTime) {
    CandleTable t = walk(30, 2);
    const double old_time = t.time.back();
    const CandleTable before = t;
    ojson u = update_last_candle(t, kCandle, ojson::object());
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(t.time.back(), old_time);
    EXPECT_EQ(t.open.back(), 101.5);
    EXPECT_EQ(t.high.back(), 103.25);
    EXPECT_EQ(t.low.back(), 99.5);
    EXPECT_EQ(t.close.back(), 102.75);
    EXPECT_EQ(t.volume.back(), 42.0);
    EXPECT_EQ(u["rsi"]["time"], static_cast<std::int64_t>(old_time));
    for (std::size_t i = 0; i + 1 < t.rows(); ++i) EXPECT_EQ(t.close[i], before.close[i]);
}

TEST(UpdateLastCandle, ComputesOverTheLast500RowsOnly) {
    CandleTable t = walk(800, 3);
    ojson u = update_last_candle(t, kCandle, ojson::object());
    IndicatorSet tail = calculate_indicators(t.slice(300, 500), ojson::object());
    IndicatorSet whole = calculate_indicators(t, ojson::object());
    EXPECT_EQ(u["rsi"], last_point(tail.points[RSI]));
    EXPECT_EQ(u["stoch_k"], last_point(tail.points[STOCH_K]));
    EXPECT_EQ(u["stoch_d"], last_point(tail.points[STOCH_D]));
    EXPECT_EQ(u["rsi"]["time"], static_cast<std::int64_t>(t.time[799]));
    // The stochastic windows lie inside the tail; only the RSI seed differs.
    EXPECT_EQ(u["stoch_d"], last_point(whole.points[STOCH_D]));
}

TEST(UpdateLastCandle, FailuresGiveTheEmptyObject) {
    struct Case {
        const char* name;
        const char* candle;
        const char* config;
        bool row_written;
    };
    const Case cases[] = {
        {"no volume", R"({"time": 1, "open": 1, "high": 2, "low": 0.5, "close": 1.5})", "{}", false},
        {"close is text", R"({"open": 1, "high": 2, "low": 0.5, "close": "1.5", "volume": 1})", "{}", false},
        {"candle is no object", R"([1, 2, 3])", "{}", false},
        {"period 0", R"({"open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 1})",
         R"({"RSI": {"period": 0}})", true},
        {"period is text", R"({"open": 1, "high": 2, "low": 0.5, "close": 1.5, "volume": 1})",
         R"({"RSI": {"period": "x"}})", true},
    };
    for (const auto& c : cases) {
        CandleTable t = walk(40, 4);
        const double old_close = t.close.back();
        ojson u = update_last_candle(t, ojson::parse(c.candle), ojson::parse(c.config));
        EXPECT_EQ(u, ojson::object()) << c.name;
        EXPECT_EQ(t.close.back(), c.row_written ? 1.5 : old_close) << c.name;
    }
}

// ------------------------------------------------------------------ calculate_indicators_incremental

TEST(Incremental, EmptyPageGivesThreeEmptyLists) {
    IndicatorSet s = calculate_indicators_incremental(CandleTable{}, walk(50, 5), ojson::object());
    EXPECT_TRUE(s.points[RSI].empty() && s.points[STOCH_K].empty() && s.points[STOCH_D].empty());
    EXPECT_FALSE(s.has_raw);
    // Answered before the parameters are read.
    EXPECT_NO_THROW(calculate_indicators_incremental(CandleTable{}, CandleTable{}, ojson::parse(R"({"RSI": 3})")));
}

TEST(Incremental, ThreeNewCandlesTakeTheirValuesFromTheWarmUpRows) {
    CandleTable context = walk(100, 6);
    CandleTable page = walk(3, 7, context.time[0] - 3 * 60.0);
    IndicatorSet s = calculate_indicators_incremental(page, context, ojson::object());
    EXPECT_FALSE(s.has_raw);

    CandleTable merged = concat(page, context.slice(0, 25));
    IndicatorSet full = calculate_indicators(merged, ojson::object());
    auto [k, d] = calculate_stoch_native(merged);
    std::vector<double> rsi = calculate_rsi_native(merged.close);
    ASSERT_TRUE(std::isnan(rsi[12]) && !std::isnan(rsi[13]));
    ASSERT_TRUE(std::isnan(k[14]) && !std::isnan(k[15]));
    ASSERT_TRUE(std::isnan(d[16]) && !std::isnan(d[17]));
    ASSERT_EQ(s.points[RSI].size(), 3u);
    ASSERT_EQ(s.points[STOCH_K].size(), 3u);
    ASSERT_EQ(s.points[STOCH_D].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.points[RSI][i].time, static_cast<std::int64_t>(page.time[i]));
        EXPECT_EQ(s.points[RSI][i].value, full.points[RSI][13].value);
        EXPECT_EQ(s.points[STOCH_K][i].value, full.points[STOCH_K][15].value);
        EXPECT_EQ(s.points[STOCH_D][i].value, full.points[STOCH_D][17].value);
    }
}

TEST(Incremental, LongPageDoesNotDependOnTheContext) {
    CandleTable page = walk(300, 8, 1'600'000'000.0);
    CandleTable ctx_a = walk(100, 9, 1'700'000'000.0);
    CandleTable ctx_b = walk(100, 10, 1'700'000'000.0);
    IndicatorSet a = calculate_indicators_incremental(page, ctx_a, ojson::object());
    IndicatorSet b = calculate_indicators_incremental(page, ctx_b, ojson::object());
    IndicatorSet alone = calculate_indicators(page, ojson::object());
    alone.has_raw = false;
    alone.raw[RSI].clear();
    alone.raw[STOCH_K].clear();
    alone.raw[STOCH_D].clear();
    auto text = [](const IndicatorSet& s) {
        json_text::Writer w;
        json_out::write(w, s);
        return w.take();
    };
    EXPECT_EQ(a.points[RSI].size(), 300u);
    EXPECT_EQ(text(a), text(alone));
    EXPECT_EQ(text(b), text(alone));
}

TEST(Incremental, WarmUpRowCount) {
    // A new candle newer than the context sorts last, and its RSI depends on every row
    // before it: the value tells how many context rows were merged.
    struct Case {
        const char* config;
        std::size_t warm_up;
    };
    const Case cases[] = {
        {R"({})", 25},
        {R"({"RSI": {"period": 30}})", 35},
        {R"({"RSI": {"period": 14}, "STOCH": {"k": 20, "smooth_k": 5, "d": 5}})", 35},
    };
    CandleTable context = walk(100, 11);
    CandleTable page = walk(1, 12, context.time.back() + 60.0);
    for (const auto& c : cases) {
        const ojson cfg = ojson::parse(c.config);
        IndicatorSet s = calculate_indicators_incremental(page, context, cfg);
        ASSERT_EQ(s.points[RSI].size(), 1u) << c.config;
        auto value_with = [&](std::size_t rows) {
            return calculate_indicators(concat(context.slice(0, rows), page), cfg).points[RSI].back().value;
        };
        EXPECT_EQ(s.points[RSI][0].value, value_with(c.warm_up)) << c.config;
        EXPECT_NE(s.points[RSI][0].value, value_with(c.warm_up + 1)) << c.config;
        EXPECT_NE(s.points[RSI][0].value, value_with(c.warm_up - 1)) << c.config;
    }
}

TEST(Incremental, KeepsOnlyTheNewCandlesTimes) {
    // New candles at odd minutes, context rows between and after them.
    CandleTable page, context;
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> u(90.0, 110.0);
    for (int i = 0; i < 40; ++i) {
        double c = u(rng);
        CandleTable& dst = (i % 2 == 0 && i < 20) ? page : context;
        dst.push_row(60.0 * i, c, c + 1.0, c - 1.0, c, 1.0);
    }
    page.has_complete = true;
    page.complete.assign(page.rows(), 1);
    IndicatorSet s = calculate_indicators_incremental(page, context, ojson::object());
    std::set<std::int64_t> allowed;
    for (double t : page.time) allowed.insert(static_cast<std::int64_t>(t));
    for (const auto* list : {&s.points[RSI], &s.points[STOCH_K], &s.points[STOCH_D]}) {
        EXPECT_EQ(list->size(), page.rows());
        for (const auto& p : *list) EXPECT_TRUE(allowed.count(p.time)) << p.time;
    }
}

TEST(Incremental, EqualTimesAreNeitherMergedNorRemoved) {
    CandleTable context = walk(40, 14, 1000.0);
    CandleTable page = walk(20, 15, 1000.0 - 19 * 60.0);   // its last candle shares the context's first time
    IndicatorSet s = calculate_indicators_incremental(page, context, ojson::object());
    ASSERT_EQ(s.points[RSI].size(), 21u);
    EXPECT_EQ(s.points[RSI][19].time, 1000);
    EXPECT_EQ(s.points[RSI][20].time, 1000);
    // The sort is stable: the new candle stays before the context row of its time.
    IndicatorSet full = calculate_indicators(concat(page, context.slice(0, 25)), ojson::object());
    for (std::size_t i = 0; i < 21; ++i) {
        EXPECT_EQ(s.points[RSI][i].value, full.points[RSI][i].value) << i;
        EXPECT_EQ(s.points[STOCH_K][i].value, full.points[STOCH_K][i].value) << i;
    }
    ASSERT_NE(full.points[RSI][19].value, full.points[RSI][20].value);
}

TEST(Incremental, ComputationFailuresReachTheCaller) {
    EXPECT_THROW(calculate_indicators_incremental(walk(5, 16), walk(5, 17), ojson::parse(R"({"STOCH": {"k": 0}})")),
                 std::invalid_argument);
    EXPECT_THROW(calculate_indicators_incremental(walk(5, 16), walk(5, 17), ojson::parse(R"({"RSI": {"period": []}})")),
                 std::invalid_argument);
}
