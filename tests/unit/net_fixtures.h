// In-test fake servers on 127.0.0.1 and helpers to drive coroutines to their end.
//
// Everything runs on the test's one io_context: the server answers while the client
// under test waits, and a test steps the loop until what it waits for has happened.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url.hpp>
#include <gtest/gtest.h>

#include "support/tasks.h"

namespace fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Steps the loop until `done` holds. A test that waits for ever is ended by ctest.
template <class Pred>
void run_until(asio::io_context& io, Pred done) {
    while (!done()) io.run_one();
}

// Runs handlers that are ready without waiting for timers or sockets.
inline void settle(asio::io_context& io) {
    // One poll() runs what is ready now, but a handler may cause socket events that show up a
    // moment later, such as a close reaching the other end. Polling 50 times gives such follow-ups
    // a chance to run, without a promise that every one has.
    for (int i = 0; i < 50; ++i) io.poll();
}

// Runs a coroutine to its end and gives its result (rethrowing its failure).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    // The handler writes to this function's locals by reference. That holds because run_until does
    // not return before done is set, so the frame is still there when the handler runs.
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        error = e;
        // On failure v is just a placeholder value, so result stays empty and the exception is
        // what the caller gets.
        if (!e) result.emplace(std::move(v));
        done = true;
    });
    // The loop must have work left until done is set: an io_context that runs out of work stops,
    // and run_one() then returns at once without running anything. A server's pending accept is
    // enough to keep it going.
    run_until(io, [&] { return done; });
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// A separate overload is needed because the completion handler of an awaitable<void> receives only
// the exception pointer, with no value to store.
inline void run(asio::io_context& io, asio::awaitable<void> a) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    run_until(io, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

// The text of the failure a coroutine ends with ("" when it ends normally).
template <class T>
std::string failure_of(asio::io_context& io, asio::awaitable<T> a) {
    try {
        run(io, std::move(a));
    } catch (const std::exception& e) {
        // The "!" keeps a failure whose text is empty distinct from the "" of a normal end, so
        // callers should search the result for a part of the message instead of comparing it
        // whole.
        return std::string("!") + e.what();
    }
    return "";
}

// A one-shot signal a server coroutine can wait on.
class Gate {
public:
    // With its expiry at the largest time point the timer does not fire by itself; a waiter is
    // woken by the cancel() in open().
    explicit Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
    void open() {
        // The flag is set before the cancel so that a waiter resumed by it finds open_ true and
        // leaves its loop. Nothing resets the flag, so later waits return at once.
        open_ = true;
        timer_.cancel();
    }
    bool is_open() const { return open_; }
    asio::awaitable<void> wait() {
        while (!open_) {
            error_code ec;
            // The cancelled wait ends with an error code; redirect_error puts it in ec, where it
            // is ignored, instead of throwing it into the waiting coroutine.
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

private:
    asio::steady_timer timer_;
    bool open_ = false;
};

// ---------------------------------------------------------------------------
// HTTP
// ---------------------------------------------------------------------------

struct Request {
    int connection = 0;   // index of the connection it came on
    std::string target;   // as sent
    // Stays empty, like query, when the target does not parse as a path with an optional query.
    std::string path;     // decoded
    // One value per key: when a key is repeated in the target, the last value wins.
    std::map<std::string, std::string> query;   // decoded
    std::vector<std::pair<std::string, std::string>> headers;

    // Names match without regard to case and the first match wins. A missing header and one with
    // an empty value both give "".
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (beast::iequals(n, name)) return v;
        return "";
    }
    bool has(const std::string& name) const { return query.count(name) > 0; }
    // Gives "" for a missing key as well as for an empty value; has() tells the two apart.
    std::string q(const std::string& name) const {
        auto it = query.find(name);
        return it == query.end() ? "" : it->second;
    }
};

// What a handler wants sent. The mode decides which fields count: body is used by length, chunks
// by chunked and until_close, close by length and chunked, and silent_close by length alone.
struct Reply {
    enum class Mode {
        length,       // Content-Length body, connection kept unless `close`
        chunked,      // `chunks` as chunks, then the last chunk
        until_close,  // `chunks` written raw, then the connection closed
        hang,         // nothing sent: waits until the client goes away
        drop,         // the connection closed without an answer
    };
    int status = 200;
    std::string body;
    Mode mode = Mode::length;
    std::vector<std::string> chunks;
    bool close = false;                   // Connection: close after the answer
    bool silent_close = false;            // close after the answer without saying so
    Gate* gate = nullptr;                 // chunked: waited on before every chunk after the first
    std::string content_type = "application/json";

    static Reply json(std::string body, int status = 200) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
};

using Handler = std::function<Reply(const Request&)>;

// A scripted HTTP/1.1 server. Its coroutines share State through a shared_ptr, so a connection
// still being served keeps the state alive after the HttpServer object is gone. The io_context has
// to outlive both.
class HttpServer {
public:
    HttpServer(asio::io_context& io, Handler handler) : state_(std::make_shared<State>(io)) {
        state_->handler = std::move(handler);
        asio::co_spawn(io, accept_loop(state_), asio::detached);
    }
    ~HttpServer() {
        error_code ec;
        // Closing the acceptor makes the pending accept fail, which ends accept_loop the next time
        // the loop runs. Connections already accepted are not touched.
        state_->acceptor.close(ec);
    }

    unsigned short port() const { return state_->port; }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    // The vector grows with each request, so a reference to one of its elements holds only until
    // the next request arrives.
    const std::vector<Request>& requests() const { return state_->requests; }
    int connections() const { return state_->connections; }
    // Connections the client has closed (or dropped) while the server waited on them.
    int closed_by_client() const { return state_->closed_by_client; }
    // Takes effect with the next request, even on a connection that is already open, because serve
    // looks the handler up each time.
    void set_handler(Handler h) { state_->handler = std::move(h); }

private:
    struct State {
        // Port 0 lets the system pick a free port. The acceptor is listening once constructed, so
        // a client may connect before accept_loop has first run.
        explicit State(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
            port = acceptor.local_endpoint().port();
        }
        tcp::acceptor acceptor;
        unsigned short port = 0;
        Handler handler;
        std::vector<Request> requests;
        int connections = 0;
        int closed_by_client = 0;
    };

    static std::string reason_of(int status) {
        return std::string(http::obsolete_reason(static_cast<http::status>(status)));
    }

    // Reads and discards bytes until the read fails, which is how the client's close or reset
    // shows itself. The socket belongs to serve, which awaits this call and so keeps it alive.
    static asio::awaitable<void> wait_for_client_close(std::shared_ptr<State> st, tcp::socket& s) {
        char c;
        error_code ec;
        for (;;) {
            co_await s.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        ++st->closed_by_client;
    }

    // text is taken by reference; a temporary passed in lives until the caller's co_await
    // expression ends. A write error is dropped, and a lost client is noticed by the next read, if
    // there is one.
    static asio::awaitable<void> write(tcp::socket& s, const std::string& text) {
        error_code ec;
        co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    }

    // Answers the requests of one connection in turn. The coroutine owns the socket, so every
    // co_return also closes the connection; drop, until_close and silent_close rely on that.
    static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket s, int index) {
        // Kept outside the loop because a read may take in bytes that already belong to the next
        // request.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            error_code ec;
            co_await http::async_read(s, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                ++st->closed_by_client;
                co_return;
            }
            Request r;
            r.connection = index;
            r.target = std::string(req.target());
            // The parsed view points into r.target, so that string must not change while u is in
            // use.
            auto u = boost::urls::parse_origin_form(r.target);
            if (u) {
                r.path = u->path();
                for (auto p : u->params()) r.query[p.key] = p.value;
            }
            for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            // Recorded before the handler runs and before any reply, so a test can wait on
            // requests() even when the answer is to hang or drop.
            st->requests.push_back(r);
            Reply reply = st->handler(r);

            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
            head += "Content-Type: " + reply.content_type + "\r\n";
            switch (reply.mode) {
                case Reply::Mode::drop:
                    co_return;
                case Reply::Mode::hang:
                    co_await wait_for_client_close(st, s);
                    co_return;
                case Reply::Mode::length:
                    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
                    if (reply.close) head += "Connection: close\r\n";
                    co_await write(s, head + "\r\n" + reply.body);
                    if (reply.close || reply.silent_close) co_return;
                    break;
                case Reply::Mode::chunked: {
                    head += "Transfer-Encoding: chunked\r\n";
                    if (reply.close) head += "Connection: close\r\n";
                    co_await write(s, head + "\r\n");
                    bool first = true;
                    for (const auto& c : reply.chunks) {
                        // The gate is one-shot: once opened, it lets all the remaining chunks
                        // through without a pause.
                        if (!first && reply.gate) co_await reply.gate->wait();
                        first = false;
                        std::ostringstream size;
                        // Chunk sizes are hexadecimal: "first\n" goes out as 6, and ten bytes
                        // would go out as a. An empty string in chunks would be written as size 0,
                        // which ends the body early.
                        size << std::hex << c.size();
                        co_await write(s, size.str() + "\r\n" + c + "\r\n");
                    }
                    co_await write(s, "0\r\n\r\n");
                    if (reply.close) co_return;
                    break;
                }
                case Reply::Mode::until_close:
                    // No length is sent, so the close that follows the last write is what marks
                    // the end of the body.
                    head += "Connection: close\r\n";
                    co_await write(s, head + "\r\n");
                    for (const auto& c : reply.chunks) co_await write(s, c);
                    co_return;
            }
        }
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
        for (;;) {
            error_code ec;
            tcp::socket s = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // The index is the count before this connection, so the first one is 0.
            const int index = st->connections++;
            // Each connection gets its own coroutine, so one that hangs or waits on a gate does
            // not hold up the others.
            asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(s), index), asio::detached);
        }
    }

    std::shared_ptr<State> state_;
};

