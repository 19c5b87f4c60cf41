/*
 * Runs the shared replay's two background jobs, the load and the play loop, each in a slot for one
 * task. Starting a job first cancels the task in its slot, then spawns the new one wrapped so that
 * it shares ownership of the state. The candle store that loads are bound to is also opened or
 * dropped here.
 */
#include "server/shared_state.h"

#include "server/minute_feed.h"
#include "server/replay_play.h"
#include "support/tasks.h"
#include "support/values.h"

namespace bv {

namespace {


// Runs `body` while holding the shared state it works on.
boost::asio::awaitable<void> holding([[maybe_unused]] std::shared_ptr<SharedState> shared,
                                     boost::asio::awaitable<void> body) {
    // The pointer parameter lives in this coroutine's frame, so the state lasts until `body` has
    // finished.
    co_await std::move(body);
}

}  // namespace

std::shared_ptr<Task> SharedState::start_load(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body) {
    cancel_load();
    load_task_ = Task::spawn(ex, holding(shared_from_this(), std::move(body)), log_failure("Backtest load"));
    return load_task_;
}

void SharedState::cancel_load() {
    if (load_task_) {
        load_task_->cancel();
        load_task_.reset();
    }
}

std::shared_ptr<Task> SharedState::start_play(boost::asio::any_io_executor ex, double speed, const SafeSend& send) {
    stop_play();
    auto to_page = [send](std::string msg) { send.text(std::move(msg)); };
    // A bare `this` is enough here: `holding` keeps the object alive while the loop runs.
    auto minutes = [this](std::int64_t bars) { return provide_minute_candles(*this, bars); };
    auto after_step = [this, send] { keeper.watch(engine, send); };
    play_task_ = Task::spawn(ex, holding(shared_from_this(),
                                         bv::start_play(engine, speed, to_page, send.written, minutes, after_step)),
                             log_failure("Play loop"));
    return play_task_;
}

void SharedState::stop_play() {
    if (engine.session()) engine.set_playing(false);
    if (play_task_) play_task_->cancel();
}

const char* const SharedState::store_file = "candles.sqlite3";

LoadAllCandles SharedState::loader() { return bind_loader(providers, store); }

void SharedState::apply_store_setting() {
    const ojson* setting = values::member(config.data, "candle_store");
    // Only a boolean false turns the store off; a missing member, 0 or "no" leaves it on.
    const bool on = !(setting && setting->is_boolean() && !setting->get<bool>());
    if (on && !store) store = std::make_shared<CandleStore>(store_file);
    if (!on) store.reset();
}

}  // namespace bv
