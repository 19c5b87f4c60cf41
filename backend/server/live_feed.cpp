/*
 * Keeps one live chart supplied by running two coroutines side by side: one follows the provider's
 * stream, the other watches for silence and fetches the candles an outage missed. The stream's
 * callbacks cannot wait for a request, so they pass ticks on to the chart's DataManager and raise
 * a flag that wakes the supervisor for the fetch. A chart opened without the provider goes through
 * catch_up first, and the stream starts once that has returned. Both coroutines share the Feed
 * object in run_feed's frame, whose last sent state decides when a silence or a returning tick is
 * reported.
 */
#include "server/live_feed.h"
#include "domain/json_out.h"
#include "server/protocol/messages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "domain/indicators.h"
#include "providers/market_data.h"
#include "providers/provider_common.h"
#include "server/live_handlers.h"
#include "server/protocol/study_messages.h"
#include "server/shared_state.h"
#include "support/log.h"
#include "support/tasks.h"
#include "support/values.h"

namespace bv {

namespace asio = boost::asio;
using json_text::Writer;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Takes a positive, finite number of milliseconds. The whole text has to parse, so 250 is accepted
// while 250ms, -5 and inf give 0, which the callers read as not set.
double env_ms(const char* name) {
    if (const char* text = std::getenv(name)) {
        char* end = nullptr;
        const double ms = std::strtod(text, &end);
        if (end != text && *end == '\0' && std::isfinite(ms) && ms > 0) return ms;
    }
    return 0;
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The history of the chart's provider since the newest complete candle the buffer holds
// (the whole 500 when it holds none): enough candles to reach back to it, at most 1000.
int candles_to_ask(const DataManager& dm, Timeframe tf, double last_tick_time) {
    if (dm.candles.empty()) return 500;
    const double period = static_cast<double>(tf.seconds);
    // The later of the two times counts, so a local clock running behind the provider does not
    // make the gap look shorter than the ticks show.
    const double now = std::max(unix_now(), last_tick_time);
    // With 300-second candles, a newest complete one at 12000 and the time at 13000, 1000 / 300
    // rounds up to 4 and 6 candles are asked for. The lower bound covers a clock behind the
    // buffer, where the difference turns negative.
    const double missing = std::ceil((now - static_cast<double>(dm.candles.back().time)) / period);
    return static_cast<int>(std::clamp(missing + 2, 2.0, 1000.0));
}

std::string history_merge_text(const DataManager& dm, std::optional<std::int64_t> from, const ojson& ind_config) {
    const CandleTable table = dm.candle_table();
    // Computed over the whole buffer and cut afterwards: worked out from the replaced candles
    // alone, the first points would lack the earlier candles they build on.
    const IndicatorSet all = calculate_indicators(table, ind_config);
    const std::int64_t first = from.value_or(std::numeric_limits<std::int64_t>::min());
    IndicatorSet merged;
    for (std::size_t k = 0; k < kSeriesCount; ++k)
        std::copy_if(all.points[k].begin(), all.points[k].end(), std::back_inserter(merged.points[k]),
                     [&](const IndicatorPoint& p) { return p.time >= first; });
    Writer w;
    w.reserve(table.rows() * 60 + 256);
    w.begin_object().field("type", "history_merge").field("instrument", dm.instrument).field("timeframe", dm.timeframe);
    w.key("from");
    if (from) w.value(*from);
    else w.null();
    w.key("candles").begin_array();
    for (const auto& c : dm.candles)
        if (c.time >= first) json_out::write(w, to_candle(c));
    if (dm.current_candle) json_out::write(w, to_candle(*dm.current_candle));
    w.end_array().key("indicators");
    json_out::write(w, merged);
    w.end_object();
    return w.take();
}

// One running feed. Held by its task's frame; callbacks of the stream reach it by pointer
// while that frame lives.
class Feed {
public:
    // f_ is declared before stale_after_, so it is filled when the limit is read from its
    // timeframe; the parameter f has been moved from by then.
    Feed(LiveFeed f, asio::any_io_executor ex) : f_(std::move(f)), wake_(ex), stale_after_(stale_after(f_.timeframe)) {}

    void status(const std::string& state, int attempt = 0, double retry_in = 0, const std::string& reason = {}) {
        state_ = state;
        f_.send.text(feed_status_text(f_.instrument, f_.timeframe.code, state, attempt, retry_in, reason));
    }

    // Asks the provider for the chart's newest candles until it answers, pausing 1, 2, 4
    // ... 30 seconds (scaled, jittered) after each failure and telling the page
    // `failing_state` with the attempt (nothing when empty). `failure` is a failure
    // already met: the first pause comes before the first request.
    asio::awaitable<std::vector<CandleData>> fetch_until_answered(std::string failing_state, std::exception_ptr failure) {
        provider::Backoff backoff;
        int attempt = 0;
        for (;;) {
            // co_await is not allowed inside a catch block, so a failure is kept and waited out
            // here on the next turn. Without one at the start, the first request goes out at once.
            if (failure) {
                const double wait = provider::Backoff::jittered(backoff.next() * reconnect_scale());
                if (!failing_state.empty()) status(failing_state, ++attempt, wait, provider::reason_text(failure));
                co_await sleep_for(wait);
            }
            failure = nullptr;
            try {
                // The count is worked out anew for each request, since the gap grows while the
                // provider stays away.
                co_return co_await fetch_latest(f_.provider, f_.instrument, f_.timeframe,
                                                candles_to_ask(*f_.dm, f_.timeframe, last_tick_time_));
            } catch (...) {
                // A cancelled task has to leave the loop; taken for a failure, it would go on
                // retrying.
                if (is_cancellation(std::current_exception())) throw;
                failure = std::current_exception();
                log_line(std::string("[SERVER] Catching up ") + f_.instrument + ": " + provider::error_text(failure));
            }
        }
    }

    // Replaces what the buffer holds since its newest complete candle by the provider's
    // candles and sends them; the whole history when the buffer held none.
    asio::awaitable<void> catch_up(std::string failing_state, std::exception_ptr failure) {
        const std::vector<CandleData> fresh = co_await fetch_until_answered(std::move(failing_state), failure);
        DataManager& dm = *f_.dm;
        if (!fresh.empty())
            keep_in_store(f_.shared->store, *f_.provider, f_.instrument, f_.timeframe, fresh, fresh.back().time, true);
        const Config& config = f_.shared->config;
        // With an empty buffer there is nothing to merge into, so the page gets the messages of a
        // fresh subscribe, even when the answer holds no candles.
        if (dm.candles.empty() && !dm.current_candle) {
            dm.set_history(fresh, f_.instrument, f_.timeframe.code);
            send_history(dm, config, f_.send);
            log_line("[SERVER] History of " + f_.instrument + " sent once the provider answered.");
            send_live_drawings(f_.instrument, f_.send);
            co_return;
        }
        if (fresh.empty()) co_return;
        // The merge has to precede the text, which reads the merged buffer.
        const std::optional<std::int64_t> from = dm.merge_from(fresh);
        f_.send.text(history_merge_text(dm, from, config.indicators()));
        if (std::string studies = studies_data_text(dm); !studies.empty()) f_.send.text(std::move(studies));
        log_line("[SERVER] " + std::to_string(fresh.size()) + " candles of " + f_.instrument + " merged after the outage.");
    }

    // The stream, until cancelled.
    asio::awaitable<void> stream() {
        const std::string& instrument = f_.instrument;
        TickCallback on_tick = [this](const Tick& tick) { this->tick(tick); };
        StreamEvents events;
        events.connected = [this] { connected(); };
        events.retrying = [this](int attempt, double pause, std::exception_ptr failure) {
            // The stream is no longer followed: a silence now is no staleness.
            status(attempt >= 3 ? "down" : "reconnecting", attempt, pause, provider::reason_text(failure));
        };
        try {
            co_await f_.provider->stream_ticks(instrument, f_.timeframe, on_tick, events);
        } catch (const std::exception&) {
            // Any other failure ends the stream normally, which lets the || in run_feed cancel the
            // supervisor. Thrown on, it would leave || waiting for a loop that has no end of its
            // own.
            if (is_cancellation(std::current_exception())) throw;
        }
    }

    // Beside the stream: fills what an outage missed, and watches for silence.
    asio::awaitable<void> supervise() {
        // A silence is noticed about one step late at most: a 60-second limit is checked each
        // second, a limit of 0.2 seconds every 50 ms.
        const double step = std::min(1.0, stale_after_ / 4);
        for (;;) {
            wake_.expires_after(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(step)));
            boost::system::error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // The timer is cancelled only to wake a fill: any other abort ends the feed.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none ||
                (ec == asio::error::operation_aborted && !fill_))
                throw boost::system::system_error(asio::error::operation_aborted);
            if (fill_) {
                // Cleared before the request, so a reconnection during the fetch raises it again
                // and leads to another fill.
                fill_ = false;
                try {
                    co_await catch_up("", nullptr);
                } catch (const std::exception& e) {
                    if (is_cancellation(std::current_exception())) throw;
                    log_line(std::string("[SERVER] Error: ") + e.what());
                }
            }
            const double quiet = std::chrono::duration<double>(SteadyClock::now() - last_data_).count();
            // Sending the status also changes state_, so one silence is reported once, until a
            // tick or a connection sets it back.
            if (state_ == "connected" && quiet > stale_after_) status("stale");
        }
    }

private:
    void connected() {
        last_data_ = SteadyClock::now();
        // Every connection after the first may have missed candles.
        if (connections_++ > 0) wake_fill();
        status("connected");
    }

