// The HTTP and WebSocket clients of net.h on WinHTTP (Windows builds): TLS, certificate
// checks and proxy settings are the system's. WinHTTP is used in its blocking form; each
// blocking call runs on a thread of its own while the calling task waits on its event
// loop, and cancelling the task closes the WinHTTP handle, which ends the call.
#ifdef _WIN32

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/net.h"
#include "support/net_target.h"
#include "support/win_text.h"

namespace bv::net {

namespace asio = boost::asio;
using namespace detail;

namespace {

// Each network operation checks its input on the calling coroutine, then hands a lambda of
// blocking WinHTTP calls to blocking(), which runs it on a new thread and resumes the coroutine on
// its own executor. open_request and send_and_receive fill an Exchange for get, stream and the
// WebSocket handshake alike; after that get drains the body, LineStream pulls it piece by piece
// through pump, and a WebSocket goes on with a socket handle. The lambdas work on objects the
// suspended coroutine keeps alive. Cancellation works through Handle: closing it from the event
// loop makes the pending call fail.
constexpr std::size_t BODY_LIMIT = 512ull * 1024 * 1024;
constexpr std::size_t MESSAGE_LIMIT = 64 * 1024 * 1024;
constexpr double HANDSHAKE_TIMEOUT = 30.0;

// Codes without a fixed text are looked up in the message tables of winhttp.dll and the system,
// with "error N" as the last resort.
std::string error_text(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused or unreachable";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "host name not resolved";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
        case ERROR_WINHTTP_SECURE_FAILURE: return "TLS failure (certificate not trusted or invalid)";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid answer";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
        case ERROR_INVALID_HANDLE: return "connection closed";
        default: break;
    }
    wchar_t* buf = nullptr;
    const HMODULE module = GetModuleHandleW(L"winhttp.dll");
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
}

// The failure of the last WinHTTP call of this thread, as the exception net.h promises.
[[noreturn]] void throw_last(const std::string& what) {
    // Read first, before the string work below can make a system call that overwrites it.
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT) throw TimeoutError(what + ": timed out");
    Error::Kind kind = Error::Kind::other;
    if (code == ERROR_WINHTTP_CANNOT_CONNECT) kind = Error::Kind::refused;
    else if (code == ERROR_WINHTTP_NAME_NOT_RESOLVED) kind = Error::Kind::unreachable;
    else if (code == ERROR_WINHTTP_CONNECTION_ERROR) kind = Error::Kind::cut;
    else if (code == ERROR_WINHTTP_SECURE_FAILURE) kind = Error::Kind::tls;
    throw Error(what + ": " + error_text(code), kind);
}

// A WinHTTP handle that another thread may close to end a blocking call on it.
class Handle {
public:
    Handle() = default;
    explicit Handle(HINTERNET h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }

    HINTERNET get() const { return h_.load(); }
    explicit operator bool() const { return get() != nullptr; }
    void reset(HINTERNET h) {
        close();
        h_ = h;
    }
    void close() {
        // The exchange lets just one caller take the handle: when a cancellation and the
        // destructor both get here, the second finds null and does nothing. WinHTTP fails a call
        // pending on a closed handle, which is what wakes the worker thread.
        if (HINTERNET h = h_.exchange(nullptr)) WinHttpCloseHandle(h);
    }

private:
    std::atomic<HINTERNET> h_{nullptr};
};

// Runs `work` (blocking WinHTTP calls) on a thread of its own; the calling task waits on
// its event loop. Terminal cancellation of the task calls `abort` (which closes the
// handle `work` waits on) and then ends the wait with operation_aborted. Exceptions of
// `work` reach the caller. The thread has always finished when this returns, so `work`
// may refer to the caller's locals.
template <class Work, class Abort>
asio::awaitable<void> blocking(Work work, Abort abort) {
    // This object refers to the coroutine's cancellation state, so a cancellation that arrives
    // during the wait shows in it afterwards.
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Assigned before the thread starts. The slot keeps a reference to `abort`, which
            // lives in this coroutine's frame.
            if (slot.is_connected())
                slot.assign([&abort](asio::cancellation_type t) {
                    if ((t & asio::cancellation_type::terminal) != asio::cancellation_type::none) abort();
                });
            // Tracked work keeps the event loop's run() from returning while the thread is busy
            // and nothing else is queued.
            auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            std::thread([&work, &failure, ex, handler = std::move(handler)]() mutable {
                try {
                    work();
                } catch (...) {
                    // An exception leaving a std::thread's function would terminate the process,
                    // so it is stored here and rethrown in the coroutine.
                    failure = std::current_exception();
                }
                // Completion is posted so that the coroutine resumes on its own executor and not
                // on this thread. The slot is cleared there too, before the handler resumes the
                // coroutine and `abort` may go away.
                asio::post(ex, [handler = std::move(handler)]() mutable {
                    auto slot = asio::get_associated_cancellation_slot(handler);
                    if (slot.is_connected()) slot.clear();
                    std::move(handler)();
                });
            }).detach();
        },
        asio::use_awaitable);
    // Tested before `failure`: closing the handle makes `work` throw an ordinary net::Error such
    // as "connection closed", which must not hide the cancellation. A result that arrived just
    // before is dropped as well.
    if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    if (failure) std::rethrow_exception(failure);
}

