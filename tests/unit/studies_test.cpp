// Studies: reading setups, warm-up, hand-checked values of the session studies, no
// look-ahead, and the forming candle's incremental values against a full computation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "domain/studies.h"
#include "study_test_util.h"

using namespace bv;
using namespace bv::studies;
using namespace bv::studies::testutil;

namespace {

// Undefined values are NaN, so this counts the leading ones. A line with no defined value gives
// its own length, not an error.
std::size_t first_defined(std::span<const double> v) {
    std::size_t i = 0;
    while (i < v.size() && std::isnan(v[i])) ++i;
    return i;
}

}  // namespace

// ------------------------------------------------------------------ setups

TEST(StudySetups, ReadWithDefaultsAndGivenParameters) {
    // Without an id the setup takes its kind as id, and without params it takes the defaults of
    // that kind. The default source differs by study: the close for Bollinger bands, the typical
    // price for VWAP.
    const StudySetup bb = read_study_setup(ojson::parse(R"({"kind": "bollinger"})"));
    EXPECT_EQ(bb.id, "bollinger");
    const auto& bp = std::get<BollingerParams>(bb.params);
    EXPECT_EQ(bp.period, 20);
    EXPECT_EQ(bp.multiplier, 2.0);
    EXPECT_EQ(bp.source, Source::close);
    EXPECT_EQ(std::get<VwapParams>(read_study_setup(ojson::parse(R"({"kind": "vwap"})")).params).source, Source::hlc3);
    EXPECT_EQ(std::get<PeriodParams>(read_study_setup(ojson::parse(R"({"kind": "atr"})")).params).period, 14);
    EXPECT_EQ(std::get<PeriodParams>(read_study_setup(ojson::parse(R"({"kind": "volume_ma"})")).params).period, 20);

    // A whole number written as 21.0 is accepted as a period, while 2.5 is refused in the strict
    // cases below. The signal is not given and keeps its default of 9 next to the two periods that
    // are.
    const StudySetup m = read_study_setup(ojson::parse(
        R"({"id": "m2", "kind": "macd", "params": {"fast": 8, "slow": 21.0, "source": "hlc3"}, "colour": "#ff8800"})"));
    const auto& mp = std::get<MacdParams>(m.params);
    EXPECT_EQ(mp.fast, 8);
    EXPECT_EQ(mp.slow, 21);
    EXPECT_EQ(mp.signal, 9);
    EXPECT_EQ(mp.source, Source::hlc3);
    EXPECT_EQ(m.colour, "#ff8800");
    // The JSON form reads back to the same setup.
    EXPECT_EQ(study_setup_json(read_study_setup(study_setup_json(m))), study_setup_json(m));
}

// Each faulty setup must be refused with a message that names the member at fault, with a
// 'params.' prefix for those inside params. Unknown members count as faults: a period at the top
// level or a multiplier for an average is refused, not ignored.
TEST(StudySetups, StrictReadingNamesTheMember) {
    struct Case {
        const char* json;
        const char* member;
    } cases[] = {
        {R"({"kind": "supertrend"})", "'kind'"},
        {R"({"params": {}})", "'kind'"},
        {R"({"kind": 3})", "'kind'"},
        {R"({"kind": "sma", "period": 20})", "'period'"},
        {R"({"kind": "sma", "id": ""})", "'id'"},
        {R"({"kind": "sma", "id": 7})", "'id'"},
        {R"({"kind": "sma", "colour": "red"})", "'colour'"},
        {R"({"kind": "sma", "params": []})", "'params'"},
        {R"({"kind": "sma", "params": {"period": "20"}})", "'params.period'"},
        {R"({"kind": "sma", "params": {"period": 2.5}})", "'params.period'"},
        {R"({"kind": "sma", "params": {"period": 0}})", "'params.period'"},
        {R"({"kind": "sma", "params": {"period": 1e12}})", "'params.period'"},
        {R"({"kind": "sma", "params": {"source": "hlcc4"}})", "'params.source'"},
        {R"({"kind": "sma", "params": {"multiplier": 2}})", "'params.multiplier'"},
        {R"({"kind": "bollinger", "params": {"multiplier": "2"}})", "'params.multiplier'"},
        {R"({"kind": "bollinger", "params": {"multiplier": -1}})", "'params.multiplier'"},
        {R"({"kind": "psar", "params": {"step": 0.3}})", "'params.max'"},
        {R"({"kind": "pivots", "params": {"period": 3}})", "'params.period'"},
        {R"([1])", "'study'"},
    };
    // Reading without an exception is a failure in itself. Only StudyError is caught, so an error
    // of another type, such as one from the JSON library, fails the test as well. Note the psar
    // case: a step of 0.3 is reported against 'params.max', a member that its setup does not give.
    for (const Case& c : cases) {
        try {
            read_study_setup(ojson::parse(c.json));
            ADD_FAILURE() << c.json << " was read";
        } catch (const StudyError& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(c.member)) << c.json;
        }
    }
}

TEST(StudySetups, SeveralInstancesNeedDistinctIds) {
    const auto setups = read_study_setups(ojson::parse(
        R"([{"id": "sma-20", "kind": "sma"}, {"id": "sma-50", "kind": "sma", "params": {"period": 50}}])"));
    ASSERT_EQ(setups.size(), 2u);
    const auto candles = random_candles(60, 1);
    const auto results = compute_studies(setups, candles);
    EXPECT_EQ(results[0].id, "sma-20");
    // An average over p candles has its first value on row p - 1, so periods 20 and 50 give rows
    // 19 and 49. This also shows that each instance used its own period.
    EXPECT_EQ(first_defined(results[0].lines[0].values), 19u);
    EXPECT_EQ(first_defined(results[1].lines[0].values), 49u);

    try {
        // Neither entry has an id, so both fall back to "sma" and collide. The error names index
        // 1, the entry that repeats, not the first one.
        read_study_setups(ojson::parse(R"([{"kind": "sma"}, {"kind": "sma"}])"));
        ADD_FAILURE() << "a repeated id was read";
    } catch (const StudyError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("studies[1].id"));
    }
    try {
        read_study_setups(ojson::parse(R"([{"kind": "sma"}, {"kind": "ema", "params": {"period": -3}}])"));
        ADD_FAILURE() << "a bad period was read";
    } catch (const StudyError& e) {
        // Reading a list puts the entry's index in front of the message for the single setup, so
        // the faulty member can be found among several studies.
        EXPECT_THAT(e.what(), testing::HasSubstr("studies[1]: study member 'params.period'"));
    }
    // Params of another kind's type are refused when the setup is built in code.
    EXPECT_THROW(StudyState(StudySetup{"x", Kind::macd, MovingAverageParams{}, ""}), StudyError);
}

