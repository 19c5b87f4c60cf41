// RSI + Stochastic over a backtest's whole range, the per-tick update of the forming
// candle, the indicators of a prepended page, and the JSON text of a full set.
#include <random>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <benchmark/benchmark.h>

#include "domain/indicators.h"
#include "domain/json_out.h"

using namespace bv;

namespace {

CandleTable random_walk(std::size_t n, std::uint32_t seed, double t0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> step(-1.0, 1.0), wick(0.0, 0.5);
    CandleTable t;
    t.reserve(n);
    double price = 20000.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double o = price, c = price + step(rng);
        t.push_row(t0 + 300.0 * static_cast<double>(i), o, std::max(o, c) + wick(rng), std::min(o, c) - wick(rng),
                   c, 100.0);
        price = c;
    }
    return t;
}

const ojson& config() {
    static const ojson c = ojson::parse(R"({"RSI": {"period": 14}, "STOCH": {"k": 14, "d": 3, "smooth_k": 3}})");
    return c;
}

const CandleTable& big_table() {
    static const CandleTable t = random_walk(500'000, 1, 1'500'000'000.0);
    return t;
}

void BM_CalculateIndicators500k(benchmark::State& state) {
    const CandleTable& t = big_table();
    for (auto _ : state) {
        IndicatorSet s = calculate_indicators(t, config());
        benchmark::DoNotOptimize(s.points[RSI].data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.rows()));
}
BENCHMARK(BM_CalculateIndicators500k)->Unit(benchmark::kMillisecond);

void BM_UpdateLastCandle2001(benchmark::State& state) {
    CandleTable t = random_walk(2001, 2, 1'700'000'000.0);
    const ojson candle = ojson::parse(R"({"time": 0, "open": 20000.5, "high": 20003.25, "low": 19998.0,
                                          "close": 20001.75, "volume": 17})");
    for (auto _ : state) {
        ojson u = update_last_candle(t, candle, config());
        benchmark::DoNotOptimize(u);
    }
}
BENCHMARK(BM_UpdateLastCandle2001)->Unit(benchmark::kMicrosecond);

void BM_Incremental300(benchmark::State& state) {
    const CandleTable context = random_walk(2000, 3, 1'700'000'000.0);
    const CandleTable page = random_walk(300, 4, 1'700'000'000.0 - 300 * 300.0);
    for (auto _ : state) {
        IndicatorSet s = calculate_indicators_incremental(page, context, config());
        benchmark::DoNotOptimize(s.points[RSI].data());
    }
}
BENCHMARK(BM_Incremental300)->Unit(benchmark::kMicrosecond);

void BM_WriteIndicatorSet500k(benchmark::State& state) {
    const IndicatorSet s = calculate_indicators(big_table(), config());
    std::size_t bytes = 0;
    for (auto _ : state) {
        json_text::Writer w;
        json_out::write(w, s);
        bytes = w.str().size();
        benchmark::DoNotOptimize(w.str().data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WriteIndicatorSet500k)->Unit(benchmark::kMillisecond);

// The same computation once freed memory stays with the process, as in a server whose
// heap has grown: what remains is the arithmetic and the memory traffic, without the
// page faults of fresh memory. Registered last, since it changes the allocator's
// settings for the rest of the program.
void BM_CalculateIndicators500kRetainedHeap(benchmark::State& state) {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
    const CandleTable& t = big_table();
    for (auto _ : state) {
        IndicatorSet s = calculate_indicators(t, config());
        benchmark::DoNotOptimize(s.points[RSI].data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.rows()));
}
BENCHMARK(BM_CalculateIndicators500kRetainedHeap)->Unit(benchmark::kMillisecond);

}  // namespace
