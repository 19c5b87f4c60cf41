#include "server/websocket_server.h"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/backtest_handlers.h"
#include "server/client_session.h"
#include "server/live_handlers.h"
#include "support/fsutil.h"
#include "support/limits.h"
#include "support/log.h"
#include "support/tasks.h"
#include "support/values.h"

namespace bv {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// ---------------------------------------------------------------- Outbox

Outbox::Outbox(asio::any_io_executor ex, std::size_t limit_bytes) : limit(limit_bytes), wake_(ex), drained_(ex) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    drained_.expires_at(asio::steady_timer::time_point::max());
}

void Outbox::push(std::string msg) {
    if (failed || closed) return;
    if (queue.size() >= 2 && bytes + msg.size() > limit) {
        log_line("[SERVER] Connection not reading: " + std::to_string(queue.size()) + " messages (" +
                 std::to_string(bytes) + " bytes) waiting; closing it.");
        fail();
        if (on_overflow) on_overflow();
        return;
    }
    bytes += msg.size();
    peak_bytes = std::max(peak_bytes, bytes);
    ++pushed_;
    queue.push_back(std::move(msg));
    wake_.cancel();
}

std::string Outbox::take() {
    std::string msg = std::move(queue.front());
    queue.pop_front();
    return msg;
}

void Outbox::sent(std::size_t size) {
    bytes -= std::min(bytes, size);
    ++done_;
    drained_.cancel();
}

void Outbox::close() {
    closed = true;
    queue.clear();
    bytes = 0;
    wake_.cancel();
    drained_.cancel();
}

void Outbox::fail() {
    failed = true;
    queue.clear();
    bytes = 0;
    drained_.cancel();
}

asio::awaitable<bool> Outbox::wait() {
    while (queue.empty() && !closed) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    }
    co_return !closed;
}

asio::awaitable<void> Outbox::written() {
    const std::uint64_t target = pushed_;
    while (done_ < target && !failed && !closed) {
        // The expiry stays at the far future: cancel() wakes every waiter at once.
        boost::system::error_code ec;
        co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    }
}

SafeSend make_safe_send(const std::shared_ptr<Outbox>& box) {
    // A weak reference in the waiter: a task that outlives the connection must not keep it.
    std::weak_ptr<Outbox> weak = box;
    return SafeSend{[box](std::string msg) { box->push(std::move(msg)); },
                    [weak]() -> asio::awaitable<void> {
                        if (auto b = weak.lock()) co_await b->written();
                    }};
}

// ---------------------------------------------------------------- UI state

ojson load_ui_state() {
    auto text = fsutil::read_regular_file(UI_STATE_FILE);
    if (!text) return nullptr;
    try {
        return json_text::parse(*text);
    } catch (const std::exception&) {
        return nullptr;
    }
}

void save_ui_state(const ojson& data) {
    const std::string text = limits::stored_text(data, json_text::Style::indented, limits::kUiState,
                                                 "Estado de la interfaz demasiado grande");
    try {
        fsutil::atomic_write(UI_STATE_FILE, text);
    } catch (const std::exception& e) {
        log_line(std::string("[SERVER] Error saving session: ") + e.what());
    }
}

// ---------------------------------------------------------------- endpoint

namespace {

// The kind of a JSON value in the page's words ("un número", "una lista", ...).
const char* kind_of(const ojson& v) {
    switch (v.type()) {
    case ojson::value_t::object: return "un objeto";
    case ojson::value_t::array: return "una lista";
    case ojson::value_t::string: return "un texto";
    case ojson::value_t::boolean: return "un valor l\xC3\xB3gico";
    case ojson::value_t::null: return "null";
    default: return "un n\xC3\xBAmero";
    }
}

struct EndpointError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

enum class Route { backtest, live, save_ui_state, ignore };

Route route_of(const ojson& data) {
    const ojson* t = values::member(data, "type");
    if (!t || !values::truthy(*t)) return Route::ignore;
    if (!t->is_string())
        throw EndpointError(std::string("Mensaje no v\xC3\xA1lido: 'type' debe ser texto, no ") + kind_of(*t));
    const std::string& type = t->get_ref<const std::string&>();
    if (starts_with(type, "backtest_") || starts_with(type, "replay_") || starts_with(type, "trade_"))
        return Route::backtest;
    if (type == "save_drawings" || type == "load_drawings") return Route::backtest;
    if (type == "subscribe" || type == "change_timeframe" || type == "load_more") return Route::live;
    if (type == "save_session") return Route::save_ui_state;
    return Route::ignore;
}

// Parses one received message and hands it to its dispatcher. Throws, with a text
// the page can show, for a frame that is no JSON object or a failure the dispatcher
// lets through.
asio::awaitable<void> dispatch_message(const WsStream& ws, const beast::flat_buffer& buffer, ClientSession& client) {
    if (!ws.got_text()) throw EndpointError("Mensaje binario no admitido: se esperaba texto JSON");
    ojson data;
    try {
        data = json_text::parse(beast::buffers_to_string(buffer.data()));
    } catch (const std::exception& e) {
        throw EndpointError(std::string("Mensaje no v\xC3\xA1lido (JSON): ") + e.what());
    }
    if (!data.is_object())
        throw EndpointError(std::string("Mensaje no v\xC3\xA1lido: se esperaba un objeto JSON, no ") + kind_of(data));
    const Route route = route_of(data);
    const ojson* t = values::member(data, "type");
    const std::string type = t && t->is_string() ? t->get<std::string>() : std::string();
    try {
        switch (route) {
        case Route::backtest: co_await handle_backtest_message(data, client); break;
        case Route::live: co_await handle_live_message(data, client); break;
        case Route::save_ui_state: save_ui_state(values::get(data, "state", ojson::object())); break;
        case Route::ignore: break;
        }
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        throw EndpointError("Error en '" + type + "': " + e.what());
    }
}

// Reads and dispatches the connection's messages until it ends.
asio::awaitable<void> read_messages(WsStream& ws, ClientSession& client) {
    for (;;) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // The peer closed or the connection was lost; a cancelled handler (the
            // server stopping) ends here too. A message over the read limit ends the
            // connection with a close frame (1009).
            if (ec == websocket::error::message_too_big)
                log_line("[SERVER] WebSocket message over " + std::to_string(limits::kMessageBytes) +
                         " bytes: connection closed");
            co_return;
        }
        // A message that fails is answered with an error and the connection goes on.
        try {
            co_await dispatch_message(ws, buffer, client);
        } catch (const std::exception& e) {
            if (is_cancellation(std::current_exception())) throw;
            log_line(std::string("[SERVER] WebSocket Endpoint Error: ") + e.what());
            client.send()(ojson{{"type", "error"}, {"message", e.what()}});
        }
    }
}

}  // namespace

asio::awaitable<void> websocket_endpoint(std::shared_ptr<SharedState> shared, std::shared_ptr<WsStream> ws) {
    ojson restored = load_ui_state();
    if (values::truthy(restored)) {
        ojson msg = ojson::object();
        msg["type"] = "session_restored";
        msg["state"] = std::move(restored);
        std::string text = json_text::dump(msg);
        ws->text(true);
        boost::system::error_code ec;
        co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }

    {
        ClientSession client(std::move(shared), ws);
        try {
            co_await read_messages(*ws, client);
        } catch (const std::exception& e) {
            if (!is_cancellation(std::current_exception()))
                log_line(std::string("[SERVER] WebSocket Endpoint Error: ") + e.what());
        }
    }  // the session ends: its stream stops, its play pauses, its outbox closes
    log_line("[SERVER] Connection finished.");
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).close();
}

}  // namespace bv
