// market-sim: a local, deterministic stand-in for both market-data providers, for tests
// and the offline demo. One loopback port serves the exchange's REST routes and kline
// WebSocket (/api/v3, /ws), the broker's REST routes and pricing stream (/v3) and a
// control API (/control) that steers faults, fixed candles, ticks and streams.
// Its data is simulated: see README.md beside this file.
//
//   market-sim --port N [--tick-ms 250] [--seed S]

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "price_model.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/values.h"

namespace bv::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Query = std::map<std::string, std::string>;

const char* const ROUTES[] = {"binance_klines", "binance_exchange_info", "binance_ws",
                              "oanda_candles",  "oanda_instruments",     "oanda_stream"};
constexpr std::size_t LOG_MAX = 1000;
constexpr auto HEARTBEAT_EVERY = std::chrono::seconds(5);
const char* const SERVER_NAME = "market-sim (simulated market data)";

bool is_route(std::string_view r) {
    for (const char* x : ROUTES)
        if (r == x) return true;
    return false;
}

bool is_oanda_route(std::string_view r) { return r.substr(0, 6) == "oanda_"; }

struct Fault {
    int status = 0;        // 0: answer normally after the delay
    int times = 1;         // requests left; negative: every request
    int delay_ms = 0;
    bool has_body = false;
    std::string body;
    bool reset = false;    // the answer is cut after half its body by a connection reset
};

// Candles served instead of generated ones for an instrument and timeframe. Prices
// are kept as the texts they will be written as.
struct FixedCandle {
    std::int64_t time;
    std::string o, h, l, c;
    std::int64_t volume;
    bool complete;
};

struct LoggedRequest {
    std::int64_t seq;
    std::int64_t time_ms;
    std::string method, route, path;
    Query query;
    bool authorization;
    int status = 0;
};

// One open price stream or kline WebSocket.
struct Stream {
    explicit Stream(asio::any_io_executor ex) : wake(ex) {}
    int id = 0;
    bool binance = false;
    std::vector<const Instrument*> instruments;
    int level = -1;                                  // kline interval
    std::int64_t kline_open = INT64_MIN;             // open time of the last kline sent
    std::deque<std::string> out;
    asio::steady_timer wake;
    bool drop = false;
    bool abort = false;

    void push(std::string msg) {
        out.push_back(std::move(msg));
        wake.cancel();
    }
};

struct BadRequest {
    int status;
    std::string body;
};

std::string error_json(std::string_view key, std::string_view text) {
    ojson o = ojson::object();
    o[std::string(key)] = text;
    return json_text::dump(o);
}

BadRequest oanda_error(int status, std::string_view text) { return {status, error_json("errorMessage", text)}; }

BadRequest binance_error(int code, std::string_view msg) {
    ojson o = ojson::object();
    o["code"] = code;
    o["msg"] = msg;
    return {400, json_text::dump(o)};
}

bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// OANDA accepts RFC 3339 or Unix seconds (with an optional fraction).
std::optional<std::int64_t> parse_oanda_time(const std::string& s) {
    std::size_t dot = s.find('.');
    std::string whole = s.substr(0, dot);
    if (all_digits(whole) && (dot == std::string::npos || all_digits(s.substr(dot + 1))))
        return std::stoll(whole);
    try {
        return parse_rfc3339(s);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A time in a control body: Unix seconds (number or numeric text, fraction allowed)
// or RFC 3339 text. Milliseconds.
std::int64_t control_time_ms(const ojson& v) {
    // Seconds from 1970 to 2100: a time in milliseconds sent by mistake, or one that is no
    // number, is refused instead of making the price model walk millions of weeks.
    double seconds;
    if (v.is_string() && v.get_ref<const std::string&>().find('T') != std::string::npos)
        seconds = static_cast<double>(parse_rfc3339(v.get_ref<const std::string&>()));
    else
        seconds = values::to_real(v);
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 4102444800.0)
        throw std::invalid_argument("time out of range (seconds from 1970 to 2100): " + values::to_text(v));
    return static_cast<std::int64_t>(std::floor(seconds * 1000.0));
}

// A price in a control body: texts are kept as sent, numbers written with `decimals`.
std::string control_price(const ojson& v, int decimals) {
    if (v.is_string()) return v.get<std::string>();
    return price_text(values::to_real(v), decimals);
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') i = 1;
    while (true) {
        std::size_t j = path.find('/', i);
        out.emplace_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return out;
}

class Sim {
public:
    Sim(asio::io_context& io, std::uint64_t seed, int tick_ms)
        : io_(io), market_(seed), tick_ms_default_(tick_ms), tick_ms_(tick_ms), tick_timer_(io) {}

    awaitable<void> accept_loop(tcp::acceptor acceptor) {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
            asio::co_spawn(io_, session(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> tick_loop() {
        for (;;) {
            const int ms = tick_ms_;
            tick_timer_.expires_after(ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::hours(24));
            beast::error_code ec;
            co_await tick_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
            if (ec) continue;   // the interval was changed: start over with the new one
            tick_all(now_ms());
        }
    }

private:
    // ---------------------------------------------------------------- clock
    std::int64_t now_ms() const {
        if (frozen_ms_) return *frozen_ms_;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // ---------------------------------------------------------------- connections
    awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(64u << 20);
                co_await http::async_read(stream, buffer, parser, use_awaitable);
                Request req = parser.release();
                auto url = boost::urls::parse_origin_form(req.target());
                if (!url) {
                    co_await send(stream, req, respond(req, 400, error_json("error", "bad request target")));
                    continue;
                }
                const std::string path = url->path();
                Query query;
                for (auto p : url->params()) query[p.key] = p.value;
                if (path == "/control" || path.rfind("/control/", 0) == 0) {
                    Response res = control(req, path, query);
                    if (!co_await send(stream, req, std::move(res))) break;
                    continue;
                }
                const std::string route = route_of(path);
                const std::int64_t seq = log_request(req, route, path, query);
                std::optional<Fault> fault = take_fault(route);
                if (fault && fault->delay_ms > 0) {
                    asio::steady_timer t(io_);
                    t.expires_after(std::chrono::milliseconds(fault->delay_ms));
                    co_await t.async_wait(use_awaitable);
                }
                if (fault && fault->reset) {
                    // A stream route is reset before it opens; any other answer is cut
                    // after half its body.
                    Response res = route == "binance_ws" || route == "oanda_stream"
                                       ? respond(req, 200, "")
                                       : fault->status != 0 || fault->has_body ? fault_response(req, route, *fault)
                                                                               : handle(req, route, path, query);
                    set_status(seq, res.result_int());
                    co_await send_half_and_reset(stream, std::move(res));
                    co_return;
                }
                if (fault && (fault->status != 0 || fault->has_body)) {
                    Response res = fault_response(req, route, *fault);
                    set_status(seq, res.result_int());
                    if (!co_await send(stream, req, std::move(res))) break;
                    continue;
                }
                if (route == "binance_ws" && websocket::is_upgrade(req)) {
                    co_await binance_ws(std::move(stream), std::move(req), path, seq);
                    co_return;
                }
                if (route == "oanda_stream" && !auth_refusal(req)) {
                    std::optional<BadRequest> bad;
                    std::shared_ptr<Stream> sub = open_oanda_stream(path, query, bad);
                    if (sub) {
                        set_status(seq, 200);
                        co_await oanda_stream(stream, req, sub);
                        break;
                    }
                    Response res = respond(req, bad->status, bad->body);
                    set_status(seq, bad->status);
                    if (!co_await send(stream, req, std::move(res))) break;
                    continue;
                }
                Response res = handle(req, route, path, query);
                set_status(seq, res.result_int());
                if (!co_await send(stream, req, std::move(res))) break;
            }
        } catch (const std::exception&) {
        }
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    // Writes the answer; false when the connection is to be closed.
    awaitable<bool> send(beast::tcp_stream& stream, const Request& req, Response res) {
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        const bool keep = res.keep_alive();
        co_await http::async_write(stream, res, use_awaitable);
        co_return keep;
    }

    // Writes the header and the first half of the body (a Content-Length of the whole),
    // then resets the connection.
    awaitable<void> send_half_and_reset(beast::tcp_stream& stream, Response res) {
        res.keep_alive(true);
        res.prepare_payload();
        std::ostringstream head;
        head << res.base();
        std::string bytes = head.str();
        bytes.append(res.body(), 0, res.body().size() / 2);
        try {
            co_await asio::async_write(stream, asio::buffer(bytes), use_awaitable);
        } catch (const std::exception&) {
        }
        reset(stream.socket());
    }

    Response respond(const Request& req, int status, std::string body,
                     std::string_view content_type = "application/json") {
        Response res{static_cast<http::status>(status), req.version()};
        res.set(http::field::server, SERVER_NAME);
        res.set(http::field::content_type, content_type);
        res.body() = std::move(body);
        return res;
    }

    static std::string route_of(const std::string& path) {
        if (path == "/api/v3/klines") return "binance_klines";
        if (path == "/api/v3/exchangeInfo") return "binance_exchange_info";
        if (path == "/ws" || path.rfind("/ws/", 0) == 0) return "binance_ws";
        const auto seg = split_path(path);
        if (seg.size() == 4 && seg[0] == "v3" && seg[1] == "instruments" && seg[3] == "candles") return "oanda_candles";
        if (seg.size() == 4 && seg[0] == "v3" && seg[1] == "accounts" && seg[3] == "instruments")
            return "oanda_instruments";
        if (seg.size() == 5 && seg[0] == "v3" && seg[1] == "accounts" && seg[3] == "pricing" && seg[4] == "stream")
            return "oanda_stream";
        return "unknown";
    }

    // ---------------------------------------------------------------- request log
    std::int64_t log_request(const Request& req, const std::string& route, const std::string& path,
                             const Query& query) {
        LoggedRequest e;
        const std::int64_t seq = ++next_seq_;  // never reset: a request held by a delay may still report
        e.seq = seq;
        ++total_requests_;
        e.time_ms = now_ms();
        e.method = std::string(req.method_string());
        e.route = route;
        e.path = path;
        e.query = query;
        e.authorization = req.find(http::field::authorization) != req.end();
        by_route_[route] += 1;
        log_.push_back(std::move(e));
        if (log_.size() > LOG_MAX) log_.pop_front();
        return seq;
    }

    void set_status(std::int64_t seq, int status) {
        for (auto it = log_.rbegin(); it != log_.rend(); ++it)
            if (it->seq == seq) {
                it->status = status;
                return;
            }
    }

    // ---------------------------------------------------------------- faults
    std::optional<Fault> take_fault(const std::string& route) {
        auto it = faults_.find(route);
        if (it == faults_.end() || it->second.empty()) return std::nullopt;
        Fault f = it->second.front();
        if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.pop_front();
        return f;
    }

    Response fault_response(const Request& req, const std::string& route, const Fault& f) {
        const int status = f.status ? f.status : 200;
        if (f.has_body) return respond(req, status, f.body);
        const std::string text = "Simulated failure (status " + std::to_string(status) + ")";
        if (is_oanda_route(route)) return respond(req, status, error_json("errorMessage", text));
        ojson o = ojson::object();
        o["code"] = -1000;
        o["msg"] = text;
        return respond(req, status, json_text::dump(o));
    }

    // An OANDA request needs "Authorization: Bearer <token>".
    static bool auth_refusal(const Request& req) {
        auto it = req.find(http::field::authorization);
        if (it == req.end()) return true;
        std::string_view v = it->value();
        if (v.substr(0, 7) != "Bearer ") return true;
        return v.substr(7).find_first_not_of(" \t") == std::string_view::npos;
    }

    // ---------------------------------------------------------------- provider routes
    Response handle(const Request& req, const std::string& route, const std::string& path, const Query& q) {
        if (route == "unknown") return respond(req, 404, error_json("error", "no such route: " + path));
        if (req.method() != http::verb::get)
            return respond(req, 405, error_json(is_oanda_route(route) ? "errorMessage" : "msg", "method not allowed"));
        if (is_oanda_route(route) && auth_refusal(req))
            return respond(req, 401, error_json("errorMessage", "Insufficient authorization to perform request."));
        try {
            if (route == "binance_klines") return respond(req, 200, binance_klines(q));
            if (route == "binance_exchange_info") return respond(req, 200, binance_exchange_info_json(now_ms()));
            if (route == "oanda_candles") return respond(req, 200, oanda_candles(split_path(path)[2], q));
            if (route == "oanda_instruments") return respond(req, 200, oanda_instruments(split_path(path)[2], q));
            // a kline stream asked without an upgrade
            return respond(req, 426, error_json("msg", "a WebSocket upgrade is required"));
        } catch (const BadRequest& bad) {
            return respond(req, bad.status, bad.body);
        }
    }

    static std::string key_of(const std::string& instrument, int level) {
        return instrument + "|" + code_of_level(level);
    }

    const std::vector<FixedCandle>* fixed_for(const std::string& instrument, int level) const {
        auto it = fixed_.find(key_of(instrument, level));
        return it == fixed_.end() ? nullptr : &it->second;
    }

    static Series fixed_series(const std::vector<FixedCandle>& list) {
        Series s;
        s.size = static_cast<std::int64_t>(list.size());
        s.open_time = [&list](std::int64_t i) { return list[static_cast<std::size_t>(i)].time; };
        return s;
    }

    std::string binance_klines(const Query& q) {
        auto get = [&](const char* k) -> const std::string* {
            auto it = q.find(k);
            return it == q.end() ? nullptr : &it->second;
        };
        const std::string* symbol = get("symbol");
        if (!symbol || symbol->empty())
            throw binance_error(-1102, "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed.");
        const std::string* interval = get("interval");
        if (!interval || interval->empty())
            throw binance_error(-1102, "Mandatory parameter 'interval' was not sent, was empty/null, or malformed.");
        const Instrument* inst = find_instrument(*symbol);
        if (!inst || inst->provider != Provider::binance) throw binance_error(-1121, "Invalid symbol.");
        const int level = level_of_interval(*interval);
        if (level < 0) throw binance_error(-1120, "Invalid interval.");
        auto number = [&](const char* k) -> std::optional<std::int64_t> {
            const std::string* v = get(k);
            if (!v) return std::nullopt;
            if (!all_digits(*v))
                throw binance_error(-1100, std::string("Illegal characters found in parameter '") + k +
                                               "'; legal range is '^[0-9]{1,20}$'.");
            return std::stoll(*v);
        };
        std::int64_t limit = number("limit").value_or(500);
        if (limit <= 0) throw binance_error(-1100, "Illegal characters found in parameter 'limit'; legal range is '^[0-9]{1,20}$'.");
        limit = std::min<std::int64_t>(limit, 1000);
        const auto start = number("startTime");
        const auto end = number("endTime");
        if (start && end && *start > *end) throw binance_error(-1023, "Start time is greater than end time.");
        const std::int64_t now = now_ms() / 1000;
        if (const auto* list = fixed_for(inst->name, level)) {
            Page page = binance_page(fixed_series(*list), start ? &*start : nullptr, end ? &*end : nullptr, limit);
            return fixed_klines_json(*list, page, level);
        }
        Page page = binance_page(generated_series(level, now), start ? &*start : nullptr, end ? &*end : nullptr, limit);
        return binance_klines_json(*inst, level, generate(*market_.path(inst->name), level, page, now));
    }

    static std::string fixed_klines_json(const std::vector<FixedCandle>& list, Page page, int level) {
        ojson out = ojson::array();
        for (std::int64_t i = page.first; i < page.last; ++i) {
            const FixedCandle& c = list[static_cast<std::size_t>(i)];
            std::string v;
            append_units(v, c.volume, 0);
            out.push_back(ojson::array({c.time * 1000, c.o, c.h, c.l, c.c, v, (c.time + level_seconds(level)) * 1000 - 1,
                                        "0", 0, "0", "0", "0"}));
        }
        return json_text::dump(out);
    }

    std::string oanda_candles(const std::string& name, const Query& q) {
        auto get = [&](const char* k) -> const std::string* {
            auto it = q.find(k);
            return it == q.end() ? nullptr : &it->second;
        };
        const Instrument* inst = find_instrument(name);
        if (!inst || inst->provider != Provider::oanda)
            throw oanda_error(400, "Invalid value specified for 'instrument'");
        const std::string* gran = get("granularity");
        const int level = gran ? level_of_code(*gran) : -1;
        if (level < 0) throw oanda_error(400, "Invalid value specified for 'granularity'");
        std::string price = get("price") ? *get("price") : "M";
        {
            bool ok = !price.empty() && price.size() <= 3;
            for (std::size_t i = 0; ok && i < price.size(); ++i)
                ok = (price[i] == 'M' || price[i] == 'B' || price[i] == 'A') && price.find(price[i]) == i;
            if (!ok) throw oanda_error(400, "Invalid value specified for 'price'");
        }
        std::optional<std::int64_t> count;
        if (const std::string* c = get("count")) {
            if (!all_digits(*c) || std::stoll(*c) < 1) throw oanda_error(400, "Invalid value specified for 'count'");
            if (std::stoll(*c) > 5000)
                throw oanda_error(400, "Invalid value specified for 'count'. Maximum value is 5000.");
            count = std::stoll(*c);
        }
        auto time_param = [&](const char* k) -> std::optional<std::int64_t> {
            const std::string* v = get(k);
            if (!v) return std::nullopt;
            auto t = parse_oanda_time(*v);
            if (!t) throw oanda_error(400, std::string("Invalid value specified for '") + k + "'");
            return t;
        };
        const auto from = time_param("from");
        const auto to = time_param("to");
        bool include_first = true;
        if (const std::string* f = get("includeFirst")) {
            if (*f == "True" || *f == "true") include_first = true;
            else if (*f == "False" || *f == "false") include_first = false;
            else throw oanda_error(400, "Invalid value specified for 'includeFirst'");
        }
        const std::int64_t now = now_ms() / 1000;
        if (from && *from > now) throw oanda_error(400, "Invalid value specified for 'from'. Time is in the future");
        if (to && *to > now) throw oanda_error(400, "Invalid value specified for 'to'. Time is in the future");
        if (from && to && count)
            throw oanda_error(400, "Invalid value specified for 'count'. Count may not be specified with both 'from' and 'to'");
        if (from && to && *from > *to) throw oanda_error(400, "Invalid value specified for 'to'. 'to' is before 'from'");
        const std::int64_t period = level_seconds(level);
        const std::int64_t* cp = count ? &*count : nullptr;
        auto check_size = [](Page p) {
            if (p.last - p.first > 5000)
                throw oanda_error(400, "Invalid value specified for 'count'. Maximum value is 5000.");
        };
        if (const auto* list = fixed_for(inst->name, level)) {
            Page page = oanda_page(fixed_series(*list), period, from ? &*from : nullptr, to ? &*to : nullptr,
                                   include_first, cp);
            check_size(page);
            return fixed_candles_json(*inst, *gran, price, *list, page);
        }
        Page page = oanda_page(generated_series(level, now), period, from ? &*from : nullptr, to ? &*to : nullptr,
                               include_first, cp);
        check_size(page);
        return oanda_candles_json(*inst, *gran, price, generate(*market_.path(inst->name), level, page, now));
    }

    static std::string fixed_candles_json(const Instrument& inst, const std::string& gran, const std::string& price,
                                          const std::vector<FixedCandle>& list, Page page) {
        ojson out = ojson::object();
        out["instrument"] = inst.name;
        out["granularity"] = gran;
        ojson candles = ojson::array();
        for (std::int64_t i = page.first; i < page.last; ++i) {
            const FixedCandle& c = list[static_cast<std::size_t>(i)];
            ojson k = ojson::object();
            k["complete"] = c.complete;
            k["volume"] = c.volume;
            k["time"] = to_oanda_time(c.time);
            ojson ohlc = ojson::object();
            ohlc["o"] = c.o;
            ohlc["h"] = c.h;
            ohlc["l"] = c.l;
            ohlc["c"] = c.c;
            if (price.find('B') != std::string::npos) k["bid"] = ohlc;
            if (price.find('M') != std::string::npos) k["mid"] = ohlc;
            if (price.find('A') != std::string::npos) k["ask"] = ohlc;
            candles.push_back(std::move(k));
        }
        out["candles"] = std::move(candles);
        return json_text::dump(out);
    }

    std::string oanda_instruments(const std::string& account, const Query& q) {
        if (account.empty()) throw oanda_error(400, "Invalid value specified for 'accountID'");
        std::string wanted;
        if (auto it = q.find("instruments"); it != q.end()) wanted = "," + it->second + ",";
        ojson all = ojson::parse(oanda_instruments_json());
        if (wanted.empty()) return json_text::dump(all);
        ojson kept = ojson::array();
        for (auto& i : all["instruments"])
            if (wanted.find("," + i["name"].get<std::string>() + ",") != std::string::npos) kept.push_back(i);
        all["instruments"] = std::move(kept);
        return json_text::dump(all);
    }

    // ---------------------------------------------------------------- streams
    std::shared_ptr<Stream> open_oanda_stream(const std::string& path, const Query& q, std::optional<BadRequest>& bad) {
        if (split_path(path)[2].empty()) {
            bad = oanda_error(400, "Invalid value specified for 'accountID'");
            return nullptr;
        }
        auto it = q.find("instruments");
        std::vector<const Instrument*> list;
        if (it != q.end()) {
            std::string s = it->second;
            std::size_t i = 0;
            while (i <= s.size()) {
                std::size_t j = s.find(',', i);
                if (j == std::string::npos) j = s.size();
                const Instrument* inst = find_instrument(s.substr(i, j - i));
                if (!inst || inst->provider != Provider::oanda) {
                    list.clear();
                    break;
                }
                list.push_back(inst);
                i = j + 1;
            }
        }
        if (list.empty()) {
            bad = oanda_error(400, "Invalid value specified for 'instruments'");
            return nullptr;
        }
        auto sub = std::make_shared<Stream>(io_.get_executor());
        sub->id = ++stream_ids_;
        sub->instruments = std::move(list);
        return sub;
    }

    awaitable<void> oanda_stream(beast::tcp_stream& stream, const Request& req, std::shared_ptr<Stream> sub) {
        http::response<http::empty_body> res{http::status::ok, req.version()};
        res.set(http::field::server, SERVER_NAME);
        res.set(http::field::content_type, "application/octet-stream");
        res.chunked(true);
        res.keep_alive(false);
        http::response_serializer<http::empty_body> sr{res};
        co_await http::async_write_header(stream, sr, use_awaitable);
        // Like the broker, start with the current price of every instrument.
        const std::int64_t now = now_ms();
        for (const Instrument* inst : sub->instruments) sub->out.push_back(generated_price_line(*inst, now));
        streams_.push_back(sub);
        co_await (oanda_writer(stream, sub) || read_until_closed(stream));
        streams_.remove(sub);
    }

    awaitable<void> oanda_writer(beast::tcp_stream& stream, std::shared_ptr<Stream> sub) {
        try {
            auto next_heartbeat = std::chrono::steady_clock::now() + HEARTBEAT_EVERY;
            for (;;) {
                while (!sub->out.empty()) {
                    std::string line = std::move(sub->out.front());
                    sub->out.pop_front();
                    line.push_back('\n');
                    co_await asio::async_write(stream, http::make_chunk(asio::buffer(line)), use_awaitable);
                }
                if (sub->drop) {
                    if (sub->abort) {
                        reset(stream.socket());
                    } else {
                        co_await asio::async_write(stream, http::make_chunk_last(), use_awaitable);
                    }
                    co_return;
                }
                if (std::chrono::steady_clock::now() >= next_heartbeat) {
                    const std::int64_t now = now_ms();
                    sub->out.push_back(oanda_heartbeat_line(now / 1000, (now % 1000) * 1000000));
                    next_heartbeat = std::chrono::steady_clock::now() + HEARTBEAT_EVERY;
                    continue;
                }
                sub->wake.expires_at(next_heartbeat);
                beast::error_code ec;
                co_await sub->wake.async_wait(asio::redirect_error(use_awaitable, ec));
                if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                    co_return;
            }
        } catch (const std::exception&) {
        }
    }

    static void reset(tcp::socket& socket) {
        beast::error_code ec;
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
    }

    // Ends when the peer closes the connection (or the read is cancelled).
    static awaitable<void> read_until_closed(beast::tcp_stream& stream) {
        char buf[512];
        try {
            for (;;) co_await stream.async_read_some(asio::buffer(buf), use_awaitable);
        } catch (const std::exception&) {
        }
    }

    awaitable<void> binance_ws(beast::tcp_stream stream, Request req, std::string path, std::int64_t seq) {
        // /ws/<symbol in lower case>@kline_<interval>
        const Instrument* inst = nullptr;
        int level = -1;
        {
            std::string name = path.size() > 4 ? path.substr(4) : "";
            std::size_t at = name.find("@kline_");
            if (at != std::string::npos) {
                std::string symbol = name.substr(0, at);
                inst = find_instrument(to_upper(symbol));
                if (symbol != to_lower(symbol) || (inst && inst->provider != Provider::binance)) inst = nullptr;
                level = level_of_interval(name.substr(at + 7));
            }
        }
        if (!inst || level < 0) {
            set_status(seq, 400);
            co_await send(stream, req, respond(req, 400, error_json("msg", "Invalid stream name: " + path)));
            co_return;
        }
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& r) { r.set(http::field::server, SERVER_NAME); }));
        try {
            co_await ws.async_accept(req, use_awaitable);
        } catch (const std::exception&) {
            co_return;
        }
        set_status(seq, 101);
        auto sub = std::make_shared<Stream>(io_.get_executor());
        sub->id = ++stream_ids_;
        sub->binance = true;
        sub->instruments = {inst};
        sub->level = level;
        streams_.push_back(sub);
        co_await (ws_writer(ws, sub) || ws_reader(ws));
        streams_.remove(sub);
    }

    awaitable<void> ws_writer(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<Stream> sub) {
        try {
            ws.text(true);
            for (;;) {
                while (!sub->out.empty()) {
                    std::string msg = std::move(sub->out.front());
                    sub->out.pop_front();
                    co_await ws.async_write(asio::buffer(msg), use_awaitable);
                }
                if (sub->drop) {
                    if (sub->abort) reset(beast::get_lowest_layer(ws).socket());
                    else co_await ws.async_close(websocket::close_code::going_away, use_awaitable);
                    co_return;
                }
                sub->wake.expires_at(asio::steady_timer::time_point::max());
                beast::error_code ec;
                co_await sub->wake.async_wait(asio::redirect_error(use_awaitable, ec));
                if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                    co_return;
            }
        } catch (const std::exception&) {
        }
    }

    // Client frames are read and ignored; the read ends when the client closes.
    static awaitable<void> ws_reader(websocket::stream<beast::tcp_stream>& ws) {
        beast::flat_buffer buf;
        try {
            for (;;) {
                co_await ws.async_read(buf, use_awaitable);
                buf.consume(buf.size());
            }
        } catch (const std::exception&) {
        }
    }

    // ---------------------------------------------------------------- ticks
    std::string generated_price_line(const Instrument& inst, std::int64_t ms) {
        const std::int64_t t = ms / 1000;
        const std::int64_t mid = price_steps(market_.path(inst.name)->price_at(t), inst.precision);
        const std::int64_t half = inst.half_spread;
        return oanda_price_line(inst, t, (ms % 1000) * 1000000, steps_text(mid - half, inst.precision),
                                steps_text(mid + half, inst.precision));
    }

    void tick_binance(Stream& s, std::int64_t ms) {
        const Instrument& inst = *s.instruments[0];
        PricePath& path = *market_.path(inst.name);
        const std::int64_t t = ms / 1000;
        const std::int64_t idx = bar_index(s.level, t);
        const std::int64_t open = bar_open(s.level, idx);
        if (s.kline_open != INT64_MIN && s.kline_open < open) {
            // the kline that has just ended, in its final form
            const std::int64_t prev = bar_index(s.level, s.kline_open);
            const Bar b = path.bar(s.level, prev);
            KlineEvent ev{ms, s.kline_open, s.level, {s.kline_open, b.o, b.h, b.l, b.c, b.v, true}, true};
            s.push(binance_kline_event_json(inst, ev));
        }
        const Bar b = path.forming(s.level, idx, t);
        KlineEvent ev{ms, open, s.level, {open, b.o, b.h, b.l, b.c, b.v, false}, false};
        s.push(binance_kline_event_json(inst, ev));
        s.kline_open = open;
    }

    void tick_all(std::int64_t ms) {
        for (auto& s : streams_) {
            if (s->drop) continue;
            if (s->binance) tick_binance(*s, ms);
            else
                for (const Instrument* inst : s->instruments) s->push(generated_price_line(*inst, ms));
        }
    }

    // ---------------------------------------------------------------- control API
    Response control(const Request& req, const std::string& path, const Query& q) {
        ojson body = ojson::object();
        if (!req.body().empty()) {
            try {
                body = ojson::parse(req.body());
            } catch (const std::exception& e) {
                return respond(req, 400, error_json("error", std::string("body is not JSON: ") + e.what()));
            }
            if (!body.is_object()) return respond(req, 400, error_json("error", "body must be a JSON object"));
        }
        const bool post = req.method() == http::verb::post;
        const bool get = req.method() == http::verb::get;
        try {
            if (path == "/control/state" && get) return respond(req, 200, json_text::dump(state()));
            if (path == "/control/requests" && get) return respond(req, 200, json_text::dump(requests(q)));
            if (path == "/control/requests" && req.method() == http::verb::delete_) {
                log_.clear();
                by_route_.clear();
                total_requests_ = 0;
                return ok(req);
            }
            if (path == "/control/fault" && post) return control_fault(req, body);
            if (path == "/control/candles" && post) return control_candles(req, body);
            if (path == "/control/tick" && post) return control_tick(req, body);
            if (path == "/control/drop" && post) return control_drop(req, body);
            if (path == "/control/raw" && post) return control_raw(req, body);
            if (path == "/control/clock" && post) return control_clock(req, body);
            if (path == "/control/ticks" && post) {
                const std::int64_t ms = values::to_int(values::get(body, "interval_ms", tick_ms_default_));
                if (ms < 0) return respond(req, 400, error_json("error", "interval_ms must be >= 0"));
                set_tick_ms(static_cast<int>(ms));
                return ok(req);
            }
            if (path == "/control/reset" && post) {
                faults_.clear();
                fixed_.clear();
                log_.clear();
                by_route_.clear();
                total_requests_ = 0;
                frozen_ms_.reset();
                set_tick_ms(tick_ms_default_);
                return ok(req);
            }
        } catch (const std::exception& e) {
            return respond(req, 400, error_json("error", e.what()));
        }
        return respond(req, 404, error_json("error", "no such control route: " + std::string(req.method_string()) +
                                                         " " + path));
    }

    void set_tick_ms(int ms) {
        if (ms == tick_ms_) return;
        tick_ms_ = ms;
        tick_timer_.cancel();
    }

    Response ok(const Request& req, ojson extra = ojson::object()) {
        ojson o = ojson::object();
        o["ok"] = true;
        for (auto& [k, v] : extra.items()) o[k] = v;
        return respond(req, 200, json_text::dump(o));
    }

    ojson state() const {
        ojson o = ojson::object();
        o["now_ms"] = now_ms();
        o["clock_frozen"] = frozen_ms_.has_value();
        o["tick_ms"] = tick_ms_;
        o["seed"] = market_.seed();
        ojson streams = ojson::array();
        for (const auto& s : streams_) {
            ojson e = ojson::object();
            e["id"] = s->id;
            e["route"] = s->binance ? "binance_ws" : "oanda_stream";
            ojson names = ojson::array();
            for (const Instrument* i : s->instruments) names.push_back(i->name);
            e["instruments"] = std::move(names);
            if (s->binance) e["interval"] = interval_of_level(s->level);
            streams.push_back(std::move(e));
        }
        o["streams"] = std::move(streams);
        ojson faults = ojson::object();
        for (const auto& [route, list] : faults_) {
            if (list.empty()) continue;
            ojson arr = ojson::array();
            for (const Fault& f : list) {
                ojson e = ojson::object();
                e["status"] = f.status;
                e["times"] = f.times;
                e["delay_ms"] = f.delay_ms;
                e["has_body"] = f.has_body;
                e["reset"] = f.reset;
                arr.push_back(std::move(e));
            }
            faults[route] = std::move(arr);
        }
        o["faults"] = std::move(faults);
        ojson fixed = ojson::array();
        for (const auto& [key, list] : fixed_) {
            ojson e = ojson::object();
            e["instrument"] = key.substr(0, key.find('|'));
            e["timeframe"] = key.substr(key.find('|') + 1);
            e["count"] = list.size();
            fixed.push_back(std::move(e));
        }
        o["fixed_candles"] = std::move(fixed);
        return o;
    }

    ojson requests(const Query& q) const {
        std::string route;
        if (auto it = q.find("route"); it != q.end()) route = it->second;
        ojson o = ojson::object();
        o["total"] = total_requests_;
        ojson by = ojson::object();
        for (const auto& [r, n] : by_route_) by[r] = n;
        o["by_route"] = std::move(by);
        ojson list = ojson::array();
        for (const auto& e : log_) {
            if (!route.empty() && e.route != route) continue;
            ojson j = ojson::object();
            j["seq"] = e.seq;
            j["time_ms"] = e.time_ms;
            j["method"] = e.method;
            j["route"] = e.route;
            j["path"] = e.path;
            ojson query = ojson::object();
            for (const auto& [k, v] : e.query) query[k] = v;
            j["query"] = std::move(query);
            j["authorization"] = e.authorization;
            j["status"] = e.status;
            list.push_back(std::move(j));
        }
        o["requests"] = std::move(list);
        return o;
    }

    Response control_fault(const Request& req, const ojson& body) {
        const ojson route_v = values::get(body, "route", nullptr);
        const std::string route = route_v.is_string() ? route_v.get<std::string>() : "";
        if (!is_route(route)) {
            std::string names;
            for (const char* r : ROUTES) names += std::string(names.empty() ? "" : ", ") + r;
            return respond(req, 400, error_json("error", "route must be one of: " + names));
        }
        if (values::is_set(body, "clear")) {
            faults_.erase(route);
            return ok(req);
        }
        Fault f;
        f.status = static_cast<int>(values::to_int(values::get(body, "status", 0)));
        f.times = static_cast<int>(values::to_int(values::get(body, "times", 1)));
        f.delay_ms = static_cast<int>(values::to_int(values::get(body, "delay_ms", 0)));
        if (f.status != 0 && (f.status < 100 || f.status > 599))
            return respond(req, 400, error_json("error", "status must be an HTTP status code"));
        f.reset = values::truthy(values::get(body, "reset", false));
        if (f.times == 0 || f.delay_ms < 0)
            return respond(req, 400, error_json("error", "times must not be 0 and delay_ms not negative"));
        if (const ojson* b = values::member(body, "body")) {
            f.has_body = true;
            f.body = b->is_string() ? b->get<std::string>() : json_text::dump(*b);
        }
        faults_[route].push_back(std::move(f));
        return ok(req);
    }

    Response control_candles(const Request& req, const ojson& body) {
        const std::string name = values::to_text(values::get(body, "instrument", ""));
        const Instrument* inst = find_instrument(name);
        if (!inst) return respond(req, 400, error_json("error", "unknown instrument: " + name));
        const std::string tf = values::to_text(values::get(body, "timeframe", ""));
        int level = level_of_code(tf);
        if (level < 0) level = level_of_interval(tf);
        if (level < 0) return respond(req, 400, error_json("error", "unknown timeframe: " + tf));
        const ojson candles = values::get(body, "candles", nullptr);
        const std::string key = key_of(inst->name, level);
        if (candles.is_null()) {
            fixed_.erase(key);
            return ok(req);
        }
        if (!candles.is_array()) return respond(req, 400, error_json("error", "candles must be an array or null"));
        std::vector<FixedCandle> list;
        for (const auto& c : candles) {
            if (!c.is_object()) return respond(req, 400, error_json("error", "every candle must be an object"));
            auto need = [&](const char* k) -> const ojson& {
                const ojson* v = values::member(c, k);
                if (!v) throw std::runtime_error(std::string("a candle lacks '") + k + "'");
                return *v;
            };
            const ojson& t = need("time");
            FixedCandle f;
            f.time = t.is_string() && t.get<std::string>().find('T') != std::string::npos
                         ? parse_rfc3339(t.get<std::string>())
                         : values::to_int(t);
            auto price = [&](const char* k) {
                const ojson& v = need(k);
                return v.is_string() ? v.get<std::string>() : json_text::real_text(values::to_real(v));
            };
            f.o = price("open");
            f.h = price("high");
            f.l = price("low");
            f.c = price("close");
            f.volume = values::to_int(values::get(c, "volume", 0));
            f.complete = values::truthy(values::get(c, "complete", true));
            list.push_back(std::move(f));
        }
        std::stable_sort(list.begin(), list.end(), [](const FixedCandle& a, const FixedCandle& b) { return a.time < b.time; });
        ojson extra = ojson::object();
        extra["count"] = list.size();
        fixed_[key] = std::move(list);
        return ok(req, extra);
    }

    Response control_tick(const Request& req, const ojson& body) {
        const std::string name = values::to_text(values::get(body, "instrument", ""));
        const Instrument* inst = find_instrument(name);
        if (!inst) return respond(req, 400, error_json("error", "unknown instrument: " + name));
        const ojson* tv = values::member(body, "time");
        const std::int64_t ms = tv ? control_time_ms(*tv) : now_ms();
        int delivered = 0;
        if (inst->provider == Provider::oanda) {
            const ojson* bid = values::member(body, "bid");
            const ojson* ask = values::member(body, "ask");
            if (!bid || !ask) return respond(req, 400, error_json("error", "an OANDA tick needs bid and ask"));
            const std::string line = oanda_price_line(*inst, ms / 1000, (ms % 1000) * 1000000,
                                                      control_price(*bid, inst->precision),
                                                      control_price(*ask, inst->precision));
            for (auto& s : streams_) {
                if (s->binance || s->drop) continue;
                for (const Instrument* i : s->instruments)
                    if (i == inst) {
                        s->push(line);
                        ++delivered;
                    }
            }
        } else {
            const ojson* pv = values::member(body, "price");
            if (!pv) pv = values::member(body, "bid");
            if (!pv) return respond(req, 400, error_json("error", "a Binance tick needs price"));
            const double price = values::to_real(*pv);
            int only_level = -1;
            if (const ojson* iv = values::member(body, "interval")) {
                const std::string s = values::to_text(*iv);
                only_level = level_of_interval(s) >= 0 ? level_of_interval(s) : level_of_code(s);
                if (only_level < 0) return respond(req, 400, error_json("error", "unknown interval: " + s));
            }
            const bool closed = values::truthy(values::get(body, "closed", false));
            PricePath& path = *market_.path(inst->name);
            for (auto& s : streams_) {
                if (!s->binance || s->drop || s->instruments[0] != inst) continue;
                if (only_level >= 0 && s->level != only_level) continue;
                const std::int64_t t = ms / 1000;
                const std::int64_t idx = bar_index(s->level, t);
                const std::int64_t open = bar_open(s->level, idx);
                Bar b = t >= HISTORY_START ? path.forming(s->level, idx, t) : Bar{price, price, price, price, 0};
                b.c = price;
                b.h = std::max(b.h, price);
                b.l = std::min(b.l, price);
                if (const ojson* v = values::member(body, "open")) b.o = values::to_real(*v);
                if (const ojson* v = values::member(body, "high")) b.h = values::to_real(*v);
                if (const ojson* v = values::member(body, "low")) b.l = values::to_real(*v);
                if (const ojson* v = values::member(body, "volume"))
                    b.v = std::llround(values::to_real(*v) * std::pow(10.0, inst->volume_decimals));
                KlineEvent ev{ms, open, s->level, {open, b.o, b.h, b.l, b.c, b.v, closed}, closed};
                s->push(binance_kline_event_json(*inst, ev));
                ++delivered;
            }
        }
        ojson extra = ojson::object();
        extra["delivered"] = delivered;
        return ok(req, extra);
    }

    // Sends a text as is (a WebSocket message, a line of the price stream) on the open
    // streams, of one kind when `route` is given.
    Response control_raw(const Request& req, const ojson& body) {
        const std::string route = values::to_text(values::get(body, "route", ""));
        if (!route.empty() && route != "binance_ws" && route != "oanda_stream")
            return respond(req, 400, error_json("error", "route must be binance_ws or oanda_stream"));
        const ojson* text = values::member(body, "text");
        if (!text || !text->is_string()) return respond(req, 400, error_json("error", "text is required"));
        int delivered = 0;
        for (auto& s : streams_) {
            if (s->drop) continue;
            if (!route.empty() && (route == "binance_ws") != s->binance) continue;
            s->push(text->get<std::string>());
            ++delivered;
        }
        ojson extra = ojson::object();
        extra["delivered"] = delivered;
        return ok(req, extra);
    }

    Response control_drop(const Request& req, const ojson& body) {
        const std::string route = values::to_text(values::get(body, "route", ""));
        if (!route.empty() && route != "binance_ws" && route != "oanda_stream")
            return respond(req, 400, error_json("error", "route must be binance_ws or oanda_stream"));
        const bool abort = values::truthy(values::get(body, "abort", false));
        int dropped = 0;
        for (auto& s : streams_) {
            if (s->drop) continue;
            if (!route.empty() && (route == "binance_ws") != s->binance) continue;
            s->drop = true;
            s->abort = abort;
            s->wake.cancel();
            ++dropped;
        }
        ojson extra = ojson::object();
        extra["dropped"] = dropped;
        return ok(req, extra);
    }

    Response control_clock(const Request& req, const ojson& body) {
        const ojson* now = values::member(body, "now");
        if (!now) return respond(req, 400, error_json("error", "now is required (seconds, RFC 3339 text or null)"));
        if (now->is_null()) frozen_ms_.reset();
        else frozen_ms_ = control_time_ms(*now);
        ojson extra = ojson::object();
        extra["now_ms"] = now_ms();
        return ok(req, extra);
    }

    asio::io_context& io_;
    Market market_;
    const int tick_ms_default_;
    int tick_ms_;
    asio::steady_timer tick_timer_;
    std::optional<std::int64_t> frozen_ms_;
    std::map<std::string, std::deque<Fault>> faults_;
    std::map<std::string, std::vector<FixedCandle>> fixed_;
    std::deque<LoggedRequest> log_;
    std::map<std::string, std::int64_t> by_route_;
    std::int64_t total_requests_ = 0;
    std::int64_t next_seq_ = 0;
    std::list<std::shared_ptr<Stream>> streams_;
    int stream_ids_ = 0;
};

int usage(const char* msg) {
    if (msg) std::fprintf(stderr, "market-sim: %s\n", msg);
    std::fprintf(stderr, "usage: market-sim --port N [--tick-ms 250] [--seed S]\n");
    return 2;
}

bool parse_number(const char* s, unsigned long long max, unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, 10);
    return end && end != s && !*end && errno == 0 && out <= max && s[0] != '-';
}

}  // namespace
}  // namespace bv::sim

