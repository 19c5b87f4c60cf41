// Replay session, views, stepping, simulated trades and statistics.
#include "domain/replay_engine.h"
#include "domain/higher_timeframe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string_view>
#include <unordered_map>

#include "domain/intrabar.h"
#include "support/limits.h"
#include "support/log.h"
#include "support/rounding.h"
#include "support/values.h"

namespace bv {

namespace {

using I64 = std::int64_t;

// Signed overflow is undefined in C++, so the difference is clamped to the nearest end of the
// range. Overflow needs operands of opposite sign: subtracting a positive b can pass the minimum,
// subtracting a negative b the maximum. For example 0 minus the smallest 64-bit value would be
// 2^63 and gives the maximum.
I64 sat_sub(I64 a, I64 b) {
    I64 r;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<I64>::min() : std::numeric_limits<I64>::max();
    return r;
}

// A set whose point lists are empty still counts as filled when it has raw arrays, because
// step_indicator_at reads those and not the lists.
bool set_is_empty(const IndicatorSet& s) {
    return std::all_of(s.points.begin(), s.points.end(), [](const auto& pts) { return pts.empty(); }) && !s.has_raw;
}

// Eight hex digits, zero padded, from one generator per thread, so that concurrent callers share
// no generator state and need no lock.
std::string new_trade_id() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    std::uint32_t v = static_cast<std::uint32_t>(gen());
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Target time of a start date: numbers and digit texts (at most one point) are Unix
// seconds; any other text is read as "%Y-%m-%d" before its first space (midnight UTC).
double start_target(const ojson& v) {
    // A boolean is read as the number 1 or 0, not refused like the other types that are neither
    // number nor text.
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) throw std::runtime_error("unsupported start date " + json_text::dump(v));
    const std::string& s = v.get_ref<const std::string&>();
    // An empty text must not pass as a number, so it goes on to the date parser.
    bool digits = !s.empty();
    bool point = false, any_digit = false;
    // The scan stops at the first character that is neither a digit nor a first point.
    // "1700000000.5" stays numeric, "2024-01-05" leaves at its first dash, and a sign or a second
    // point also sends the text to the date parser.
    for (char c : s) {
        if (c >= '0' && c <= '9') { any_digit = true; continue; }
        if (c == '.' && !point) { point = true; continue; }
        digits = false;
        break;
    }
    // any_digit keeps out the text ".", which passes the scan but holds no number.
    if (digits && any_digit) return std::strtod(s.c_str(), nullptr);
    // Without a space find returns npos and substr takes the whole text; "2024-03-05 10:00" is cut
    // to "2024-03-05", so the time of day has no effect.
    std::string part = s.substr(0, s.find(' '));
    return static_cast<double>(parse_ymd_or_throw(part));
}

// The point lists of `set` restricted to the times of `candles`, null values left out.
IndicatorSet filter_to_times(const IndicatorSet& set, const PerSeries<bool>& sorted,
                             std::span<const Candle> candles) {
    IndicatorSet out;
    // Needed before front() and back() below, which must not be called on an empty vector.
    if (candles.empty()) return out;
    std::vector<I64> times;
    times.reserve(candles.size());
    for (const auto& c : candles) times.push_back(c.time);
    // binary_search below needs ascending times, and the candles are not assumed to be in order.
    // Removing duplicates just shortens the search.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    const I64 lo = times.front(), hi = times.back();
    auto in_window = [&](I64 t) { return std::binary_search(times.begin(), times.end(), t); };
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        const auto& pts = set.points[k];
        auto first = pts.begin(), last = pts.end();
        // A list flagged as sorted is narrowed to the part between lo and hi by two binary
        // searches; any other list is scanned whole. The flags must describe this very set, or
        // points inside the window could be cut off.
        if (sorted[k]) {
            first = std::lower_bound(pts.begin(), pts.end(), lo,
                                     [](const IndicatorPoint& p, I64 t) { return p.time < t; });
            last = std::upper_bound(first, pts.end(), hi,
                                    [](I64 t, const IndicatorPoint& p) { return t < p.time; });
        }
        auto& dst = out.points[k];
        // The bounds test is there for unsorted lists, where it spares most far-off points the
        // binary search. The search itself drops points that fall between two candle times. The
        // raw arrays are not carried over, so has_raw stays false in the result.
        for (auto it = first; it != last; ++it)
            if (!std::isnan(it->value) && it->time >= lo && it->time <= hi && in_window(it->time)) dst.push_back(*it);
    }
    return out;
}

// Moves the trades for which `pred` (which may change them) holds to the end of `to`,
// in list order; the others keep their order. No allocation when nothing moves.
template <class Pred>
void move_matching(std::vector<Trade>& from, std::vector<Trade>& to, Pred pred) {
    // Compacts in place: r reads every trade once, w is where the next kept one goes. With five
    // trades of which the second and fourth match, the first, third and fifth end in slots 0 to 2,
    // w is 3 and the last two slots are erased. `from` and `to` must be different vectors, and
    // `pred` must not add to or remove from either.
    std::size_t w = 0;
    for (std::size_t r = 0; r < from.size(); ++r) {
        if (pred(from[r])) {
            to.push_back(std::move(from[r]));
        } else {
            // The test avoids moving a trade onto itself while nothing has been taken out yet.
            if (w != r) from[w] = std::move(from[r]);
            ++w;
        }
    }
    from.erase(from.begin() + static_cast<std::ptrdiff_t>(w), from.end());
}


// The exit fields cleared.
void forget_exit(Trade& t) {
    t.exit_time.reset();
    t.exit_price.reset();
    t.pnl_pips.reset();
    t.pnl_usd.reset();
    t.result.reset();
    t.exit_rule.reset();
    t.r_multiple.reset();
    t.closed_at.reset();
}

// Back to an open trade: the exit fields cleared, the costs those of the entry.
void clear_exit(Trade& t, const Instrument& ins) {
    forget_exit(t);
    charge_entry(t, ins);
}

// The stop-loss a trailing stop gives after `candle`: `dist` behind the candle's
// favourable extreme (the bid's high for a buy, the ask's low for a sell), never back.
void trail_one(Trade& t, const Candle& candle, double dist, double spread) {
    if (t.direction == Side::buy) {
        // With a high of 1.1050 and a distance of 0.0020 the stop goes to 1.1030. A later high of
        // 1.1040 gives 1.1020, which is lower, so the stop stays. A trade without a stop-loss
        // takes the first level computed.
        const double level = tidy(candle.high - dist);
        if (!level_set(t.stop_loss) || level > *t.stop_loss) t.stop_loss = level;
    } else {
        // The candle holds bid prices and a sell closes at the ask, hence the spread: a low of
        // 1.1000 with a spread of 0.0002 and a distance of 0.0020 gives 1.1022, and the stop can
        // just move down from there.
        const double level = tidy(candle.low + spread + dist);
        if (!level_set(t.stop_loss) || level < *t.stop_loss) t.stop_loss = level;
    }
}

