/*
 * A timer re-arms itself from its own handler, and the shared_ptr held by that handler is what
 * keeps the watch alive after start_loop_watch returns.
 */
#include "support/loop_watch.h"

#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "support/log.h"

namespace bv {

namespace {

struct Watch : std::enable_shared_from_this<Watch> {
    Watch(boost::asio::any_io_executor ex, LoopWatchSettings s) : timer(std::move(ex)), settings(s) {}

    void arm() {
        // Counted from now, not from the last due time, so one stall is reported once. With the
        // defaults, a handler that holds the loop for 90 ms after arming makes the timer 70 ms
        // late.
        due = std::chrono::steady_clock::now() + settings.period;
        timer.expires_at(due);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - self->due);
            if (late >= self->settings.threshold)
                log_line("[SERVER] Event loop stalled for " + std::to_string(late.count()) + " ms");
            self->arm();
        });
    }

    boost::asio::steady_timer timer;
    LoopWatchSettings settings;
    std::chrono::steady_clock::time_point due;
};

}  // namespace

void start_loop_watch(boost::asio::any_io_executor ex, LoopWatchSettings settings) {
    std::make_shared<Watch>(std::move(ex), settings)->arm();
}

}  // namespace bv
