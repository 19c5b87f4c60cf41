// Internals shared by the HTTP and WebSocket clients (net.cpp, net_ws.cpp only).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include "support/net.h"
#include "support/net_target.h"

namespace bv::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

// The process-wide TLS settings: system trust store, peer verification.
asio::ssl::context& tls_context();

// Throws the failure of `what`. Once the task is cancelled (`cs`), whatever ended the
// operation becomes system_error(operation_aborted), the task's normal end; otherwise a
// Beast time-out becomes TimeoutError and anything else net::Error.
[[noreturn]] void fail(const asio::cancellation_state& cs, std::string_view what, const error_code& ec);

// Sets the stream's deadline for the next operations (none: no deadline).
void set_deadline(beast::tcp_stream& s, const std::optional<double>& seconds);

// Resolves and connects `s` within the connect time limit.
asio::awaitable<void> connect_tcp(beast::tcp_stream& s, const Target& t, std::optional<double> timeout);

// Prepares SNI and host-name verification on `s`, then shakes hands as a client.
asio::awaitable<void> tls_handshake(tls_stream& s, const Target& t, std::optional<double> timeout);

}  // namespace bv::net::detail
