#include "server/shared_state.h"

#include "server/minute_feed.h"
#include "server/replay_play.h"
#include "support/tasks.h"

namespace bv {

namespace {

// Runs `body` while holding the shared state it works on.
boost::asio::awaitable<void> holding([[maybe_unused]] std::shared_ptr<SharedState> shared,
                                     boost::asio::awaitable<void> body) {
    co_await std::move(body);
}

}  // namespace

std::shared_ptr<Task> SharedState::start_load(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body) {
    cancel_load();
    engine.load_task = Task::spawn(ex, holding(shared_from_this(), std::move(body)), log_failure("Backtest load"));
    return engine.load_task;
}

void SharedState::cancel_load() {
    if (engine.load_task) {
        engine.load_task->cancel();
        engine.load_task.reset();
    }
}

std::shared_ptr<Task> SharedState::start_play(boost::asio::any_io_executor ex, double speed, const SafeSend& send) {
    if (engine.play_task) engine.play_task->cancel();
    auto to_page = [send](std::string msg) { send.text(std::move(msg)); };
    auto minutes = [this](std::int64_t bars) { return provide_minute_candles(*this, bars); };
    engine.play_task =
        Task::spawn(ex, holding(shared_from_this(), bv::start_play(engine, speed, to_page, send.written, minutes)),
                    log_failure("Play loop"));
    return engine.play_task;
}

LoadAllCandles SharedState::loader() { return bind_loader(providers); }

}  // namespace bv
