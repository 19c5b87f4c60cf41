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
// midnight UTC, weeks from Monday 00:00 UTC. With `ny_close`, days and weeks close at
// 17:00 New York time, as forex trading days do: a day from 17:00 to 17:00 (23 or 25
// hours when the clocks change), a week from Sunday 17:00.
std::int64_t period_start(std::int64_t t, std::int64_t tf_seconds, bool ny_close = false);
// The start of the period after the one holding `t`.
std::int64_t period_end(std::int64_t t, std::int64_t tf_seconds, bool ny_close = false);

// Candles in time order folded into periods of `tf_seconds`: time the period's start,
// open of its first candle, high and low the extremes, close of its last, volumes
// summed. The last period is as far as the given candles reach.
std::vector<Candle> aggregate_candles(std::span<const Candle> lower, std::int64_t tf_seconds, bool ny_close = false);

// aggregate_candles kept between calls: each call folds only the candles added since the
// last one (after a rewind, those still revealed), re-folding the last period, which may
// have been forming. Calls must pass a prefix of one unchanging candle list; another list
// (another address) or another period starts again from nothing.
class CandleFolding {
public:
    const std::vector<Candle>& fold(std::span<const Candle> lower, std::int64_t tf_seconds, bool ny_close = false);

private:
    const Candle* source_ = nullptr;
    std::int64_t tf_seconds_ = 0;
    bool ny_close_ = false;
    std::size_t folded_ = 0;                // candles of `source_` in `periods_`
    std::vector<Candle> periods_;
    std::vector<std::size_t> first_;        // index in `source_` of each period's first candle
};

// Whether `timeframe` can be shown beside a replay of `granularity`: a known code whose
// period is a whole multiple of the replay's (weeks over days and shorter ones).
bool valid_higher_timeframe(std::string_view timeframe, std::string_view granularity);

// The periods a side chart's whole view holds: the last ones.
inline constexpr std::size_t kSideChartPeriods = 1000;

struct HigherTimeframeView {
    std::string timeframe;
    std::vector<Candle> candles;    // from the period holding `since` (or the last `limit`)
    IndicatorSet indicators;        // point lists for those candles only
};

// Side chart `slot`'s fold at `timeframe` of the engine's revealed candles (nothing beyond
// the cursor): every period so far, the first of those a message holds (with `since`, the
// period holding that time; otherwise the first of the last `limit`), and whether the last
// one is forming (the next candle of the history falls in it).
struct SidePeriods {
    std::span<const Candle> all;
    std::size_t first = 0;
    bool last_forming = false;
};
SidePeriods side_periods(const ReplayEngine& engine, std::string_view timeframe, std::optional<std::int64_t> since,
                         std::size_t limit, std::size_t slot);

// A timeframe of the engine's revealed candles (nothing beyond the cursor), folded with
// side chart `slot`'s folding. With `since`, only the periods from the one holding that
// time on; otherwise the last `limit` periods. RSI and Stochastic over every aggregated
// period, by `indicator_config` (the configuration's `indicators` object).
HigherTimeframeView higher_timeframe_view(const ReplayEngine& engine, std::string_view timeframe,
                                          const ojson& indicator_config, std::optional<std::int64_t> since,
                                          std::size_t limit = kSideChartPeriods, std::size_t slot = 0);

// ---------------------------------------------------------------- the main chart's view
//
// A replay has one clock: the end of the last revealed candle of the session's own
// timeframe (its base). The main chart may show a higher timeframe: a view of the
// revealed base candles folded into its periods (the last one forming while the clock
// lies inside it). Changing it never moves the clock nor touches the account. While a
// view is shown, the page's candle indices (current_index, total, offsets, seek and step
// counts) count the view's periods; these translate them to base candles.

// Whether the main chart shows a view (ReplayState::view_timeframe set).
bool shows_view(const ReplayEngine& engine);
// The timeframe the main chart shows: the view's, or the session's own.
const std::string& shown_timeframe(const ReplayEngine& engine);
// Sets the view (a higher timeframe, a whole multiple of the session's) or, with the
// session's own timeframe or "", removes it. False for any other timeframe.
bool set_view(ReplayEngine& engine, const std::string& timeframe, const ojson& indicator_config);
// The periods revealed so far (the last one holds the clock) and how many periods the
// whole history makes.
const std::vector<Candle>& view_periods(const ReplayEngine& engine);
// The page's current index and total: view periods while a view is shown, else candles.
std::int64_t shown_index(const ReplayEngine& engine);
std::int64_t shown_total(const ReplayEngine& engine);
// Base candles a forward step of `count` shown candles reveals: while a view is shown,
// up to the end of the period holding the next base candle, then whole periods.
std::int64_t base_bars_forward(const ReplayEngine& engine, std::int64_t count);
// Whether the current shown candle is a period the clock lies inside (more of its base
// candles to come).
bool shown_forming(const ReplayEngine& engine);
// Base candles a forward seek reveals to land at the end of shown candle `index` (after
// the current one).
std::int64_t base_bars_to_shown(const ReplayEngine& engine, std::int64_t index);
// The base index a rewind to the end of shown candle `index` lands on (the candle itself
// without a view). `index` beyond the revealed ones is clamped to the current one.
std::int64_t base_index_of_shown(const ReplayEngine& engine, std::int64_t index);
// The shown candles [from, to) and their indicator points (null values left out): base
// candles with the session's points, or view periods with RSI and Stochastic over them.
HigherTimeframeView shown_range(const ReplayEngine& engine, std::int64_t from, std::int64_t to);

// The shown periods from the one holding `t` (a step's first revealed candle) to the
// current one, with their points, and the index of the first.
struct ShownPeriods {
    HigherTimeframeView view;
    std::int64_t first = 0;
};
ShownPeriods view_periods_since(const ReplayEngine& engine, std::int64_t t);

// Whether a side chart `slot` may show `timeframe` beside a session of `granularity`: the
// session's own, or a higher one made of whole periods of it.
bool valid_side_timeframe(std::string_view timeframe, std::string_view granularity);

// Whether the page shows a chart beside the replay (a side chart's timeframe set).
bool shows_higher_timeframe(const ReplayEngine& engine);

// replay_htf {type, timeframe, candles, indicators, current_index, slot}: side chart
// `slot` as a whole (the last periods); with `since` (the time of the first candle a step
// revealed), replay_htf_update with the same members: the periods from the one holding it
// on, to merge into what the page has.
std::string htf_message(const ReplayEngine& engine, std::size_t slot, std::optional<std::int64_t> since = std::nullopt);

}  // namespace bv
