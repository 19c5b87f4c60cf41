#include "server/websocket_server.h"

#include "server/protocol/messages.h"
#include "server/protocol/requests.h"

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
        throw;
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

// A message refused or failed: the text for the trader, the code for the page.
struct EndpointError : std::runtime_error {
    EndpointError(const std::string& text, std::string code = "message_invalid")
        : std::runtime_error(text), code(std::move(code)) {}
    std::string code;
};

enum class Route { backtest, live, save_ui_state, ignore };

Route route_of(const ojson& data) {
    const ojson* t = values::member(data, "type");
    if (!t || !values::truthy(*t)) return Route::ignore;
    if (!t->is_string())
        throw EndpointError(std::string("Mensaje no v\xC3\xA1lido: 'type' debe ser texto, no ") + kind_of(*t));
    const std::string& type = t->get_ref<const std::string&>();
    if (is_backtest_command(type)) return Route::backtest;
    if (is_live_command(type)) return Route::live;
    if (type == "save_session") return Route::save_ui_state;
    return Route::ignore;
}

// The message in `text` as a tree, or throws EndpointError. Before any tree is built the
// text is read once without one: its nesting, its type, and its size and number of
// values against the limits of that type. A backtest_load's `data` is left out of the
// tree and handed back as text in `session_text`.
ojson message_tree(std::string_view text, std::optional<std::string_view>& session_text) {
    const std::string invalid = "Mensaje no v\xC3\xA1lido (JSON): ";
    if (!json_text::within_depth(text))
        throw EndpointError(invalid + "JSON nested deeper than " + std::to_string(json_text::kMaxDepth) + " levels");
    const json_text::Outline outline = json_text::outline(text, limits::kMessageValues);
    if (!outline.error.empty()) throw EndpointError(invalid + outline.error);
    const limits::MessageLimit& limit = limits::message_limit(outline.type);
    std::string_view tree_text = text;
    std::string envelope;
    if (outline.type == "backtest_load") session_text = json_text::member_text(text, "data");
    if (session_text) {
        // The members around `data`, with `data` itself as null.
        const std::size_t at = static_cast<std::size_t>(session_text->data() - text.data());
        envelope.append(text.substr(0, at)).append("null").append(text.substr(at + session_text->size()));
        tree_text = envelope;
    }
    if (text.size() > limit.bytes || (!session_text && outline.values > limit.values))
        throw EndpointError(std::string(limit.too_big) + " (m\xC3\xA1ximo " + std::to_string(limit.bytes >> 10) +
                                " KB y " + std::to_string(limit.values) + " valores para '" + outline.type + "')",
                            "message_too_large");
    try {
        return json_text::parse(tree_text);
    } catch (const std::exception& e) {
        throw EndpointError(invalid + e.what());
    }
}

// Parses one received message and hands it to its dispatcher. Throws, with a text
// the page can show, for a frame that is no JSON object or a failure the dispatcher
// lets through.
asio::awaitable<void> dispatch_message(const WsStream& ws, const beast::flat_buffer& buffer, ClientSession& client) {
    if (!ws.got_text()) throw EndpointError("Mensaje binario no admitido: se esperaba texto JSON");
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::optional<std::string_view> session_text;
    const ojson data = message_tree(text, session_text);
    if (!data.is_object())
        throw EndpointError(std::string("Mensaje no v\xC3\xA1lido: se esperaba un objeto JSON, no ") + kind_of(data));
    // A request may carry an `id` (text or a whole number): its answers and errors echo it.
    if (const ojson* id = values::member(data, "id")) {
        if (!id->is_string() && !id->is_number_integer() && !id->is_number_unsigned())
            throw EndpointError(std::string("Mensaje no v\xC3\xA1lido: 'id' debe ser texto o un n\xC3\xBAmero entero, no ") +
                                kind_of(*id));
        client.answer_with_id(id);
    }
    const Route route = route_of(data);
    const ojson* t = values::member(data, "type");
    const std::string type = t && t->is_string() ? t->get<std::string>() : std::string();
    try {
        switch (route) {
        case Route::backtest:
            if (session_text) backtest_load_text(data, *session_text, client);
            else co_await handle_backtest_message(data, client);
            break;
        case Route::live: co_await handle_live_message(data, client); break;
        case Route::save_ui_state: save_ui_state(values::get(data, "state", ojson::object())); break;
        case Route::ignore: break;
        }
    } catch (const protocol::RequestError& e) {
        throw EndpointError("Error en '" + type + "': " + e.what(), e.code);
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        throw EndpointError("Error en '" + type + "': " + e.what(), type + "_failed");
    }
}

// Reads and dispatches the connection's messages until it ends. `first.spoke` is called
// at the first message.
asio::awaitable<void> read_messages(WsStream& ws, ClientSession& client, const FirstMessage& first) {
    for (bool silent = true;; silent = false) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (silent && !ec && first.spoke) first.spoke();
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
        struct AnswersDone {
            ClientSession& client;
            ~AnswersDone() { client.answer_with_id(nullptr); }
        } answers_done{client};
        try {
            co_await dispatch_message(ws, buffer, client);
        } catch (const EndpointError& e) {
            log_line(std::string("[SERVER] WebSocket Endpoint Error: ") + e.what());
            client.send().error(e.what(), e.code);
        } catch (const std::exception& e) {
            if (is_cancellation(std::current_exception())) throw;
            log_line(std::string("[SERVER] WebSocket Endpoint Error: ") + e.what());
            client.send().error(e.what(), "message_failed");
        }
    }
}

}  // namespace

asio::awaitable<void> websocket_endpoint(std::shared_ptr<SharedState> shared, std::shared_ptr<WsStream> ws,
                                         FirstMessage first) {
    // A connection that says nothing is closed once the limit has passed.
    bool spoke = false;
    asio::steady_timer silence(ws->get_executor());
    silence.expires_after(first.limit);
    silence.async_wait([&spoke, weak = std::weak_ptr<WsStream>(ws), limit = first.limit](boost::system::error_code ec) {
        if (ec || spoke) return;
        auto w = weak.lock();
        if (!w) return;
        log_line("[SERVER] WebSocket connection sent nothing in " + std::to_string(limit.count()) + " ms: closed");
        beast::get_lowest_layer(*w).close();
    });
    first.spoke = [&spoke, &silence, then = std::move(first.spoke)] {
        spoke = true;
        silence.cancel();
        if (then) then();
    };
    ojson restored = load_ui_state();
    if (values::truthy(restored)) {
        std::string text = protocol::message_text(protocol::SessionRestored{std::move(restored)});
        ws->text(true);
        boost::system::error_code ec;
        co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }

    {
        ClientSession client(std::move(shared), ws);
        try {
            co_await read_messages(*ws, client, first);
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
