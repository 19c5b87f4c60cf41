// WebSocket client (ws:// and wss://).
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/net.h"
#include "support/net_detail.h"

namespace bv::net {

namespace websocket = boost::beast::websocket;
using namespace detail;

namespace {

// Seconds given to the TCP, TLS and WebSocket steps separately, not one budget shared by a whole
// connect.
constexpr double HANDSHAKE_TIMEOUT = 30.0;
// 64 MiB (67,108,864 bytes); a longer message fails the read instead of growing the buffer
// further.
constexpr std::size_t MESSAGE_LIMIT = 64 * 1024 * 1024;

// Beast's suggested client settings with keep-alive pings: a peer silent for 20 seconds
// is pinged, one silent for 40 seconds counts as gone.
websocket::stream_base::timeout client_timeouts() {
    auto opt = websocket::stream_base::timeout::suggested(beast::role_type::client);
    opt.handshake_timeout = std::chrono::seconds(static_cast<int>(HANDSHAKE_TIMEOUT));
    opt.idle_timeout = std::chrono::seconds(40);
    opt.keep_alive_pings = true;
    return opt;
}

template <class WS>
void configure(WS& ws) {
    // The WebSocket stream keeps its own timeouts. A deadline left on the TCP stream from
    // connecting would go on running beside them and could cut a healthy connection.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(client_timeouts());
    // Applied while the upgrade request is built, so it has to be set before the handshake.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(boost::beast::http::field::user_agent, "Brivanta"); }));
    ws.read_message_max(MESSAGE_LIMIT);
}

// Like the two helpers below, reports failure through `ec` instead of throwing, so the caller can
// clean up first. The reference arguments must live until the awaited operation ends; the callers
// keep them in their own coroutine frames.
template <class WS>
asio::awaitable<void> handshake(WS& ws, const Target& t, error_code& ec) {
    co_await ws.async_handshake(t.host_header, t.target, asio::redirect_error(asio::use_awaitable, ec));
}

template <class WS>
asio::awaitable<void> read_message(WS& ws, beast::flat_buffer& b, error_code& ec) {
    co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
}

template <class WS>
asio::awaitable<void> write_message(WS& ws, const std::string& text, error_code& ec) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// At most one of `plain` and `tls` is set; both empty means not connected.
struct WebSocketClient::Impl {
    std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
    std::unique_ptr<websocket::stream<tls_stream>> tls;
    beast::flat_buffer buffer;

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }
    bool has_stream() const { return plain || tls; }

    // Needs a stream to be present. `f` must return the same type for both stream types, which the
    // awaitable<void> helpers ensure.
    template <class F>
    auto with(F&& f) {
        return tls ? f(*tls) : f(*plain);
    }

    // Drops the socket without a WebSocket closing handshake. Repeated calls do no harm, and the
    // stream may be half connected.
    void close() {
        if (has_stream()) {
            error_code ec;
            lowest().socket().close(ec);
        }
        plain.reset();
        tls.reset();
        buffer.clear();
    }
    ~Impl() { close(); }
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}
WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::close() { impl_->close(); }

bool WebSocketClient::is_open() const {
    if (!impl_->has_stream()) return false;
    return impl_->tls ? impl_->tls->is_open() : impl_->plain->is_open();
}

asio::awaitable<void> WebSocketClient::connect(std::string url) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    // Parsed before the old connection is closed, so a URL that makes parse_target throw leaves
    // that connection in place.
    const Target t = parse_target(url, true);
    impl_->close();
    auto ex = co_await asio::this_coro::executor;
    Impl& m = *impl_;
    if (t.tls) {
        m.tls = std::make_unique<websocket::stream<tls_stream>>(ex, tls_context());
        co_await connect_tcp(beast::get_lowest_layer(*m.tls), t, HANDSHAKE_TIMEOUT);
        co_await tls_handshake(m.tls->next_layer(), t, HANDSHAKE_TIMEOUT);
    } else {
        m.plain = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
        co_await connect_tcp(beast::get_lowest_layer(*m.plain), t, HANDSHAKE_TIMEOUT);
    }
    error_code ec;
    // Comes after the TCP and TLS steps, whose time limits it switches off, and before the
    // handshake, which needs the options.
    m.with([](auto& ws) { configure(ws); });
    co_await m.with([&](auto& ws) { return handshake(ws, t, ec); });
    if (ec) {
        m.close();
        fail(cs, "WebSocket handshake with " + t.host_header, ec);
    }
}

asio::awaitable<std::string> WebSocketClient::read() {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    Impl& m = *impl_;
    if (!m.has_stream()) throw Error("WebSocket not connected");
    // async_read appends to the buffer, so the previous message would otherwise be returned again
    // in front of the new one.
    m.buffer.clear();
    error_code ec;
    co_await m.with([&](auto& ws) { return read_message(ws, m.buffer, ec); });
    // A close that follows our own cancellation goes to fail() instead. Code 1000 with reason
    // "bye" gives "WebSocket closed by the server (code 1000, bye)"; an empty reason leaves "(code
    // 1000)".
    if (ec == websocket::error::closed && cs.cancelled() == asio::cancellation_type::none) {
        const auto reason = m.tls ? m.tls->reason() : m.plain->reason();
        std::string text = "WebSocket closed by the server (code " + std::to_string(reason.code);
        if (!reason.reason.empty()) text += ", " + std::string(reason.reason.c_str());
        throw Error(text + ")", Error::Kind::cut);
    }
    if (ec) fail(cs, "WebSocket read", ec);
    co_return beast::buffers_to_string(m.buffer.data());
}

// `text` is taken by value because the write buffer merely points into it. Beast allows one write
// at a time and nothing here queues, so await one write before starting the next.
asio::awaitable<void> WebSocketClient::write(std::string text) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    Impl& m = *impl_;
    if (!m.has_stream()) throw Error("WebSocket not connected");
    error_code ec;
    co_await m.with([&](auto& ws) { return write_message(ws, text, ec); });
    if (ec) fail(cs, "WebSocket write", ec);
}

}  // namespace bv::net
