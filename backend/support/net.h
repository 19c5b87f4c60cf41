// HTTP(S) and WebSocket clients on the server's event loop.
//
// Every operation is a coroutine and every wait inside it (resolve, connect, TLS and
// WebSocket handshakes, writes, reads) is a cancellation point: terminal cancellation of
// the calling task ends the operation with boost::system::system_error(operation_aborted),
// which the task takes as its normal end. Every other failure is a net::Error whose text
// names what failed; an answer with an error status is not a failure of this layer.
//
// TLS verifies the peer against the system's trusted certificates and checks the host
// name; the server name is sent (SNI).
//
// The Asio/Beast machinery stays in the .cpp files; this header needs only awaitable.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace bv::net {

// Name/value pairs in order: request headers or query parameters.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Time limits in seconds of the phases of a request; an empty one waits for ever.
struct Timeouts {
    std::optional<double> connect;   // name resolution, TCP connect, TLS handshake
    std::optional<double> send;      // writing the request
    std::optional<double> read;      // each wait for response data

    static Timeouts none() { return {}; }
    static Timeouts all(double seconds) { return {seconds, seconds, seconds}; }
};

// What a client uses when it is given no time limits of its own.
inline constexpr double DEFAULT_TIMEOUT = 30.0;

// A failure of the network layer: no connection, a time-out, TLS, a malformed answer.
// `kind` says which, for texts that explain it without the library's words.
struct Error : std::runtime_error {
    enum class Kind { other, refused, unreachable, cut, tls };
    explicit Error(const std::string& what, Kind k = Kind::other) : std::runtime_error(what), kind(k) {}
    Kind kind;
};
struct TimeoutError : Error {
    using Error::Error;
};
// An answer whose status the caller does not accept.
struct StatusError : Error {
    int status;
    StatusError(int code, const std::string& reason)
        : Error("HTTP status " + std::to_string(code) + (reason.empty() ? "" : " " + reason)), status(code) {}
};

// `base` with `path` appended to its path. Characters that may not stand in a path are
// percent-encoded, so text from outside can add path segments but never a query or a
// fragment. Throws net::Error when `base` is no absolute URL.
std::string url_with_path(std::string_view base, std::string_view path);

// `url` with the query parameters appended (names and values percent-encoded).
std::string url_with_query(std::string_view url, const Fields& query);

// A complete answer.
struct Response {
    int status = 0;
    std::string reason;
    Fields headers;
    std::string body;

    bool ok() const { return status >= 200 && status <= 299; }
    // The first header of that name (case-insensitive), empty when there is none.
    std::string_view header(std::string_view name) const;
};

class LineStream;

// An HTTP/1.1 client. Connections are kept alive and reused by later requests to the same
// scheme, host and port; requests running at the same time use separate connections.
// The client must outlive its requests. Destroying it closes its idle connections.
class HttpClient {
public:
    explicit HttpClient(Timeouts timeouts = Timeouts::all(DEFAULT_TIMEOUT));
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET `url` with the query parameters and headers; reads the whole answer.
    boost::asio::awaitable<Response> get(std::string url, Fields query = {}, Fields headers = {});

    // GET whose body is read as it arrives (chunked or not). The stream owns a connection
    // of its own, which is never reused.
    boost::asio::awaitable<LineStream> stream(std::string url, Fields query = {}, Fields headers = {});

    // Closes the idle connections. Requests under way finish on their own connections.
    void close();

    const Timeouts& timeouts() const { return timeouts_; }
    // Connections opened so far (keep-alive shows as fewer connections than requests).
    std::size_t connections_opened() const;

    struct Pool;

private:
    Timeouts timeouts_;
    std::shared_ptr<Pool> pool_;
};

// The body of a streamed answer, line by line.
class LineStream {
public:
    struct Impl;
    explicit LineStream(std::unique_ptr<Impl> impl);
    LineStream(LineStream&&) noexcept;
    LineStream& operator=(LineStream&&) noexcept;
    ~LineStream();

    int status() const;
    const std::string& reason() const;
    bool ok() const { return status() >= 200 && status() <= 299; }

    // The next line without its line end ("\n" or "\r\n"), as soon as it has arrived in
    // full; nullopt once the body has ended (a last line without line end comes first).
    boost::asio::awaitable<std::optional<std::string>> next_line();

    // Closes the connection at once.
    void close();

private:
    std::unique_ptr<Impl> impl_;
};

// A WebSocket client (ws:// and wss://) for text messages. The handshake has a time
// limit of 30 seconds; an open connection pings a quiet peer and fails when it stays
// silent (the keep-alive of Beast's suggested client settings).
class WebSocketClient {
public:
    WebSocketClient();
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    boost::asio::awaitable<void> connect(std::string url);
    // The next message. A connection closed by either side is a net::Error.
    boost::asio::awaitable<std::string> read();
    boost::asio::awaitable<void> write(std::string text);
    // Closes the connection at once (no closing handshake).
    void close();
    bool is_open() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
}  // namespace bv::net