// An order filled after the moment a rewind goes back to, pending again as it was placed:
// no fill, no charges, no trailing yet, its own stop-loss as the risk.
void back_to_pending(Trade& t) {
    // The caller must have checked that placed_time is set, since it is dereferenced below. The
    // entry price needs no restoring: check_pending_orders fills an order at its own price and
    // leaves that field alone.
    t.status = TradeStatus::pending;
    // Filling replaced entry_time with the time of the fill candle and kept the placing time in
    // placed_time; this reverses the swap, so a second fill starts from the same data as the
    // first.
    t.entry_time = *t.placed_time;
    t.placed_time.reset();
    t.opened_at.reset();
    forget_exit(t);
    t.commission_usd = 0.0;
    t.costs_usd = 0.0;
    if (t.trailing_stop_pips) {
        // While the trade was open the trailing may have moved stop_loss; trail_base is the level
        // it started from. Without trail_since no trailing has begun, and stop_loss is still the
        // order's own.
        if (t.trail_since) t.stop_loss = t.trail_base;
        t.trail_since.reset();
        t.trail_base.reset();
    }
    t.initial_stop_loss = level_set(t.stop_loss) ? t.stop_loss : std::nullopt;
}

// True means that both optionals are set, so callers may dereference them without a further test.
// Orders still pending have no trail_since and do not trail.
bool trails(const Trade& t) { return t.trailing_stop_pips && *t.trailing_stop_pips > 0 && t.trail_since; }

// Returns a pointer into the list, or null when the id is not there. It is valid until that list
// grows, shrinks or is compacted.
Trade* find_trade(std::vector<Trade>& list, std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Trade& t) { return t.id == id; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------- state

std::string new_session_id() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    return buf;
}

// Records per series whether a binary search by time may be used. Equal times and empty lists
// count as sorted. It must run again whenever all_indicators is replaced, as start_session and
// change_base do, because the lookups rely on these flags without checking the order themselves.
void ReplayState::index_indicators() {
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        const auto& pts = all_indicators.points[k];
        points_sorted[k] = std::is_sorted(pts.begin(), pts.end(),
                                          [](const IndicatorPoint& a, const IndicatorPoint& b) { return a.time < b.time; });
    }
}

// The common range check for the cursor: set_cursor stores any index it is given, so callers must
// be ready for null. The pointer refers into all_candles and does not survive a replacement of
// that vector.
const Candle* ReplayState::current_candle() const {
    if (current_index < 0 || current_index >= static_cast<I64>(all_candles.size())) return nullptr;
    return &all_candles[static_cast<std::size_t>(current_index)];
}

// A candle's time is its start, and the replay shows it whole, so the moment reached is its end:
// standing on the 10:00 candle of a one-hour timeframe means 11:00. Without a current candle the
// result is 0.
std::int64_t ReplayState::replayed_moment() const {
    const Candle* c = current_candle();
    return c ? c->time + timeframe_seconds(granularity) : 0;
}

void ReplayState::pin_trade_moments() {
    // The length must be that of the timeframe in which the trades were made, which is why
    // change_base calls this before it assigns the new granularity.
    const std::int64_t len = timeframe_seconds(granularity);
    for (auto* list : {&open_trades, &closed_trades, &future_trades, &pending_trades, &future_pending_trades})
        for (Trade& t : *list) pin_moments(t, len);
    // The trades kept in the edit log are pinned too, because undo_edits_after can put one of them
    // back as a live order.
    for (TradeEdit& e : trade_edits) pin_moments(e.before, len);
}

std::string iso_utc(std::int64_t seconds, std::int64_t micros) {
    std::int64_t days = seconds / 86400, rem = seconds % 86400;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder and
    // borrows a day. For -1 the days go from 0 to -1 and the remainder from -1 to 86399, giving
    // 1969-12-31T23:59:59.
    if (rem < 0) { rem += 86400; --days; }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                          static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    // The fraction appears just when it is not zero, so the text comes in two lengths and readers
    // must accept both.
    if (micros != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        out += buf;
    }
    out += "+00:00";
    return out;
}

std::string iso_utc_now() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::int64_t s = us / 1000000, f = us % 1000000;
    // The same borrow as in iso_utc, one level down: the fraction must lie between 0 and 999999 to
    // fit its six digits.
    if (f < 0) { f += 1000000; --s; }
    return iso_utc(s, f);
}

ReplayEngine::ReplayEngine(std::filesystem::path dir) : backtests_dir(std::move(dir)) {}

// ---------------------------------------------------------------- session, views

void ReplayEngine::start_session(std::vector<Candle> candles, Instrument instrument, std::string granularity,
                                 double initial_balance, IndicatorSet indicators, std::string from_date,
                                 const ojson& start_date) {
    // Index 0 is also the answer when no start date is given, when it cannot be read, and when it
    // lies after the last candle.
    I64 start_index = 0;
    if (values::truthy(start_date) && !candles.empty()) {
        try {
            const double target = start_target(start_date);
            for (std::size_t i = 0; i < candles.size(); ++i) {
                // Takes the first candle at or after the target: with candles at 100, 200 and 300
                // a target of 150 gives index 1.
                if (static_cast<double>(candles[i].time) >= target) {
                    start_index = static_cast<I64>(i);
                    log_line("[REPLAY] Found precise starting index " + std::to_string(i) + " for target " +
                             json_text::real_text(target));
                    break;
                }
            }
        } catch (const std::exception& e) {
            // An unreadable start date does not stop the session from opening; it is logged and
            // the replay begins at the first candle.
            log_line(std::string("[REPLAY] Error finding start index: ") + e.what());
            start_index = 0;
        }
    }

    // The new session is built aside and installed by the last statement, so an exception on the
    // way leaves the previous session in place.
    auto st = std::make_unique<ReplayState>();
    st->instrument = instrument.name;
    st->instrument_info = std::move(instrument);
    st->granularity = std::move(granularity);
    st->all_candles = std::move(candles);
    if (!set_is_empty(indicators)) st->all_indicators = std::move(indicators);
    st->current_index = start_index;
    st->is_playing = false;
    st->speed = 1.0;
    st->balance = initial_balance;
    st->initial_balance = initial_balance;
    st->created_at = iso_utc_now();
    // An explicit from_date wins over the start date, which is otherwise kept as text; with
    // neither the field stays as it was constructed.
    if (!from_date.empty()) st->from_date = std::move(from_date);
    else if (start_date.is_string()) st->from_date = start_date.get<std::string>();
    else if (!start_date.is_null()) st->from_date = values::to_text(start_date);
    st->drawings = ojson::array();
    // Comes after all_indicators has been filled, since the flags describe its lists.
    st->index_indicators();
    state = std::move(st);
}

namespace {
// Guards the setters, which have no sensible result without a session. The queries below test
// `state` themselves and return empty results instead.
ReplayState& needed(const std::unique_ptr<ReplayState>& state) {
    if (!state) throw std::logic_error("the replay has no session");
    return *state;
}
}  // namespace

void ReplayEngine::set_target_date(std::string date) { needed(state).target_date = std::move(date); }

void ReplayEngine::set_costs(double spread_pips, double commission_per_lot) {
    ReplayState& st = needed(state);
    // Trades already opened or placed are not touched: open_trade copied the figures of its own
    // time into each of them.
    st.spread_pips = spread_pips;
    st.commission_per_lot = commission_per_lot;
}

