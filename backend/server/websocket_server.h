// The WebSocket endpoint /ws: per-connection send queue and sender, connection
// state, message routing to the live and backtest dispatchers, UI session state.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "domain/data_manager.h"
#include "server/safe_send.h"
#include "support/json_text.h"
#include "support/tasks.h"

namespace bv {

struct App;

inline constexpr const char* SESSION_FILE = "session.json";

// The connection state handed to the dispatchers.
struct ConnState {
    std::shared_ptr<DataManager> dm = std::make_shared<DataManager>();
    std::shared_ptr<Task> stream_task;
};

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


// The connection as the dispatchers see it: its slots beyond the state.
struct Connection {
    std::shared_ptr<Task> active_backtest_load_task;
    std::weak_ptr<Task> play_task;   // the play loop this connection started
    std::weak_ptr<Outbox> outbox;    // its send queue
};

SafeSend make_safe_send(const std::shared_ptr<Outbox>& box);

// session.json: the stored UI session state or null; store (failures are logged).
ojson load_session_file();
void save_session_file(const ojson& data);

}  // namespace bv
