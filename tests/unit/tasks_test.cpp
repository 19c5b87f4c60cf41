#include "support/tasks.h"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using bv::Task;

namespace {

// Coroutines take their state as parameters: a lambda's captures would not outlive
// the call that created the coroutine.
asio::awaitable<void> tick_forever(int& steps) {
    for (;;) {
        ++steps;
        co_await bv::sleep_for(0.01);
    }
}

asio::awaitable<void> wait_then_mark(bool& reached) {
    co_await bv::sleep_for(0.05);
    reached = true;
}

asio::awaitable<void> fail_after_wait() {
    co_await bv::sleep_for(0);
    throw std::runtime_error("boom");
}

}  // namespace

TEST(Tasks, CancellationEndsTheTaskAtItsWaitWithoutAnError) {
    asio::io_context io;
    int steps = 0;
    bool error = false;
    auto t = Task::spawn(io.get_executor(), tick_forever(steps), [&](std::exception_ptr) { error = true; });
    asio::steady_timer stopper(io, std::chrono::milliseconds(35));
    stopper.async_wait([&](auto) { t->cancel(); });
    io.run();
    EXPECT_TRUE(t->done());
    EXPECT_FALSE(error);
    EXPECT_GE(steps, 2);
    EXPECT_LE(steps, 6);
    t->cancel();  // cancelling a finished task does nothing
}

TEST(Tasks, CancelBeforeTheFirstWaitStillStopsTheTask) {
    asio::io_context io;
    bool reached = false;
    auto t = Task::spawn(io.get_executor(), wait_then_mark(reached));
    t->cancel();
    io.run();
    EXPECT_TRUE(t->done());
    EXPECT_FALSE(reached);
}

TEST(Tasks, FailuresReachTheErrorHandler) {
    asio::io_context io;
    std::string what;
    auto t = Task::spawn(io.get_executor(), fail_after_wait(), [&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        }
    });
    io.run();
    EXPECT_EQ(what, "boom");
    EXPECT_TRUE(t->done());
}
