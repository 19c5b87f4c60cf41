#include "server/http_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/rest_routes.h"
#include "server/shared_state.h"
#include "server/websocket_server.h"
#include "support/fsutil.h"
#include "support/limits.h"
#include "support/log.h"
#include "support/tasks.h"

namespace bv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// Connections open at once. The page needs one WebSocket and a few HTTP requests; each
// connection can hold a provider stream as well, so 256 keeps the process well inside the
// usual limit of 1024 file descriptors. Connections beyond it are closed at once.
constexpr std::size_t kMaxConnections = 256;
// The pause after a failed accept (out of file descriptors, mostly): the failure lasts
// until some connection closes, and retrying at once would spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A request's header must be complete this long after the previous request (or the
// connection) began, and a WebSocket's first message this long after its upgrade;
// BRIVANTA_HEADER_TIMEOUT_MS overrides it. The body then has its own limit.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kBodyTimeout = std::chrono::seconds(30);
// How long a refused request's remaining input is read and dropped before the connection
// closes, so that the client reads the refusal instead of a reset.
constexpr auto kLingerTimeout = std::chrono::seconds(2);

std::chrono::milliseconds header_timeout() {
    if (const char* text = std::getenv("BRIVANTA_HEADER_TIMEOUT_MS")) {
        char* end = nullptr;
        const long ms = std::strtol(text, &end, 10);
        if (end != text && !*end && ms > 0) return std::chrono::milliseconds(ms);
    }
    return kHeaderTimeout;
}

// The open connections. One that has sent nothing yet (an HTTP connection waiting for a
// request's header, a WebSocket before its first message) is silent; when every place is
// taken, the connection silent the longest is closed to make room, so connections that
// only hold a place never keep the page's requests out.
class Connections {
public:
    struct Entry {
        std::chrono::steady_clock::time_point silent_since;
        std::function<void()> close;   // set while silent: ends the connection's wait
    };
    using Place = std::list<Entry>::iterator;

    std::size_t open() const { return entries_.size(); }
    Place add() { return entries_.insert(entries_.end(), Entry{}); }
    void remove(Place p) { entries_.erase(p); }

    // Closes the connection silent the longest; false when none is silent.
    bool close_most_silent() {
        auto best = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->close && (best == entries_.end() || it->silent_since < best->silent_since)) best = it;
        if (best == entries_.end()) return false;
        const std::function<void()> close = std::move(best->close);
        best->close = nullptr;
        close();
        return true;
    }

private:
    std::list<Entry> entries_;
};

// Holds one place among the open connections while it lives.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<Connections> all) : all_(std::move(all)), place_(all_->add()) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept : all_(std::move(other.all_)), place_(other.place_) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (all_) all_->remove(place_);
    }
    // Silent from now on; `close` ends the connection when its place is needed.
    void silent(std::function<void()> close) {
        place_->silent_since = std::chrono::steady_clock::now();
        place_->close = std::move(close);
    }
    void spoke() { place_->close = nullptr; }

private:
    std::shared_ptr<Connections> all_;
    Connections::Place place_;
};

