// Watches the event loop for stalls: a timer due every `period` that finds itself late
// by `threshold` or more means some handler held the loop that long. Each such stall is
// a console line, so a slow path shows where and when the trader felt it.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace bv {

struct LoopWatchSettings {
    std::chrono::milliseconds period{20};
    std::chrono::milliseconds threshold{50};
};

// Starts the watch on `ex`; it runs as long as the executor's context runs.
void start_loop_watch(boost::asio::any_io_executor ex, LoopWatchSettings settings = {});

}  // namespace bv
