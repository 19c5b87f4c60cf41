// The WebSocket endpoint /ws: per-connection outbox, message routing to the live and
// backtest dispatchers, the stored UI state.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/safe_send.h"
#include "support/json_text.h"

namespace bv {

class SharedState;

namespace asio = boost::asio;

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The page's UI state (layout, open panels, ...), kept between runs in this file.
inline constexpr const char* UI_STATE_FILE = "session.json";

// First-in first-out queue of message texts with one reader (the sender). Producers
// never wait to push; those that can outrun the page await `written()` instead. The
// queue is bounded in bytes: a push that finds more than `limit` bytes held by two or
// more waiting messages means the peer stopped reading, and `on_overflow` runs (the
// endpoint closes the connection). After a failed send, or an overflow, nothing more
// is ever sent, so further messages are dropped at once.
class Outbox {
public:
    static constexpr std::size_t default_limit = 64u << 20;

    explicit Outbox(asio::any_io_executor ex, std::size_t limit = default_limit);
    void push(std::string msg);
    // Waits until a message is queued or the box is closed; false when closed.
    asio::awaitable<bool> wait();
    // The front message for the sender; `sent` after its write completed.
    std::string take();
    void sent(std::size_t size);
    // Waits until every message pushed so far has been written, or the box failed or closed.
    asio::awaitable<void> written();
    void close();
    void fail();   // the sender stopped for good

    std::deque<std::string> queue;
    bool closed = false;
    bool failed = false;
    std::size_t limit;
    std::size_t bytes = 0;       // held: waiting messages and the one being written
    std::size_t peak_bytes = 0;  // the most ever held
    std::function<void()> on_overflow;

private:
    std::uint64_t pushed_ = 0, done_ = 0;
    asio::steady_timer wake_;
    asio::steady_timer drained_;
};

SafeSend make_safe_send(const std::shared_ptr<Outbox>& box);

// The stored UI state or null; store it (a failure is logged and thrown).
ojson load_ui_state();
void save_ui_state(const ojson& data);

// What a new connection is held to: its first message must come within `limit` (else it
// is closed); `spoke` is called when it does.
struct FirstMessage {
    std::chrono::milliseconds limit;
    std::function<void()> spoke;
};

// The handler of one accepted WebSocket connection on /ws.
asio::awaitable<void> websocket_endpoint(std::shared_ptr<SharedState> shared, std::shared_ptr<WsStream> ws,
                                         FirstMessage first);

}  // namespace bv
