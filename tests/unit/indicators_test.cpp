#include "domain/indicators.h"
#include "domain/json_out.h"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/rounding.h"

using namespace bv;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A table whose candle i has time 1000 + 60 i.
CandleTable table_of(const std::vector<double>& close, const std::vector<double>& high = {},
                     const std::vector<double>& low = {}) {
    CandleTable t;
    for (std::size_t i = 0; i < close.size(); ++i) {
        const double h = high.empty() ? close[i] + 1.0 : high[i];
        const double l = low.empty() ? close[i] - 1.0 : low[i];
        t.push_row(1000.0 + 60.0 * static_cast<double>(i), close[i], h, l, close[i], 10.0);
    }
    return t;
}

// A random walk with consistent high/low; flat stretches and missing numbers when asked.
CandleTable random_table(std::mt19937& rng, std::size_t n, bool with_gaps) {
    std::uniform_real_distribution<double> step(-1.0, 1.0), wick(0.0, 0.8), u(0.0, 1.0);
    CandleTable t;
    double price = 100.0;
    for (std::size_t i = 0; i < n; ++i) {
        double o = price;
        double c = price + step(rng);
        double h = std::max(o, c) + wick(rng);
        double l = std::min(o, c) - wick(rng);
        if (with_gaps && u(rng) < 0.01) {   // a run of one single price
            std::size_t len = 1 + static_cast<std::size_t>(u(rng) * 25);
            for (std::size_t j = 0; j < len && i < n; ++j, ++i)
                t.push_row(1000.0 + 60.0 * static_cast<double>(i), price, price, price, price, 1.0);
            if (i >= n) break;
        }
        if (with_gaps && u(rng) < 0.003) h = NaN;
        if (with_gaps && u(rng) < 0.003) l = NaN;
        if (with_gaps && u(rng) < 0.003) c = NaN;
        t.push_row(1000.0 + 60.0 * static_cast<double>(i), o, h, l, c, 1.0);
        if (!std::isnan(c)) price = c;
    }
    return t;
}

// ---- Reference: straight loops over every window, written apart from the module.

std::vector<double> ref_rsi(const std::vector<double>& c, int p) {
    const std::size_t n = c.size();
    std::vector<double> out(n, NaN);
    double ag = 0, al = 0;
    const double alpha = 1.0 / p;
    for (std::size_t i = 0; i < n; ++i) {
        double g = 0, l = 0;
        if (i > 0) {
            double delta = c[i] - c[i - 1];
            if (delta > 0) g = delta;
            if (delta < 0) l = -delta;
        }
        if (i == 0) {
            ag = g;
            al = l;
        } else {
            ag = (1 - alpha) * ag + alpha * g;
            al = (1 - alpha) * al + alpha * l;
        }
        if (static_cast<int>(i) >= p - 1 && !(ag == 0 && al == 0)) out[i] = 100.0 - 100.0 / (1.0 + ag / al);
    }
    return out;
}

// Mean over each complete window of w values, all defined.
std::vector<double> ref_mean(const std::vector<double>& x, int w) {
    std::vector<double> out(x.size(), NaN);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (static_cast<int>(i) < w - 1) continue;
        double sum = 0;
        bool ok = true;
        for (std::size_t j = i + 1 - w; j <= i; ++j) {
            if (std::isnan(x[j])) ok = false;
            sum += x[j];
        }
        if (ok) out[i] = sum / w;
    }
    return out;
}

std::pair<std::vector<double>, std::vector<double>> ref_stoch(const CandleTable& t, int k, int d, int sk) {
    const std::size_t n = t.rows();
    std::vector<double> ks(n, NaN);
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<int>(i) < k - 1) continue;
        double lo = 1e300, hi = -1e300;
        bool ok = true;
        for (std::size_t j = i + 1 - k; j <= i; ++j) {
            if (std::isnan(t.low[j]) || std::isnan(t.high[j])) ok = false;
            lo = std::min(lo, t.low[j]);
            hi = std::max(hi, t.high[j]);
        }
        if (ok && hi != lo) ks[i] = 100.0 * (t.close[i] - lo) / (hi - lo);
    }
    std::vector<double> kk = ref_mean(ks, sk);
    return {kk, ref_mean(kk, d)};
}