    void tick(const Tick& tick) {
        last_data_ = SteadyClock::now();
        // Ticks may come out of order; the newest time is what candles_to_ask needs.
        last_tick_time_ = std::max(last_tick_time_, static_cast<double>(tick.time));
        if (state_ == "stale") {
            // Candles may have passed without a tick.
            status("connected");
            wake_fill();
        }
        local_price_callback(tick, f_.instrument, f_.dm.get(), f_.send, f_.shared->config);
    }

    void wake_fill() {
        // The flag goes up before the timer is cancelled, because supervise tells this wake from
        // an abort by it. If no wait is pending, the flag is found after the next step.
        fill_ = true;
        wake_.cancel();
    }

    LiveFeed f_;
    asio::steady_timer wake_;
    const double stale_after_;
    std::string state_;
    SteadyClock::time_point last_data_ = SteadyClock::now();
    double last_tick_time_ = 0;
    int connections_ = 0;
    bool fill_ = false;
};

}  // namespace

// A value of 50 gives 0.05, so a pause of one second shrinks to 50 ms.
double reconnect_scale() {
    const double ms = env_ms("BRIVANTA_TEST_RECONNECT_MS");
    return ms > 0 ? ms / 1000.0 : 1.0;
}

double stale_after(Timeframe timeframe) {
    const double ms = env_ms("BRIVANTA_TEST_STALE_MS");
    return ms > 0 ? ms / 1000.0 : static_cast<double>(timeframe.seconds);
}

std::string feed_status_text(const std::string& instrument, const std::string& timeframe, const std::string& state,
                             int attempt, double retry_in, const std::string& reason) {
    protocol::FeedStatus msg{instrument, timeframe, state, {}, {}, {}};
    if (attempt > 0) {
        msg.attempt = attempt;
        msg.retry_in = std::round(retry_in * 10) / 10;
    }
    if (!reason.empty()) msg.reason = reason;
    return protocol::message_text(msg);
}

asio::awaitable<void> run_feed(LiveFeed live, FeedStart start, std::exception_ptr failure) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Feed feed(std::move(live), ex);
    // History comes before the stream, so ticks meet a filled buffer; a live start had its history
    // set by the subscribe handler.
    if (start != FeedStart::live) co_await feed.catch_up(start == FeedStart::offline ? "offline" : "down", failure);
    co_await (feed.stream() || feed.supervise());
}

}  // namespace bv