// ------------------------------------------------------------------ warm-up and panes

TEST(Studies, WarmUpRowsAreUndefinedAndPanesAndOffsetsAsDeclared) {
    // 200 candles go well past the longest warm-up, which is 51 rows for the last Ichimoku span,
    // so every line has defined values to find.
    const auto candles = random_candles(200, 2);
    struct Case {
        const char* setup;
        Pane pane;
        // For the MACD the slow average is ready at row 25 and the signal needs eight more rows,
        // giving 33. The ADX averages 14 values that start at row 14, giving 27. The Ichimoku
        // offsets say how many candles a line is shifted when drawn; its values stay on the row
        // that produced them, so the last line is defined from row 0.
        std::vector<std::size_t> first;   // first defined row of each line
        std::vector<int> offsets;
    } cases[] = {
        {R"({"kind": "sma"})", Pane::price, {19}, {0}},
        {R"({"kind": "ema", "params": {"period": 9}})", Pane::price, {8}, {0}},
        {R"({"kind": "wma"})", Pane::price, {19}, {0}},
        {R"({"kind": "bollinger"})", Pane::price, {19, 19, 19}, {0, 0, 0}},
        // The MACD needs the slow EMA; its signal nine MACD values.
        {R"({"kind": "macd"})", Pane::own, {25, 33, 33}, {0, 0, 0}},
        // The first true range is on candle 1.
        {R"({"kind": "atr"})", Pane::own, {14}, {0}},
        {R"({"kind": "adx"})", Pane::own, {27, 14, 14}, {0, 0, 0}},
        {R"({"kind": "vwap"})", Pane::price, {0}, {0}},
        {R"({"kind": "ichimoku"})", Pane::price, {8, 25, 25, 51, 0}, {0, 0, 25, 25, -25}},
        {R"({"kind": "psar"})", Pane::price, {0}, {0}},
        {R"({"kind": "volume_ma"})", Pane::own, {19}, {0}},
    };
    for (const Case& c : cases) {
        const StudyResult r = compute_study(read_study_setup(ojson::parse(c.setup)), candles);
        EXPECT_EQ(r.pane, c.pane) << c.setup;
        // This has to stop the test on a mismatch, since the loop below uses the index of the
        // result's lines for the expected rows and offsets.
        ASSERT_EQ(r.lines.size(), c.first.size()) << c.setup;
        for (std::size_t k = 0; k < r.lines.size(); ++k) {
            EXPECT_EQ(r.lines[k].values.size(), candles.size());
            EXPECT_EQ(first_defined(r.lines[k].values), c.first[k]) << c.setup << " line " << r.lines[k].name;
            EXPECT_EQ(r.lines[k].offset, c.offsets[k]) << c.setup << " line " << r.lines[k].name;
        }
    }
    // Fewer candles than the warm-up: nothing defined, nothing drawn.
    const StudyResult few = compute_study(read_study_setup(ojson::parse(R"({"kind": "macd"})")),
                                          std::span(candles).first(20));
    // A result of 20 for 20 candles means that no row is defined: the slow average would have
    // needed 26.
    for (const auto& line : few.lines) EXPECT_EQ(first_defined(line.values), 20u);
    const ojson j = study_result_json(few);
    // JSON has no NaN, so an undefined value must be written as null.
    EXPECT_TRUE(j["lines"][0]["values"][19].is_null());
    // Empty input is allowed and gives lines without rows.
    EXPECT_EQ(compute_study(read_study_setup(ojson::parse(R"({"kind": "ema"})")), {}).lines[0].values.size(), 0u);
}

