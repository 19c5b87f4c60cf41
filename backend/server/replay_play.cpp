#include "server/replay_play.h"
#include "server/protocol/challenge_messages.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "domain/higher_timeframe.h"
#include "server/protocol/study_messages.h"
#include "server/protocol/replay_messages.h"
#include "support/limits.h"
#include "support/log.h"
#include "support/tasks.h"

namespace bv {

PlayPace play_pace(double speed) {
    speed = std::clamp(speed, limits::kMinSpeed, limits::kMaxSpeed);
    if (speed <= 10) return {1, 1.0 / speed};
    const double per = std::trunc(speed / 10);
    const std::int64_t bars = per >= 1e18 ? static_cast<std::int64_t>(1e18) : static_cast<std::int64_t>(per);
    return {bars, speed <= 100 ? 0.1 : 0.05};
}

namespace {

void log_play_end(const ReplayEngine& engine, std::int64_t iterations) {
    std::string line = "[REPLAY] Play loop ended. Iterations: " + std::to_string(iterations);
    if (engine.session())
        line += ", Index: " + std::to_string(engine.session()->current_index) + "/" +
                std::to_string(engine.session()->all_candles.size());
    log_line(line);
}

// What runs after a step never stops the play.
void run_after_step(const std::function<void()>& after_step) {
    if (!after_step) return;
    try {
        after_step();
    } catch (const std::exception& e) {
        log_line(std::string("[REPLAY] After a play step: ") + e.what());
    }
}

}  // namespace

boost::asio::awaitable<void> start_play(ReplayEngine& engine, double speed, std::function<void(std::string)> send,
                                        std::function<boost::asio::awaitable<void>()> written,
                                        std::function<boost::asio::awaitable<void>(std::int64_t)> before_step,
                                        std::function<void()> after_step) {
    if (!engine.session()) co_return;
    if (!std::isfinite(speed) || speed <= 0) {
        // Outside the speed table: nothing to play.
        engine.set_playing(false);
        co_return;
    }
    {
        engine.set_playing(true, speed);
        const ReplayState& st = *engine.session();
        log_line("[REPLAY] Starting play loop. Speed: " + json_text::real_text(speed) + ", Index: " +
                 std::to_string(st.current_index) + "/" + std::to_string(st.all_candles.size()));
    }
    const PlayPace pace = play_pace(speed);
    std::int64_t iterations = 0;
    try {
        for (;;) {
            // The session may have been replaced during the wait: read it afresh.
            const ReplayState* st = engine.session();
            if (!st || !st->is_playing || st->all_candles.empty() || st->at_last_candle()) break;
            // While the chart shows a view, a step is that many of its periods.
            if (before_step) {
                co_await before_step(base_bars_forward(engine, pace.bars));
                st = engine.session();
                if (!st || !st->is_playing) break;
            }
            auto [revealed, closed] = engine.step_forward(base_bars_forward(engine, pace.bars));
            if (revealed.empty()) break;
            ++iterations;
            std::vector<std::string> messages = play_iteration_messages(engine, revealed, closed);
            for (auto& side : side_charts_messages(engine, revealed.front().time)) messages.push_back(std::move(side));
            if (auto update = challenge_update_message(engine)) messages.push_back(std::move(*update));
            for (auto& msg : messages) {
                if (!send) continue;
                try {
                    send(std::move(msg));
                } catch (...) {
                    // A failed hand-over loses that message only; play goes on.
                }
            }
            run_after_step(after_step);
            co_await sleep_for(pace.wait_seconds);
            // The page has had the previous messages before the next step: while it keeps
            // up this returns at once and the pace is the table's.
            if (written) co_await written();
            // A cancellation that reached us after the timer had already fired.
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none) {
                log_play_end(engine, iterations);
                co_return;
            }
        }
    } catch (...) {
        log_play_end(engine, iterations);  // cancelled at a wait
        throw;
    }
    if (engine.session()) engine.set_playing(false);
    run_after_step(after_step);
    log_play_end(engine, iterations);
}

}  // namespace bv
