// One client session per WebSocket connection. It owns everything started for that
// connection (the live stream, the loads and timeframe changes it asked for, the play
// loop it started) and its bounded outbox, registers with the shared state while the
// connection is open and leaves it when it ends.
//
// What ending does: the stream is cancelled and the outbox closed; the play loop this
// connection started pauses rather than plays on unseen. A load it started goes on (the
// load slot belongs to the process): a page that reloads while it runs still finds its
// replay session, unless something newer was asked meanwhile.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/data_manager.h"
#include "server/safe_send.h"
#include "server/shared_state.h"
#include "server/websocket_server.h"
#include "support/tasks.h"

namespace bv {

class ClientSession {
public:
    // `ws` is the connection's stream: the session's sender drains the outbox into it.
    ClientSession(std::shared_ptr<SharedState> shared, std::shared_ptr<WsStream> ws);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    SharedState& shared() const { return *shared_; }
    const std::shared_ptr<SharedState>& shared_ptr() const { return shared_; }
    // The sender of the request being handled: with an `id` set (answer_with_id) every
    // message it sends, errors included, echoes that id as its last member.
    const SafeSend& send() const { return reply_ ? *reply_ : send_; }
    // Sets the id the answers to the request now handled echo (null: none).
    void answer_with_id(const ojson* id);
    Outbox& outbox() const { return *outbox_; }
    boost::asio::any_io_executor executor() const { return ex_; }

    // The live candle buffer; a subscription replaces it (a running stream keeps its own).
    std::shared_ptr<DataManager> dm = std::make_shared<DataManager>();

    // The live stream: one at a time.
    void start_stream(boost::asio::awaitable<void> body);
    void stop_stream();

    // A load or timeframe change in the process's load slot.
    void start_load(boost::asio::awaitable<void> body);
    // Cancels the load this connection started and whichever runs now.
    void cancel_load();

    // Starts the play loop of the replay session at `speed`.
    void start_play(double speed);

private:
    std::shared_ptr<SharedState> shared_;
    boost::asio::any_io_executor ex_;
    std::shared_ptr<Outbox> outbox_;
    SafeSend send_;
    std::optional<SafeSend> reply_;
    std::shared_ptr<Task> sender_, stream_, load_;
    std::weak_ptr<Task> play_;
};

}  // namespace bv
