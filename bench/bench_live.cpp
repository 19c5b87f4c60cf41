// Live chart costs: one tick through local_price_callback on a full 2,000-candle buffer
// (message text included), the subscription work after the provider answered
// (buffer, table, indicators, history text), and reading a 1,000-kline page of the
// bulk loader into candles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

#include "domain/indicators.h"
#include "domain/json_out.h"
#include "providers/binance_client.h"
#include "server/live_handlers.h"
#include "server/protocol/study_messages.h"

using namespace bv;

namespace {

// Each candle opens at the previous close and reaches 0.0003 beyond its body on both sides. The
// last field is true for all but the final candle, so the history ends in one that is still
// forming.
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

// With `studies`, the chart shows every study kind (their forming values in each
// candle_update).
void BM_TickThroughCallback(benchmark::State& state, bool studies) {
    Config cfg;
    cfg.data = Config::defaults();
    DataManager dm(2000);
    // One more than the 2,000 the buffer is made for: 2,000 closed candles and the forming one,
    // which the tick times below start from.
    dm.set_history(make_history(2001), "EUR_USD", "M5");
    if (studies) {
        std::vector<studies::StudySetup> all;
        for (std::size_t k = 0; k < studies::kKindCount; ++k)
            all.push_back(studies::read_study_setup({{"kind", studies::kind_info(static_cast<studies::Kind>(k)).name}}));
        dm.studies.set(std::move(all));
        // Called once before the timed loop with its text dropped, so this first message over the
        // whole history is not part of the tick's cost.
        studies_data_text(dm);
    }
    std::size_t bytes = 0;
    // The sink only adds up message lengths, so no network time is measured. It holds `bytes` by
    // reference.
    SafeSend send{[&](std::string s) { bytes += s.size(); }, {}};
    const std::int64_t t0 = dm.current_candle->time;
    std::int64_t k = 0;
    for (auto _ : state) {
        // The time stays within 199 seconds of the forming candle's open, short of the 300-second
        // period, so no tick starts a new candle and every round does like work. With k = 20 the
        // tick is at t0 + 20 with prices 1.10003 and 1.10005.
        const Tick tick{t0 + (k % 200), 1.1 + 1e-5 * (k % 17), 1.10002 + 1e-5 * (k % 17), std::nullopt};
        local_price_callback(tick, "EUR_USD", &dm, send, cfg);
        ++k;
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK_CAPTURE(BM_TickThroughCallback, plain, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TickThroughCallback, every_study, true)->Unit(benchmark::kMicrosecond);

void BM_SubscriptionAfterProviderAnswer(benchmark::State& state) {
    Config cfg;
    cfg.data = Config::defaults();
    auto candles = make_history(500);
    for (auto _ : state) {
        DataManager dm(2000);
        // The candles are not moved in, since every round loads the same 500 into a new manager.
        dm.set_history(candles, "EUR_USD", "M5");
        CandleTable df = dm.candle_table();
        IndicatorSet ind = calculate_indicators(df, cfg.indicators());
        json_text::Writer w;
        w.begin_object().field("type", "history").key("candles").begin_array();
        for (const auto& c : dm.candles) json_out::write(w, to_candle(c));
        // The forming candle is held apart from the closed ones and may be absent; written last,
        // it keeps the array in time order.
        if (dm.current_candle) json_out::write(w, to_candle(*dm.current_candle));
        w.end_array().key("indicators");
        json_out::write(w, ind);
        w.end_object();
        benchmark::DoNotOptimize(w.str());
    }
}
BENCHMARK(BM_SubscriptionAfterProviderAnswer)->Unit(benchmark::kMicrosecond);

// A klines answer as the exchange writes it: twelve elements per kline, prices and
// volumes as 8-decimal texts.
std::string kline_page(int n) {
    std::string out = "[";
    double p = 43000.0;
    char buf[320];
    for (int i = 0; i < n; ++i) {
        const double o = p;
        p += 35 * std::sin(i * 0.37) + 12 * std::cos(i * 1.3);
        // Kline i = 1 opens at 1700000060000 and closes at 1700000119999, one millisecond before
        // the next opens.
        const long long t = 1'700'000'000'000LL + 60'000LL * i;
        std::snprintf(buf, sizeof buf,
                      "%s[%lld,\"%.8f\",\"%.8f\",\"%.8f\",\"%.8f\",\"%.8f\",%lld,\"%.8f\",%d,\"%.8f\",\"%.8f\",\"0\"]",
                      i ? "," : "", t, o, std::max(o, p) + 4.25, std::min(o, p) - 3.5, p, 12.345 + i % 97, t + 59'999,
                      (12.345 + i % 97) * p, 300 + i % 211, 6.1 + i % 13, (6.1 + i % 13) * p);
        out += buf;
    }
    out += "]";
    return out;
}

void BM_KlinePage1000(benchmark::State& state) {
    const std::string body = kline_page(1000);
    std::vector<CandleData> out;
    out.reserve(1000);
    std::int64_t last_ms = 0;
    for (auto _ : state) {
        // Clearing keeps the capacity reserved above, so rounds do not pay for growing the vector
        // again.
        out.clear();
        benchmark::DoNotOptimize(read_kline_page(body, out, last_ms));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_KlinePage1000)->Unit(benchmark::kMicrosecond);

}  // namespace
