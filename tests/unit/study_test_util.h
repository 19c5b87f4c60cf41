// Builders shared by the study tests: random candle series and study setups of every kind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "domain/studies.h"

namespace bv::studies::testutil {

inline constexpr std::int64_t kDay = 86400;

// An hourly random walk across UTC days, with price gaps between candles, a missing
// weekend now and then, some zero-volume candles and a flat stretch.
inline std::vector<Candle> random_candles(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> step(-1.0, 1.0), wick(0.0, 0.6), u(0.0, 1.0);
    std::vector<Candle> out;
    double price = 100.0;
    std::int64_t t = 1'700'000'000 - 1'700'000'000 % kDay + 3600 * 5;
    for (std::size_t i = 0; i < n; ++i) {
        if (u(rng) < 0.01) t += 2 * kDay;                 // a weekend
        if (u(rng) < 0.05) price += 5 * step(rng);        // a gap
        const bool flat = i >= n / 2 && i < n / 2 + 40;
        const double o = price, c = flat ? price : price + step(rng);
        const double h = flat ? price : std::max(o, c) + wick(rng);
        const double l = flat ? price : std::min(o, c) - wick(rng);
        const std::int64_t v = u(rng) < 0.05 ? 0 : static_cast<std::int64_t>(1 + 1000 * u(rng));
        out.push_back({t, o, h, l, c, v});
        price = c;
        t += 3600;
    }
    return out;
}

// Every kind with its defaults, and some with other parameters.
inline std::vector<StudySetup> all_setups() {
    std::vector<StudySetup> setups;
    for (std::size_t k = 0; k < kKindCount; ++k) {
        const ojson j = {{"kind", kind_info(static_cast<Kind>(k)).name}};
        setups.push_back(read_study_setup(j));
    }
    for (const char* text : {
             R"({"id": "ema-5-hl2", "kind": "ema", "params": {"period": 5, "source": "hl2"}})",
             R"({"id": "bb-10", "kind": "bollinger", "params": {"period": 10, "multiplier": 1.5, "source": "ohlc4"}})",
             R"({"id": "macd-fast", "kind": "macd", "params": {"fast": 5, "slow": 13, "signal": 4}})",
             R"({"id": "adx-7", "kind": "adx", "params": {"period": 7}})",
             R"({"id": "ichi-small", "kind": "ichimoku", "params": {"conversion": 3, "base": 5, "span_b": 8, "displacement": 4}})",
             R"({"id": "sar-fast", "kind": "psar", "params": {"step": 0.05, "max": 0.3}})",
             R"({"id": "wma-1", "kind": "wma", "params": {"period": 1}})",
             R"({"id": "vwap-close", "kind": "vwap", "params": {"source": "close"}})",
         })
        setups.push_back(read_study_setup(ojson::parse(text)));
    return setups;
}

// Equal values, NaN equal to NaN: the same computation must give the same bits.
inline void expect_same(double a, double b, const std::string& where) {
    if (std::isnan(a) && std::isnan(b)) return;
    EXPECT_EQ(a, b) << where;
}

}  // namespace bv::studies::testutil