Response make_response(const Request& req, http::status status, std::string body, std::string type) {
    Response res{status, req.version()};
    res.set(http::field::server, "brivanta");
    res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response json_response(const Request& req, http::status status, const ojson& body) {
    return make_response(req, status, json_text::dump(body), "application/json");
}

Response detail_response(const Request& req, http::status status, const char* detail) {
    return json_response(req, status, ojson{{"detail", detail}});
}

std::string target_path(std::string_view target) {
    auto q = target.find('?');
    return std::string(q == std::string_view::npos ? target : target.substr(0, q));
}

// The body must be a JSON object; otherwise the answer is a 422 in the form of the
// HTTP layer's validation errors.
std::optional<Response> refuse_non_object(const Request& req, ojson& body) {
    ojson detail = ojson::object();
    try {
        body = json_text::parse(req.body());
        if (body.is_object()) return std::nullopt;
        detail["type"] = "dict_type";
        detail["loc"] = ojson::array({"body"});
        detail["msg"] = "Input should be a valid dictionary";
        detail["input"] = body;
    } catch (const std::exception& e) {
        detail["type"] = "json_invalid";
        detail["loc"] = ojson::array({"body"});
        detail["msg"] = "JSON decode error";
        detail["input"] = ojson::object();
        detail["ctx"] = ojson{{"error", e.what()}};
    }
    return json_response(req, http::status::unprocessable_entity, ojson{{"detail", ojson::array({detail})}});
}

asio::awaitable<Response> route(SharedState& shared, const Request& req) {
    const std::string path = target_path(req.target());
    const auto method = req.method();

    if (path == "/api/config/status") {
        if (method != http::verb::get) co_return detail_response(req, http::status::method_not_allowed, "Method Not Allowed");
        co_return json_response(req, http::status::ok, get_config_status(shared));
    }
    if (path == "/api/config/costs") {
        if (method != http::verb::get) co_return detail_response(req, http::status::method_not_allowed, "Method Not Allowed");
        co_return json_response(req, http::status::ok, get_trading_costs(shared));
    }
    if (path == "/api/config/save") {
        if (method != http::verb::post) co_return detail_response(req, http::status::method_not_allowed, "Method Not Allowed");
        ojson body;
        if (auto refused = refuse_non_object(req, body)) co_return std::move(*refused);
        co_return json_response(req, http::status::ok, save_config(shared, body));
    }
    if (path == "/api/store") {
        if (method != http::verb::get) co_return detail_response(req, http::status::method_not_allowed, "Method Not Allowed");
        co_return json_response(req, http::status::ok, get_store_status(shared));
    }
    if (path == "/api/store/clear") {
        if (method != http::verb::post) co_return detail_response(req, http::status::method_not_allowed, "Method Not Allowed");
        ojson answer = co_await clear_store(shared);
        co_return json_response(req, http::status::ok, answer);
    }
    if (path == "/api/instruments") {
        if (method != http::verb::get) co_return detail_response(req, http::status::method_not_allowed, "Method Not Allowed");
        ojson answer = co_await get_instruments(shared);
        co_return json_response(req, http::status::ok, answer);
    }
    if (path.rfind("/frontend/", 0) == 0 || path == "/frontend") {
        if (method != http::verb::get && method != http::verb::head)
            co_return detail_response(req, http::status::method_not_allowed, "Method Not Allowed");
        auto file = static_file_for(shared.frontend_root, req.target());
        std::optional<std::string> content;
        if (file) content = fsutil::read_file(*file);
        if (!content) co_return detail_response(req, http::status::not_found, "Not Found");
        Response res = make_response(req, http::status::ok, std::move(*content), content_type_for(file->filename().string()));
        res.set(http::field::cache_control, "no-cache");
        if (method == http::verb::head) {
            auto size = res.body().size();
            res.body().clear();
            res.content_length(size);
        }
        co_return res;
    }
    co_return detail_response(req, http::status::not_found, "Not Found");
}

// Answers a request whose body is over the limit, then reads and drops what the client
// still sends for a moment before closing.
asio::awaitable<void> refuse_large_body(beast::tcp_stream& stream) {
    Request head;
    head.version(11);
    head.keep_alive(false);
    Response res = detail_response(head, http::status::payload_too_large, "Payload Too Large");
    boost::system::error_code ec;
    stream.expires_after(kLingerTimeout);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 64 * 1024> sink;
    while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> http_session(std::shared_ptr<SharedState> shared, tcp::socket socket, ConnectionSlot slot,
                                   std::chrono::milliseconds header_limit) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(limits::kMessageBytes);
        stream.expires_after(header_limit);
        boost::system::error_code ec;
        slot.silent([&stream] { stream.close(); });
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        slot.spoke();
        if (!ec && !parser.is_done()) {
            stream.expires_after(kBodyTimeout);
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == http::error::body_limit) {
            co_await refuse_large_body(stream);
            co_return;
        }
        if (ec) break;
        Request req = parser.release();

        const unsigned short port = shared->port;
        const bool host_ok = host_allowed(req[http::field::host], port);
        const auto origin = req.find(http::field::origin);
        const bool origin_ok = origin == req.end() || origin_allowed(origin->value(), port);

        if (websocket::is_upgrade(req)) {
            Response refusal;
            bool refuse = true;
            if (!host_ok || !origin_ok)
                refusal = detail_response(req, http::status::forbidden, "Forbidden");
            else if (target_path(req.target()) != "/ws")
                refusal = detail_response(req, http::status::not_found, "Not Found");
            else
                refuse = false;
            if (refuse) {
                refusal.keep_alive(false);
                co_await http::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, ec));
                break;
            }
            stream.expires_never();
            auto ws = std::make_shared<WsStream>(std::move(stream));
            ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            ws->set_option(websocket::stream_base::decorator(
                [](websocket::response_type& res) { res.set(http::field::server, "brivanta"); }));
            ws->read_message_max(limits::kMessageBytes);
            // Each message goes out as one frame: a replay session runs to hundreds of
            // megabytes, and thousands of small fragments cost every client time (some
            // refuse that many outright).
            ws->auto_fragment(false);
            co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // Silent again until its first message, which must come within the header limit.
            slot.silent([weak = std::weak_ptr<WsStream>(ws)] {
                if (auto w = weak.lock()) beast::get_lowest_layer(*w).close();
            });
            co_await websocket_endpoint(shared, std::move(ws), FirstMessage{header_limit, [&slot] { slot.spoke(); }});
            co_return;
        }

        Response res;
        if (!host_ok || (req.method() == http::verb::post && !origin_ok))
            res = detail_response(req, http::status::forbidden, "Forbidden");
        else
            res = co_await route(*shared, req);
        const bool keep = res.keep_alive();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !keep) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool port_suffix_matches(std::string_view rest, unsigned short port) {
    return rest == ":" + std::to_string(port);
}

}  // namespace