// Forward then backward fill, exact rounding, points at rows with a numeric time.
std::vector<IndicatorPoint> ref_points(const std::vector<double>& s, const CandleTable& t) {
    std::vector<double> f = s;
    for (std::size_t i = 1; i < f.size(); ++i)
        if (std::isnan(f[i])) f[i] = f[i - 1];
    for (std::size_t i = f.size(); i-- > 1;)
        if (std::isnan(f[i - 1])) f[i - 1] = f[i];
    std::vector<IndicatorPoint> pts;
    for (std::size_t i = 0; i < f.size(); ++i)
        if (!std::isnan(f[i]) && !std::isnan(t.time[i]))
            pts.push_back({static_cast<std::int64_t>(t.time[i]), round_half_even(f[i], 4)});
    return pts;
}

void expect_close_series(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (std::size_t i = 0; i < got.size() && bad < 5; ++i) {
        if (std::isnan(want[i]) || std::isnan(got[i])) {
            if (std::isnan(want[i]) != std::isnan(got[i])) {
                ADD_FAILURE() << what << " row " << i << ": got " << got[i] << ", want " << want[i];
                ++bad;
            }
        } else if (std::fabs(got[i] - want[i]) > 1e-9 * (1.0 + std::fabs(want[i]))) {
            ADD_FAILURE() << what << " row " << i << ": got " << got[i] << ", want " << want[i];
            ++bad;
        }
    }
}

void expect_points(const std::vector<IndicatorPoint>& got, const std::vector<IndicatorPoint>& want,
                   const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].time, want[i].time) << what << " point " << i;
        ASSERT_EQ(got[i].value, want[i].value) << what << " point " << i;
    }
}

std::vector<double> points_values(const std::vector<IndicatorPoint>& pts) {
    std::vector<double> v;
    for (const auto& p : pts) v.push_back(p.value);
    return v;
}

ojson stoch_config(int k, int d, int sk, int period = 14) {
    return ojson{{"RSI", {{"period", period}}}, {"STOCH", {{"k", k}, {"d", d}, {"smooth_k", sk}}}};
}

std::string compact(const IndicatorSet& s) {
    json_text::Writer w;
    json_out::write(w, s);
    return w.take();
}

}  // namespace

// ------------------------------------------------------------------ parameters

TEST(IndicatorParams, ReadsFirstSetMemberAndDefaults) {
    struct Case {
        const char* config;
        IndicatorParams want;
    };
    const Case cases[] = {
        {R"({})", {14, 14, 3, 3}},
        {R"(null)", {14, 14, 3, 3}},
        {R"({"RSI": {}, "rsi": {"period": 7}})", {7, 14, 3, 3}},
        {R"({"RSI": null, "rsi": {"period": 7}})", {7, 14, 3, 3}},
        {R"({"RSI": {"period": 9}, "rsi": {"period": 7}})", {9, 14, 3, 3}},
        {R"({"RSI": {"other": 1}})", {14, 14, 3, 3}},
        {R"({"rsi": {"period": 7.9}})", {7, 14, 3, 3}},
        {R"({"STOCH": {"k": 5}})", {14, 5, 3, 3}},
        {R"({"STOCH": {}, "stochastic": {"d": 4, "smooth_k": 2}})", {14, 14, 4, 2}},
        {R"({"rsi": {"period": 10}, "STOCH": {"k": 9, "d": 1, "smooth_k": 6}})", {10, 9, 1, 6}},
        {R"({"RSI": {"period": 0}})", {0, 14, 3, 3}},   // read unchecked; the computation refuses it
    };
    for (const auto& c : cases) {
        IndicatorParams p = read_indicator_params(ojson::parse(c.config));
        EXPECT_EQ(p.period, c.want.period) << c.config;
        EXPECT_EQ(p.k, c.want.k) << c.config;
        EXPECT_EQ(p.d, c.want.d) << c.config;
        EXPECT_EQ(p.smooth_k, c.want.smooth_k) << c.config;
    }
}

