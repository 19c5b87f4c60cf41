/*
 * Builds answers in memory and writes them to a connection, either whole or cut off on purpose.
 * respond leaves the body length unset; both senders add it with prepare_payload just before
 * writing.
 */
#include "sim_http.h"

#include <sstream>

#include "support/json_text.h"

namespace bv::sim {

using asio::use_awaitable;

std::string error_json(std::string_view key, std::string_view text) {
    ojson o = ojson::object();
    o[std::string(key)] = text;
    return json_text::dump(o);
}

Response respond(const Request& req, int status, std::string body, std::string_view content_type) {
    Response res{static_cast<http::status>(status), req.version()};
    res.set(http::field::server, SERVER_NAME);
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    return res;
}

asio::awaitable<bool> send(beast::tcp_stream& stream, const Request& req, Response res) {
    // Follows the request's wish, so an HTTP/1.1 client that sent Connection: close makes this
    // return false.
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    const bool keep = res.keep_alive();
    co_await http::async_write(stream, res, use_awaitable);
    co_return keep;
}

asio::awaitable<void> send_half_and_reset(beast::tcp_stream& stream, Response res) {
    res.keep_alive(true);
    res.prepare_payload();
    std::ostringstream head;
    head << res.base();
    std::string bytes = head.str();
    // The header already promises the full length: of 101 body bytes, 50 are sent.
    bytes.append(res.body(), 0, res.body().size() / 2);
    try {
        co_await asio::async_write(stream, asio::buffer(bytes), use_awaitable);
    } catch (const std::exception&) {
    }
    reset(stream.socket());
}

void reset(tcp::socket& socket) {
    beast::error_code ec;
    // Zero linger must be set before the close: it makes close drop unsent data and send a reset.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

asio::awaitable<void> read_until_closed(beast::tcp_stream& stream) {
    char buf[512];
    try {
        // Input is thrown away; the loop is left only by the exception of an ended, failed or
        // cancelled read.
        for (;;) co_await stream.async_read_some(asio::buffer(buf), use_awaitable);
    } catch (const std::exception&) {
    }
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') i = 1;
    while (true) {
        std::size_t j = path.find('/', i);
        // Empty segments stay: "/ws/" gives "ws" and "", and an empty path gives one empty string.
        out.emplace_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return out;
}

bool all_digits(std::string_view s) {
    // Eighteen digits always fit a signed 64-bit integer.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace bv::sim