void ReplayEngine::set_ny_close(bool on) {
    ReplayState& st = needed(state);
    if (st.ny_close == on) return;
    // The flag is changed first, so that the view set again below is worked out with the new start
    // of the day.
    st.ny_close = on;
    // The view's period count depends on where days begin.
    if (!st.view_timeframe.empty()) set_view(*this, std::string(st.view_timeframe), st.view_indicator_config);
}

void ReplayEngine::set_playing(bool playing, std::optional<double> speed) {
    ReplayState& st = needed(state);
    st.is_playing = playing;
    // Without a speed the one set before is kept.
    if (speed) st.speed = *speed;
}

void ReplayEngine::set_drawings(ojson drawings) { needed(state).drawings = std::move(drawings); }
void ReplayEngine::set_studies(std::vector<studies::StudySetup> setups) {
    needed(state).studies = studies::ChartStudies(std::move(setups));
}

void ReplayEngine::set_side_chart(std::size_t slot, std::string timeframe, ojson indicator_config) {
    // at() throws std::out_of_range for a slot that does not exist, before anything has changed.
    // The chart's studies are left as they are; set_side_studies replaces those.
    auto& side = needed(state).side_charts.at(slot);
    side.timeframe = std::move(timeframe);
    side.indicator_config = std::move(indicator_config);
}

void ReplayEngine::set_side_studies(std::size_t slot, std::vector<studies::StudySetup> setups) {
    needed(state).side_charts.at(slot).studies = studies::ChartStudies(std::move(setups));
}

void ReplayEngine::set_cursor(std::int64_t index) {
    // Places the cursor without replaying: no order is filled, no stop tested, no trade taken
    // back, and the index is not clamped. Use seek_to when trades must follow the move.
    needed(state).current_index = index;
    challenge_after_rewind();
}

void ReplayEngine::set_challenge(std::optional<ChallengeRules> rules) {
    ReplayState& st = needed(state);
    if (!rules) {
        // Calling without rules ends the challenge; the checks after candles, trades and rewinds
        // then do nothing.
        st.challenge.reset();
        return;
    }
    st.challenge = start_challenge(std::move(*rules), st, st.current_candle(), timeframe_seconds(st.granularity));
}

void ReplayEngine::challenge_on_candle(const Candle& candle, std::span<const Trade> closed) {
    // The three challenge helpers dereference `state` untested, so their callers must have made
    // sure that there is a session.
    ReplayState& st = *state;
    if (!st.challenge) return;
    // Minute candles are held under the start time of the candle they belong to. Null tells the
    // callee that none are held, which differs from holding an empty list.
    const auto held = st.minute_candles.find(candle.time);
    challenge_candle(*st.challenge, st, candle, timeframe_seconds(st.granularity), closed,
                     held == st.minute_candles.end() ? nullptr : &held->second);
}

void ReplayEngine::challenge_after_trade() {
    ReplayState& st = *state;
    // Without a current candle there is no price to judge the account at, so the check is skipped.
    if (const Candle* c = st.current_candle(); st.challenge && c)
        challenge_now(*st.challenge, st, *c, timeframe_seconds(st.granularity));
}

void ReplayEngine::challenge_after_rewind() {
    ReplayState& st = *state;
    if (st.challenge)
        challenge_rewind(*st.challenge, st, st.all_candles, st.current_index, timeframe_seconds(st.granularity));
}

void ReplayEngine::change_base(std::vector<Candle> candles, std::string granularity, IndicatorSet indicators,
                               std::string from_date) {
    if (!state) throw std::logic_error("change_base needs a replay session");
    ReplayState& st = *state;
    // The moment reached must be read while the old candles and granularity are still in place; it
    // is the one thing that carries the replay's position over to the new candles.
    const I64 clock = st.replayed_moment();
    st.pin_trade_moments();   // the trades' times name the old candles
    st.granularity = std::move(granularity);
    st.all_candles = std::move(candles);
    st.candles_ref.reset();   // it named the candles replaced
    st.all_indicators = std::move(indicators);
    st.from_date = std::move(from_date);
    st.is_playing = false;
    // The minute candles are keyed by the old candles' times and the view was folded from those
    // candles, so both are dropped and not converted.
    st.minute_candles.clear();
    st.view_timeframe.clear();
    st.view_folding = {};
    st.view_total = 0;
    for (auto& side : st.side_charts) {
        // Decided before the assignment below, which moves the timeframe out of the old chart.
        const bool kept = valid_side_timeframe(side.timeframe, st.granularity);
        // The chart is rebuilt and not edited, so everything computed from the old candles goes.
        // Its timeframe and indicator settings survive when still valid against the new base, and
        // the studies restart from their setups alone.
        side = ReplayState::SideChart{kept ? std::move(side.timeframe) : std::string(),
                                      kept ? std::move(side.indicator_config) : ojson(), {},
                                      studies::ChartStudies(side.studies.setups())};
    }
    st.index_indicators();
    // Picks the last new candle that had ended by the old moment, so that the change reveals no
    // later price. At 11:00 a change from one hour to fifteen minutes lands on the 10:45 candle.
    st.current_index = last_index_ended_by(clock);
    // A longer timeframe can put the clock back: from 11:30 on half-hour candles to the 10:00
    // one-hour candle, which ends at 11:00. An order placed at 11:30 then has to wait until the
    // replay gets there again.
    if (const Candle* c = st.current_candle()) defer_pending_after(c->time);
}

std::optional<Candle> ReplayEngine::get_current_candle() const {
    if (!state) return std::nullopt;
    const Candle* c = state->current_candle();
    if (!c) return std::nullopt;
    return *c;
}

namespace {

// The time of the session's current candle, if there is one.
std::optional<I64> current_time(const std::unique_ptr<ReplayState>& state) {
    const Candle* c = state ? state->current_candle() : nullptr;
    if (!c) return std::nullopt;
    return c->time;
}

// End of the points at or before `t` in a list sorted by time.
std::vector<IndicatorPoint>::const_iterator sorted_end(const std::vector<IndicatorPoint>& pts, I64 t) {
    // upper_bound finds the first point later than t, so a point exactly at t is included. The
    // list must be sorted by time.
    return std::upper_bound(pts.begin(), pts.end(), t, [](I64 v, const IndicatorPoint& p) { return v < p.time; });
}

}  // namespace

IndicatorSet ReplayEngine::get_current_indicators() const {
    IndicatorSet out;
    // The cut is at the current candle's time, so the result holds no point from candles not yet
    // replayed. The raw arrays are left out.
    const auto t = current_time(state);
    if (!t) return out;
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        const auto& pts = state->all_indicators.points[k];
        auto& dst = out.points[k];
        if (state->points_sorted[k]) {
            dst.assign(pts.begin(), sorted_end(pts, *t));
        } else {
            for (const auto& p : pts)
                if (p.time <= *t) dst.push_back(p);
        }
    }
    return out;
}

