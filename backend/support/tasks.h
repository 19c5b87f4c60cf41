// Cancellable coroutine tasks on the server's io_context.
//
// A Task runs one coroutine. cancel() delivers terminal cancellation: the operation the
// coroutine awaits completes with operation_aborted and the coroutine ends there. An
// operation_aborted that ends a task is its normal end, not a failure. Cancelling a
// finished task does nothing.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace bv {

namespace asio = boost::asio;

class Task {
public:
    // Called with the exception that ended the task, when it was not a cancellation.
    using ErrorHandler = std::function<void(std::exception_ptr)>;

    static std::shared_ptr<Task> spawn(asio::any_io_executor ex, asio::awaitable<void> body,
                                       ErrorHandler on_error = {});

    void cancel();
    bool done() const { return done_; }
    bool cancelled() const { return cancelled_; }

    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

private:
    asio::cancellation_signal signal_;
    bool done_ = false;
    bool cancelled_ = false;
};

// A completion handler for spawned work: a failure other than cancellation is written to
// the console as "[SERVER] {what} failed: {e}"; a clean end or a cancellation says nothing.
std::function<void(std::exception_ptr)> log_failure(std::string what);

// True when the exception is the end of a cancelled operation.
bool is_cancellation(std::exception_ptr e);

// Waits `seconds` (a cancellation point).
asio::awaitable<void> sleep_for(double seconds);

// Runs `work` on the worker thread and resumes on the caller's executor once it is done,
// so the event loop serves every connection meanwhile. `work` must touch nothing the
// loop uses. A failure of `work` is rethrown here; a task cancelled while `work` ran
// ends with a cancellation when it resumes.
asio::awaitable<void> run_off_loop(std::function<void()> work);

}  // namespace bv
