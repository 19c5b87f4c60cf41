// Automatic play of the replay: a coroutine on the server's event loop that reveals
// candles at a chosen speed, sends each iteration's messages and waits.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/replay_engine.h"

namespace bv {

// Candles per iteration and the wait after it, by speed: up to 10, one candle and
// 1/speed seconds; up to 100, speed/10 candles (truncated) and 0.1 s; above, speed/10
// candles and 0.05 s. Valid for a finite speed above 0, which is first clamped to
// limits::kMinSpeed..kMaxSpeed.
struct PlayPace {
    std::int64_t bars;
    double wait_seconds;
};
PlayPace play_pace(double speed);

// The play loop. Without a session it returns at once; so it does for a speed that is
// no finite number above 0 (the session then stops playing). Otherwise it marks the
// session playing at `speed`, writes "[REPLAY] Starting play loop. Speed: ..., Index:
// .../...", and until the last candle is current, the session is no longer playing, or
// the session was replaced by one that is not playing: steps forward, hands the
// replay_candle / replay_batch message and then one hit message per closed trade to
// `send`, and waits. The session is read afresh after every wait. Cancellation
// (stop_play, a new play) ends it at the wait with no further step or message.
// With `written` (waits until what was handed to `send` has reached the socket) the
// next step also waits for the previous iteration's messages, so a page that reads
// slower than the pace slows the loop instead of a queue growing. At its end it writes
// "[REPLAY] Play loop ended. Iterations: N, Index: i/total".
// With `before_step`, each step first awaits it with the step's candle count (the
// one-minute candles the step needs are fetched there). When the session shows a higher
// timeframe, each iteration's messages end with its replay_htf_update. `after_step` runs
// after each iteration's messages were handed over, and once more when the loop ends.
boost::asio::awaitable<void> start_play(ReplayEngine& engine, double speed, std::function<void(std::string)> send,
                                        std::function<boost::asio::awaitable<void>()> written = {},
                                        std::function<boost::asio::awaitable<void>(std::int64_t)> before_step = {},
                                        std::function<void()> after_step = {});

}  // namespace bv
