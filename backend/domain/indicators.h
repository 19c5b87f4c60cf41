// RSI (Wilder's smoothing) and the Stochastic oscillator over candle tables, and the
// indicator set / indicator point forms in which charts receive them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/candles.h"
#include "support/json_text.h"

namespace bv {

struct IndicatorPoint {
    std::int64_t time;
    double value;   // NaN is written as null
};

// The three series every indicator set carries, in their fixed order, and their names
// in JSON forms.
enum Series : std::size_t { RSI, STOCH_K, STOCH_D };
inline constexpr std::size_t kSeriesCount = 3;
inline constexpr std::array<std::string_view, kSeriesCount> kSeriesNames{"rsi", "stoch_k", "stoch_d"};
// The series a JSON name names, or -1.
constexpr int series_of(std::string_view name) {
    for (std::size_t k = 0; k < kSeriesCount; ++k)
        if (kSeriesNames[k] == name) return static_cast<int>(k);
    return -1;
}
// One value per series, indexed by Series.
template <class T>
using PerSeries = std::array<T, kSeriesCount>;

// The point list of each series and, when computed in full over a non-empty table, the
// raw arrays aligned to the table's rows (NaN where a row has no point).
struct IndicatorSet {
    PerSeries<std::vector<IndicatorPoint>> points;
    bool has_raw = false;
    PerSeries<std::vector<double>> raw;
};

struct IndicatorParams {
    int period = 14;
    int k = 14;
    int d = 3;
    int smooth_k = 3;
};

// Reads the configuration's `indicators` object (RSI/rsi, STOCH/stochastic; absent
// fields default). Throws std::invalid_argument for a present field that is no number.
IndicatorParams read_indicator_params(const ojson& config);

IndicatorSet calculate_indicators(const CandleTable& table, const ojson& config);
std::vector<double> calculate_rsi_native(const std::vector<double>& close, int period = 14);
std::pair<std::vector<double>, std::vector<double>> calculate_stoch_native(const CandleTable& table, int k = 14, int d = 3,
                                                                           int smooth_k = 3);

// Indicator update of the forming candle: writes the candle object's open, high, low,
// close and volume into table's last row, computes over the last 500 rows and returns
// {rsi, stoch_k, stoch_d} points where defined. Never throws: any failure gives {}.
ojson update_last_candle(CandleTable& table, const ojson& new_candle_data, const ojson& config);

// Points for a page of older candles computed with the first warm-up rows of the
// context; no raw arrays. Failures propagate.
IndicatorSet calculate_indicators_incremental(const CandleTable& new_candles, const CandleTable& context,
                                              const ojson& config);

// JSON forms: the three lists, then `raw` when present.
ojson indicator_point_json(const IndicatorPoint& p);

}  // namespace bv