TEST(IndicatorParams, FieldThatIsNoNumberThrows) {
    for (const char* config : {R"({"RSI": {"period": "14"}})", R"({"RSI": {"period": null}})",
                               R"({"STOCH": {"k": true}})", R"({"stochastic": {"d": [3]}})",
                               R"({"RSI": 5})", R"({"STOCH": "fast"})"}) {
        EXPECT_THROW(read_indicator_params(ojson::parse(config)), std::invalid_argument) << config;
    }
}

TEST(Indicators, BadParametersReachTheCaller) {
    CandleTable t = table_of(std::vector<double>(30, 1.0));
    for (const char* config : {R"({"RSI": {"period": 0}})", R"({"RSI": {"period": "x"}})",
                               R"({"STOCH": {"k": 0}})", R"({"STOCH": {"d": -1}})"}) {
        EXPECT_THROW(calculate_indicators(t, ojson::parse(config)), std::invalid_argument) << config;
    }
    EXPECT_THROW(calculate_rsi_native({1, 2, 3}, 0), std::invalid_argument);
    // An empty table is answered before the parameters are read.
    IndicatorSet s = calculate_indicators(CandleTable{}, ojson::parse(R"({"RSI": {"period": 0}})"));
    EXPECT_TRUE(s.points[RSI].empty());
}

// ------------------------------------------------------------------ full computation

TEST(Indicators, EmptyTableGivesThreeEmptyListsWithoutRaw) {
    IndicatorSet s = calculate_indicators(CandleTable{}, ojson::object());
    EXPECT_FALSE(s.has_raw);
    EXPECT_EQ(compact(s), R"({"rsi":[],"stoch_k":[],"stoch_d":[]})");
    EXPECT_EQ(json_text::dump(ojson::parse(json_out::text(s))), compact(s));
}

TEST(Indicators, RsiNeedsPeriodRows) {
    std::vector<double> close;
    for (int i = 0; i < 14; ++i) close.push_back(100.0 + ((i * 7) % 5) - 0.3 * i);

    CandleTable t13 = table_of(std::vector<double>(close.begin(), close.begin() + 13));
    IndicatorSet s13 = calculate_indicators(t13, ojson::object());
    EXPECT_TRUE(s13.points[RSI].empty());
    ASSERT_TRUE(s13.has_raw);
    ASSERT_EQ(s13.raw[RSI].size(), 13u);
    for (double v : s13.raw[RSI]) EXPECT_TRUE(std::isnan(v));

    CandleTable t14 = table_of(close);
    IndicatorSet s14 = calculate_indicators(t14, ojson::object());
    std::vector<double> native = calculate_rsi_native(close, 14);
    ASSERT_TRUE(std::isnan(native[12]));
    ASSERT_FALSE(std::isnan(native[13]));
    ASSERT_EQ(s14.points[RSI].size(), 14u);
    for (std::size_t i = 0; i < 14; ++i) {
        EXPECT_EQ(s14.points[RSI][i].time, 1000 + 60 * static_cast<std::int64_t>(i));
        EXPECT_EQ(s14.points[RSI][i].value, round_half_even(native[13], 4));
        EXPECT_EQ(s14.raw[RSI][i], s14.points[RSI][i].value);
    }
}

TEST(Indicators, TwentyRowsFillStochasticBackward) {
    std::mt19937 rng(7);
    CandleTable t = random_table(rng, 20, false);
    auto [k, d] = calculate_stoch_native(t, 14, 3, 3);
    // %K first on row 15, %D first on row 17.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(std::isnan(k[i]), i < 15) << i;
        EXPECT_EQ(std::isnan(d[i]), i < 17) << i;
    }
    IndicatorSet s = calculate_indicators(t, ojson::object());
    ASSERT_EQ(s.points[STOCH_K].size(), 20u);
    ASSERT_EQ(s.points[STOCH_D].size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(s.points[STOCH_K][i].value, round_half_even(k[std::max(i, 15)], 4)) << i;
        EXPECT_EQ(s.points[STOCH_D][i].value, round_half_even(d[std::max(i, 17)], 4)) << i;
    }
}