PerSeries<std::optional<IndicatorPoint>> ReplayEngine::current_last_points() const {
    PerSeries<std::optional<IndicatorPoint>> out;
    const auto t = current_time(state);
    if (!t) return out;
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        const auto& pts = state->all_indicators.points[k];
        if (state->points_sorted[k]) {
            auto end = sorted_end(pts, *t);
            // An end equal to the beginning means the series has no point yet, as in its warm-up,
            // and its entry stays empty.
            if (end != pts.begin()) out[k] = *(end - 1);
        } else {
            // Without order the last matching entry of the list is taken, not the latest in time:
            // the same point that get_current_indicators would put last.
            for (auto it = pts.rbegin(); it != pts.rend(); ++it)
                if (it->time <= *t) { out[k] = *it; break; }
        }
    }
    return out;
}

std::optional<IndicatorPoint> ReplayEngine::step_indicator_at(int series, std::int64_t index) const {
    // A direct lookup in the raw arrays, whose entries line up with the candles by index, so a
    // step needs no search through the point lists. The lower bound on `series` also catches the
    // -1 that series_of gives for an unknown name.
    if (!state || !state->all_indicators.has_raw || series < 0 || series >= static_cast<int>(kSeriesCount))
        return std::nullopt;
    const auto& raw = state->all_indicators.raw[static_cast<std::size_t>(series)];
    // The index is tested against both vectors, since the value comes from one and the time from
    // the other.
    if (index < 0 || index >= static_cast<I64>(raw.size()) || index >= static_cast<I64>(state->all_candles.size()))
        return std::nullopt;
    double v = raw[static_cast<std::size_t>(index)];
    // NaN marks a row for which the series has no point, so it is reported as no value.
    if (std::isnan(v)) return std::nullopt;
    return IndicatorPoint{state->all_candles[static_cast<std::size_t>(index)].time, v};
}

std::optional<IndicatorPoint> ReplayEngine::current_step_indicator(std::string_view key) const {
    if (!state) return std::nullopt;
    return step_indicator_at(series_of(key), state->current_index);
}

std::span<const Candle> ReplayEngine::get_visible_candles() const {
    if (!state || state->current_index < 0) return {};
    // The current candle itself is visible, hence the added one; an index past the end is cut to
    // the whole history. The span refers into all_candles and must not be kept across a change of
    // base.
    std::size_t n = std::min<std::size_t>(state->all_candles.size(), static_cast<std::size_t>(state->current_index) + 1);
    return {state->all_candles.data(), n};
}

CandleWindow ReplayEngine::get_candles_window(std::int64_t center_index, std::int64_t window) const {
    CandleWindow out;
    if (!state) return out;
    out.has_session = true;
    const I64 n = static_cast<I64>(state->all_candles.size());
    // `window` counts the candles before the center, which is included as well: center 100 and
    // window 50 give indices 50 to 100, 51 candles. Near the beginning the start is held at 0, so
    // center 10 gives 0 to 10.
    const I64 start = std::max<I64>(0, sat_sub(center_index, window));
    const I64 end = std::min(center_index, n - 1);   // inclusive
    // A negative center or an empty history makes end fall below start; the candle list then stays
    // empty and no iterator is formed outside the vector.
    if (start <= end)
        out.candles.assign(state->all_candles.begin() + start, state->all_candles.begin() + end + 1);
    out.indicators = filter_to_times(state->all_indicators, state->points_sorted, out.candles);
    // The center's position counted from the window's first candle, 50 in the example of center
    // 100 and window 50. Adding global_offset leads back to the index in the whole history.
    out.local_focus = sat_sub(center_index, start);
    out.global_offset = start;
    out.has_more_history = start > 0;
    return out;
}

HistoricalPage ReplayEngine::get_historical_page(std::int64_t before_global_index, std::int64_t count) const {
    HistoricalPage out;
    if (!state) return out;
    out.has_session = true;
    const I64 n = static_cast<I64>(state->all_candles.size());
    // The candle at before_global_index is excluded, as the reader already has it: 100 with a
    // count of 50 gives indices 50 to 99. Passing new_offset, here 50, as the next
    // before_global_index continues without gap or overlap.
    const I64 start = std::max<I64>(0, sat_sub(before_global_index, count));
    const I64 end = std::min(before_global_index, n);   // exclusive
    if (start < end) out.candles.assign(state->all_candles.begin() + start, state->all_candles.begin() + end);
    out.indicators = filter_to_times(state->all_indicators, state->points_sorted, out.candles);
    out.has_more = start > 0;
    out.new_offset = start;
    return out;
}

// ---------------------------------------------------------------- stepping

std::pair<std::vector<Candle>, std::vector<Trade>> ReplayEngine::step_forward(std::int64_t bars) {
    std::pair<std::vector<Candle>, std::vector<Trade>> out;
    if (!state) return out;
    // Candles are replayed one by one even over long distances, because fills, exits and trailing
    // stops each depend on the state the candle before left.
    for (I64 k = 0; k < bars; ++k) {
        ReplayState& st = *state;
        // A cursor before the beginning, whatever its value, steps to the first candle.
        const I64 next = std::max<I64>(st.current_index + 1, 0);
        // Running out of history is no error: the result just holds fewer candles than asked for.
        if (next >= static_cast<I64>(st.all_candles.size())) break;
        st.current_index = next;
        const Candle candle = st.all_candles[static_cast<std::size_t>(next)];
        // Orders fill before exits are tested, so that a trade filled on this candle can also be
        // stopped out on it.
        check_pending_orders(candle);
        auto closed = check_sl_tp(candle);
        // Trailing comes after the exit tests. Otherwise a stop raised by this candle's high could
        // be hit by the same candle's low, although the low may have come first.
        trail_stops(candle);
        // After the candle's tests: a trade opened, or an order placed, at a candle's
        // close neither exits nor fills on that candle.
        restore_future_trades(candle);
        // If this ran before check_pending_orders, an order placed at this candle's close would be
        // tested against a range that was over when it was placed.
        restore_future_pending(candle);
        // Must come before the loop below, which moves the closed trades out of the list.
        challenge_on_candle(candle, closed);
        for (auto& t : closed) out.second.push_back(std::move(t));
        out.first.push_back(candle);
    }
    return out;
}

std::int64_t ReplayEngine::step_backward(std::int64_t bars) {
    if (!state) return 0;
    ReplayState& st = *state;
    // A negative count is treated as 0. Even then the calls below run, and bring the trades in
    // line with the end of the current candle.
    if (bars < 0) bars = 0;
    I64 target = std::max<I64>(0, sat_sub(st.current_index, bars));
    const I64 n = static_cast<I64>(st.all_candles.size());
    if (n > 0) {
        // The cursor may have been set beyond the history, so the target is cut to a candle that
        // exists before its time is read.
        target = std::min(target, n - 1);
        const I64 t = st.all_candles[static_cast<std::size_t>(target)].time;
        // The order of these two calls matters: the first can turn filled orders back into pending
        // ones, and the second then sets aside those placed after the target.
        cancel_trades_after(t);
        defer_pending_after(t);
    }
    st.current_index = target;
    // Trades that were closed may be open again or gone, so the balance is worked out anew, and
    // before the challenge is rewound, which is given the state.
    state->recalculate_balance();
    challenge_after_rewind();
    return target;
}

