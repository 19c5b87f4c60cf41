#include "providers/binance_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "domain/candles.h"
#include "providers/provider_common.h"
#include "support/json_read.h"
#include "support/log.h"
#include "support/net.h"
#include "support/tasks.h"
#include "support/values.h"

namespace bv {

namespace asio = boost::asio;
using provider::need;

// ---------------------------------------------------------------------------
// Helpers shared by the provider modules
// ---------------------------------------------------------------------------

namespace provider {

const ojson& need(const ojson& obj, std::string_view key) {
    if (!obj.is_object()) throw std::runtime_error("expected an object with '" + std::string(key) + "'");
    auto it = obj.find(key);
    if (it == obj.end()) throw std::runtime_error("missing member '" + std::string(key) + "'");
    return *it;
}

std::string error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

bool is_cancelled(const asio::cancellation_state& cs, std::exception_ptr e) {
    return cs.cancelled() != asio::cancellation_type::none || bv::is_cancellation(e);
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

std::string scrub(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

std::string preview(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t chars = 0;
    for (char c : text) {
        const bool lead = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (lead && chars++ == n) break;
        out.push_back(c == '\n' ? ' ' : c);
    }
    return out;
}

}  // namespace provider

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

namespace {

// A candle from the elements 0 to 5 of a kline as numbers.
CandleData kline_candle(std::int64_t open_ms, double open, double high, double low, double close, double volume,
                        bool complete) {
    if (!std::isfinite(volume) || std::fabs(volume) >= 9.2e18) throw std::runtime_error("kline volume out of range");
    return CandleData{open_ms / 1000, open, high, low, close, static_cast<std::int64_t>(volume), complete};
}

namespace od = json_read::od;

// An element read as int() reads it; integers directly (a failed get_int64 leaves the
// value unread for the general conversion).
std::int64_t int_element(od::value v) {
    std::int64_t i;
    if (v.type() == od::json_type::number && v.get_int64().get(i) == simdjson::SUCCESS) return i;
    return values::to_int(json_read::tree(v));
}

// An element read as float() reads it; numbers and texts holding a plain decimal
// ("-12.50", "3", "0.") directly.
double real_element(od::value v) {
    const od::json_type type = v.type();
    if (type == od::json_type::number) {
        // Integers as nlohmann reads them (so "-0" is 0); a failed get_int64 leaves the
        // value unread.
        std::int64_t i;
        if (v.get_int64().get(i) == simdjson::SUCCESS) return static_cast<double>(i);
        return v.get_double();
    }
    if (type == od::json_type::string) {
        const std::string_view s = v.get_string();
        std::size_t i = !s.empty() && s[0] == '-';
        const std::size_t int_digits = std::find_if_not(s.begin() + i, s.end(), [](char c) { return c >= '0' && c <= '9'; }) - s.begin() - i;
        i += int_digits;
        std::size_t frac_digits = 0;
        if (i < s.size() && s[i] == '.') {
            frac_digits = std::find_if_not(s.begin() + i + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; }) - s.begin() - i - 1;
            i += 1 + frac_digits;
        }
        double d;
        if (i == s.size() && int_digits + frac_digits > 0 && std::from_chars(s.data(), s.data() + s.size(), d).ec == std::errc())
            return d;
        return values::parse_real_text(s);
    }
    return values::to_real(json_read::tree(v));
}

// One kline of a page. Every element is read (and checked) before a conversion
// failure is reported, so a short kline is told as such.
CandleData read_kline(od::value k, std::int64_t& open_ms) {
    if (k.type() != od::json_type::array) throw std::runtime_error("kline without its elements 0 to 5");
    std::size_t n = 0;
    double f[5] = {};
    std::exception_ptr failure;
    for (od::value e : k.get_array()) {
        try {
            if (n == 0) open_ms = int_element(e);
            else if (n <= 5) f[n - 1] = real_element(e);
            else json_read::walk(e);
        } catch (const values::ConversionError&) {
            if (!failure) failure = std::current_exception();
        }
        ++n;
    }
    if (n < 6) throw std::runtime_error("kline without its elements 0 to 5");
    if (failure) std::rethrow_exception(failure);
    return kline_candle(open_ms, f[0], f[1], f[2], f[3], f[4], true);
}

}  // namespace

CandleData kline_to_candle(const ojson& k, bool complete) {
    if (!k.is_array() || k.size() < 6) throw std::runtime_error("kline without its elements 0 to 5");
    return kline_candle(values::to_int(k[0]), values::to_real(k[1]), values::to_real(k[2]), values::to_real(k[3]),
                        values::to_real(k[4]), values::to_real(k[5]), complete);
}

std::optional<std::int64_t> read_kline_page(std::string_view body, std::vector<CandleData>& out) {
    const json_read::PaddedText text(body);
    const std::size_t before = out.size();
    try {
        return json_read::with_document(text.view(), [&](od::document& doc) -> std::optional<std::int64_t> {
            if (doc.type() != od::json_type::array) {
                if (!values::truthy(ojson::parse(body))) return std::nullopt;
                throw std::runtime_error("klines answer is not an array");
            }
            std::int64_t open_ms = 0;
            for (od::value k : doc.get_array()) out.push_back(read_kline(k, open_ms));
            json_read::expect_end(doc);
            if (out.size() == before) return std::nullopt;
            return open_ms;
        });
    } catch (...) {
        out.resize(before);
        throw;
    }
}

ojson kline_tick(const ojson& message) {
    const ojson& k = need(message, "k");
    ojson tick = ojson::object();
    tick["time"] = values::to_int(need(message, "E")) / 1000;
    tick["open"] = values::to_real(need(k, "o"));
    tick["high"] = values::to_real(need(k, "h"));
    tick["low"] = values::to_real(need(k, "l"));
    const double close = values::to_real(need(k, "c"));
    tick["close"] = close;
    tick["volume"] = values::to_real(need(k, "v"));
    tick["is_closed"] = need(k, "x");
    tick["bid"] = close;
    tick["ask"] = close;
    tick["spread"] = 0;
    return tick;
}

// ---------------------------------------------------------------------------
// BinanceClient
// ---------------------------------------------------------------------------

BinanceClient::BinanceClient(const Endpoints& ep) : base_url(ep.binance_rest), ws_url(ep.binance_ws) {
    for (const auto& t : timeframes()) interval_map[t.code] = t.binance_interval;
}

std::string BinanceClient::interval(const std::string& timeframe) const {
    auto it = interval_map.find(timeframe);
    return it == interval_map.end() ? std::string("5m") : it->second;
}

namespace {

// GET with a client of its own (default time limits); the body of a 2xx answer as JSON.
asio::awaitable<ojson> get_json(std::string url, net::Fields query) {
    net::HttpClient http;
    net::Response r = co_await http.get(std::move(url), std::move(query));
    if (!r.ok()) throw net::StatusError(r.status, r.reason);
    co_return ojson::parse(r.body);
}

std::vector<CandleData> klines(const ojson& data, bool last_forming) {
    if (!data.is_array()) throw std::runtime_error("klines answer is not an array");
    std::vector<CandleData> out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        out.push_back(kline_to_candle(data[i], !(last_forming && i + 1 == data.size())));
    return out;
}

}  // namespace

asio::awaitable<std::vector<CandleData>> BinanceClient::get_candles(std::string symbol, std::string timeframe,
                                                                    int count) {
    net::Fields query;
    query.emplace_back("symbol", to_upper(symbol));
    query.emplace_back("interval", interval(timeframe));
    query.emplace_back("limit", std::to_string(count));
    ojson data = co_await get_json(net::url_with_path(base_url, "/klines"), std::move(query));
    co_return klines(data, true);
}

asio::awaitable<std::vector<CandleData>> BinanceClient::get_candles_before(std::string symbol,
                                                                           std::string timeframe,
                                                                           double before_time_unix, int count) {
    const double ms = before_time_unix * 1000;
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) throw std::invalid_argument("time bound is not a number");
    const std::int64_t end_time = static_cast<std::int64_t>(ms) - 1;
    net::Fields query;
    query.emplace_back("symbol", to_upper(symbol));
    query.emplace_back("interval", interval(timeframe));
    query.emplace_back("limit", std::to_string(count));
    query.emplace_back("endTime", std::to_string(end_time));
    ojson data = co_await get_json(net::url_with_path(base_url, "/klines"), std::move(query));
    co_return klines(data, false);
}

asio::awaitable<ojson> BinanceClient::get_exchange_info() {
    ojson data = co_await get_json(net::url_with_path(base_url, "/exchangeInfo"), net::Fields());
    const ojson& symbols = need(data, "symbols");
    if (!symbols.is_array()) throw std::runtime_error("'symbols' is not an array");
    ojson out = ojson::array();
    for (const ojson& s : symbols) {
        const ojson& status = need(s, "status");
        const ojson& quote = need(s, "quoteAsset");
        if (!(status == "TRADING" && quote == "USDT")) continue;
        ojson entry = ojson::object();
        entry["symbol"] = need(s, "symbol");
        entry["display"] = values::to_text(need(s, "baseAsset")) + "/" + values::to_text(quote);
        entry["type"] = "CRYPTO";
        auto precision = s.find("pricePrecision");
        entry["pip"] = precision == s.end() ? std::int64_t{-2} : -values::to_int(*precision);
        out.push_back(std::move(entry));
    }
    co_return out;
}

asio::awaitable<void> BinanceClient::stream_klines(std::string symbol, std::string timeframe, TickCallback callback) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const std::string path = "/" + to_lower(symbol) + "@kline_" + interval(timeframe);
    int backoff = 1;
    for (;;) {
        std::string error;
        {
            net::WebSocketClient ws;
            try {
                co_await ws.connect(net::url_with_path(ws_url, path));
                backoff = 1;
                for (;;) {
                    const std::string text = co_await ws.read();
                    const ojson tick = kline_tick(ojson::parse(text));
                    if (callback) callback(tick);
                }
            } catch (...) {
                if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
                error = provider::error_text(std::current_exception());
            }
        }  // the connection is closed here
        log_line("Binance Stream error: " + error + ". Reconnecting in " + std::to_string(backoff) + "s...");
        co_await sleep_for(pauses(backoff));
        backoff = std::min(backoff * 2, 30);
    }
}

}  // namespace bv