TEST(Indicators, MonotonicAndFlatCloses) {
    struct Case {
        const char* name;
        double step;
        double want;   // NaN: no RSI at all
    };
    const Case cases[] = {{"flat", 0.0, NaN}, {"rising", 0.5, 100.0}, {"falling", -0.5, 0.0}};
    for (const auto& c : cases) {
        std::vector<double> close;
        for (int i = 0; i < 40; ++i) close.push_back(50.0 + c.step * i);
        IndicatorSet s = calculate_indicators(table_of(close), ojson::object());
        ASSERT_EQ(s.raw[RSI].size(), 40u) << c.name;
        if (std::isnan(c.want)) {
            EXPECT_TRUE(s.points[RSI].empty()) << c.name;
            for (double v : s.raw[RSI]) EXPECT_TRUE(std::isnan(v)) << c.name;
        } else {
            ASSERT_EQ(s.points[RSI].size(), 40u) << c.name;
            for (const auto& p : s.points[RSI]) EXPECT_EQ(p.value, c.want) << c.name;
        }
    }
}

TEST(Indicators, SinglePriceWindowLeavesAGapThatIsFilledForward) {
    // Rows 20..33 all trade at one price: only the window ending on row 33 is a single
    // price, so the unsmoothed %K is missing there alone.
    std::mt19937 rng(11);
    CandleTable t = random_table(rng, 45, false);
    for (std::size_t i = 20; i <= 33; ++i) t.high[i] = t.low[i] = t.close[i] = t.open[i] = 100.0;
    auto [k, d] = calculate_stoch_native(t, 14, 3, 3);
    for (int i = 15; i < 45; ++i) EXPECT_EQ(std::isnan(k[i]), i >= 33 && i <= 35) << "K row " << i;
    for (int i = 17; i < 45; ++i) EXPECT_EQ(std::isnan(d[i]), i >= 33 && i <= 37) << "D row " << i;

    IndicatorSet s = calculate_indicators(t, ojson::object());
    ASSERT_EQ(s.points[STOCH_K].size(), 45u);
    for (int i = 33; i <= 35; ++i) EXPECT_EQ(s.points[STOCH_K][i].value, round_half_even(k[32], 4));
    EXPECT_EQ(s.points[STOCH_K][36].value, round_half_even(k[36], 4));
    for (int i = 33; i <= 37; ++i) EXPECT_EQ(s.points[STOCH_D][i].value, round_half_even(d[32], 4));
    EXPECT_EQ(s.points[STOCH_D][38].value, round_half_even(d[38], 4));
}

TEST(Indicators, LongerPeriodFillsMoreRows) {
    std::mt19937 rng(3);
    CandleTable t = random_table(rng, 30, false);
    std::vector<double> native = calculate_rsi_native(t.close, 21);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(std::isnan(native[i]), i < 20) << i;
    IndicatorSet s = calculate_indicators(t, ojson::parse(R"({"rsi": {"period": 21}})"));
    ASSERT_EQ(s.points[RSI].size(), 30u);
    for (int i = 0; i <= 20; ++i) EXPECT_EQ(s.points[RSI][i].value, round_half_even(native[20], 4)) << i;
}

TEST(Indicators, ExtraCompleteColumnChangesNothing) {
    std::mt19937 rng(5);
    CandleTable plain = random_table(rng, 60, false);
    CandleTable with = plain;
    with.has_complete = true;
    with.complete.assign(with.rows(), 1);
    with.complete.back() = 0;
    EXPECT_EQ(compact(calculate_indicators(with, ojson::object())),
              compact(calculate_indicators(plain, ojson::object())));
}