int main(int argc, char** argv) {
    using namespace bv::sim;
    unsigned long long port = 0, tick_ms = 250, seed = 1;
    bool have_port = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(nullptr);
            return 0;
        }
        if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
        const char* v = argv[++i];
        if (a == "--port") {
            if (!parse_number(v, 65535, port)) return usage("--port needs a number from 0 to 65535");
            have_port = true;
        } else if (a == "--tick-ms") {
            if (!parse_number(v, 3600000, tick_ms)) return usage("--tick-ms needs a number of milliseconds");
        } else if (a == "--seed") {
            if (!parse_number(v, UINT64_MAX, seed)) return usage("--seed needs a whole number");
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    if (!have_port) return usage("--port is required (0 picks a free port)");

    boost::asio::io_context io(1);
    boost::asio::ip::tcp::acceptor acceptor(io);
    try {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        acceptor.open(ep.protocol());
        acceptor.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "market-sim: cannot listen on 127.0.0.1:%llu: %s\n", port, e.what());
        return 1;
    }
    const unsigned short bound = acceptor.local_endpoint().port();
    Sim sim(io, seed, static_cast<int>(tick_ms));
    boost::asio::co_spawn(io, sim.accept_loop(std::move(acceptor)), boost::asio::detached);
    boost::asio::co_spawn(io, sim.tick_loop(), boost::asio::detached);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    bv::log_line("market-sim listening on 127.0.0.1:" + std::to_string(bound));
    io.run();
    // Open connections and their coroutines are simply left behind.
    std::fflush(stdout);
    std::_Exit(0);
}