void ReplayEngine::seek_to(std::int64_t index) {
    if (!state) return;
    const I64 n = static_cast<I64>(state->all_candles.size());
    // The lower bound is applied last, so an empty history, where n - 1 is -1, gives 0.
    index = std::max<I64>(0, std::min(index, n - 1));
    const I64 diff = index - state->current_index;
    // Moving forward goes through every candle between, so orders fill and trades exit as in
    // normal replay; moving back undoes them.
    if (diff > 0) step_forward(diff);
    else if (diff < 0) step_backward(-diff);
}

std::optional<ReplayEngine::JumpTarget> ReplayEngine::jump_target(std::int64_t t) const {
    if (!state || state->all_candles.empty()) return std::nullopt;
    const auto& candles = state->all_candles;
    // A time before the history leads to the first candle, with the flag telling the caller that
    // the target was not covered.
    if (t < candles.front().time) return JumpTarget{0, true};
    // The last candle covers its whole length, so the limit is its end and not its start; from
    // that moment on there is nothing to jump to.
    if (t >= candles.back().time + timeframe_seconds(state->granularity)) return std::nullopt;
    // Finds the last candle that starts at or before t. With starts at 0, 60 and 120 a time of 75
    // gives partition point 2 and index 1. A time inside a gap gives the candle before the gap.
    // Subtracting one is valid because the first candle starts no later than t.
    auto it = std::partition_point(candles.begin(), candles.end(), [&](const Candle& c) { return c.time <= t; });
    return JumpTarget{static_cast<I64>(it - candles.begin()) - 1, false};
}

std::int64_t ReplayEngine::last_index_ended_by(std::int64_t moment) const {
    if (!state) return 0;
    const auto& candles = state->all_candles;
    const I64 len = timeframe_seconds(state->granularity);
    // Candle ends grow with their times: the first candle ending after the moment.
    auto it = std::partition_point(candles.begin(), candles.end(),
                                   [&](const Candle& c) { return c.time <= moment - len; });
    // When no candle has ended by that moment the first one is returned all the same, so 0 does
    // not prove that candle 0 has ended.
    return it == candles.begin() ? 0 : static_cast<I64>(it - candles.begin()) - 1;
}

void ReplayEngine::defer_pending_after(std::int64_t t) {
    if (!state) return;
    const I64 len = timeframe_seconds(state->granularity), moment = t + len;
    // An order placed exactly at the moment stays. restore_future_pending uses the opposite
    // comparison, so for a given moment an order belongs to exactly one of the two lists.
    move_matching(state->pending_trades, state->future_pending_trades,
                  [&](const Trade& tr) { return placed_moment(tr, len) > moment; });
}

void ReplayEngine::restore_future_pending(const Candle& candle) {
    if (!state || state->future_pending_trades.empty()) return;
    const I64 len = timeframe_seconds(state->granularity), moment = candle.time + len;
    move_matching(state->future_pending_trades, state->pending_trades,
                  [&](const Trade& tr) { return placed_moment(tr, len) <= moment; });
}

void ReplayEngine::cancel_trades_after(std::int64_t t) {
    if (!state) return;
    ReplayState& st = *state;
    const Instrument& ins = st.instrument_info;
    // Events count by their moments: the moment of the candle at T is its end.
    const I64 len = timeframe_seconds(st.granularity), moment = t + len;
    auto opened_after = [&](const Trade& tr) { return opened_moment(tr, len) > moment; };
    // Edits are undone before trades change lists, because back_to_pending and retrail_to work
    // from the stop-loss and trailing fields, which must first be those valid at T.
    undo_edits_after(moment);
    // Orders filled after T: pending again (deferred below when placed after T too).
    for (auto* list : {&st.open_trades, &st.closed_trades})
        move_matching(*list, st.pending_trades, [&](Trade& tr) {
            // Market trades have no placed_time and become future trades below. Split-off parts
            // share their parent's opening, but are left here so that they can be merged into it
            // and not become orders of their own.
            if (!opened_after(tr) || !tr.placed_time || tr.parent_id) return false;
            back_to_pending(tr);
            return true;
        });
    move_matching(st.open_trades, st.future_trades, [&](Trade& tr) {
        if (!opened_after(tr)) return false;
        tr.status = TradeStatus::future;
        return true;
    });
    // Closed trades: undone entirely (future) or reopened; parts closed after T go back
    // into the trade they were split from.
    std::vector<Trade> parts;
    std::size_t w = 0;
    auto& closed = st.closed_trades;
    for (std::size_t r = 0; r < closed.size(); ++r) {
        Trade& tr = closed[r];
        // An exit time of 0 counts as no exit.
        const bool exit_after = tr.exit_time && *tr.exit_time != 0 && closed_moment(tr, len) > moment;
        // Parts are set aside until the loop has ended, since their parent may itself be a closed
        // trade further down the list that has yet to be reopened.
        if (tr.parent_id && exit_after) {
            parts.push_back(std::move(tr));
        } else if (opened_after(tr)) {
            // Opened and closed after T: the trade vanishes from the account, but keeps its entry
            // so that restore_future_trades can bring it back.
            tr.status = TradeStatus::future;
            clear_exit(tr, ins);
            st.future_trades.push_back(std::move(tr));
        } else if (exit_after) {
            tr.status = TradeStatus::open;
            clear_exit(tr, ins);
            st.open_trades.push_back(std::move(tr));
        } else {
            // Closed by T, so the trade stays; the list is compacted in place as in move_matching.
            if (w != r) closed[w] = std::move(tr);
            ++w;
        }
    }
    closed.erase(closed.begin() + static_cast<std::ptrdiff_t>(w), closed.end());
    for (auto& part : parts) {
        // By now each trade taken back is in its new list, so the parent is looked for wherever
        // the steps above can have put it.
        Trade* parent = find_trade(st.open_trades, *part.parent_id);
        if (!parent) parent = find_trade(st.future_trades, *part.parent_id);
        if (!parent) parent = find_trade(st.pending_trades, *part.parent_id);
        if (parent) {
            // Reverses the split of partial_close: a rest of 0.7 lots takes its part of 0.3 back
            // and is 1.0 again, tidied against binary rounding. The entry costs are then charged
            // for the full size; a pending order has none until it fills.
            parent->lot_size = tidy(parent->lot_size + part.lot_size);
            if (parent->status != TradeStatus::pending) charge_entry(*parent, ins);
            continue;
        }
        // Without a parent in those lists the part is kept as a trade of its own, so its lots are
        // not lost.
        const bool future = opened_after(part);
        part.status = future ? TradeStatus::future : TradeStatus::open;
        clear_exit(part, ins);
        (future ? st.future_trades : st.open_trades).push_back(std::move(part));
    }
    // Runs last, because it goes through the open and future lists as they finally stand.
    retrail_to(t);
}

// Must be called before the trade is changed and after the change has passed its checks; otherwise
// the log would hold the new values, or an edit that did not take place. Entries are appended, and
// undo_edits_after relies on the newest being last.
void ReplayEngine::record_edit(const Trade& before) {
    ReplayState& st = *state;
    st.trade_edits.push_back({st.replayed_moment(), before});
}

