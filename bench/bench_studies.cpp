// Every study over a backtest's whole range (500,000 candles), and the forming candle's
// values of every study from the state after the closed candles.
#include <random>

#include <benchmark/benchmark.h>

#include "domain/studies.h"

using namespace bv;
using namespace bv::studies;

namespace {

std::vector<Candle> random_walk(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> step(-1.0, 1.0), wick(0.0, 0.5);
    std::uniform_int_distribution<std::int64_t> volume(0, 1000);
    std::vector<Candle> out;
    out.reserve(n);
    double price = 20000.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double o = price, c = price + step(rng);
        out.push_back({1'500'000'000 + 300 * static_cast<std::int64_t>(i), o, std::max(o, c) + wick(rng),
                       std::min(o, c) - wick(rng), c, volume(rng)});
        price = c;
    }
    return out;
}

// One instance of every kind with its default parameters.
std::vector<StudySetup> every_study() {
    std::vector<StudySetup> setups;
    for (std::size_t k = 0; k < kKindCount; ++k)
        setups.push_back(read_study_setup(ojson{{"kind", kind_info(static_cast<Kind>(k)).name}}));
    return setups;
}

void BM_AllStudies500k(benchmark::State& state) {
    static const std::vector<Candle> candles = random_walk(500'000, 1);
    const std::vector<StudySetup> setups = every_study();
    for (auto _ : state) {
        std::vector<StudyResult> r = compute_studies(setups, candles);
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(candles.size()));
}
BENCHMARK(BM_AllStudies500k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each kind alone over 500,000 candles, to see where the time goes.
void BM_Study500k(benchmark::State& state) {
    static const std::vector<Candle> candles = random_walk(500'000, 1);
    const StudySetup setup = every_study()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(std::string(kind_info(setup.kind).name));
    for (auto _ : state) {
        StudyResult r = compute_study(setup, candles);
        benchmark::DoNotOptimize(r.lines.data());
    }
}
BENCHMARK(BM_Study500k)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond);

// Long windows over 500,000 candles: the windowed studies cost the same whatever the period.
void BM_LongPeriodStudy500k(benchmark::State& state) {
    static const std::vector<Candle> candles = random_walk(500'000, 1);
    static const char* const setups[] = {
        R"({"kind": "wma", "params": {"period": 200}})",
        R"({"kind": "bollinger", "params": {"period": 200}})",
        R"({"kind": "ichimoku", "params": {"conversion": 50, "base": 100, "span_b": 200}})",
    };
    const StudySetup setup = read_study_setup(ojson::parse(setups[state.range(0)]));
    state.SetLabel(std::string(kind_info(setup.kind).name) + " 200");
    for (auto _ : state) {
        StudyResult r = compute_study(setup, candles);
        benchmark::DoNotOptimize(r.lines.data());
    }
}
BENCHMARK(BM_LongPeriodStudy500k)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// A live tick: every study's forming-candle values over a 2,000-candle buffer.
void BM_AllStudiesFormingCandle(benchmark::State& state) {
    std::vector<Candle> candles = random_walk(2001, 2);
    std::vector<StudyState> states;
    for (const StudySetup& setup : every_study()) {
        states.emplace_back(setup);
        states.back().compute(std::span(candles).first(2000));
    }
    for (auto _ : state) {
        candles.back().close += 0.25;
        for (const StudyState& s : states) {
            std::vector<double> v = s.forming(candles);
            benchmark::DoNotOptimize(v.data());
        }
    }
}
BENCHMARK(BM_AllStudiesFormingCandle)->Unit(benchmark::kMicrosecond);

}  // namespace
