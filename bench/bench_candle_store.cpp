// The local candle store on its own: writing 500,000 M1 candles in pages of 1,000 (as
// the bulk loader hands them over), reading them back, and the size on disk per million.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <unistd.h>

#include "providers/candle_store.h"

namespace {

namespace fs = std::filesystem;
using bv::CandleData;

constexpr int kCandles = 500000;
// 500,000 candles make 500 pages.
constexpr int kPage = 1000;
const bv::SeriesKey kKey{"binance@127.0.0.1", "BTCUSDT", "M1"};

// A random walk with two decimals, like a Binance pair.
std::vector<CandleData> walk(int n) {
    // The fixed seed repeats the same series on every run, so results can be compared.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> step(0, 800);
    std::vector<CandleData> out;
    out.reserve(n);
    // Prices are walked in whole cents and divided by 100.0 on output: 4200000 is 42000.00, and a
    // typical step of 800 is 8.00.
    std::int64_t cents = 4200000;
    // Rounds down to a full minute: 1700000000 becomes 1699999980.
    const std::int64_t t0 = 1700000000 / 60 * 60;
    for (int i = 0; i < n; ++i) {
        const std::int64_t o = cents, c = cents + static_cast<std::int64_t>(step(rng));
        const std::int64_t h = std::max(o, c) + static_cast<std::int64_t>(std::abs(step(rng)) / 2);
        const std::int64_t l = std::min(o, c) - static_cast<std::int64_t>(std::abs(step(rng)) / 2);
        out.push_back({t0 + 60 * i, o / 100.0, h / 100.0, l / 100.0, c / 100.0, static_cast<std::int64_t>(rng() % 5000), true});
        // The next candle opens at this close.
        cents = c;
    }
    return out;
}

// The process id in the folder name keeps simultaneous runs apart; leftovers of an earlier run are
// removed so the store starts empty.
fs::path fresh_file(const char* name) {
    const fs::path dir = fs::temp_directory_path() / ("bv-bench-store-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / name;
    bv::remove_store_files(file);
    return file;
}

void write_all(bv::CandleStore& store, const std::vector<CandleData>& candles) {
    for (std::size_t i = 0; i < candles.size(); i += kPage) {
        const auto b = candles.begin() + static_cast<std::ptrdiff_t>(i);
        const auto e = candles.begin() + static_cast<std::ptrdiff_t>(std::min(candles.size(), i + kPage));
        // Each page's range ends where the next begins, so no gap lies between them: the first
        // runs from 1699999980 to 1700059980. The last page has no successor, and its end is its
        // final candle's time plus 60.
        store.put_later(kKey, std::vector<CandleData>(b, e), {b->time, e == candles.end() ? (e - 1)->time + 60 : e->time});
    }
    // Lets the queued pages finish, so the time and size measured afterwards include them.
    store.wait_idle();
}

void BM_StoreWrite500k(benchmark::State& state) {
    const std::vector<CandleData> candles = walk(kCandles);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path file = fresh_file("write.sqlite3");
        {
            bv::CandleStore store(file);
            state.ResumeTiming();
            write_all(store, candles);
            // Stays paused past the end of this block, so closing the store is not timed.
            state.PauseTiming();
            // Megabytes divided by 0.5 million candles: 40,000,000 bytes would show as 80.
            state.counters["MB_per_million"] = static_cast<double>(store.size_bytes()) / 1e6 / (kCandles / 1e6);
        }
        // Closed: the write-ahead log is folded into the database.
        state.counters["MB_per_million_closed"] = static_cast<double>(bv::store_file_bytes(file)) / 1e6 / (kCandles / 1e6);
        bv::remove_store_files(file);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StoreWrite500k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoreRead500k(benchmark::State& state) {
    const fs::path file = fresh_file("read.sqlite3");
    {
        bv::CandleStore store(file);
        write_all(store, walk(kCandles));
    }
    // Opened anew after the writing store has closed, so the reads do not use the instance that
    // wrote the data.
    bv::CandleStore store(file);
    for (auto _ : state) {
        std::vector<CandleData> out;
        out.reserve(kCandles);
        store.read(kKey, {0, INT64_MAX}, kCandles, out);
        benchmark::DoNotOptimize(out.data());
        // Keeps an incomplete read from passing as a fast one.
        if (out.size() != static_cast<std::size_t>(kCandles)) state.SkipWithError("short read");
    }
    bv::remove_store_files(file);
}
BENCHMARK(BM_StoreRead500k)->Unit(benchmark::kMillisecond);

}  // namespace