void ReplayEngine::undo_edits_after(std::int64_t moment) {
    ReplayState& st = *state;
    auto& edits = st.trade_edits;
    // Works from the newest edit back, so that a trade changed several times ends with its oldest
    // undone state. Going back to 10:30 with edits at 10:00, 11:00 and 12:00 undoes 12:00, then
    // 11:00, and stops. An edit made exactly at the moment stays.
    while (!edits.empty() && edits.back().at > moment) {
        // Taken out of the log before pop_back destroys the entry.
        Trade before = std::move(edits.back().before);
        edits.pop_back();
        // The trade may have filled, closed or been deferred since the edit, so all five lists are
        // searched.
        Trade* now = nullptr;
        for (auto* list : {&st.open_trades, &st.pending_trades, &st.closed_trades, &st.future_trades,
                           &st.future_pending_trades})
            if ((now = find_trade(*list, before.id))) break;
        if (!now) {
            // A cancelled order: placed again.
            st.pending_trades.push_back(std::move(before));
            continue;
        }
        // Just the fields that modify_trade and break_even change are put back. Notes, tags, lot
        // size and status may have changed for other reasons and are not part of the edit.
        now->stop_loss = before.stop_loss;
        now->take_profit = before.take_profit;
        now->initial_stop_loss = before.initial_stop_loss;
        now->trailing_stop_pips = before.trailing_stop_pips;
        now->trail_since = before.trail_since;
        now->trail_base = before.trail_base;
        // An entry price can be edited while the order is pending and not afterwards, so for other
        // trades there is nothing to restore.
        if (before.status == TradeStatus::pending) now->entry_price = before.entry_price;
    }
}

void ReplayEngine::retrail_to(std::int64_t t) {
    // A trailed stop cannot be moved back step by step, as the earlier levels are not stored. It
    // is therefore reset to the level it started from and trailed again over the candles up to t.
    ReplayState& st = *state;
    const auto& candles = st.all_candles;
    // Trades taken back whole trail again from their opening when they come back.
    for (auto& tr : st.future_trades)
        if (trails(tr)) {
            tr.stop_loss = tr.trail_base;
            tr.trail_since = tr.entry_time;
        }
    for (auto& tr : st.open_trades) {
        if (!trails(tr)) continue;
        tr.stop_loss = tr.trail_base;
        // Nothing to trail between the start and t, so the base level stands, and trailing goes on
        // with the first candle after t.
        if (*tr.trail_since >= t) {
            tr.trail_since = t;
            continue;
        }
        // The first candle strictly after trail_since, the same limit that trail_stops applies, so
        // that a rewind arrives at the stop which the forward replay had at t.
        auto it = std::partition_point(candles.begin(), candles.end(),
                                       [&](const Candle& c) { return c.time <= *tr.trail_since; });
        // Turns pips into a price distance: 20 pips with a pip_factor of 10000 are 0.0020.
        const double dist = *tr.trailing_stop_pips / st.instrument_info.pip_factor;
        for (; it != candles.end() && it->time <= t; ++it) trail_one(tr, *it, dist, state->spread_price(tr));
    }
}

void ReplayEngine::trail_stops(const Candle& candle) {
    if (!state) return;
    // Candles up to trail_since are skipped: part of that candle's range may have come before the
    // trade opened or the stop was set, and must not move the stop.
    for (auto& tr : state->open_trades)
        if (trails(tr) && candle.time > *tr.trail_since)
            trail_one(tr, candle, *tr.trailing_stop_pips / state->instrument_info.pip_factor, state->spread_price(tr));
}

void ReplayEngine::restore_future_trades(const Candle& candle) {
    if (!state || state->future_trades.empty()) return;
    const I64 len = timeframe_seconds(state->granularity);
    move_matching(state->future_trades, state->open_trades, [&](Trade& tr) {
        // Compares moments, so a trade opened at this candle's close comes back with this candle.
        // As step_forward calls this after the exit tests, the trade is first tested on the next
        // one.
        if (opened_moment(tr, len) > candle.time + len) return false;
        tr.status = TradeStatus::open;
        return true;
    });
}

void ReplayEngine::check_pending_orders(const Candle& candle) {
    if (!state) return;
    move_matching(state->pending_trades, state->open_trades, [&](Trade& tr) {
        // A buy fills at the ask: the candle's range lifted by the spread.
        const bool buy = tr.direction == Side::buy;
        // A sell order is compared with the bid range as it stands. For a buy at 1.1000 and a
        // spread of 0.0002, a bid low of 1.0999 is an ask low of 1.1001 and does not reach the
        // price.
        const double low = buy ? state->ask_of(tr, candle.low) : candle.low, high = buy ? state->ask_of(tr, candle.high) : candle.high;
        // Both ends count as reached. A candle that lies wholly to one side of the price does not
        // fill the order, even if the market jumped over it.
        if (!(low <= tr.entry_price && tr.entry_price <= high)) return false;
        tr.status = TradeStatus::open;
        // The placing time must be saved before entry_time is overwritten; back_to_pending needs
        // it to undo the fill.
        tr.placed_time = tr.entry_time;
        tr.entry_time = candle.time;
        // Fixes the risk at the moment of the fill, so that later moves of the stop-loss do not
        // alter it.
        tr.initial_stop_loss = level_set(tr.stop_loss) ? tr.stop_loss : std::nullopt;
        // Trailing begins from the order's own stop-loss, and since trail_since is this candle,
        // the next candle is the first that can move it.
        if (tr.trailing_stop_pips) {
            tr.trail_since = candle.time;
            tr.trail_base = tr.stop_loss;
        }
        charge_entry(tr, state->instrument_info);
        return true;
    });
}

std::vector<Trade> ReplayEngine::check_sl_tp(const Candle& candle) {
    std::vector<Trade> hit;
    if (!state) return hit;
    ReplayState& st = *state;
    // resolve_bar treats null as unknown minutes and an empty list as a period without any, so a
    // missing entry must be passed as null.
    const auto held = st.minute_candles.find(candle.time);
    const std::vector<Candle>* minutes = held == st.minute_candles.end() ? nullptr : &held->second;
    move_matching(st.open_trades, st.closed_trades, [&](Trade& tr) {
        const Candle q = state->exit_quotes(tr, candle);
        // The minutes in the same quotes as the candle (a sell's exits are hit by the ask).
        std::vector<Candle> quoted;
        const std::vector<Candle>* in_quotes = minutes;
        // Equal highs mean that the quotes were not shifted, and the held list is passed on
        // without a copy. The shifted copy is declared outside this block because in_quotes points
        // to it until resolve_bar returns.
        if (minutes && q.high != candle.high) {
            quoted.reserve(minutes->size());
            for (const Candle& m : *minutes) quoted.push_back(state->exit_quotes(tr, m));
            in_quotes = &quoted;
        }
        // An order filled on this candle entered during it: its fill is one of the events.
        const BarExit bar = resolve_bar(tr, q, tr.entry_time == candle.time, in_quotes);
        if (!bar.exit) return false;
        // The trade closes at the price of the level that was hit, not at the candle's close, and
        // at the candle's time.
        state->close_at(tr, *bar.exit == ExitReason::stop_loss ? *tr.stop_loss : *tr.take_profit, *bar.exit, candle.time);
        tr.exit_rule = bar.rule;
        // Copied after exit_rule is set and before move_matching moves the trade away, so the
        // returned trade is complete.
        hit.push_back(tr);
        return true;
    });
    if (!hit.empty()) state->recalculate_balance();
    return hit;
}


