// The studies' messages: the values of a chart's studies over candles the page has, and
// the study sets the page sends. A run of values is written as two members:
// "times" (the candles' times) and "studies": [{"id", "kind", "pane", "lines": [{"name",
// "offset", "values": [number or null per candle]}]}].
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/chart_studies.h"
#include "domain/data_manager.h"
#include "domain/replay_engine.h"
#include "support/json_text.h"

namespace bv {

// Appends the members "times" and "studies" of `rows` to an open object.
void write_study_rows(json_text::Writer& w, const studies::StudyRows& rows);

// Studies one chart may show: each costs a pass over the chart's candles.
inline constexpr std::size_t kMaxStudies = 50;

// The study set of a set_studies request (its `studies` member): at most kMaxStudies.
// Throws protocol::RequestError (code studies_invalid) whose text names the member at fault.
std::vector<studies::StudySetup> read_studies_request(const ojson& studies);

// ---- live charts

// studies_data {type, instrument, timeframe, times, studies}: every candle of the buffer,
// the forming one last; the studies' state starts again from the buffer. "" when the
// chart has no studies and `always` is false.
std::string studies_data_text(DataManager& dm, bool always = false);
// The forming candle's values as an object {times, studies} (candle_update's last
// member); "" when the chart has no studies.
std::string forming_studies_json(DataManager& dm);

// ---- the replay

// replay_studies {type, session_id, timeframe, setups, times, studies}: the values of the
// main chart's shown candles from shown index `from` through the current one (nothing
// later: the forming period's values are those of its revealed part). "" without a
// session, or without studies unless `always`.
std::string replay_studies_message(const ReplayEngine& engine, std::int64_t from, bool always = false);
// The same from the shown candle holding the moment `t` (a step's first revealed candle).
std::string replay_studies_since(const ReplayEngine& engine, std::int64_t t);

// replay_studies of side chart `slot`, with `slot` as its last member: its studies over
// the periods its replay_htf holds (with `since`, its replay_htf_update's: the periods from
// the one holding that time), the last one forming while the clock lies inside it. "" while
// the chart shows nothing, or without studies unless `always`.
std::string side_studies_message(const ReplayEngine& engine, std::size_t slot,
                                 std::optional<std::int64_t> since = std::nullopt, bool always = false);
// replay_htf of side chart `slot` (replay_htf_update with `since`), then its replay_studies
// when it has studies.
std::vector<std::string> side_chart_messages(const ReplayEngine& engine, std::size_t slot,
                                             std::optional<std::int64_t> since = std::nullopt);
// The same for every side chart shown, in slot order.
std::vector<std::string> side_charts_messages(const ReplayEngine& engine,
                                              std::optional<std::int64_t> since = std::nullopt);

}  // namespace bv
