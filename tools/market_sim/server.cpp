/*
 * Runs one coroutine per accepted connection, which reads requests in turn and takes each through
 * a fixed sequence: control paths first, then the log, an outage, a queued fault, and last the
 * stream or REST handler. The order matters: control stays reachable during an outage, and an
 * outage leaves queued faults unused. A request is logged before its answer is known, so its
 * status is filled in later through the sequence number. A second coroutine waits on the shared
 * tick timer and ticks the open streams.
 */
#include "server.h"

#include <chrono>
#include <optional>

#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "support/json_text.h"

namespace bv::sim {
namespace {

using asio::use_awaitable;

// The log's name of the route a path belongs to; "unknown" for none.
std::string route_of(const std::string& path) {
    if (path == "/api/v3/klines") return "binance_klines";
    if (path == "/api/v3/exchangeInfo") return "binance_exchange_info";
    if (path == "/ws" || path.rfind("/ws/", 0) == 0) return "binance_ws";
    const auto seg = split_path(path);
    // split_path keeps empty segments, so a trailing slash makes five segments of a candles path
    // and the route is unknown. Checking the size first also keeps the indexing in range.
    if (seg.size() == 4 && seg[0] == "v3" && seg[1] == "instruments" && seg[3] == "candles") return "oanda_candles";
    if (seg.size() == 4 && seg[0] == "v3" && seg[1] == "accounts" && seg[3] == "instruments") return "oanda_instruments";
    if (seg.size() == 5 && seg[0] == "v3" && seg[1] == "accounts" && seg[3] == "pricing" && seg[4] == "stream")
        return "oanda_stream";
    return "unknown";
}

}  // namespace

asio::awaitable<void> Server::accept_loop(tcp::acceptor acceptor) {
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
        // Detached, so accepting goes on while this connection runs. The coroutine uses this
        // Server, which must outlive it.
        asio::co_spawn(state_.io, connection(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> Server::tick_loop() {
    for (;;) {
        // Read anew each round, since set_tick_ms stores the new value before it cancels the wait.
        // Zero or less parks the loop in a 24-hour wait that the same cancel can end.
        const int ms = state_.tick_ms;
        state_.tick_timer.expires_after(ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::hours(24));
        beast::error_code ec;
        co_await state_.tick_timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec) continue;   // the interval was changed: start over with the new one
        const std::int64_t now = state_.now_ms();
        // Nothing is awaited inside this loop, so no other coroutine on the thread can change the
        // list while it is walked.
        for (auto& s : state_.streams) {
            if (s->drop || state_.muted) continue;
            if (s->binance) binance_.tick(*s, now);
            else oanda_.tick(*s, now);
        }
    }
}

asio::awaitable<void> Server::connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives as long as the connection: a read may take in bytes of the next request, which the
    // next round's fresh parser needs.
    beast::flat_buffer buffer;
    try {
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64u << 20);
            co_await http::async_read(stream, buffer, parser, use_awaitable);
            Request req = parser.release();
            auto url = boost::urls::parse_origin_form(req.target());
            if (!url) {
                co_await send(stream, req, respond(req, 400, error_json("error", "bad request target")));
                continue;
            }
            const std::string path = url->path();
            Query query;
            for (auto p : url->params()) query[p.key] = p.value;
            if (path == "/control" || path.rfind("/control/", 0) == 0) {
                Response res = control_.handle(req, path, query);
                if (!co_await send(stream, req, std::move(res))) break;
                continue;
            }
            const std::string route = route_of(path);
            const std::int64_t seq = state_.log_request(req, route, path, query);
            if (const Outage* down = state_.outage_for(route)) {
                // No status is recorded for a reset, so the log entry keeps its 0.
                if (down->status == 0) {
                    reset(stream.socket());
                    co_return;
                }
                Fault f;
                f.status = down->status;
                Response res = fault_response(req, route, f);
                state_.set_status(seq, res.result_int());
                if (!co_await send(stream, req, std::move(res))) break;
                continue;
            }
            // Counted down before the delay, so a request on the same route arriving meanwhile
            // finds the queue already advanced.
            std::optional<Fault> fault = state_.take_fault(route);
            if (fault && fault->delay_ms > 0) {
                asio::steady_timer t(state_.io);
                t.expires_after(std::chrono::milliseconds(fault->delay_ms));
                co_await t.async_wait(use_awaitable);
            }
            if (fault && fault->reset) {
                // A stream route is reset before it opens; any other answer is cut
                // after half its body.
                Response res = route == "binance_ws" || route == "oanda_stream"
                                   ? respond(req, 200, "")
                                   : fault->status != 0 || fault->has_body ? fault_response(req, route, *fault)
                                                                           : provider_route(req, route, path, query);
                state_.set_status(seq, res.result_int());
                co_await send_half_and_reset(stream, std::move(res));
                co_return;
            }
            // A fault with status 0 and no body was only a delay and falls through to the normal
            // answer.
            if (fault && (fault->status != 0 || fault->has_body)) {
                Response res = fault_response(req, route, *fault);
                state_.set_status(seq, res.result_int());
                if (!co_await send(stream, req, std::move(res))) break;
                continue;
            }
            // The socket moves into kline_socket, so nothing here may touch stream afterwards. seq
            // goes along because no status has been set yet.
            if (route == "binance_ws" && beast::websocket::is_upgrade(req)) {
                co_await binance_.kline_socket(std::move(stream), std::move(req), path, seq);
                co_return;
            }
            // An unauthorized request skips this block and gets its refusal from provider_route.
            if (route == "oanda_stream" && OandaFake::authorized(req)) {
                std::optional<BadRequest> bad;
                std::shared_ptr<Stream> sub = oanda_.stream_for(path, query, bad);
                if (sub) {
                    state_.set_status(seq, 200);
                    co_await oanda_.run_stream(stream, req, sub);
                    break;
                }
                Response res = respond(req, bad->status, bad->body);
                state_.set_status(seq, bad->status);
                if (!co_await send(stream, req, std::move(res))) break;
                continue;
            }
            Response res = provider_route(req, route, path, query);
            state_.set_status(seq, res.result_int());
            if (!co_await send(stream, req, std::move(res))) break;
        }
    } catch (const std::exception&) {
    }
    // Reached by break and by exceptions, the usual end when the peer hangs up. The co_return
    // paths skip it, as their socket is already reset or moved away. Errors are ignored because
    // the peer may be gone.
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

Response Server::fault_response(const Request& req, const std::string& route, const Fault& f) {
    const int status = f.status ? f.status : 200;
    // The flag decides, not the text, so an empty body can be sent too. With status 0 the body
    // goes out as a 200.
    if (f.has_body) return respond(req, status, f.body);
    const std::string text = "Simulated failure (status " + std::to_string(status) + ")";
    if (is_oanda_route(route)) return respond(req, status, error_json("errorMessage", text));
    ojson o = ojson::object();
    o["code"] = -1000;
    o["msg"] = text;
    return respond(req, status, json_text::dump(o));
}

Response Server::provider_route(const Request& req, const std::string& route, const std::string& path,
                                const Query& q) {
    // The checks run in the order 404, 405, 401: a POST without authorization to the OANDA candles
    // route gets 405.
    if (route == "unknown") return respond(req, 404, error_json("error", "no such route: " + path));
    if (req.method() != http::verb::get)
        return respond(req, 405, error_json(is_oanda_route(route) ? "errorMessage" : "msg", "method not allowed"));
    if (is_oanda_route(route) && !OandaFake::authorized(req))
        return respond(req, 401, error_json("errorMessage", "Insufficient authorization to perform request."));
    // Only BadRequest becomes an answer here; another exception passes up to connection and ends
    // it.
    try {
        if (route == "binance_klines") return respond(req, 200, binance_.klines(q));
        if (route == "binance_exchange_info") return respond(req, 200, binance_.exchange_info());
        // route_of has matched four segments, so index 2 exists: EUR_USD in
        // /v3/instruments/EUR_USD/candles.
        if (route == "oanda_candles") return respond(req, 200, oanda_.candles(split_path(path)[2], q));
        if (route == "oanda_instruments") return respond(req, 200, oanda_.instruments(split_path(path)[2], q));
        // a kline stream asked without an upgrade
        return respond(req, 426, error_json("msg", "a WebSocket upgrade is required"));
    } catch (const BadRequest& bad) {
        return respond(req, bad.status, bad.body);
    }
}

}  // namespace bv::sim
