// The replay engine: one backtest replay per process. The whole loaded history, its
// indicator set computed once, a cursor (the latest candle the user may see) and the
// simulated account with its trades. Views never reveal anything beyond the cursor.
//
// This module does no I/O except session files; the play loop (a coroutine) lives in
// replay_play.h so that this header stays free of the networking libraries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "candles.h"
#include "indicators.h"
#include "support/json_text.h"

namespace bv {

class Task;

struct Trade {
    std::string id;                 // 8 lower-case hex digits of a random v4 UUID
    std::string instrument;
    std::string direction;          // "BUY", anything else is a sell
    std::int64_t entry_time = 0;
    double entry_price = 0;
    double lot_size = 0;
    std::optional<double> stop_loss;     // null or 0: none
    std::optional<double> take_profit;   // null or 0: none
    std::optional<std::int64_t> exit_time;
    std::optional<double> exit_price;
    std::optional<double> pnl_pips;
    std::optional<double> pnl_usd;
    std::string status = "open";    // pending, open, closed, future
    std::optional<std::string> result;  // SL, TP, MANUAL
    double risk_percent = 0.0;
    ojson notes = "";               // the page's text as sent (null possible)
};

struct ReplayState {
    std::string instrument;
    std::string granularity;
    std::vector<Candle> all_candles;
    IndicatorSet all_indicators;
    std::int64_t current_index = 0;
    bool is_playing = false;
    double speed = 1.0;
    double balance = 0;
    double initial_balance = 0;
    std::vector<Trade> open_trades;
    std::vector<Trade> closed_trades;
    std::vector<Trade> future_trades;
    std::vector<Trade> pending_trades;
    std::string created_at;
    std::string from_date;
    ojson drawings = ojson::array();
};

class ReplayEngine {
public:
    // `backtests_dir` holds the session files.
    explicit ReplayEngine(std::filesystem::path backtests_dir = "backtests");

    std::unique_ptr<ReplayState> state;
    std::shared_ptr<Task> _play_task;

    std::filesystem::path backtests_dir;
};

}  // namespace bv
