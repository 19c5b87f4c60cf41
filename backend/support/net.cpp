// HTTP(S) client: URLs, connections (plain and TLS), keep-alive pool, whole and
// streamed answers.
#include "support/net.h"

#include <chrono>
#include <map>
#include <variant>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "support/net_detail.h"

namespace bv::net {

namespace http = boost::beast::http;
using namespace detail;

namespace {

// Bounds the answers get() holds whole in memory; stream() lifts it for its own parser.
constexpr std::uint64_t BODY_LIMIT = 512ull * 1024 * 1024;
constexpr std::size_t READ_ROOM = 64 * 1024;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t IDLE_PER_HOST = 8;

// A negative number of seconds counts as zero, a deadline that is already due, rather than as no
// limit.
std::chrono::steady_clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared connection machinery
// ---------------------------------------------------------------------------

namespace detail {

// Built on first use and shared by the TLS connections opened here. The options leave TLS 1.2 and
// later, and a peer must present a certificate that chains to the system's default authorities.
asio::ssl::context& tls_context() {
    static asio::ssl::context ctx = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return ctx;
}

// Does not return: callers go on as if the error were handled. Cancellation is tested first, so a
// cancelled task sees operation_aborted whatever error its operation ended with. A timeout comes
// next, and the other errors are sorted into a Kind with the system's message.
void fail(const asio::cancellation_state& cs, std::string_view what, const error_code& ec) {
    if (ec == asio::error::operation_aborted || cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (ec == beast::error::timeout) throw TimeoutError(std::string(what) + ": timed out");
    using Kind = Error::Kind;
    Kind kind = Kind::other;
    if (ec == asio::error::connection_refused) kind = Kind::refused;
    else if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
             ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
             ec == asio::error::no_data)
        kind = Kind::unreachable;
    else if (ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::broken_pipe ||
             ec == asio::error::connection_aborted || ec == beast::http::error::end_of_stream ||
             ec == beast::http::error::partial_message || ec == asio::ssl::error::stream_truncated)
        kind = Kind::cut;
    else if (ec.category() == asio::error::get_ssl_category())
        kind = Kind::tls;
    throw Error(std::string(what) + ": " + ec.message(), kind);
}

// The deadline belongs to the stream, not to one call: it keeps running until it is set again, so
// each stage sets its own before it starts.
void set_deadline(beast::tcp_stream& s, const std::optional<double>& seconds) {
    if (seconds)
        s.expires_after(to_duration(*seconds));
    else
        s.expires_never();
}

namespace {

// The resolver cannot be cancelled per operation: the task's cancellation and the time
// limit both cancel it explicitly.
asio::awaitable<std::vector<tcp::endpoint>> resolve(const Target& t, std::optional<double> timeout) {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    // The resolver and the flag are shared with the handlers below, which may still be queued or
    // assigned when this coroutine ends.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(ex);
    if (timeout) {
        timer.expires_after(to_duration(*timeout));
        timer.async_wait([resolver, timed_out](const error_code& e) {
            if (!e) {
                *timed_out = true;
                resolver->cancel();
            }
        });
    }
    asio::cancellation_slot slot = cs.slot();
    if (slot.is_connected()) slot.assign([resolver](asio::cancellation_type) { resolver->cancel(); });
    error_code ec;
    auto results = co_await resolver->async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    // The timer and the task's cancellation both end the lookup with operation_aborted; the flag
    // tells them apart. When both happened, the cancellation wins and fail() reports it.
    if (ec == asio::error::operation_aborted && *timed_out && cs.cancelled() == asio::cancellation_type::none)
        throw TimeoutError("resolve " + t.host + ": timed out");
    if (ec) fail(cs, "resolve " + t.host, ec);
    std::vector<tcp::endpoint> eps;
    for (const auto& r : results) eps.push_back(r.endpoint());
    co_return eps;
}

}  // namespace

// The limit applies to each step apart: with 10 seconds, a host name may take up to 10 to resolve
// and 10 more to connect, and open_conn gives a TLS handshake another 10.
asio::awaitable<void> connect_tcp(beast::tcp_stream& s, const Target& t, std::optional<double> timeout) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    error_code ec;
    std::vector<tcp::endpoint> eps;
    // A literal address needs no lookup. For a host name the parse fails, which is expected and
    // only selects the other branch.
    const auto address = asio::ip::make_address(t.host, ec);
    if (!ec)
        eps.emplace_back(address, static_cast<unsigned short>(std::stoul(t.port)));
    else
        eps = co_await resolve(t, timeout);
    ec = {};
    set_deadline(s, timeout);
    // The endpoints are tried in turn until one accepts, all of them under the one deadline.
    co_await s.async_connect(eps, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(cs, "connect to " + t.host_header, ec);
    // Otherwise the connect deadline would run on into whatever the stream does next.
    s.expires_never();
    // Small requests go out at once instead of waiting to be merged. A failure to set the option
    // is ignored, as the connection works without it.
    s.socket().set_option(tcp::no_delay(true), ec);
}

asio::awaitable<void> tls_handshake(tls_stream& s, const Target& t, std::optional<double> timeout) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    error_code ec;
    asio::ip::make_address(t.host, ec);
    const bool is_address = !ec;
    // The server name goes out in the first handshake message, so it must be set before the
    // handshake. The extension carries host names only, so an address is left out.
    if (!is_address && !SSL_set_tlsext_host_name(s.native_handle(), t.host.c_str()))
        throw Error("TLS: cannot set the server name " + t.host);
    s.set_verify_mode(asio::ssl::verify_peer);
    // The chain check alone would accept a valid certificate issued for another host; this ties it
    // to the one asked for.
    s.set_verify_callback(asio::ssl::host_name_verification(t.host));
    ec = {};
    set_deadline(beast::get_lowest_layer(s), timeout);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(cs, "TLS handshake with " + t.host_header, ec);
    beast::get_lowest_layer(s).expires_never();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Connections and the keep-alive pool
// ---------------------------------------------------------------------------

namespace {

// One connection, owned either by the pool or by a single request or stream. open_conn sets
// exactly one of `plain` and `tls`, and lowest() and with() rely on that. `buffer` holds bytes
// read from the socket but not yet parsed, so it must stay with its connection.
struct Conn {
    std::string key;
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<tls_stream> tls;
    beast::flat_buffer buffer;

