#include "server/client_session.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/log.h"

namespace bv {

namespace {

// Drains the outbox into the socket, one message at a time, until the outbox closes or
// a write fails.
asio::awaitable<void> run_sender(std::shared_ptr<WsStream> ws, std::shared_ptr<Outbox> box) {
    for (;;) {
        if (!co_await box->wait()) co_return;
        std::string msg = box->take();
        ws->text(true);
        boost::system::error_code ec;
        co_await ws->async_write(asio::buffer(msg), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            box->fail();
            co_return;
        }
        box->sent(msg.size());
    }
}

}  // namespace

ClientSession::ClientSession(std::shared_ptr<SharedState> shared, std::shared_ptr<WsStream> ws)
    : shared_(std::move(shared)), ex_(ws->get_executor()), outbox_(std::make_shared<Outbox>(ex_)),
      send_(make_safe_send(outbox_)) {
    // A connection that stops reading is closed: its read ends and so does the session.
    outbox_->on_overflow = [weak = std::weak_ptr<WsStream>(ws)] {
        if (auto s = weak.lock()) boost::beast::get_lowest_layer(*s).close();
    };
    sender_ = Task::spawn(ex_, run_sender(ws, outbox_), log_failure("WebSocket sender"));
    shared_->join(*this);
}

ClientSession::~ClientSession() {
    stop_stream();
    // Play goes on only while the page that started it can see it.
    auto play = play_.lock();
    if (play && play == shared_->play_task() && !play->done()) {
        shared_->stop_play();
        log_line("[REPLAY] Play paused: the connection that started it closed.");
    }
    outbox_->close();
    outbox_->on_overflow = nullptr;
    sender_->cancel();
    shared_->leave(*this);
}

void ClientSession::start_stream(asio::awaitable<void> body) {
    stop_stream();
    stream_ = Task::spawn(ex_, std::move(body), log_failure("Price stream"));
}

void ClientSession::stop_stream() {
    if (stream_) {
        stream_->cancel();
        stream_.reset();
    }
}

void ClientSession::start_load(asio::awaitable<void> body) { load_ = shared_->start_load(ex_, std::move(body)); }

void ClientSession::cancel_load() {
    if (load_) {
        load_->cancel();
        load_.reset();
    }
    shared_->cancel_load();
}

void ClientSession::answer_with_id(const ojson* id) {
    if (!id) {
        reply_.reset();
        return;
    }
    reply_ = SafeSend{[push = send_.push, id_text = json_text::dump(*id)](std::string msg) {
                          with_last_member(msg, "id", id_text);
                          push(std::move(msg));
                      },
                      send_.written};
}

void ClientSession::start_play(double speed) {
    // The outbox's peak is told at the pause: what this play made it hold.
    outbox_->peak_bytes = outbox_->bytes;
    play_ = shared_->start_play(ex_, speed, send_);
}

}  // namespace bv
