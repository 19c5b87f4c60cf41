// Live chart costs: one tick through local_price_callback on a full 2,000-candle buffer
// (message text included), and the subscription work after the provider answered
// (buffer, table, indicators, history text).
#include <benchmark/benchmark.h>

#include <cmath>

#include "domain/indicators.h"
#include "server/live_handlers.h"

using namespace bv;

namespace {

std::vector<CandleData> make_history(int n) {
    std::vector<CandleData> v;
    double p = 1.1;
    for (int i = 0; i < n; ++i) {
        double o = p;
        p += 0.0004 * std::sin(i * 0.37) + 0.0002 * std::cos(i * 1.3);
        v.push_back({1'700'000'000 + 300LL * i, o, std::max(o, p) + 0.0003, std::min(o, p) - 0.0003, p, 100 + i % 50,
                     i + 1 < n});
    }
    return v;
}

void BM_TickThroughCallback(benchmark::State& state) {
    Config cfg;
    cfg.data = Config::defaults();
    DataManager dm(2000);
    dm.set_history(make_history(2001), "EUR_USD", "M5");
    std::size_t bytes = 0;
    SafeSend send{[&](std::string s) { bytes += s.size(); }, {}};
    const std::int64_t t0 = dm.current_candle->time;
    std::int64_t k = 0;
    for (auto _ : state) {
        ojson tick{{"time", t0 + (k % 200)}, {"bid", 1.1 + 1e-5 * (k % 17)}, {"ask", 1.10002 + 1e-5 * (k % 17)},
                   {"spread", 0.00002}};
        local_price_callback(tick, "EUR_USD", &dm, send, cfg);
        ++k;
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_TickThroughCallback)->Unit(benchmark::kMicrosecond);

void BM_SubscriptionAfterProviderAnswer(benchmark::State& state) {
    Config cfg;
    cfg.data = Config::defaults();
    auto candles = make_history(500);
    for (auto _ : state) {
        DataManager dm(2000);
        dm.set_history(candles, "EUR_USD", "M5");
        CandleTable df = dm.get_dataframe();
        IndicatorSet ind = calculate_indicators(df, cfg.indicators());
        json_text::Writer w;
        w.begin_object().field("type", "history").key("candles").begin_array();
        for (const auto& c : dm.candles) write_candle_object(w, to_candle(c));
        if (dm.current_candle) write_candle_object(w, to_candle(*dm.current_candle));
        w.end_array().key("indicators");
        write_indicator_set(w, ind);
        w.end_object();
        benchmark::DoNotOptimize(w.str());
    }
}
BENCHMARK(BM_SubscriptionAfterProviderAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