// A constant price gives flat lines exactly: averages the price, bands without width,
// no momentum, no range, no direction.
TEST(Studies, FlatSeriesGivesExactFlatValues) {
    std::vector<Candle> flat;
    // The first candle is at midnight UTC, so 120 hourly candles make five full days. The pivots
    // thus have a previous day to draw on. The volume must not be zero, or the VWAP would be
    // undefined.
    for (int i = 0; i < 120; ++i) flat.push_back({1'700'006'400 + 3600 * i, 1.1, 1.1, 1.1, 1.1, 10});
    struct Case {
        const char* kind;
        std::vector<double> last;
        double tolerance;   // the pivot levels are sums of the price: a rounding may stay
    } cases[] = {
        {"sma", {1.1}, 0},
        {"ema", {1.1}, 0},
        {"wma", {1.1}, 0},
        {"bollinger", {1.1, 1.1, 1.1}, 0},
        {"macd", {0, 0, 0}, 0},
        {"atr", {0}, 0},
        {"adx", {0, 0, 0}, 0},
        {"volume_ma", {10}, 0},
        {"vwap", {1.1}, 0},
        {"psar", {1.1}, 0},
        {"ichimoku", {1.1, 1.1, 1.1, 1.1, 1.1}, 0},
        {"pivots", {1.1, 1.1, 1.1, 1.1, 1.1, 1.1, 1.1}, 1e-15},
    };
    for (const Case& c : cases) {
        // A tolerance of 0 asks for exact equality, so a running sum that picks up even the
        // smallest drift fails. The ADX must also give 0 rather than NaN, although with no
        // movement the ratios behind it would be zero over zero.
        const StudyResult r = compute_study(read_study_setup(ojson{{"kind", c.kind}}), flat);
        for (std::size_t k = 0; k < c.last.size(); ++k)
            EXPECT_NEAR(r.lines[k].values.back(), c.last[k], c.tolerance) << c.kind << " " << r.lines[k].name;
    }
}

// The windowed studies slide their sums from candle to candle: each value must still equal
// its window computed alone, over a long series that drops a thousandfold and climbs back
// (the sums then carry numbers far larger than the window's), with a flat stretch.
TEST(Studies, WindowedStudiesEqualEachWindowComputedAlone) {
    std::vector<Candle> c = random_candles(6000, 11);
    // Two thousand candles in the middle are scaled down. Shortly after row 2000 the sums still
    // carry rounding errors from prices a thousand times larger, which is where a sliding sum goes
    // wrong if it is never refreshed or corrected.
    for (std::size_t i = 2000; i < 4000; ++i) {
        Candle& k = c[i];
        for (double* v : {&k.open, &k.high, &k.low, &k.close}) *v /= 1000;
    }
    const auto within = [](double ours, double alone) {
        return std::fabs(ours - alone) <= 1e-9 * std::max({std::fabs(ours), std::fabs(alone), 1e-300});
    };
    // Period 1 is the edge case: the average is the close itself and the band has no width. 333
    // keeps old values in the window longest.
    for (int p : {1, 7, 50, 333}) {
        const ojson period = {{"period", p}};
        const StudyResult wma = compute_study(read_study_setup(ojson{{"kind", "wma"}, {"params", period}}), c);
        const StudyResult bb = compute_study(read_study_setup(ojson{{"kind", "bollinger"}, {"params", period}}), c);
        // All three Ichimoku periods are set to p, so its first line is the midpoint of the same
        // window that is scanned by hand below.
        const StudyResult ichi = compute_study(
            read_study_setup(ojson{{"kind", "ichimoku"}, {"params", {{"conversion", p}, {"base", p}, {"span_b", p}}}}), c);
        const std::size_t n = static_cast<std::size_t>(p);
        // Starts at the first row with a full window, which also keeps the unsigned index i + 1 -
        // n from going below zero.
        for (std::size_t i = n - 1; i < c.size(); ++i) {
            double weighted = 0, sum = 0, hi = c[i].high, lo = c[i].low;
            for (std::size_t j = 0; j < n; ++j) {
                const Candle& k = c[i + 1 - n + j];
                // The oldest candle has weight 1 and the newest weight p, so the divisor below is
                // p * (p + 1) / 2, for example 28 for period 7.
                weighted += k.close * static_cast<double>(j + 1);
                sum += k.close;
                hi = std::max(hi, k.high);
                lo = std::min(lo, k.low);
            }
            const double mean = sum / p;
            double ss = 0;
            for (std::size_t j = 0; j < n; ++j) ss += (c[i + 1 - n + j].close - mean) * (c[i + 1 - n + j].close - mean);
            // The deviation divides by p, not p - 1, and 2 is the default multiplier, as the setup
            // gives none.
            const double band = 2 * std::sqrt(ss / p);
            ASSERT_TRUE(within(wma.lines[0].values[i], weighted / (p * (p + 1) / 2.0))) << "wma " << p << " at " << i;
            ASSERT_TRUE(within(bb.lines[0].values[i], mean)) << "bollinger " << p << " at " << i;
            // The band is recovered by subtracting the middle line from the upper one, which loses
            // digits when the band is narrow against the price. The second test therefore allows
            // an absolute error in proportion to the mean, which also covers the zero width of
            // period 1.
            ASSERT_TRUE(within(bb.lines[1].values[i] - bb.lines[0].values[i], band) ||
                        std::fabs(bb.lines[1].values[i] - bb.lines[0].values[i] - band) < 1e-12 * mean)
                << "bollinger band " << p << " at " << i << ": " << bb.lines[1].values[i] - bb.lines[0].values[i]
                << " alone " << band;
            // Exact equality is fair here, because the midpoint comes from the highest high and
            // lowest low themselves and no running sum is involved.
            ASSERT_EQ(ichi.lines[0].values[i], (hi + lo) / 2) << "ichimoku " << p << " at " << i;
        }
    }
}

// A long history is shared between two threads: each study's result is still its own, in
// the order of the setups, equal to the study computed alone.
TEST(Studies, SharedComputationEqualsEachStudyAlone) {
    const std::vector<Candle> c = random_candles(20'000, 12);
    const std::vector<StudySetup> setups = all_setups();
    // Guards the premise of the test: with fewer candles or setups the work might not be split at
    // all, and the comparison would prove nothing about sharing. 20,000 candles need at least ten
    // setups.
    ASSERT_GE(c.size() * setups.size(), 200'000u) << "large enough to be shared";
    const std::vector<StudyResult> all = compute_studies(setups, c);
    ASSERT_EQ(all.size(), setups.size());
    for (std::size_t s = 0; s < setups.size(); ++s) {
        const StudyResult alone = compute_study(setups[s], c);
        EXPECT_EQ(all[s].id, setups[s].id);
        ASSERT_EQ(all[s].lines.size(), alone.lines.size()) << setups[s].id;
        for (std::size_t k = 0; k < alone.lines.size(); ++k)
            for (std::size_t i = 0; i < c.size(); ++i) {
                const double a = all[s].lines[k].values[i], b = alone.lines[k].values[i];
                // NaN is not equal to itself, so two undefined values have to be matched
                // separately. Defined values must agree exactly, with no tolerance.
                ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << setups[s].id << " line " << k << " at " << i;
            }
    }
}

// ------------------------------------------------------------------ session studies

TEST(Studies, VwapStartsAgainAtEachUtcDay) {
    // Rounds the moment down to midnight UTC, so the hours added below fall on the intended side
    // of the day change.
    const std::int64_t day = 1'700'006'400 - 1'700'006'400 % kDay;
    const std::vector<Candle> c = {
        {day + 22 * 3600, 10, 12, 8, 10, 100},   // typical price 10
        {day + 23 * 3600, 10, 16, 14, 15, 300},  // typical 15: (10*100 + 15*300) / 400
        {day + kDay, 20, 21, 19, 20, 0},         // a new day without volume yet
        {day + kDay + 3600, 20, 23, 20, 23, 50}, // typical 22
    };
    const StudyResult r = compute_study(read_study_setup(ojson::parse(R"({"kind": "vwap"})")), c);
    const auto& v = r.lines[0].values;
    EXPECT_DOUBLE_EQ(v[0], 10.0);
    EXPECT_DOUBLE_EQ(v[1], 13.75);
    // With no volume since midnight there is nothing to divide by, so the value is undefined and
    // is not carried over from the day before.
    EXPECT_TRUE(std::isnan(v[2]));
    // Only the new day's candles count, giving 22. Had the sums run on from the first day, the
    // result would be 6600 / 450, about 14.67.
    EXPECT_DOUBLE_EQ(v[3], 22.0);
}

// The previous day means the last one that has candles: Monday takes Friday's levels, since the
// weekend has none. The levels use the whole day's high and low and its last close.
TEST(Studies, PivotsComeFromThePreviousDayWithCandles) {
    const std::int64_t mon = 1'700'438'400;   // a Monday, 00:00 UTC
    const std::vector<Candle> c = {
        {mon - 3 * kDay + 3600, 100, 110, 95, 100, 1},   // Friday
        {mon - 3 * kDay + 7200, 100, 108, 90, 105, 1},   // Friday: H 110, L 90, C 105
        {mon + 3600, 105, 120, 104, 118, 1},             // Monday: levels of Friday
        {mon + 7200, 118, 130, 117, 125, 1},             // Monday: unchanged by Monday's own prices
        {mon + kDay, 125, 126, 124, 125, 1},             // Tuesday: levels of Monday (H 130, L 104, C 125)
    };
    const StudyResult r = compute_study(read_study_setup(ojson::parse(R"({"kind": "pivots"})")), c);
    ASSERT_EQ(r.lines.size(), 7u);
    // The first day in the series has no day before it, so all its levels are undefined.
    for (int i = 0; i < 2; ++i)
        for (const auto& line : r.lines) EXPECT_TRUE(std::isnan(line.values[i])) << line.name;
    const double p = (110 + 90 + 105) / 3.0;
    // The pivot is 305 / 3, about 101.67, and the 20 is Friday's range of 110 - 90. The order is
    // the pivot, then resistance and support in pairs moving outwards: about 113.33 and 93.33,
    // 121.67 and 81.67, 133.33 and 73.33.
    const double friday[] = {p, 2 * p - 90, 2 * p - 110, p + 20, p - 20, 110 + 2 * (p - 90), 90 - 2 * (110 - p)};
    for (std::size_t k = 0; k < 7; ++k) {
        EXPECT_DOUBLE_EQ(r.lines[k].values[2], friday[k]) << r.lines[k].name;
        EXPECT_DOUBLE_EQ(r.lines[k].values[3], friday[k]) << r.lines[k].name;
    }
    EXPECT_DOUBLE_EQ(r.lines[0].values[4], (130 + 104 + 125) / 3.0);
}

// ------------------------------------------------------------------ no look-ahead

// The value at candle i depends only on candles 0..i: a computation over a prefix gives
// the same values up to its end, and changing every later candle changes none of them.
TEST(Studies, NoValueDependsOnALaterCandle) {
    const auto candles = random_candles(600, 3);
    for (const StudySetup& setup : all_setups()) {
        const StudyResult full = compute_study(setup, candles);
        // The cuts cover the very start, a point just past the longest warm-up, neighbouring
        // lengths around 300 and the last candle alone.
        for (std::size_t m : {1u, 2u, 30u, 57u, 299u, 300u, 301u, 599u}) {
            std::vector<Candle> altered(candles.begin(), candles.begin() + m);
            // A second series with another seed replaces everything from row m on. The prefix run
            // shows that later candles are not needed, and the altered run shows that they are not
            // used when present.
            const auto other = random_candles(600, 99);
            altered.insert(altered.end(), other.begin() + m, other.end());
            const StudyResult prefix = compute_study(setup, std::span(candles).first(m));
            const StudyResult alt = compute_study(setup, altered);
            for (std::size_t k = 0; k < full.lines.size(); ++k)
                for (std::size_t i = 0; i < m; ++i) {
                    const std::string where = setup.id + " " + std::string(full.lines[k].name) + " row " +
                                              std::to_string(i) + " prefix " + std::to_string(m);
                    expect_same(prefix.lines[k].values[i], full.lines[k].values[i], where);
                    expect_same(alt.lines[k].values[i], full.lines[k].values[i], where);
                }
        }
    }
}

// ------------------------------------------------------------------ incremental update

// The forming candle's values from the state after the closed candles equal a full
// computation with that candle last, for every tick of it; closing candles one by one
// keeps the state equal to a full computation too.
TEST(Studies, FormingCandleEqualsFullRecomputation) {
    const auto candles = random_candles(400, 4);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> move(-2.0, 2.0);
    for (const StudySetup& setup : all_setups()) {
        // Computed once from the real candles, this is the reference for each closing below. The
        // ticks need a full computation of their own, because their last candle is different each
        // time.
        const StudyResult full = compute_study(setup, candles);
        StudyState state(setup);
        state.compute(std::span(candles).first(250));
        for (std::size_t n = 250; n < candles.size(); ++n) {
            // Ticks of the forming candle n: its prices move, the state stays.
            std::vector<Candle> ticking(candles.begin(), candles.begin() + static_cast<std::ptrdiff_t>(n) + 1);
            // The ticks build on each other within one candle. If forming() changed the state, the
            // second tick would count the candle twice and differ from the full computation.
            for (int tick = 0; tick < 3; ++tick) {
                Candle& f = ticking.back();
                f.close += move(rng);
                // High and low only ever widen, so the close stays between them as in a real
                // forming candle.
                f.high = std::max(f.high, f.close);
                f.low = std::min(f.low, f.close);
                f.volume += 7;
                const std::vector<double> got = state.forming(ticking);
                const StudyResult want = compute_study(setup, ticking);
                for (std::size_t k = 0; k < got.size(); ++k)
                    expect_same(got[k], want.lines[k].values[n],
                                setup.id + " " + std::string(want.lines[k].name) + " forming " + std::to_string(n));
            }
            // The candle closes as it really was.
            const std::vector<double> closed = state.close(std::span(candles).first(n + 1));
            // The closing used the real candle n and not the ticked copy, so a trace of the ticks
            // left in the state would show here or on a later candle.
            for (std::size_t k = 0; k < closed.size(); ++k)
                expect_same(closed[k], full.lines[k].values[n],
                            setup.id + " " + std::string(full.lines[k].name) + " closed " + std::to_string(n));
        }
        EXPECT_EQ(state.closed(), candles.size());
    }
    StudyState state(all_setups()[0]);
    state.compute(std::span(candles).first(10));
    // The state has ten closed candles and is given the same ten, so there is no forming candle at
    // the end. That must be refused, not answered with the values of the last closed candle.
    EXPECT_THROW(state.forming(std::span(candles).first(10)), std::logic_error);
}
