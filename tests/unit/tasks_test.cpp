/*
 * Runs small coroutines on an io_context to check how a spawned task ends, whether by
 * cancellation, failure or completion, and how work sent to another thread gets back to the loop.
 * Each test owns its loop, and the coroutines and handlers report through references to the test's
 * locals, so those must outlive the run. Expectations are read once the loop has returned. Waits
 * use real time, so counts and durations are checked against bounds, not exact values.
 */
#include "support/tasks.h"

#include <atomic>
#include <functional>
#include <thread>

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/loop_watch.h"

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
    // run() returns only when the loop has no work left, so with a coroutine that never returns by
    // itself a lost cancel would hang here.
    io.run();
    EXPECT_TRUE(t->done());
    EXPECT_FALSE(error);
    // Waits of 10 ms put the steps near 0, 10, 20 and 30 ms, about four before the stop at 35 ms;
    // the bounds allow for timer jitter.
    EXPECT_GE(steps, 2);
    EXPECT_LE(steps, 6);
    t->cancel();  // cancelling a finished task does nothing
}

TEST(Tasks, CancelBeforeTheFirstWaitStillStopsTheTask) {
    asio::io_context io;
    bool reached = false;
    auto t = Task::spawn(io.get_executor(), wait_then_mark(reached));
    // The loop has not run yet, so no wait exists to interrupt; if this request were lost, the
    // flag would be set after 50 ms.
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
            // An exception_ptr gives no direct access to its object, so it is rethrown to read the
            // message.
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        }
    });
    io.run();
    EXPECT_EQ(what, "boom");
    EXPECT_TRUE(t->done());
}

// A handler that holds the loop is reported with about how long it held it.
TEST(LoopWatch, ReportsAHandlerThatHoldsTheLoop) {
    asio::io_context io;
    bv::start_loop_watch(io.get_executor(), {std::chrono::milliseconds(5), std::chrono::milliseconds(50)});
    asio::steady_timer hold(io, std::chrono::milliseconds(60));
    hold.async_wait([](auto) { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
    testing::internal::CaptureStdout();
    // The hold lasts from about 60 to 210 ms, which leaves the loop time to report it before the
    // run ends.
    io.run_for(std::chrono::milliseconds(400));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string tag = "Event loop stalled for ";
    int longest = 0;
    // Other stalls may be printed on a busy machine, so the longest counts; stoi stops at the
    // first character after the digits.
    for (auto at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1))
        longest = std::max(longest, std::stoi(out.substr(at + tag.size())));
    EXPECT_GE(longest, 140) << out;
}

namespace {

asio::awaitable<void> hop(std::function<void()> work, std::thread::id& resumed_on, bool& failed) {
    try {
        co_await bv::run_off_loop(std::move(work));
    } catch (const std::invalid_argument&) {
        failed = true;
    }
    // Reached after success or invalid_argument; any other end at the co_await skips it and leaves
    // resumed_on as it was.
    resumed_on = std::this_thread::get_id();
}

}  // namespace

// The work runs beside the loop, which keeps serving timers meanwhile; the coroutine comes
// back to the loop's thread, with the work's failure if it failed; a task cancelled while
// the work ran ends there.
TEST(RunOffLoop, WorkRunsBesideTheLoopAndComesBack) {
    for (const bool fail : {false, true}) {
        asio::io_context io;
        std::thread::id worked_on, resumed_on;
        bool failed = false;
        std::atomic<bool> release{false};
        int ticks = 0;
        // Waits for the 20th timer tick, so run on the loop's own thread it would block those
        // ticks and never finish.
        auto work = [&] {
            worked_on = std::this_thread::get_id();
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fail) throw std::invalid_argument("no");
        };
        auto t = Task::spawn(io.get_executor(), hop(work, resumed_on, failed));
        asio::steady_timer tick(io);
        std::function<void()> arm = [&] {
            tick.expires_after(std::chrono::milliseconds(1));
            tick.async_wait([&](auto) {
                if (++ticks == 20) release = true;
                // Rearming stops once the task is done, which lets run_for return long before its
                // 10 seconds.
                if (!t->done()) arm();
            });
        };
        arm();
        io.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(t->done());
        EXPECT_GE(ticks, 20);
        EXPECT_NE(worked_on, std::this_thread::get_id());
        EXPECT_EQ(resumed_on, std::this_thread::get_id());
        EXPECT_EQ(failed, fail);
    }
}

TEST(RunOffLoop, ACancelledTaskEndsWhenTheWorkIsDone) {
    asio::io_context io;
    std::thread::id resumed_on;
    bool failed = false, worked = false;
    std::atomic<bool> started{false};
    auto work = [&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        worked = true;
    };
    auto t = Task::spawn(io.get_executor(), hop(work, resumed_on, failed));
    while (!started) io.poll();
    // The work has started by now and is in its 30 ms sleep; the cancel does not cut it short, so
    // worked still becomes true.
    t->cancel();
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(t->done());
    EXPECT_TRUE(worked);
    EXPECT_EQ(resumed_on, std::thread::id());   // the coroutine never went on
}
