// The review of a replay of 500,000 candles with 1,000 closed trades: the figures, their
// message text, and the HTML report.
#include <benchmark/benchmark.h>

#include <cmath>

#include "domain/replay_engine.h"
#include "domain/review.h"
#include "domain/review_report.h"
#include "domain/time_zone.h"
#include "replay_test_util.h"

namespace {

using namespace bv;

// A finished replay built in memory: closes follow a sine wave between 1.09 and 1.11, and the
// trades take their times and prices from those candles.
struct Fixture {
    ReplayState st;
    TimeZone zone = TimeZone::utc();
    // These pointers refer to this object's own `zone`, which must be declared first and stay in
    // place: a copied Fixture would still point into the one it was copied from.
    ReviewZones zones{&zone, {&zone, &zone, &zone, &new_york()}};
    Fixture() {
        constexpr std::size_t kCandles = 500000, kTrades = 1000;
        st.instrument = "EUR_USD";
        st.instrument_info = instrument_record("EUR_USD");
        st.granularity = "M5";
        st.all_candles = testutil::flat_candles(kCandles, 1500000000, 300);
        for (std::size_t i = 0; i < kCandles; ++i) {
            Candle& c = st.all_candles[i];
            c.close = 1.1 + 0.01 * std::sin(static_cast<double>(i) / 300.0);
            c.high = c.close + 0.0005;
            c.low = c.close - 0.0005;
        }
        // The replay stands on the last candle, so the whole history counts as revealed.
        st.current_index = static_cast<std::int64_t>(kCandles) - 1;
        st.initial_balance = st.balance = 10000;
        const std::size_t span = kCandles / kTrades;   // each trade runs most of its slot
        for (std::size_t k = 0; k < kTrades; ++k) {
            const Candle& in = st.all_candles[k * span];
            // With a span of 500, trade 0 runs from candle 0 to 498 and trade 1 from 500 to 998,
            // so trades never overlap. The last ends at candle 499,998, still inside the history.
            const Candle& out = st.all_candles[k * span + span - 2];
            Trade t = testutil::closed_trade((out.close - in.close) * 100000, (out.close - in.close) * 10000);
            t.id = "t" + std::to_string(k);
            t.direction = k % 2 ? Side::sell : Side::buy;
            t.entry_time = in.time;
            t.entry_price = in.close;
            t.exit_time = out.time;
            t.exit_price = out.close;
            t.initial_stop_loss = in.close - 0.002;
            t.r_multiple = (out.close - in.close) / 0.002;
            t.tags = {k % 3 ? "breakout" : "range"};
            st.closed_trades.push_back(t);
        }
    }
};

const Fixture& fixture() {
    // Built on the first call and shared by both benchmarks, which fetch it before their timed
    // loops.
    static const Fixture f;
    return f;
}

void BM_ReviewMessage(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        json_text::Writer w;
        write_review(w, review_of(f.st, f.zones));
        benchmark::DoNotOptimize(w.str().data());
    }
}
BENCHMARK(BM_ReviewMessage)->Unit(benchmark::kMillisecond);

void BM_ReviewReport(benchmark::State& state) {
    const Fixture& f = fixture();
    // Computed once outside the loop: the timed part covers the review and the HTML, not these
    // account figures.
    const Statistics stats = account_statistics(f.st, f.st.current_candle());
    for (auto _ : state) {
        const std::string html = review_report_html(f.st, review_of(f.st, f.zones), stats, f.zone, {});
        benchmark::DoNotOptimize(html.data());
    }
}
BENCHMARK(BM_ReviewReport)->Unit(benchmark::kMillisecond);

}  // namespace
