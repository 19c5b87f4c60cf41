/*
 * Computes study values for live charts and for the replay, and writes them as JSON texts. Live
 * texts take their candles from the DataManager's buffer, replay texts from what the engine has
 * revealed, and both go through write_study_rows, so the page gets one shape. An empty string
 * means there is nothing to send, and callers must test for it. The replay's row computations also
 * carry a key that tells the study set which chart it is working on.
 */
#include "server/protocol/study_messages.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "domain/higher_timeframe.h"
#include "server/protocol/requests.h"

namespace bv {

using json_text::Writer;

// Needs an object already open in `w` and leaves it open, so callers can add members after the
// rows, as the replay text does with `slot`.
void write_study_rows(Writer& w, const studies::StudyRows& rows) {
    w.key("times").begin_array();
    for (std::int64_t t : rows.times) w.value(t);
    w.end_array().key("studies").begin_array();
    for (const studies::StudyResult& r : rows.studies) {
        w.begin_object()
            .field("id", r.id)
            .field("kind", studies::kind_info(r.kind).name)
            .field("pane", r.pane == studies::Pane::price ? "price" : "own")
            .key("lines")
            .begin_array();
        for (const studies::StudyLine& line : r.lines) {
            w.begin_object().field("name", line.name).field("offset", line.offset).key("values").begin_array();
            for (double v : line.values) {
                // JSON has no NaN or infinity; null keeps the value's place, so the values still
                // line up with "times".
                if (std::isfinite(v)) w.value(v);
                else w.null();
            }
            w.end_array().end_object();
        }
        w.end_array().end_object();
    }
    w.end_array();
}

std::vector<studies::StudySetup> read_studies_request(const ojson& list) {
    // Refuses an oversized list before any setup is read: 50 pass, 51 do not. A value that is no
    // list skips this test and is left to read_study_setups.
    if (list.is_array() && list.size() > kMaxStudies)
        throw protocol::RequestError("study member 'studies' holds " + std::to_string(list.size()) +
                                         " studies, at most " + std::to_string(kMaxStudies),
                                     "studies_invalid");
    try {
        return studies::read_study_setups(list);
    } catch (const studies::StudyError& e) {
        // Gives a bad setup the same error type and code as an oversized list, so a caller handles
        // only RequestError.
        throw protocol::RequestError(e.what(), "studies_invalid");
    }
}

std::string studies_data_text(DataManager& dm, bool always) {
    if (dm.studies.empty() && !always) return {};
    std::vector<Candle> closed;
    closed.reserve(dm.candles.size());
    for (const CandleData& c : dm.candles) closed.push_back(to_candle(c));
    std::optional<Candle> forming;
    if (dm.current_candle) forming = to_candle(*dm.current_candle);
    // The forming candle goes in apart from the closed ones, as a pointer to the local copy, or
    // null when no candle is forming.
    const studies::StudyRows rows = dm.studies.all(closed, forming ? &*forming : nullptr);
    Writer w;
    // A rough size: 16 bytes per time and 20 per study value, so 500 candles with 3 studies
    // reserve 500 * 76 + 256 = 38256.
    w.reserve(rows.times.size() * (16 + 20 * rows.studies.size()) + 256);
    w.begin_object().field("type", "studies_data").field("instrument", dm.instrument).field("timeframe", dm.timeframe);
    write_study_rows(w, rows);
    w.end_object();
    return w.take();
}

std::string forming_studies_json(DataManager& dm) {
    if (dm.studies.empty() || !dm.current_candle) return {};
    // Asks for the forming candle's values alone, without passing the buffer again as
    // studies_data_text does.
    const studies::StudyRows rows = dm.studies.forming(to_candle(*dm.current_candle));
    if (rows.studies.empty()) return {};
    Writer w;
    w.begin_object();
    write_study_rows(w, rows);
    w.end_object();
    return w.take();
}

namespace {

// The main chart's shown candles (base candles, or the view's periods), all revealed.
std::span<const Candle> shown_candles(const ReplayEngine& engine) {
    // Index positions in the replay functions below count these candles, so under a view they
    // count periods, not base candles.
    if (shows_view(engine)) return view_periods(engine);
    return engine.get_visible_candles();
}

// replay_studies {type, session_id, timeframe, setups, times, studies[, slot]}.
std::string replay_studies_text(const ReplayState& st, std::string_view timeframe, const studies::ChartStudies& set,
                                const studies::StudyRows& rows, std::optional<std::size_t> slot) {
    Writer w;
    w.reserve(rows.times.size() * (16 + 20 * rows.studies.size()) + 256);
    w.begin_object().field("type", "replay_studies").field("session_id", st.session_id);
    w.field("timeframe", timeframe).key("setups").begin_array();
    for (const studies::StudySetup& s : set.setups()) w.value(studies::study_setup_json(s));
    w.end_array();
    write_study_rows(w, rows);
    if (slot) w.field("slot", static_cast<std::int64_t>(*slot));
    w.end_object();
    return w.take();
}

}  // namespace

std::string replay_studies_message(const ReplayEngine& engine, std::int64_t from, bool always) {
    const ReplayState* st = engine.session();
    if (!st || (st->studies.empty() && !always)) return {};
    const std::span<const Candle> candles = shown_candles(engine);
    // Only a view's last period can be partly revealed; base candles are passed as complete.
    const bool forming = shows_view(engine) && shown_forming(engine);
    const std::string key = st->session_id + "|" + st->granularity + "|" + shown_timeframe(engine);
    // Keeps `from` within the list: -5 becomes 0, and 250 with 200 candles becomes 200, one past
    // the last.
    const std::size_t first = static_cast<std::size_t>(std::clamp<std::int64_t>(from, 0, static_cast<std::int64_t>(candles.size())));
    // All shown candles go in even when only the tail is wanted, because a study's value can
    // depend on earlier ones; `first` marks where the output starts.
    const studies::StudyRows rows = st->studies.rows(candles, forming, first, key);
    return replay_studies_text(*st, shown_timeframe(engine), st->studies, rows, std::nullopt);
}

std::string replay_studies_since(const ReplayEngine& engine, std::int64_t t) {
    if (!engine.session() || engine.session()->studies.empty()) return {};
    const std::span<const Candle> candles = shown_candles(engine);
    // Finds the first candle opening after `t`; the one before it holds `t`. With candles at 0,
    // 300 and 600 and t = 450 this gives index 2, so `from` is 1. A `t` before the first candle
    // would give -1, hence the floor at 0. The search relies on times in ascending order.
    const auto after = std::upper_bound(candles.begin(), candles.end(), t,
                                        [](std::int64_t x, const Candle& c) { return x < c.time; });
    const std::int64_t from = std::max<std::int64_t>(0, (after - candles.begin()) - 1);
    return replay_studies_message(engine, from);
}

std::string side_studies_message(const ReplayEngine& engine, std::size_t slot, std::optional<std::int64_t> since,
                                 bool always) {
    const ReplayState* st = engine.session();
    // The slot is checked before it indexes side_charts.
    if (!st || slot >= ReplayState::kSideCharts) return {};
    const ReplayState::SideChart& side = st->side_charts[slot];
    if (side.timeframe.empty() || (side.studies.empty() && !always)) return {};
    const SidePeriods periods = side_periods(engine, side.timeframe, since, kSideChartPeriods, slot);
    // The key names what the periods are: another replay, base, slot, timeframe or day
    // boundary computes again.
    const std::string key = st->session_id + "|" + st->granularity + "|" + std::to_string(slot) + "|" +
                            side.timeframe + (st->ny_close ? "|ny" : "");
    const studies::StudyRows rows = side.studies.rows(periods.all, periods.last_forming, periods.first, key);
    return replay_studies_text(*st, side.timeframe, side.studies, rows, slot);
}

std::vector<std::string> side_chart_messages(const ReplayEngine& engine, std::size_t slot,
                                             std::optional<std::int64_t> since) {
    // The chart's periods come first, so the page has the candles before the study values that
    // refer to their times.
    std::vector<std::string> out{htf_message(engine, slot, since)};
    if (std::string text = side_studies_message(engine, slot, since); !text.empty()) out.push_back(std::move(text));
    return out;
}

std::vector<std::string> side_charts_messages(const ReplayEngine& engine, std::optional<std::int64_t> since) {
    std::vector<std::string> out;
    if (!engine.session()) return out;
    for (std::size_t k = 0; k < ReplayState::kSideCharts; ++k) {
        // A slot without a timeframe shows no chart and is skipped; the others keep their own slot
        // number.
        if (engine.session()->side_charts[k].timeframe.empty()) continue;
        for (std::string& text : side_chart_messages(engine, k, since)) out.push_back(std::move(text));
    }
    return out;
}

}  // namespace bv
