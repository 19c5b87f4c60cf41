// The feed of one live chart: follows the provider's stream into the chart's buffer,
// tells the page how the feed stands (`feed_status`), and after an outage asks the
// provider's history for what the stream missed and sends it merged (`history_merge`).
//
// feed_status, members in this order: type, instrument, timeframe, state, then when they
// apply attempt (the failed attempts since the feed was last up), retry_in (seconds to
// the next one) and reason (the last failure, in the trader's words). States:
//   connected     the stream is open and data arrives
//   reconnecting  the stream was lost; the first two attempts to open it again
//   down          the provider is out of reach (later attempts, or no history at all)
//   stale         the stream is open but no tick came for longer than a period
//   offline       the chart shows stored candles while the provider is out of reach
//
// history_merge: type, instrument, timeframe, from (the first time replaced, or null
// when every candle is), candles (candle objects from `from` on, the forming one last),
// indicators (the points of those candles, computed over the whole merged buffer).
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/data_manager.h"
#include "server/safe_send.h"

namespace bv {

class SharedState;
class Provider;

// What a feed holds for its life; the provider is the instrument's at the moment it started.
struct LiveFeed {
    std::string instrument;
    Timeframe timeframe;
    std::shared_ptr<DataManager> dm;
    SafeSend send;
    std::shared_ptr<SharedState> shared;
    std::shared_ptr<Provider> provider;
};

// How the chart was opened: with the provider's history (follow the stream), from the
// store while the provider is out of reach, or without any history (the page was told).
// In the last two the feed asks the provider again with back-off first and sends what
// it gets (a history_merge, or the history itself when the buffer is empty).
enum class FeedStart { live, offline, failed };

// The body of the connection's stream task; runs until cancelled. `failure` is the
// provider's failure when the start is not `live`.
boost::asio::awaitable<void> run_feed(LiveFeed feed, FeedStart start, std::exception_ptr failure);

// Scale of the feed's pauses (and the provider clients' back-offs): 1, or the
// milliseconds of BRIVANTA_TEST_RECONNECT_MS over 1000 when it holds a positive number
// (tests shorten the back-off with it).
double reconnect_scale();

// Seconds without a tick after which an open stream counts as stale: one period of the
// timeframe, or the milliseconds in BRIVANTA_TEST_STALE_MS when it holds a positive number.
double stale_after(Timeframe timeframe);

// The feed_status text (empty reason: no attempt, retry_in nor reason members).
std::string feed_status_text(const std::string& instrument, const std::string& timeframe, const std::string& state,
                             int attempt, double retry_in, const std::string& reason);

}  // namespace bv
