// The replay's messages, each a whole text in the compact style.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/replay_engine.h"
#include "server/protocol/messages.h"

namespace bv {

// Play loop messages. After a step that revealed `revealed` (the last of them being the
// current candle): replay_candle for one candle, replay_batch for two or more (with
// raw-array points for the revealed positions only). Then one hit message per closed
// trade: trade_sl_hit when it closed at its stop-loss, else trade_tp_hit.
std::string play_step_message(const ReplayEngine& engine, std::span<const Candle> revealed);
std::string play_hit_message(const ReplayEngine& engine, const Trade& trade);
// All messages of one play iteration, in sending order: the step message, the study
// values of the candles it shows (replay_studies, when the chart has studies), then one hit
// message per closed trade (trade lists and statistics written once for all of them).
// Nothing when nothing was revealed.
std::vector<std::string> play_iteration_messages(const ReplayEngine& engine, std::span<const Candle> revealed,
                                                 std::span<const Trade> closed);

// Step command messages: replay_candle {type, candle, indicators (the last point of each
// list up to the current candle, or null), current_index, total, balance, trade lists,
// stats} and the hit message {type, trade, balance, stats}.
std::string step_candle_message(const ReplayEngine& engine, const Candle& candle);
// The same for a candle shown with its own points, the shown index and total.
std::string step_candle_message(const ReplayEngine& engine, const Candle& candle,
                                const PerSeries<std::optional<IndicatorPoint>>& points, std::int64_t index,
                                std::int64_t total);
std::string step_hit_message(const ReplayEngine& engine, const Trade& trade);

// backtest_loaded_session: type, candles and all_indicators (raw included) through the
// current candle (nothing the replay has not revealed), current_index, total, balance,
// instrument, granularity, trade lists, initial_balance, stats, drawings (an empty array
// when not set), instrument_info (the instrument record), spread_pips and
// commission_per_lot (the session's trading costs), session_id, then SessionInfo's
// members and target_date.
std::string loaded_session_message(const ReplayEngine& engine);

}  // namespace bv