// ---------------------------------------------------------------- trades

namespace {
void check_lots(double lots, double step);
}


Trade ReplayEngine::open_trade(Side direction, double lot_size, std::optional<double> stop_loss,
                               std::optional<double> take_profit, std::optional<double> entry_price,
                               double risk_percent, std::optional<double> trailing_stop_pips,
                               std::vector<std::string> tags) {
    if (!state) throw std::logic_error("open_trade needs a replay session");
    const Candle* c = state->current_candle();
    if (!c) throw std::logic_error("open_trade needs a current candle");
    // All refusals come before the trade is built, so a refused order leaves the session
    // unchanged.
    check_lots(lot_size, lot_step(state->instrument));
    // The limit applies while the challenge is active. The margin of 1e-9 lets a lot through that
    // exceeds the limit by binary rounding alone: 0.1 + 0.2 is slightly more than 0.3 and still
    // passes a maximum of 0.3.
    if (const auto& ch = state->challenge;
        ch && ch->state.status == ChallengeStatus::active && ch->rules.max_lot && lot_size > *ch->rules.max_lot + 1e-9)
        throw TradeRefused("Modo desaf\xC3\xADo: el lote " + json_text::real_text(lot_size) +
                           " supera el m\xC3\xA1ximo permitido (" + json_text::real_text(*ch->rules.max_lot) + ")");
    Trade t;
    // An order with a price waits for a later candle to reach it: the current candle's
    // range lies before the moment the order was placed.
    const bool pending = entry_price.has_value();
    // Direction and costs are set before the price, because entry_quote is handed the trade as
    // filled in so far.
    t.direction = direction;
    t.spread_pips = state->spread_pips;
    t.commission_per_lot = state->commission_per_lot;
    // A market buy fills at the ask.
    const double price = entry_price ? *entry_price : state->entry_quote(t, c->close);
    t.id = new_trade_id();
    t.instrument = state->instrument;
    // For a pending order this is the time it was placed, until check_pending_orders replaces it
    // with the time of the fill.
    t.entry_time = c->time;
    t.entry_price = price;
    t.lot_size = lot_size;
    t.stop_loss = stop_loss;
    t.take_profit = take_profit;
    t.status = pending ? TradeStatus::pending : TradeStatus::open;
    t.risk_percent = risk_percent;
    t.notes = "";
    t.initial_stop_loss = level_set(stop_loss) ? stop_loss : std::nullopt;
    // A distance of zero or less is the same as none. For an order just the distance is kept; its
    // start and base are set when it fills, since no trailing happens before that.
    if (trailing_stop_pips && *trailing_stop_pips > 0) {
        t.trailing_stop_pips = trailing_stop_pips;
        if (!pending) {
            t.trail_since = t.entry_time;
            t.trail_base = t.stop_loss;
        }
    }
    t.tags = std::move(tags);
    // An order costs nothing until it fills, and is charged then.
    if (!pending) charge_entry(t, state->instrument_info);
    (pending ? state->pending_trades : state->open_trades).push_back(t);
    // Runs once the trade is in its list, so that the challenge sees it. The returned trade is a
    // copy and does not follow later changes.
    challenge_after_trade();
    return t;
}

bool ReplayEngine::cancel_pending_trade(std::string_view trade_id) {
    if (!state) return false;
    auto& v = state->pending_trades;
    auto it = std::find_if(v.begin(), v.end(), [&](const Trade& t) { return t.id == trade_id; });
    if (it == v.end()) return false;
    // Logged before the erase, so that a rewind to before the cancellation can place the order
    // again.
    record_edit(*it);
    v.erase(it);
    return true;
}

bool ReplayEngine::cancel_pending_trade(const ojson& trade_id) {
    return trade_id.is_string() && cancel_pending_trade(std::string_view(trade_id.get_ref<const std::string&>()));
}

std::optional<Trade> ReplayEngine::close_trade(std::string_view trade_id) {
    if (!state) return std::nullopt;
    auto& v = state->open_trades;
    auto it = std::find_if(v.begin(), v.end(), [&](const Trade& t) { return t.id == trade_id; });
    if (it == v.end()) return std::nullopt;
    // Checked before the trade is moved out of its list, so a failed close leaves everything as it
    // was.
    const Candle* c = state->current_candle();
    if (!c) return std::nullopt;
    Trade t = std::move(*it);
    v.erase(it);
    // The exit price is the current candle's close, quoted for the side on which this trade
    // closes.
    state->close_at(t, state->exit_quote(t, c->close), ExitReason::manual, c->time);
    state->closed_trades.push_back(t);
    // Needs the trade in closed_trades already, and has to precede the challenge check, which
    // looks at the account.
    state->recalculate_balance();
    challenge_after_trade();
    return t;
}

std::optional<Trade> ReplayEngine::close_trade(const ojson& trade_id) {
    if (!trade_id.is_string()) return std::nullopt;
    return close_trade(std::string_view(trade_id.get_ref<const std::string&>()));
}

bool ReplayEngine::update_trade_notes(const ojson& trade_id, const ojson& notes) {
    if (!state || !trade_id.is_string()) return false;
    const auto& id = trade_id.get_ref<const std::string&>();
    // Orders are not searched, so notes for a pending id give false, as do tags in
    // update_trade_tags.
    for (auto* list : {&state->open_trades, &state->closed_trades})
        for (auto& t : *list)
            if (t.id == id) {
                t.notes = notes;
                return true;
            }
    return false;
}

bool ReplayEngine::update_trade_tags(std::string_view trade_id, std::vector<std::string> tags) {
    if (!state) return false;
    for (auto* list : {&state->open_trades, &state->closed_trades})
        if (Trade* t = find_trade(*list, trade_id)) {
            t->tags = std::move(tags);
            return true;
        }
    return false;
}

namespace {

// Whether `level` lies on the losing (stop-loss) or winning (take-profit) side of `ref`
// for a trade of `side`.
bool on_side(Side side, bool stop, double level, double ref) {
    // A level equal to the reference is on neither side and is refused by the callers. For a buy
    // at 1.1000 a stop-loss of 1.0950 is below and correct; for a sell the same level suits a
    // take-profit and not a stop.
    if (level == ref) return false;
    const bool below = level < ref;
    return side == Side::buy ? below == stop : below != stop;
}

std::string price_text(double v) { return json_text::real_text(v); }

// Lots of a new trade: a finite number of at least one lot step and at most kMaxLots.
void check_lots(double lots, double step) {
    // isfinite is needed for NaN, which would pass both range comparisons because each of them is
    // false for it.
    if (!std::isfinite(lots) || lots < step || lots > limits::kMaxLots)
        throw TradeRefused("Orden no v\xC3\xA1lida: el lotaje debe ser un n\xC3\xBAmero entre " + price_text(step) +
                           " y " + price_text(limits::kMaxLots));
}

}  // namespace

