// The WebSocket endpoint /ws: per-connection send queue and sender, connection
// state, message routing to the live and backtest dispatchers, UI session state.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "data_manager.h"
#include "safe_send.h"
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

// The connection as the dispatchers see it: its slots beyond the state.
struct Connection {
    std::shared_ptr<Task> active_backtest_load_task;
};

// Unbounded first-in first-out queue of message texts with one reader (the sender).
// Producers never wait. After a failed send the queue keeps accepting messages but
// nothing more is ever sent, so they are dropped at once.
class Outbox {
public:
    explicit Outbox(asio::any_io_executor ex);
    void push(std::string msg);
    // Waits until a message is queued or the box is closed; false when closed.
    asio::awaitable<bool> wait();
    void close();
    void fail();   // the sender stopped for good

    std::deque<std::string> queue;
    bool closed = false;
    bool failed = false;

private:
    asio::steady_timer wake_;
};

SafeSend make_safe_send(const std::shared_ptr<Outbox>& box);

// session.json: the stored UI session state or null; store (failures are logged).
ojson load_session_file();
void save_session_file(const ojson& data);

}  // namespace bv
