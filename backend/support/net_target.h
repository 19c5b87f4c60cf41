// URL targets, request header checks and line splitting shared by the client back-ends
// (Asio + OpenSSL in net.cpp and net_ws.cpp, WinHTTP in net_winhttp.cpp). No Asio here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/net.h"

namespace bv::net::detail {

// Where a URL leads.
struct Target {
    bool tls = false;
    std::string host;         // name or address, without brackets
    std::string port;         // always set (the scheme's default when the URL has none)
    std::string host_header;  // host[:port] as the URL writes it
    std::string target;       // path and query, "/" at least
    std::string key;          // scheme://host:port, the keep-alive pool key
};

// Parses an absolute http/https (or ws/wss when `websocket`) URL. Throws net::Error.
Target parse_target(std::string_view url, bool websocket);

// Throws net::Error unless `name` is a header name and `value` holds no line break or NUL:
// header text from outside must not add lines to a request. The value is never quoted in
// the failure (it may be a credential).
void check_request_header(const std::string& name, const std::string& value);

// Takes the next complete line (without "\n" or "\r\n") from the front of `pending`; once
// the body is `done`, the rest counts as a last line. `scanned` is the prefix of `pending`
// known to hold no line feed. nullopt when more data is needed, or at the end (`done` and
// nothing left).
std::optional<std::string> take_line(std::string& pending, std::size_t& scanned, bool done);

}  // namespace bv::net::detail
