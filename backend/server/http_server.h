// The local HTTP server: listener, Host/Origin guard, static files under /frontend,
// the REST routes and the WebSocket upgrade.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bv {

class SharedState;

// Accepts connections until the acceptor is closed or the coroutine cancelled.
boost::asio::awaitable<void> run_listener(std::shared_ptr<SharedState> shared, boost::asio::ip::tcp::acceptor acceptor);

// Guard of a local server that any web page in the user's browser could otherwise
// drive: the Host must name this server, and a browser's Origin must be its own.
bool host_allowed(std::string_view host, unsigned short port);
bool origin_allowed(std::string_view origin, unsigned short port);

// Maps a request target under /frontend/ to a file inside `root`; nothing when the
// target names no file there (decoding, "..", absolute paths, drive and stream names
// and links out refused). The file's canonical path lies inside the canonical `root`,
// compared component by component (either separator).
std::optional<std::filesystem::path> static_file_for(const std::filesystem::path& root, std::string_view target);
std::string content_type_for(std::string_view path);

}  // namespace bv
