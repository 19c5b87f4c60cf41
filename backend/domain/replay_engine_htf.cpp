// The higher timeframe beside the replay, made from the revealed candles.
#include <algorithm>
#include <cmath>

#include "domain/higher_timeframe.h"
#include "domain/json_out.h"
#include "domain/replay_engine.h"
#include "domain/time_zone.h"

namespace bv {

namespace {

using I64 = std::int64_t;

constexpr I64 kDay = 86400;
constexpr I64 kWeek = 7 * kDay;
constexpr I64 kMondayOffset = 4 * kDay;   // 1970-01-01 was a Thursday; 1970-01-05 a Monday

bool known_timeframe(std::string_view code) {
    const auto& all = timeframes();
    return std::any_of(all.begin(), all.end(), [&](const Timeframe& t) { return code == t.code; });
}

}  // namespace

// Maps a time to the start of the period that holds it; candles belong together exactly when this
// gives the same value. A length of zero or less leaves the time as it is, which also avoids
// dividing by it.
std::int64_t period_start(std::int64_t t, std::int64_t tf_seconds, bool ny_close) {
    if (tf_seconds <= 0) return t;
    if (ny_close && tf_seconds == kDay) return ny_close_day_start(t);
    if (ny_close && tf_seconds == kWeek) return ny_close_week_start(t);
    // Weeks are counted from a Monday by shifting, rounding down and shifting back. For t = 0, a
    // Thursday, floor_div(-345600, 604800) is -1, giving -604800 + 345600 = -259200, the Monday
    // three days earlier.
    if (tf_seconds == kWeek) return floor_div(t - kMondayOffset, kWeek) * kWeek + kMondayOffset;
    // Rounds down to a multiple of the length: 5000 with 3600 gives 3600.
    return floor_div(t, tf_seconds) * tf_seconds;
}

// The end is exclusive: it is the start of the next period. For New York days the probe lies 26
// hours after the start, which is 3 hours into the next day after a 23-hour one and 1 hour into it
// after a 25-hour one; period_start then rounds it back to the boundary.
std::int64_t period_end(std::int64_t t, std::int64_t tf_seconds, bool ny_close) {
    const I64 start = period_start(t, tf_seconds, ny_close);
    if (!ny_close || tf_seconds < kDay) return start + std::max<I64>(tf_seconds, 0);
    // A New York day lasts 23 to 25 hours: two hours past the nominal length lie in the next.
    return period_start(start + tf_seconds + 7200, tf_seconds, true);
}

namespace {

// Folds lower[from, end) onto `out`, whose last period (if any) ends before lower[from];
// `first` (when given) receives the index of each new period's first candle.
void fold_range(std::span<const Candle> lower, std::size_t from, I64 tf_seconds, bool ny_close,
                std::vector<Candle>& out, std::vector<std::size_t>* first) {
    for (std::size_t i = from; i < lower.size(); ++i) {
        const Candle& c = lower[i];
        const I64 start = period_start(c.time, tf_seconds, ny_close);
        // Only the last period is compared, so `lower` must be in time order. A gap in the candles
        // produces no empty period; the next candle simply opens a later one.
        if (out.empty() || out.back().time != start) {
            out.push_back({start, c.open, c.high, c.low, c.close, c.volume});
            if (first) first->push_back(i);
            continue;
        }
        // The open stays that of the period's first candle, while the close is overwritten by each
        // later one and ends as the last.
        Candle& p = out.back();
        p.high = std::max(p.high, c.high);
        p.low = std::min(p.low, c.low);
        p.close = c.close;
        p.volume += c.volume;
    }
}

}  // namespace

std::vector<Candle> aggregate_candles(std::span<const Candle> lower, std::int64_t tf_seconds, bool ny_close) {
    std::vector<Candle> out;
    fold_range(lower, 0, tf_seconds, ny_close, out, nullptr);
    return out;
}

// Keeps the folded periods between calls so that a step forward folds only the last period and the
// new candles. The returned reference is to the member itself, so the next call can change what it
// shows.
const std::vector<Candle>& CandleFolding::fold(std::span<const Candle> lower, std::int64_t tf_seconds,
                                               bool ny_close) {
    // The cache is tied to the address of the candles, the length and the day rule; when one of
    // them changes, it starts from nothing.
    if (lower.data() != source_ || tf_seconds != tf_seconds_ || ny_close != ny_close_) {
        source_ = lower.data();
        tf_seconds_ = tf_seconds;
        ny_close_ = ny_close;
        folded_ = 0;
        periods_.clear();
        first_.clear();
    }
    // Equal length over the same source is taken to mean unchanged candles, so an edit in place
    // would not be noticed here.
    if (folded_ == lower.size()) return periods_;
    // Periods from the cut on are folded again: the last one kept may have been forming
    // (going forward) or hold candles no longer revealed (after a rewind).
    while (!first_.empty() && first_.back() >= lower.size()) {
        first_.pop_back();
        periods_.pop_back();
    }
    // The last kept period is dropped and folded again from its first candle. With four candles to
    // a period and first_ = {0, 4}, going from 6 to 7 candles refolds from 4; a rewind to 3 has
    // already dropped the period at 4, and the fold restarts at 0.
    std::size_t from = 0;
    if (!first_.empty()) {
        from = first_.back();
        first_.pop_back();
        periods_.pop_back();
    }
    // periods_ and first_ grow together, one index for each period, which the popping above relies
    // on.
    fold_range(lower, from, tf_seconds, ny_close, periods_, &first_);
    folded_ = lower.size();
    return periods_;
}

bool valid_higher_timeframe(std::string_view timeframe, std::string_view granularity) {
    if (!known_timeframe(timeframe) || !known_timeframe(granularity)) return false;
    const I64 hi = timeframe_seconds(timeframe), lo = timeframe_seconds(granularity);
    // The length must be strictly greater and a whole multiple: 3600 over 900 passes, 900 over 600
    // leaves 300 and is refused.
    return hi > lo && hi % lo == 0;
}

SidePeriods side_periods(const ReplayEngine& engine, std::string_view timeframe, std::optional<std::int64_t> since,
                         std::size_t limit, std::size_t slot) {
    SidePeriods out;
    const ReplayState* st = engine.session();
    if (!st) return out;
    const I64 seconds = timeframe_seconds(timeframe);
    // Each slot has its own folding, so two side charts of different timeframes do not reset each
    // other's cache. at() throws for a slot that does not exist.
    const std::vector<Candle>& all = st->side_charts.at(slot).folding.fold(engine.get_visible_candles(), seconds, st->ny_close);
    out.all = all;
    // Starts at the last `limit` periods: 500 periods with a limit of 300 start at index 200.
    out.first = all.size() > limit ? all.size() - limit : 0;
    if (since) {
        // A given `since` replaces the limit. It is rounded down to its period's start so that the
        // period already sent, which may have grown, is included again.
        const I64 from = period_start(*since, seconds, st->ny_close);
        out.first = static_cast<std::size_t>(
            std::lower_bound(all.begin(), all.end(), from, [](const Candle& c, I64 t) { return c.time < t; }) -
            all.begin());
    }
    const auto next = static_cast<std::size_t>(st->current_index + 1);
    // The last period is still forming when the next candle, not yet revealed, starts in the same
    // period. At the end of the data there is no next candle and the answer is false.
    out.last_forming = !all.empty() && st->current_index >= 0 && next < st->all_candles.size() &&
                       period_start(st->all_candles[next].time, seconds, st->ny_close) == all.back().time;
    return out;
}

HigherTimeframeView higher_timeframe_view(const ReplayEngine& engine, std::string_view timeframe,
                                          const ojson& indicator_config, std::optional<std::int64_t> since,
                                          std::size_t limit, std::size_t slot) {
    HigherTimeframeView view;
    view.timeframe = std::string(timeframe);
    const SidePeriods side = side_periods(engine, timeframe, since, limit, slot);
    if (side.all.empty()) return view;
    CandleTable table;
    table.reserve(side.all.size());
    for (const Candle& c : side.all)
        table.push_row(static_cast<double>(c.time), c.open, c.high, c.low, c.close, static_cast<double>(c.volume));
    // Calculated over the whole folded series and cut afterwards, so the first candles shown have
    // values based on the periods before them.
    const IndicatorSet set = calculate_indicators(table, indicator_config);
    view.candles.assign(side.all.begin() + static_cast<std::ptrdiff_t>(side.first), side.all.end());
    if (view.candles.empty()) return view;
    // Points older than the first candle sent are dropped, and so are NaN values, which leaves the
    // series free to start later than the candles.
    const I64 lo = view.candles.front().time;
    for (std::size_t k = 0; k < kSeriesCount; ++k)
        for (const IndicatorPoint& p : set.points[k])
            if (p.time >= lo && !std::isnan(p.value)) view.indicators.points[k].push_back(p);
    return view;
}

bool valid_side_timeframe(std::string_view timeframe, std::string_view granularity) {
    // A side chart may also repeat the replay's own timeframe, which valid_higher_timeframe
    // refuses because it asks for a longer one.
    return (timeframe == granularity && known_timeframe(timeframe)) || valid_higher_timeframe(timeframe, granularity);
}

bool shows_higher_timeframe(const ReplayEngine& engine) {
    if (!engine.session()) return false;
    const auto& sides = engine.session()->side_charts;
    return std::any_of(sides.begin(), sides.end(), [](const auto& c) { return !c.timeframe.empty(); });
}

std::string htf_message(const ReplayEngine& engine, std::size_t slot, std::optional<std::int64_t> since) {
    HigherTimeframeView view;
    // With no session, a slot out of range or a slot without a timeframe, the message is still
    // written, with an empty timeframe and no candles.
    if (engine.session() && slot < ReplayState::kSideCharts) {
        const auto& side = engine.session()->side_charts[slot];
        if (!side.timeframe.empty())
            view = higher_timeframe_view(engine, side.timeframe, side.indicator_config, since, kSideChartPeriods, slot);
    }
    json_text::Writer w;
    // The type tells the receiver how to use the candles: with `since` they are an update from
    // that period on, without it the full window.
    w.begin_object().field("type", since ? "replay_htf_update" : "replay_htf").field("timeframe", view.timeframe);
    w.key("candles");
    json_out::write(w, view.candles);
    w.key("indicators");
    json_out::write_points(w, view.indicators);
    w.field("current_index", engine.session() ? engine.session()->current_index : std::int64_t{0});
    w.field("slot", static_cast<std::int64_t>(slot));
    w.end_object();
    return w.take();
}

}  // namespace bv
