// RSI (Wilder's smoothing) and the Stochastic oscillator over candle tables, and the
// indicator set / indicator point forms in which charts receive them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "domain/data_manager.h"
#include "support/json_text.h"

namespace bv {

// Whether a technical-analysis library backs the computation. There is none worth
// depending on: the native algorithms are the results.
inline constexpr bool TALIB_AVAILABLE = false;

struct IndicatorPoint {
    std::int64_t time;
    double value;   // NaN is written as null
};

// `rsi`, `stoch_k`, `stoch_d` point lists and, when computed in full over a non-empty
// table, the raw arrays aligned to the table's rows (NaN where a row has no point).
struct IndicatorSet {
    std::vector<IndicatorPoint> rsi, stoch_k, stoch_d;
    bool has_raw = false;
    std::vector<double> raw_rsi, raw_stoch_k, raw_stoch_d;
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

IndicatorSet calculate_indicators(const CandleTable& df, const ojson& config);
std::vector<double> calculate_rsi_native(const std::vector<double>& close, int period = 14);
std::pair<std::vector<double>, std::vector<double>> calculate_stoch_native(const CandleTable& df, int k = 14, int d = 3,
                                                                           int smooth_k = 3);

// Indicator update of the forming candle: writes the candle object's open, high, low,
// close and volume into df's last row, computes over the last 500 rows and returns
// {rsi, stoch_k, stoch_d} points where defined. Never throws: any failure gives {}.
ojson update_last_candle(CandleTable& df, const ojson& new_candle_data, const ojson& config);

// Points for a page of older candles computed with the first warm-up rows of the
// context; no raw arrays. Failures propagate.
IndicatorSet calculate_indicators_incremental(const CandleTable& new_candles_df, const CandleTable& context_df,
                                              const ojson& config);

// JSON forms: the three lists, then `raw` when present.
void write_indicator_points(json_text::Writer& w, const std::vector<IndicatorPoint>& pts);
void write_indicator_set(json_text::Writer& w, const IndicatorSet& set);
ojson indicator_set_json(const IndicatorSet& set);
ojson indicator_point_json(const IndicatorPoint& p);

}  // namespace bv
