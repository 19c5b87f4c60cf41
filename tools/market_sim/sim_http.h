// market-sim's HTTP plumbing: request and answer types, writing answers (whole, or cut
// by a connection reset), and the small text helpers every route uses.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bv::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Query = std::map<std::string, std::string>;

inline constexpr const char* SERVER_NAME = "market-sim (simulated market data)";

// A refused request, thrown by a route: its status and its JSON body.
struct BadRequest {
    int status;
    std::string body;
};

// {"<key>": "<text>"}
std::string error_json(std::string_view key, std::string_view text);

Response respond(const Request& req, int status, std::string body, std::string_view content_type = "application/json");

// Writes the answer; false when the connection is to be closed.
asio::awaitable<bool> send(beast::tcp_stream& stream, const Request& req, Response res);
// Writes the header and the first half of the body (a Content-Length of the whole), then
// resets the connection.
asio::awaitable<void> send_half_and_reset(beast::tcp_stream& stream, Response res);
// Closes the socket with a reset instead of an orderly shutdown.
void reset(tcp::socket& socket);
// Ends when the peer closes the connection (or the read is cancelled).
asio::awaitable<void> read_until_closed(beast::tcp_stream& stream);

// "/v3/accounts/x" -> {"v3", "accounts", "x"}
std::vector<std::string> split_path(std::string_view path);
// One to 18 decimal digits.
bool all_digits(std::string_view s);

}  // namespace bv::sim
