// The main chart's view of a replay at a higher timeframe, on the replay's one clock.
#include <algorithm>
#include <cmath>

#include "domain/higher_timeframe.h"
#include "domain/replay_engine.h"

namespace bv {

namespace {

using I64 = std::int64_t;

I64 view_seconds(const ReplayState& st) { return timeframe_seconds(st.view_timeframe); }
// The start of the view's period holding `t`, and of the next one.
I64 view_start(const ReplayState& st, I64 t) { return period_start(t, view_seconds(st), st.ny_close); }
// The end is exclusive: a candle stamped exactly at the returned time belongs to the next period.
I64 view_end(const ReplayState& st, I64 t) { return period_end(t, view_seconds(st), st.ny_close); }

// The number of the first candle at or after `t`.
I64 first_at_or_after(const std::vector<Candle>& candles, I64 t) {
    // The binary search needs candles in ascending time. When every candle lies before `t` the
    // result is the vector's size, so callers that subtract 1 get the last candle.
    return std::partition_point(candles.begin(), candles.end(), [&](const Candle& c) { return c.time < t; }) -
           candles.begin();
}

// Indicator points of `set` from time `lo` on, null values left out.
IndicatorSet points_from(const IndicatorSet& set, I64 lo) {
    IndicatorSet out;
    for (std::size_t k = 0; k < kSeriesCount; ++k)
        for (const IndicatorPoint& p : set.points[k])
            if (p.time >= lo && !std::isnan(p.value)) out.points[k].push_back(p);
    return out;
}

}  // namespace

// An empty view_timeframe means the chart shows the base candles themselves; most functions below
// take a separate, direct path for that case.
bool shows_view(const ReplayEngine& engine) { return engine.session() && !engine.session()->view_timeframe.empty(); }

const std::string& shown_timeframe(const ReplayEngine& engine) {
    // The result is a reference, so the case without a session needs a string that outlives the
    // call. Otherwise it refers into the session and lasts only as long as that does.
    static const std::string none;
    if (!engine.session()) return none;
    return engine.session()->view_timeframe.empty() ? engine.session()->granularity : engine.session()->view_timeframe;
}

bool set_view(ReplayEngine& engine, const std::string& timeframe, const ojson& indicator_config) {
    if (!engine.state) return false;
    ReplayState& st = *engine.state;
    // Asking for the base granularity is the way back to the plain chart, so it counts as success,
    // while an invalid timeframe returns false and leaves the current view as it was.
    if (timeframe.empty() || timeframe == st.granularity) {
        st.view_timeframe.clear();
        st.view_total = 0;
        return true;
    }
    if (!valid_higher_timeframe(timeframe, st.granularity)) return false;
    // Must be set before the loop below, since view_start reads the period length from it.
    st.view_timeframe = timeframe;
    st.view_indicator_config = indicator_config;
    I64 total = 0, last = 0;
    for (const Candle& c : st.all_candles) {
        const I64 p = view_start(st, c.time);
        // Counts changes of period start over all candles, revealed or not. The test for total ==
        // 0 covers the first candle, whose period start could equal the initial 0 of `last`.
        // Candles falling in periods A, A, B give 2.
        if (total == 0 || p != last) ++total;
        last = p;
    }
    st.view_total = total;
    return true;
}

const std::vector<Candle>& view_periods(const ReplayEngine& engine) {
    const ReplayState& st = *engine.session();   // the folding is kept between calls
    return st.view_folding.fold(engine.get_visible_candles(), view_seconds(st), st.ny_close);
}

std::int64_t shown_index(const ReplayEngine& engine) {
    if (!engine.session()) return 0;
    if (!shows_view(engine)) return engine.session()->current_index;
    // The last period may still be forming. With no visible candles this is -1.
    return static_cast<I64>(view_periods(engine).size()) - 1;
}

std::int64_t shown_total(const ReplayEngine& engine) {
    if (!engine.session()) return 0;
    return shows_view(engine) ? engine.session()->view_total : static_cast<I64>(engine.session()->all_candles.size());
}

std::int64_t base_bars_forward(const ReplayEngine& engine, std::int64_t count) {
    if (!engine.session() || count <= 0) return 0;
    if (!shows_view(engine)) return count;
    const ReplayState& st = *engine.session();
    const auto& all = st.all_candles;
    const I64 n = static_cast<I64>(all.size());
    I64 idx = st.current_index;
    // Each step goes to the last base candle of the period holding the next one, so a step from
    // inside a period only completes it. With periods starting at candles 0 and 4 of 8 and the
    // current index 1, one step ends at 3 (returns 2) and two end at 7 (returns 6).
    for (I64 k = 0; k < count && idx + 1 < n; ++k) {
        const I64 end = view_end(st, all[static_cast<std::size_t>(idx + 1)].time);
        idx = first_at_or_after(all, end) - 1;
    }
    return idx - st.current_index;
}

bool shown_forming(const ReplayEngine& engine) {
    if (!shows_view(engine)) return false;
    const ReplayState& st = *engine.session();
    const auto& all = st.all_candles;
    const I64 i = st.current_index;
    // At the last candle nothing more can join the period, so it counts as complete.
    if (i < 0 || i + 1 >= static_cast<I64>(all.size())) return false;
    return view_start(st, all[static_cast<std::size_t>(i + 1)].time) ==
           view_start(st, all[static_cast<std::size_t>(i)].time);
}

std::int64_t base_bars_to_shown(const ReplayEngine& engine, std::int64_t index) {
    // The first step of base_bars_forward only finishes a forming period, hence the extra one.
    // From forming period 0 to period 1 the count is 2. A target behind the shown one gives a
    // count of 0 or less, and so no bars.
    const I64 count = index - shown_index(engine) + (shown_forming(engine) ? 1 : 0);
    return base_bars_forward(engine, count);
}

std::int64_t base_index_of_shown(const ReplayEngine& engine, std::int64_t index) {
    if (!engine.session()) return 0;
    const ReplayState& st = *engine.session();
    index = std::clamp<I64>(index, 0, std::max<I64>(0, shown_index(engine)));
    if (!shows_view(engine)) return index;
    const auto& periods = view_periods(engine);
    if (periods.empty()) return 0;
    const I64 end = view_end(st, periods[static_cast<std::size_t>(index)].time);
    // The last base candle of that period, capped at the current one so that a forming period does
    // not point past what is revealed.
    return std::min(st.current_index, first_at_or_after(st.all_candles, end) - 1);
}

ShownPeriods view_periods_since(const ReplayEngine& engine, std::int64_t t) {
    const auto& all = view_periods(engine);
    // Rounding `t` down to its period's start keeps the period that holds `t`, even when it began
    // earlier. Needs a session with a view set.
    const I64 from = view_start(*engine.session(), t);
    const I64 first = std::partition_point(all.begin(), all.end(), [&](const Candle& c) { return c.time < from; }) -
                      all.begin();
    return {shown_range(engine, first, static_cast<I64>(all.size())), first};
}

HigherTimeframeView shown_range(const ReplayEngine& engine, std::int64_t from, std::int64_t to) {
    HigherTimeframeView out;
    if (!engine.session()) return out;
    out.timeframe = shown_timeframe(engine);
    from = std::max<I64>(0, from);
    if (!shows_view(engine)) {
        HistoricalPage page = engine.get_historical_page(to, to - from);
        out.candles = std::move(page.candles);
        out.indicators = std::move(page.indicators);
        return out;
    }
    const auto& all = view_periods(engine);
    to = std::min<I64>(to, static_cast<I64>(all.size()));
    // Leaves before the front() below could meet an empty vector; the timeframe is already filled
    // in.
    if (from >= to) return out;
    CandleTable table;
    table.reserve(static_cast<std::size_t>(to));
    // Rows start at period 0, not at `from`, so that indicators which look back have their history
    // at the start of the range; points_from then drops the earlier points.
    for (I64 i = 0; i < to; ++i) {
        const Candle& c = all[static_cast<std::size_t>(i)];
        table.push_row(static_cast<double>(c.time), c.open, c.high, c.low, c.close, static_cast<double>(c.volume));
    }
    const IndicatorSet set = calculate_indicators(table, engine.session()->view_indicator_config);
    out.candles.assign(all.begin() + from, all.begin() + to);
    out.indicators = points_from(set, out.candles.front().time);
    return out;
}

}  // namespace bv
