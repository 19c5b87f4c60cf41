// A higher timeframe beside the replay: its candles made only from the candles the
// replay has revealed (the last one forming while the replay moves), with its own RSI
// and Stochastic computed over them. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/candles.h"
#include "domain/indicators.h"

namespace bv {

class ReplayEngine;

// Start of the period of `tf_seconds` that holds `t`: periods up to a day count from
// midnight UTC, weeks from Monday 00:00 UTC.
std::int64_t period_start(std::int64_t t, std::int64_t tf_seconds);

// Candles in time order folded into periods of `tf_seconds`: time the period's start,
// open of its first candle, high and low the extremes, close of its last, volumes
// summed. The last period is as far as the given candles reach.
std::vector<Candle> aggregate_candles(std::span<const Candle> lower, std::int64_t tf_seconds);

// aggregate_candles kept between calls: each call folds only the candles added since the
// last one (after a rewind, those still revealed), re-folding the last period, which may
// have been forming. Calls must pass a prefix of one unchanging candle list; another list
// (another address) or another period starts again from nothing.
class CandleFolding {
public:
    const std::vector<Candle>& fold(std::span<const Candle> lower, std::int64_t tf_seconds);

private:
    const Candle* source_ = nullptr;
    std::int64_t tf_seconds_ = 0;
    std::size_t folded_ = 0;                // candles of `source_` in `periods_`
    std::vector<Candle> periods_;
    std::vector<std::size_t> first_;        // index in `source_` of each period's first candle
};

// Whether `timeframe` can be shown beside a replay of `granularity`: a known code whose
// period is a whole multiple of the replay's (weeks over days and shorter ones).
bool valid_higher_timeframe(std::string_view timeframe, std::string_view granularity);

struct HigherTimeframeView {
    std::string timeframe;
    std::vector<Candle> candles;    // from the period holding `since` (or the last `limit`)
    IndicatorSet indicators;        // point lists for those candles only
};

// The higher timeframe of the engine's revealed candles (nothing beyond the cursor).
// With `since`, only the periods from the one holding that time on; otherwise the last
// `limit` periods. RSI and Stochastic over every aggregated period, by `indicator_config`
// (the configuration's `indicators` object).
HigherTimeframeView higher_timeframe_view(const ReplayEngine& engine, std::string_view timeframe,
                                          const ojson& indicator_config, std::optional<std::int64_t> since,
                                          std::size_t limit = 1000);

// Whether the session shows a higher timeframe (ReplayState::htf_timeframe set).
bool shows_higher_timeframe(const ReplayEngine& engine);

// replay_htf {type, timeframe, candles, indicators, current_index}: the session's higher
// timeframe as a whole (the last periods); with `since` (the time of the first candle a
// step revealed), replay_htf_update with the same members: the periods from the one
// holding it on, to merge into what the page has.
std::string htf_message(const ReplayEngine& engine, std::optional<std::int64_t> since = std::nullopt);

}  // namespace bv