// An address where nothing listens: connecting is refused.
inline unsigned short closed_port(asio::io_context& io) {
    // Binding to port 0 yields a port that was free; the acceptor closes on return, leaving the
    // number with no listener behind it.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// ---------------------------------------------------------------------------
// WebSocket
// ---------------------------------------------------------------------------

struct WsScript {
    bool refuse = false;                 // close the TCP connection before the handshake
    std::vector<std::string> messages;   // sent after the handshake
    bool close_after = true;             // then a closing handshake; else wait for the client
};

// Shares its state with its coroutines in the same way as HttpServer, but asks the script once per
// connection, before reading anything from it.
class WsServer {
public:
    // `script(i)` says what connection i does.
    WsServer(asio::io_context& io, std::function<WsScript(int)> script) : state_(std::make_shared<State>(io)) {
        state_->script = std::move(script);
        asio::co_spawn(io, accept_loop(state_), asio::detached);
    }
    ~WsServer() {
        error_code ec;
        state_->acceptor.close(ec);
    }

    std::string url(const std::string& path = "") const {
        return "ws://127.0.0.1:" + std::to_string(state_->port) + path;
    }
    int connections() const { return state_->connections; }
    int closed_by_client() const { return state_->closed_by_client; }
    const std::vector<std::string>& targets() const { return state_->targets; }
    const std::vector<std::string>& received() const { return state_->received; }

private:
    struct State {
        explicit State(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
            port = acceptor.local_endpoint().port();
        }
        tcp::acceptor acceptor;
        unsigned short port = 0;
        std::function<WsScript(int)> script;
        int connections = 0;
        int closed_by_client = 0;
        std::vector<std::string> targets;
        std::vector<std::string> received;
    };

    static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket s, int index) {
        WsScript script = st->script(index);
        // Returning destroys the socket and so closes it. The connection has been counted by then,
        // but it adds no target.
        if (script.refuse) co_return;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        error_code ec;
        // The upgrade request is read here, not by the websocket stream, so that its target can be
        // recorded; async_accept then takes the request already read.
        co_await http::async_read(s, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        st->targets.emplace_back(req.target());
        websocket::stream<tcp::socket> ws(std::move(s));
        co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        for (const auto& m : script.messages) {
            ws.text(true);
            co_await ws.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
        if (script.close_after) {
            co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
        for (;;) {
            // A new buffer for each message, since async_read appends to what the buffer holds.
            beast::flat_buffer b;
            co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            st->received.push_back(beast::buffers_to_string(b.data()));
        }
        // Reached only when close_after is false; a connection the script closes itself is not
        // counted.
        ++st->closed_by_client;
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
        for (;;) {
            error_code ec;
            tcp::socket s = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            const int index = st->connections++;
            asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(s), index), asio::detached);
        }
    }

    std::shared_ptr<State> state_;
};

// Console lines written while a test step runs.
class Console {
public:
    // googletest allows one stdout capture at a time, so two Console objects must not be alive and
    // capturing together.
    Console() { testing::internal::CaptureStdout(); }
    std::vector<std::string> lines() {
        // The first call ends the capture and later calls split the same saved text again. Output
        // written after the first call is not included.
        if (!taken_) {
            text_ = testing::internal::GetCapturedStdout();
            taken_ = true;
        }
        std::vector<std::string> out;
        std::string cur;
        for (char c : text_) {
            if (c == '\n') {
                out.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        // Keeps a last line that has no newline: "a\nb" gives a and b, while "a\n" gives just a.
        if (!cur.empty()) out.push_back(cur);
        return out;
    }
    ~Console() {
        // Ends a capture that lines() never took, so that the next one can start.
        if (!taken_) testing::internal::GetCapturedStdout();
    }

private:
    std::string text_;
    bool taken_ = false;
};

}  // namespace fake