    // Deadlines are kept by the TCP stream, which for TLS lies under the encryption layer.
    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

    // Calls f with the stream to talk through.
    template <class F>
    auto with(F&& f) {
        // Both calls must give the same type, so f has to return something that does not depend on
        // the stream, such as awaitable<void>.
        return tls ? f(*tls) : f(*plain);
    }

    // Closes the socket without a TLS goodbye and without waiting. Dropping the owner is therefore
    // enough to end a connection after an error or a cancellation.
    ~Conn() {
        error_code ec;
        if (plain) plain->socket().close(ec);
        if (tls) beast::get_lowest_layer(*tls).socket().close(ec);
    }
};

}  // namespace

struct HttpClient::Pool {
    std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
    std::size_t opened = 0;

    // Takes the connection put back last, the one least likely to have been closed by the server
    // while idle. It leaves the pool, so no two requests share it.
    std::unique_ptr<Conn> take(const std::string& key) {
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        auto c = std::move(it->second.back());
        it->second.pop_back();
        return c;
    }
    void put(std::unique_ptr<Conn> c) {
        auto& list = idle[c->key];
        // When the list is full, `c` still owns the connection and closes it on return: with 8
        // idle, a ninth is dropped.
        if (list.size() < IDLE_PER_HOST) list.push_back(std::move(c));
    }
};

namespace {

asio::awaitable<std::unique_ptr<Conn>> open_conn(HttpClient::Pool& pool, const Target& t, const Timeouts& to) {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_unique<Conn>();
    c->key = t.key;
    // The HTTP reader asks the socket for no more than the buffer's free room (at least
    // 512 bytes); a buffer that starts small would read large answers in tiny pieces.
    c->buffer.reserve(READ_ROOM);
    if (t.tls) {
        c->tls = std::make_unique<tls_stream>(ex, tls_context());
        co_await connect_tcp(beast::get_lowest_layer(*c->tls), t, to.connect);
        co_await tls_handshake(*c->tls, t, to.connect);
    } else {
        c->plain = std::make_unique<beast::tcp_stream>(ex);
        co_await connect_tcp(*c->plain, t, to.connect);
    }
    // Counted only once the connection is ready for a request; a failed connect or handshake has
    // thrown before this.
    ++pool.opened;
    co_return c;
}

// The defaults go in first because set() replaces a field of the same name: a caller's Accept or
// User-Agent wins, and of two caller headers with one name the last stays.
http::request<http::empty_body> make_request(const Target& t, const Fields& headers) {
    http::request<http::empty_body> req{http::verb::get, t.target, 11};
    req.set(http::field::host, t.host_header);
    req.set(http::field::user_agent, "Brivanta");
    req.set(http::field::accept, "*/*");
    for (const auto& [name, value] : headers) {
        check_request_header(name, value);
        req.set(name, value);
    }
    return req;
}

template <class Stream>
asio::awaitable<void> write_request(Stream& s, const http::request<http::empty_body>& req, error_code& ec) {
    co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
}

// Does one read and reports through `ec` instead of throwing, so callers can renew the deadline
// between reads and decide whether an error is fatal.
template <class Stream, class Parser>
asio::awaitable<void> read_some(Stream& s, beast::flat_buffer& b, Parser& p, error_code& ec) {
    co_await http::async_read_some(s, b, p, asio::redirect_error(asio::use_awaitable, ec));
}

// A failure of a reused connection before any answer arrived: the server closed it
// while it was idle, and the request goes again on a fresh connection.
bool stale_connection(const error_code& ec) {
    // A timeout is not among these, so a server that is merely slow gets an error reported and not
    // a second request.
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
           ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpClient
// ---------------------------------------------------------------------------

HttpClient::HttpClient(Timeouts timeouts) : timeouts_(timeouts), pool_(std::make_shared<Pool>()) {}

HttpClient::~HttpClient() = default;

// Closes the idle connections only. A request under way keeps its own and may still put it back
// afterwards.
void HttpClient::close() { pool_->idle.clear(); }

std::size_t HttpClient::connections_opened() const { return pool_->opened; }

asio::awaitable<Response> HttpClient::get(std::string url, Fields query, Fields headers) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const Target t = parse_target(url_with_query(url, query), false);
    const auto req = make_request(t, headers);
    // The limits are copied and the pool is shared before the first network wait, so the rest of
    // the coroutine does not touch the client, which may be gone when it resumes.
    const Timeouts to = timeouts_;
    std::shared_ptr<Pool> pool = pool_;
    for (int attempt = 0;; ++attempt) {
        // Only the first attempt may reuse a connection. The second opens a new one, for which the
        // retry below is ruled out, so a request is sent twice at most.
        std::unique_ptr<Conn> c = attempt == 0 ? pool->take(t.key) : nullptr;
        const bool reused = c != nullptr;
        if (!c) c = co_await open_conn(*pool, t, to);

        error_code ec;
        const char* stage = "send request to ";
        set_deadline(c->lowest(), to.send);
        co_await c->with([&](auto& s) { return write_request(s, req, ec); });

        http::response_parser<http::string_body> p;
        p.header_limit(HEADER_LIMIT);
        p.body_limit(BODY_LIMIT);
        if (!ec) {
            stage = "read answer from ";
            while (!p.is_done()) {
                // Renewed for each read, so it limits the silence between pieces and not the whole
                // answer: with 30 seconds, an answer that sends something every 10 may take
                // minutes.
                set_deadline(c->lowest(), to.read);
                co_await c->with([&](auto& s) { return read_some(s, c->buffer, p, ec); });
                if (ec) break;
            }
        }
        if (ec) {
            // Once any of the answer has arrived, or the task is cancelled, the request is not
            // repeated. On `continue` the dead connection is closed as `c` goes out of scope.
            if (reused && !p.got_some() && stale_connection(ec) && cs.cancelled() == asio::cancellation_type::none)
                continue;
            fail(cs, stage + t.host_header, ec);
        }
        // The last read's deadline must not follow the connection into the pool.
        c->lowest().expires_never();

        auto msg = p.release();
        Response r;
        // An error status such as 404 is returned like any other answer; only failures to get an
        // answer throw.
        r.status = static_cast<int>(msg.result_int());
        r.reason = std::string(msg.reason());
        for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        // Bytes left over after the answer would be taken for the start of the next one, so such a
        // connection is closed instead of kept.
        const bool keep = msg.keep_alive() && c->buffer.size() == 0;
        r.body = std::move(msg.body());
        if (keep) pool->put(std::move(c));
        co_return r;
    }
}

// ---------------------------------------------------------------------------
// Streamed answers
// ---------------------------------------------------------------------------

struct LineStream::Impl {
    // Empty once close() was called; pump() then throws instead of reading.
    std::unique_ptr<Conn> conn;
    http::response_parser<http::buffer_body> parser;
    Timeouts timeouts;
    int status = 0;
    std::string reason;
    std::string pending;       // body text not yet handed out
    std::size_t scanned = 0;   // prefix of `pending` known to hold no line feed
    bool done = false;
    char buf[16 * 1024];