TEST(Indicators, ValuesRoundHalfToEvenAndTimesTruncate) {
    // k = smooth_k = d = 1: %K and %D are the unsmoothed %K of each row.
    struct Row {
        double time, high, low, close;
        double want;
    };
    const Row rows[] = {
        {1000.9, 3200, 0, 1, 0.0312},         // 0.03125
        {1060.0, 3200, 0, 3, 0.0938},         // 0.09375
        {1120.0, 100, 0, 55.55555, 55.5555},  // stored just below the half
        {1180.0, 3200, 0, -1, -0.0312},       // -0.03125
        {-5.5, 3, 0, 1, 33.3333},
    };
    CandleTable t;
    for (const auto& r : rows) t.push_row(r.time, r.close, r.high, r.low, r.close, 1);
    IndicatorSet s = calculate_indicators(t, stoch_config(1, 1, 1));
    ASSERT_EQ(s.points[STOCH_K].size(), std::size(rows));
    const std::int64_t times[] = {1000, 1060, 1120, 1180, -5};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(s.points[STOCH_K][i].time, times[i]);
        EXPECT_EQ(s.points[STOCH_K][i].value, rows[i].want) << i;
        EXPECT_EQ(s.points[STOCH_D][i].value, rows[i].want) << i;
    }
    const std::string text = compact(s);
    EXPECT_NE(text.find(R"({"time":1000,"value":0.0312})"), std::string::npos);
    EXPECT_NE(text.find(R"({"time":1060,"value":0.0938})"), std::string::npos);
    EXPECT_NE(text.find(R"({"time":1120,"value":55.5555})"), std::string::npos);
    EXPECT_NE(text.find(R"({"time":-5,"value":33.3333})"), std::string::npos);
}

TEST(Indicators, NearTiesRoundOnTheExactValue) {
    // With k = smooth_k = d = 1 and a range of 100, %K is (about) the close itself:
    // closes with a fifth decimal of 5 lie within an ulp of a rounding tie, and
    // multiples of 1/32 lie exactly on one.
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> digits(0, 9999999);
    CandleTable t;
    for (int i = 0; i < 20000; ++i) {
        double c = i % 2 ? (digits(rng) * 10 + 5) / 1e5 : digits(rng) / 32.0 / 1e3;
        t.push_row(60.0 * i, c, 100.0, 0.0, c, 1);
    }
    auto [k, d] = calculate_stoch_native(t, 1, 1, 1);
    IndicatorSet s = calculate_indicators(t, stoch_config(1, 1, 1));
    ASSERT_EQ(s.points[STOCH_K].size(), t.rows());
    int mismatches = 0;
    for (std::size_t i = 0; i < t.rows() && mismatches < 5; ++i) {
        if (s.points[STOCH_K][i].value != round_half_even(k[i], 4)) {
            ADD_FAILURE() << "row " << i << ": " << k[i] << " gave " << s.points[STOCH_K][i].value;
            ++mismatches;
        }
    }
}

TEST(Indicators, RowWithoutNumericTimeGetsNoPoint) {
    std::mt19937 rng(9);
    CandleTable t = random_table(rng, 40, false);
    t.time[20] = NaN;
    IndicatorSet s = calculate_indicators(t, ojson::object());
    ASSERT_EQ(s.points[RSI].size(), 39u);
    EXPECT_TRUE(std::isnan(s.raw[RSI][20]));
    EXPECT_TRUE(std::isnan(s.raw[STOCH_D][20]));
    EXPECT_FALSE(std::isnan(s.raw[RSI][21]));
    for (const auto& p : s.points[RSI]) EXPECT_NE(p.time, 1000 + 60 * 20);
}