int to_ms(const std::optional<double>& seconds) {
    if (!seconds) return 0;  // WinHTTP: no limit
    const double ms = *seconds * 1000.0;
    // 30.0 seconds become 30000. 0.0004 seconds would truncate to 0, which means no limit, so
    // anything under 1 ms becomes 1. Values above 2.0e9 ms, near the top of int, become 0 and wait
    // without limit.
    return ms < 1 ? 1 : ms > 2.0e9 ? 0 : static_cast<int>(ms);
}

// A session of this program: the system's proxy settings, no cookies.
HINTERNET open_session() {
    HINTERNET s = WinHttpOpen(L"Brivanta", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    // Before Windows 8.1: the proxy set with netsh / the registry.
    if (!s) s = WinHttpOpen(L"Brivanta", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    if (!s) throw_last("WinHTTP session");
    return s;
}

// An open request whose answer headers have arrived.
struct Exchange {
    // The order matters on destruction: members go in reverse, so the request is closed before the
    // connection it was opened on.
    Handle connect;
    Handle request;
    int status = 0;
    std::string reason;
    Fields headers;
};

std::wstring query_string(HINTERNET request, DWORD what) {
    DWORD size = 0;
    // Asked without a buffer, WinHTTP fails with ERROR_INSUFFICIENT_BUFFER and puts the needed
    // size in bytes into `size`. A different error, such as an absent header, gives an empty
    // string.
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring buf(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    // On success `size` no longer counts the terminating null, so this trims it: "OK" needs 6
    // bytes, a buffer of 3 wide characters, then reports 4 and leaves 2.
    buf.resize(size / sizeof(wchar_t));
    return buf;
}

// Opens the connection and request of `t` (not yet sent): the given time limits, no
// redirects followed, the headers added.
void open_request(HINTERNET session, const Target& t, const Fields& headers, const Timeouts& to, Exchange& x,
                  std::atomic<std::size_t>* opened) {
    const auto port = static_cast<INTERNET_PORT>(std::stoul(t.port));
    x.connect.reset(WinHttpConnect(session, widen(t.host).c_str(), port, 0));
    if (!x.connect) throw_last("connect to " + t.host_header);
    // Runs on a worker thread, and requests may overlap, hence the atomic. The WebSocket client
    // passes null and is not counted.
    if (opened) ++*opened;
    static const wchar_t* accept[] = {L"*/*", nullptr};
    x.request.reset(WinHttpOpenRequest(x.connect.get(), L"GET", widen(t.target).c_str(), nullptr,
                                       WINHTTP_NO_REFERER, accept, t.tls ? WINHTTP_FLAG_SECURE : 0));
    if (!x.request) throw_last("request to " + t.host_header);
    const int connect_ms = to_ms(to.connect);
    // The connect limit is given twice, once for name resolution and once for the TCP connect, so
    // the two together can take longer than the one value.
    WinHttpSetTimeouts(x.request.get(), connect_ms, connect_ms, to_ms(to.send), to_ms(to.read));
    // With redirects off, a 3xx answer comes back to the caller with its own status and headers.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(x.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    for (const auto& [name, value] : headers) {
        const std::wstring line = widen(name + ": " + value);
        // ADD with REPLACE sets the header whether or not it exists, so of two entries with the
        // same name the later one wins. The length -1 makes WinHTTP take the line up to its null.
        if (!WinHttpAddRequestHeaders(x.request.get(), line.c_str(), static_cast<DWORD>(-1L),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            throw_last("request header " + name);
    }
}

// Sends the request and reads the answer's status line and headers.
void send_and_receive(const Target& t, Exchange& x) {
    if (!WinHttpSendRequest(x.request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        throw_last("send request to " + t.host_header);
    if (!WinHttpReceiveResponse(x.request.get(), nullptr)) throw_last("read answer from " + t.host_header);
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(x.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        throw_last("read answer from " + t.host_header);
    x.status = static_cast<int>(status);
    x.reason = narrow(query_string(x.request.get(), WINHTTP_QUERY_STATUS_TEXT));
    // "Name: value" lines after the status line.
    const std::string raw = narrow(query_string(x.request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF));
    // Starting at the first line end skips the status line. For "HTTP/1.1 200 OK\r\nA:  b\r\n\r\n"
    // the loop stores A with "b", skips the empty line for want of a colon, and stops as nothing
    // follows the last line end. Repeated headers stay separate entries, in order.
    std::size_t pos = raw.find("\r\n");
    while (pos != std::string::npos && pos + 2 < raw.size()) {
        const std::size_t start = pos + 2;
        pos = raw.find("\r\n", start);
        const std::string line = raw.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        const auto value_start = line.find_first_not_of(" \t", colon + 1);
        x.headers.emplace_back(line.substr(0, colon),
                               value_start == std::string::npos ? std::string() : line.substr(value_start));
    }
}

// Reads what has arrived of the body (waiting for at least one byte); false at its end.
bool read_some(HINTERNET request, std::string& out, std::size_t limit) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) throw_last("read answer");
    if (available == 0) return false;
    // Checked before the buffer grows. For a stream `out` holds just the text not yet taken as
    // lines, so there the limit bounds the backlog and not the whole body.
    if (out.size() + available > limit) throw Error("answer larger than " + std::to_string(limit) + " bytes");
    const std::size_t old = out.size();
    out.resize(old + available);
    DWORD got = 0;
    if (!WinHttpReadData(request, out.data() + old, available, &got)) throw_last("read answer");
    // The read may return fewer bytes than announced; cutting the tail keeps filler zeros out of
    // the body.
    out.resize(old + got);
    return got > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpClient
// ---------------------------------------------------------------------------

// WinHTTP keeps connections alive within its session and reuses them by itself.
struct HttpClient::Pool {
    Handle session{open_session()};
    std::atomic<std::size_t> opened{0};
};

HttpClient::HttpClient(Timeouts timeouts) : timeouts_(timeouts), pool_(std::make_shared<Pool>()) {}

HttpClient::~HttpClient() = default;

void HttpClient::close() {}

// Counted per request here: WinHTTP does not tell which requests reused a connection.
std::size_t HttpClient::connections_opened() const { return pool_->opened; }

asio::awaitable<Response> HttpClient::get(std::string url, Fields query, Fields headers) {
    // URL and headers are checked before a thread is started, so bad input fails without network
    // traffic.
    const Target t = parse_target(url_with_query(url, query), false);
    for (const auto& [name, value] : headers) check_request_header(name, value);
    std::shared_ptr<Pool> pool = pool_;
    const Timeouts to = timeouts_;
    Exchange x;
    Response r;
    co_await blocking(
        [&] {
            open_request(pool->session.get(), t, headers, to, x, &pool->opened);
            send_and_receive(t, x);
            while (read_some(x.request.get(), r.body, BODY_LIMIT)) {
            }
        },
        [&] { x.request.close(); });
    // Reached only when the work neither failed nor was cancelled, so a partial body is not
    // returned.
    r.status = x.status;
    r.reason = std::move(x.reason);
    r.headers = std::move(x.headers);
    co_return r;
}

// ---------------------------------------------------------------------------
// Streamed answers
// ---------------------------------------------------------------------------

struct LineStream::Impl {
    std::shared_ptr<HttpClient::Pool> pool;  // the session outlives its requests
    Exchange x;
    std::string pending;
    std::size_t scanned = 0;
    bool done = false;

    asio::awaitable<void> pump() {
        if (!x.request) throw Error("stream closed");
        bool more = true;
        co_await blocking([&] { more = read_some(x.request.get(), pending, BODY_LIMIT); },
                          [&] { x.request.close(); });
        // Once set, next_line hands out the unterminated rest, then nullopt, and does not pump
        // again.
        if (!more) done = true;
    }
};

LineStream::LineStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineStream::LineStream(LineStream&&) noexcept = default;
LineStream& LineStream::operator=(LineStream&&) noexcept = default;
LineStream::~LineStream() = default;

int LineStream::status() const { return impl_ ? impl_->x.status : 0; }

const std::string& LineStream::reason() const {
    static const std::string none;
    return impl_ ? impl_->x.reason : none;
}

// Lines already received in full can still be taken afterwards; next_line fails once it needs more
// data.
void LineStream::close() {
    if (impl_) impl_->x.request.close();
}

asio::awaitable<std::optional<std::string>> LineStream::next_line() {
    if (!impl_) throw Error("stream closed");
    Impl& m = *impl_;
    for (;;) {
        // Buffered lines go out first, so one read that brought several lines serves several calls
        // without a new thread.
        if (auto line = take_line(m.pending, m.scanned, m.done)) co_return std::move(*line);
        if (m.done) co_return std::nullopt;
        co_await m.pump();
    }
}

asio::awaitable<LineStream> HttpClient::stream(std::string url, Fields query, Fields headers) {
    const Target t = parse_target(url_with_query(url, query), false);
    for (const auto& [name, value] : headers) check_request_header(name, value);
    // On the heap from the start, so the address that the worker uses stays the same when the Impl
    // passes to the LineStream.
    auto m = std::make_unique<LineStream::Impl>();
    m->pool = pool_;
    const Timeouts to = timeouts_;
    Exchange& x = m->x;
    co_await blocking(
        [&] {
            open_request(m->pool->session.get(), t, headers, to, x, &m->pool->opened);
            send_and_receive(t, x);
        },
        [&] { x.request.close(); });
    co_return LineStream(std::move(m));
}

// ---------------------------------------------------------------------------
// WebSocket client
// ---------------------------------------------------------------------------

struct WebSocketClient::Impl {
    Handle session;
    Handle socket;
    std::string message;

    void close() { socket.close(); }
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}
WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::close() { impl_->close(); }

// Tells whether a socket handle is held, not whether the peer still answers.
bool WebSocketClient::is_open() const { return static_cast<bool>(impl_->socket); }

asio::awaitable<void> WebSocketClient::connect(std::string url) {
    const Target t = parse_target(url, true);
    Impl& m = *impl_;
    // A new connect drops the earlier socket, while the session is kept and used again.
    m.close();
    if (!m.session) m.session.reset(open_session());
    Exchange x;
    co_await blocking(
        [&] {
            // The limit applies to each phase separately, not to the handshake as a whole.
            open_request(m.session.get(), t, {}, Timeouts::all(HANDSHAKE_TIMEOUT), x, nullptr);
            // Must be set before sending, as it makes WinHTTP turn the GET into an upgrade
            // request.
            if (!WinHttpSetOption(x.request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
                throw_last("WebSocket handshake with " + t.host_header);
            send_and_receive(t, x);
            if (x.status != 101)
                throw Error("WebSocket handshake with " + t.host_header + ": HTTP status " + std::to_string(x.status));
            HINTERNET ws = WinHttpWebSocketCompleteUpgrade(x.request.get(), 0);
            if (!ws) throw_last("WebSocket handshake with " + t.host_header);
            // From here on traffic goes through the socket handle; the request and connection
            // handles close with `x`.
            m.socket.reset(ws);
        },
        [&] { x.request.close(); });
}

asio::awaitable<std::string> WebSocketClient::read() {
    Impl& m = *impl_;
    if (!m.socket) throw Error("WebSocket not connected");
    std::string text;
    // Cancelling a read closes the socket, so the connection is gone afterwards and connect is
    // needed again.
    co_await blocking(
        [&] {
            char buf[16 * 1024];
            // A message longer than the buffer comes in parts. Fragment types are appended and the
            // loop goes on; a message type marks the last part and ends it. 40000 bytes need at
            // least three rounds, as two bring at most 32768.
            for (;;) {
                DWORD got = 0;
                WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
                const DWORD rc = WinHttpWebSocketReceive(m.socket.get(), buf, sizeof buf, &got, &type);
                if (rc != NO_ERROR) {
                    // The WebSocket calls return their error code, while throw_last reads the
                    // thread's last error.
                    SetLastError(rc);
                    throw_last("WebSocket read");
                }
                if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
                    USHORT code = 0;
                    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH];
                    DWORD reason_size = 0;
                    WinHttpWebSocketQueryCloseStatus(m.socket.get(), &code, reason, sizeof reason, &reason_size);
                    std::string msg = "WebSocket closed by the server (code " + std::to_string(code);
                    if (reason_size) msg += ", " + std::string(reason, reason_size);
                    throw Error(msg + ")");
                }
                if (text.size() + got > MESSAGE_LIMIT) throw Error("WebSocket read: message too large");
                text.append(buf, got);
                // Binary messages are accepted too and returned as raw bytes.
                if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                    type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE)
                    return;
            }
        },
        [&] { m.close(); });
    co_return text;
}

asio::awaitable<void> WebSocketClient::write(std::string text) {
    Impl& m = *impl_;
    if (!m.socket) throw Error("WebSocket not connected");
    co_await blocking(
        [&] {
            // Sends the whole text as one message. As with read, cancelling closes the socket.
            const DWORD rc = WinHttpWebSocketSend(m.socket.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                                  text.data(), static_cast<DWORD>(text.size()));
            if (rc != NO_ERROR) {
                SetLastError(rc);
                throw_last("WebSocket write");
            }
        },
        [&] { m.close(); });
}

}  // namespace bv::net

#endif  // _WIN32