    // One read: parses what arrives and appends the body bytes to `pending`.
    asio::awaitable<void> pump() {
        if (!conn) throw Error("stream closed");
        const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        auto& body = parser.get().body();
        // The parser advances the pointer and lowers the size as it writes, so the whole of `buf`
        // must be offered again before each read.
        body.data = buf;
        body.size = sizeof buf;
        body.more = true;
        error_code ec;
        set_deadline(conn->lowest(), timeouts.read);
        co_await conn->with([&](auto& s) { return read_some(s, conn->buffer, parser, ec); });
        // The parser ran out of room in `buf`, which is no failure: the rest waits in the
        // connection's buffer for the next call.
        if (ec == http::error::need_buffer) ec = {};
        // `size` is now the room left: if 16000 of the 16384 bytes are still free, 384 arrived.
        // They are appended before the error is looked at, so text that came with a failing read
        // is kept.
        pending.append(buf, sizeof buf - parser.get().body().size);
        if (ec) fail(cs, "read stream", ec);
        if (parser.is_done()) done = true;
    }
};

LineStream::LineStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as its unique_ptr needs to destroy it. A
// moved-from stream has no Impl, which the accessors below allow for.
LineStream::LineStream(LineStream&&) noexcept = default;
LineStream& LineStream::operator=(LineStream&&) noexcept = default;
LineStream::~LineStream() = default;

int LineStream::status() const { return impl_ ? impl_->status : 0; }

const std::string& LineStream::reason() const {
    static const std::string none;
    return impl_ ? impl_->reason : none;
}

// Drops the connection but keeps the text already received: next_line() can still hand that out,
// and throws once it would have to read more.
void LineStream::close() {
    if (impl_) impl_->conn.reset();
}

asio::awaitable<std::optional<std::string>> LineStream::next_line() {
    if (!impl_) throw Error("stream closed");
    Impl& m = *impl_;
    for (;;) {
        // Received text is tried before the end is tested, so lines that came with the last read
        // are handed out before the empty result that marks the end.
        if (auto line = take_line(m.pending, m.scanned, m.done)) co_return std::move(*line);
        if (m.done) co_return std::nullopt;
        co_await m.pump();
    }
}

// A stream opens its own connection, which never comes from the pool or returns to it, so the
// retry that get() has for stale connections is not needed. It returns once the header is in; the
// body is read as next_line() asks for it.
asio::awaitable<LineStream> HttpClient::stream(std::string url, Fields query, Fields headers) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const Target t = parse_target(url_with_query(url, query), false);
    const auto req = make_request(t, headers);
    auto m = std::make_unique<LineStream::Impl>();
    m->timeouts = timeouts_;
    m->parser.header_limit(HEADER_LIMIT);
    // A stream may run without end, so its total length is not bounded.
    m->parser.body_limit(boost::none);
    m->conn = co_await open_conn(*pool_, t, m->timeouts);

    error_code ec;
    set_deadline(m->conn->lowest(), m->timeouts.send);
    co_await m->conn->with([&](auto& s) { return write_request(s, req, ec); });
    if (ec) fail(cs, "send request to " + t.host_header, ec);

    while (!m->parser.is_header_done()) co_await m->pump();
    // Copied out of the parser so that status() and reason() still answer after close().
    m->status = static_cast<int>(m->parser.get().result_int());
    m->reason = std::string(m->parser.get().reason());
    co_return LineStream(std::move(m));
}

}  // namespace bv::net
