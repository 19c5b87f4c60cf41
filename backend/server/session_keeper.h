// Keeps the replay on disk and tells the page when it has reached its end. Run after every
// replay command and every play iteration: it costs a few comparisons unless a save is due.
#pragma once

#include <chrono>
#include <string>

#include "domain/replay_engine.h"
#include "server/safe_send.h"

namespace bv {

class SessionKeeper {
public:
    using Clock = std::chrono::steady_clock;

    // Saves the replay when autosave_due says so (atomically, never over another backtest's
    // file) and answers backtest_autosaved {type, filename, session_id}. A failure is told
    // once as an `error` (code backtest_autosave_failed) until a save succeeds again; the
    // replay goes on either way. When the replay reaches its last candle it sends
    // replay_ended {type, reason ("end_date" or "history"), end_date, message, session_id}
    // once, and reveals a blind backtest (backtest_revealed, then a save). A replay seen
    // for the first time only sets where the keeper starts from.
    void watch(ReplayEngine& engine, const SafeSend& send, Clock::time_point now = Clock::now());
    // Reveals the dates of a blind backtest (the end reached, or the trader ended it),
    // saves it and sends backtest_revealed. Nothing for a replay that is not hidden.
    void reveal(ReplayEngine& engine, const SafeSend& send);

private:
    void save(ReplayEngine& engine, const SafeSend& send, Clock::time_point now);

    std::string session_id_;   // the replay the rest is about
    TradeMark saved_;
    Clock::time_point saved_at_{};
    bool failure_told_ = false;
    bool end_told_ = false;
};

// The replay_ended message for the replay as it stands.
protocol::ReplayEnded replay_ended_message(const ReplayState& st);

}  // namespace bv