bool host_allowed(std::string_view host, unsigned short port) {
    for (std::string_view name : {"127.0.0.1", "localhost"})
        if (host.size() > name.size() && host.substr(0, name.size()) == name &&
            port_suffix_matches(host.substr(name.size()), port))
            return true;
    return false;
}

bool origin_allowed(std::string_view origin, unsigned short port) {
    for (std::string_view base : {"http://127.0.0.1", "http://localhost"})
        if (origin.size() > base.size() && origin.substr(0, base.size()) == base &&
            port_suffix_matches(origin.substr(base.size()), port))
            return true;
    return false;
}

std::optional<fs::path> static_file_for(const fs::path& root, std::string_view target) {
    std::string path = target_path(target);
    const std::string prefix = "/frontend/";
    if (path.rfind(prefix, 0) != 0) return std::nullopt;
    // Percent-decoding; malformed escapes name no file.
    std::string rel;
    for (std::size_t i = prefix.size(); i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
                return std::nullopt;
            c = static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        rel.push_back(c);
    }
    // '\\' and ':' separate, or name drives and streams, on Windows; page files use neither.
    if (rel.empty() || rel.front() == '/' || rel.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos)
        return std::nullopt;
    for (std::size_t start = 0; start <= rel.size();) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string_view seg(rel.data() + start, end - start);
        if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
        start = end + 1;
    }
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path full = fs::canonical(base / fs::path(rel), ec);
    if (ec || !fs::is_regular_file(full, ec)) return std::nullopt;
    // Symbolic links must not lead out of the folder: every component of the folder
    // starts the file's path, and at least one more follows.
    const auto [in_base, in_full] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    if (in_base != base.end() || in_full == full.end()) return std::nullopt;
    return full;
}

std::string content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json" || ext == "map") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "woff") return "font/woff";
    if (ext == "woff2") return "font/woff2";
    if (ext == "ttf") return "font/ttf";
    if (ext == "txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

asio::awaitable<void> run_listener(std::shared_ptr<SharedState> shared, tcp::acceptor acceptor) {
    const std::chrono::milliseconds header_limit = header_timeout();
    auto connections = std::make_shared<Connections>();
    asio::steady_timer pause(acceptor.get_executor());
    // One console line when accepting starts failing or connections start being refused,
    // not one per attempt.
    bool failing = false;
    bool refusing = false;
    bool making_room = false;
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (!failing) log_line("[SERVER] Accepting a connection failed: " + ec.message() + ". Retrying every 100 ms.");
            failing = true;
            pause.expires_after(kAcceptRetry);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        failing = false;
        const bool full = connections->open() >= kMaxConnections;
        if (full && !connections->close_most_silent()) {
            if (!refusing)
                log_line("[SERVER] Connection closed: " + std::to_string(kMaxConnections) +
                         " connections are open, the most allowed.");
            refusing = true;
            socket.close(ec);
            continue;
        }
        if (full && !making_room)
            log_line("[SERVER] Every place is taken: connections that have sent nothing are closed to make room.");
        making_room = full;
        refusing = false;
        asio::co_spawn(acceptor.get_executor(),
                       http_session(shared, std::move(socket), ConnectionSlot(connections), header_limit),
                       log_failure("HTTP connection"));
    }
}

}  // namespace bv