TEST(Indicators, MatchReferenceOnRandomTables) {
    std::mt19937 rng(20240315);
    std::uniform_int_distribution<int> period(1, 40), kd(1, 30), small(1, 6);
    for (int trial = 0; trial < 24; ++trial) {
        const bool gaps = trial % 2 == 1;
        const int p = period(rng), k = kd(rng), d = small(rng), sk = small(rng);
        SCOPED_TRACE("trial " + std::to_string(trial) + " period " + std::to_string(p) + " k " +
                     std::to_string(k) + " d " + std::to_string(d) + " smooth_k " + std::to_string(sk));
        CandleTable t = random_table(rng, 3000, gaps);

        std::vector<double> rsi = calculate_rsi_native(t.close, p);
        expect_close_series(rsi, ref_rsi(t.close, p), "rsi");
        auto [kk, dd] = calculate_stoch_native(t, k, d, sk);
        auto [rk, rd] = ref_stoch(t, k, d, sk);
        expect_close_series(kk, rk, "stoch_k");
        expect_close_series(dd, rd, "stoch_d");

        IndicatorSet s = calculate_indicators(t, stoch_config(k, d, sk, p));
        expect_points(s.points[RSI], ref_points(rsi, t), "rsi points");
        expect_points(s.points[STOCH_K], ref_points(kk, t), "stoch_k points");
        expect_points(s.points[STOCH_D], ref_points(dd, t), "stoch_d points");
        ASSERT_TRUE(s.has_raw);
        EXPECT_EQ(s.raw[RSI], points_values(s.points[RSI]));
        EXPECT_EQ(s.raw[STOCH_K], points_values(s.points[STOCH_K]));
        EXPECT_EQ(s.raw[STOCH_D], points_values(s.points[STOCH_D]));
    }
}

TEST(Indicators, WindowsLongerThanTheTableGiveNothing) {
    std::mt19937 rng(1);
    CandleTable t = random_table(rng, 50, false);
    IndicatorSet s = calculate_indicators(t, stoch_config(60, 3, 3, 1000000000));
    EXPECT_TRUE(s.points[RSI].empty());
    EXPECT_TRUE(s.points[STOCH_K].empty());
    EXPECT_TRUE(s.points[STOCH_D].empty());
    EXPECT_EQ(s.raw[STOCH_K].size(), 50u);
}

// ------------------------------------------------------------------ JSON forms

TEST(IndicatorJson, WriterMatchesTheGeneralTextForms) {
    IndicatorSet s;
    const double values[] = {0.0,    -0.0,    25.0, 0.0001, 1e-05,      12345.6789, 0.1 + 0.2,
                             1e15,   -3.25,   99.9999, 100.0, 1e11 + 0.5, 7.1,       NaN};
    std::int64_t t = -120;
    for (double v : values) {
        s.points[RSI].push_back({t, v});
        s.raw[RSI].push_back(v);
        t += 60;
    }
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-150.0, 150.0);
    for (int i = 0; i < 20000; ++i) {
        double v = round_half_even(u(rng), 4);
        s.points[STOCH_K].push_back({1700000000 + i, v});
        s.raw[STOCH_K].push_back(v);
    }
    s.has_raw = true;
    EXPECT_EQ(compact(s), json_text::dump(ojson::parse(json_out::text(s))));
    json_text::Writer line(json_text::Style::line);
    json_out::write(line, s);
    EXPECT_EQ(line.str(), json_text::dump(ojson::parse(json_out::text(s)), json_text::Style::line));
    EXPECT_EQ(compact(s).substr(0, 60), R"({"rsi":[{"time":-120,"value":0.0},{"time":-60,"value":-0.0},)");
}

TEST(IndicatorJson, SetNestedInAMessage) {
    IndicatorSet s;
    s.points[RSI].push_back({60, 55.5});
    s.has_raw = true;
    s.raw[RSI] = {55.5, NaN};
    json_text::Writer w;
    w.begin_object().field("type", "history").key("indicators");
    json_out::write(w, s);
    w.field("n", 1).end_object();
    EXPECT_EQ(w.str(), R"({"type":"history","indicators":{"rsi":[{"time":60,"value":55.5}],"stoch_k":[],)"
                       R"("stoch_d":[],"raw":{"rsi":[55.5,null],"stoch_k":[],"stoch_d":[]}},"n":1})");
}
