/*
 * Starts coroutines that can be cancelled from outside, and gives them a timed wait and a way to
 * run blocking work off the event loop. Task::spawn ties a coroutine to its task's signal,
 * cancel() fires it, and is_cancellation tells the resulting abort from a real failure. The task
 * flags have no lock, so cancel() belongs on the thread that runs the coroutine.
 */
#include "support/tasks.h"

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/log.h"

namespace bv {

std::shared_ptr<Task> Task::spawn(asio::any_io_executor ex, asio::awaitable<void> body, ErrorHandler on_error) {
    auto task = std::make_shared<Task>();
    // The completion handler keeps the task (and with it the signal) alive until the
    // coroutine has ended.
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(task->signal_.slot(), [task, on_error](std::exception_ptr e) {
                       task->done_ = true;
                       if (e && !is_cancellation(e) && on_error) on_error(e);
                   }));
    return task;
}

void Task::cancel() {
    if (done_) return;
    // Set before the signal, so code that the signal sets running already sees cancelled() as
    // true.
    cancelled_ = true;
    signal_.emit(asio::cancellation_type::terminal);
}

std::function<void(std::exception_ptr)> log_failure(std::string what) {
    return [what = std::move(what)](std::exception_ptr e) {
        if (!e || is_cancellation(e)) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& failure) {
            log_line("[SERVER] " + what + " failed: " + failure.what());
        } catch (...) {
            log_line("[SERVER] " + what + " failed.");
        }
    };
}

bool is_cancellation(std::exception_ptr e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

asio::awaitable<void> sleep_for(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds < 0 ? 0 : seconds)));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> run_off_loop(std::function<void()> work) {
    // One thread, so jobs from several callers run one after another.
    static asio::thread_pool worker(1);
    const asio::any_io_executor home = co_await asio::this_coro::executor;
    // Resumes this coroutine on the worker thread, where work() then runs.
    co_await asio::post(asio::bind_executor(worker.get_executor(), asio::use_awaitable));
    // A catch block cannot co_await, so the failure is carried back to the caller's executor
    // first.
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    // Checked before the failure: when both happened, the caller sees the cancellation.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace bv