Trade& ReplayEngine::live_trade(std::string_view trade_id, bool pending_too) {
    // Callers rely on this: after live_trade returns, they dereference the current candle without
    // testing it. The reference returned points into a list and must not be used after that list
    // changes.
    if (!state || !state->current_candle()) throw TradeRefused("No hay una sesi\xC3\xB3n de replay");
    if (Trade* t = find_trade(state->open_trades, trade_id)) return *t;
    if (pending_too)
        if (Trade* t = find_trade(state->pending_trades, trade_id)) return *t;
    throw TradeRefused(pending_too ? "No hay ninguna operaci\xC3\xB3n abierta o pendiente con ese id"
                                   : "No hay ninguna operaci\xC3\xB3n abierta con ese id");
}

void ReplayEngine::set_stop_by_hand(Trade& t, std::optional<double> stop_loss) const {
    t.stop_loss = stop_loss;
    // A trade opened without a stop-loss takes the first one it is given as its risk.
    if (t.status == TradeStatus::open && !level_set(t.initial_stop_loss) && level_set(stop_loss))
        t.initial_stop_loss = stop_loss;
    // A stop set by hand becomes the new base of the trailing. It restarts at the current candle,
    // so later candles move the stop from here, and a rewind returns to this level and not to the
    // one the trade opened with.
    if (t.trailing_stop_pips && t.status == TradeStatus::open) {
        t.trail_since = state->current_candle()->time;
        t.trail_base = stop_loss;
    }
}

Trade ReplayEngine::modify_trade(std::string_view trade_id, const TradeChange& change) {
    Trade& t = live_trade(trade_id, true);
    const bool pending = t.status == TradeStatus::pending;
    if (change.entry_price) {
        if (!pending) throw TradeRefused("Solo se puede mover la entrada de una orden pendiente");
        // Written as a negated comparison so that NaN is refused too.
        if (!(*change.entry_price > 0)) throw TradeRefused("El precio de entrada debe ser positivo");
    }
    // The field has two layers: no outer value means leave the trailing alone, an outer value
    // without an inner one means remove it. The stop-loss and take-profit changes work the same
    // way.
    if (change.trailing_stop_pips && *change.trailing_stop_pips && **change.trailing_stop_pips < 0)
        throw TradeRefused("La distancia del trailing stop no puede ser negativa");
    // The level as it will be after the change: the new one, which may be none, or else the
    // present one.
    const auto sl = change.stop_loss.value_or(t.stop_loss);
    const auto tp = change.take_profit.value_or(t.take_profit);
    // Against the price the trade would close at now; an order's levels against its entry.
    const double ref = pending ? change.entry_price.value_or(t.entry_price) : state->exit_quote(t, state->current_candle()->close);
    // An order has both levels checked even when neither changed, because moving the entry can put
    // them on the wrong side: a buy at 1.1000 with a stop at 1.0950 cannot move its entry to
    // 1.0900. For an open trade a level left alone is not checked.
    const bool check_all = pending;
    auto check = [&](bool stop, const std::optional<double>& level, bool changed) {
        if (!level_set(level) || !(changed || check_all)) return;
        if (on_side(t.direction, stop, *level, ref)) return;
        const bool below = t.direction == Side::buy ? stop : !stop;
        throw TradeRefused(std::string(stop ? "Stop-loss" : "Take-profit") + " " + price_text(*level) +
                           " en el lado equivocado: debe estar " + (below ? "por debajo" : "por encima") + " de " +
                           price_text(ref));
    };
    check(true, sl, change.stop_loss.has_value());
    check(false, tp, change.take_profit.has_value());
    // Stands between the last check and the first assignment, so that refused changes leave no
    // entry and the entry holds the old values.
    record_edit(t);

    if (change.entry_price) t.entry_price = *change.entry_price;
    if (change.take_profit) t.take_profit = *change.take_profit;
    if (change.trailing_stop_pips) {
        const auto& pips = *change.trailing_stop_pips;
        // Zero removes the trailing just as an empty value does. The stop-loss then stays where
        // the trailing had brought it.
        if (pips && *pips > 0) {
            t.trailing_stop_pips = pips;
            if (!pending) {
                t.trail_since = state->current_candle()->time;
                t.trail_base = sl;
            }
        } else {
            t.trailing_stop_pips.reset();
            t.trail_since.reset();
            t.trail_base.reset();
        }
    }
    // Comes after the trailing fields, because set_stop_by_hand looks at whether the trade trails
    // now and not before the change.
    if (change.stop_loss) set_stop_by_hand(t, *change.stop_loss);
    // Until the fill, an order's risk follows its stop-loss; once open, a risk already set is
    // kept.
    if (pending) t.initial_stop_loss = level_set(t.stop_loss) ? t.stop_loss : std::nullopt;
    return t;
}

Trade ReplayEngine::break_even(std::string_view trade_id) {
    Trade& t = live_trade(trade_id, false);
    const double now = state->exit_quote(t, state->current_candle()->close);
    // Asks whether the entry would be a valid stop-loss at the price the trade could close at now.
    // A buy entered at 1.1000 needs an exit quote above it: 1.1005 is accepted, while exactly
    // 1.1000 is refused.
    if (!on_side(t.direction, true, t.entry_price, now))
        throw TradeRefused("Break-even no disponible: el precio (" + price_text(now) +
                           ") no ha superado la entrada (" + price_text(t.entry_price) + ")");
    record_edit(t);
    set_stop_by_hand(t, t.entry_price);
    return t;
}

std::pair<Trade, Trade> ReplayEngine::partial_close(std::string_view trade_id, double lots) {
    Trade& t = live_trade(trade_id, false);
    // The part and the rest are each at least one lot step: a smaller part would round to
    // nothing and still be valued as a trade of its own.
    const double step = lot_step(state->instrument);
    // At least one step must remain: with 0.05 lots and a step of 0.01 up to 0.04 can be closed. A
    // trade of a single step gives 0, which is below the step, so every size is refused and the
    // message says that it cannot be divided.
    const double most = tidy(t.lot_size - step);
    if (!std::isfinite(lots) || tidy(lots) < step || tidy(lots) > most)
        throw TradeRefused("Cierre parcial no v\xC3\xA1lido: el lotaje debe estar entre " + price_text(step) + " y " +
                           price_text(most) + (most < step ? " (la operaci\xC3\xB3n no se puede dividir)" : ""));
    const Candle& c = *state->current_candle();
    // The part begins as a full copy, so it has the parent's entry, risk and costs rates.
    // parent_id is the link by which cancel_trades_after merges it back; for that reason no edit
    // is recorded here.
    Trade part = t;
    part.id = new_trade_id();
    part.parent_id = t.id;
    part.lot_size = tidy(lots);
    state->close_at(part, state->exit_quote(part, c.close), ExitReason::manual, c.time);
    // Tidied because 0.3 - 0.1 gives 0.19999999999999998 in binary and the lot size must be 0.2.
    // The rest is then charged its entry again for the smaller size.
    t.lot_size = tidy(t.lot_size - part.lot_size);
    charge_entry(t, state->instrument_info);
    Trade remaining = t;   // copied before the push below can move the lists
    state->closed_trades.push_back(part);
    state->recalculate_balance();
    challenge_after_trade();
    return {std::move(part), std::move(remaining)};
}


std::optional<Statistics> ReplayEngine::get_statistics() const {
    // An empty result stands for no session, and app_stats writes it as an empty object.
    if (!state) return std::nullopt;
    return account_statistics(*state, state->current_candle());
}

}  // namespace bv
