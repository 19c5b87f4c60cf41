// market-sim's candle generation: one full page of each provider, from the price path
// to the answer's JSON text.
#include <benchmark/benchmark.h>

#include "price_model.h"

namespace {

using namespace bv::sim;

constexpr std::int64_t NOW = 1797000000;   // a fixed moment, so every run does the same work

// 1,000 klines ending at the forming one, as GET /api/v3/klines?limit=1000 builds them.
void BM_BinancePage(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    Market market(1);
    PricePath& path = *market.path("BTCUSDT");
    const Instrument& inst = path.instrument();
    const Series s = generated_series(level, NOW);
    std::int64_t shift = 0;
    for (auto _ : state) {
        // a different page each time, so no split is reused from the previous round
        const std::int64_t end_ms = (NOW - (shift++ % 50) * 7 * level_seconds(level)) * 1000;
        const Page page = binance_page(s, nullptr, &end_ms, 1000);
        const std::string text = binance_klines_json(inst, level, generate(path, level, page, NOW));
        benchmark::DoNotOptimize(text.data());
        if (page.last - page.first != 1000) state.SkipWithError("short page");
    }
    state.SetLabel(code_of_level(level));
}
BENCHMARK(BM_BinancePage)->Arg(7)->Arg(6)->Arg(3)->Arg(1)->Unit(benchmark::kMicrosecond);

// 5,000 OANDA candles from a date, as a bulk-history page asks them.
void BM_OandaPage(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    Market market(1);
    PricePath& path = *market.path("EUR_USD");
    const Instrument& inst = path.instrument();
    const Series s = generated_series(level, NOW);
    const std::int64_t count = 5000;
    std::int64_t shift = 0;
    for (auto _ : state) {
        const std::int64_t from = NOW - 5100 * level_seconds(level) - (shift++ % 50) * 7 * level_seconds(level);
        const Page page = oanda_page(s, level_seconds(level), &from, nullptr, true, &count);
        const std::string text = oanda_candles_json(inst, code_of_level(level), "M", generate(path, level, page, NOW));
        benchmark::DoNotOptimize(text.data());
        if (page.last - page.first != count) state.SkipWithError("short page");
    }
    state.SetLabel(code_of_level(level));
}
BENCHMARK(BM_OandaPage)->Arg(7)->Arg(3)->Unit(benchmark::kMicrosecond);

// One live tick: the forming kline at the current second and its stream event.
void BM_KlineTick(benchmark::State& state) {
    Market market(1);
    PricePath& path = *market.path("BTCUSDT");
    std::int64_t t = NOW;
    for (auto _ : state) {
        ++t;
        const std::int64_t idx = bar_index(3, t);
        const Bar b = path.forming(3, idx, t);
        KlineEvent ev{t * 1000, bar_open(3, idx), 3, {bar_open(3, idx), b.o, b.h, b.l, b.c, b.v, false}, false};
        benchmark::DoNotOptimize(binance_kline_event_json(path.instrument(), ev));
    }
}
BENCHMARK(BM_KlineTick)->Unit(benchmark::kMicrosecond);

}  // namespace
