/*
 * Fetches candles, tradable pairs and live ticks from Binance, and defines the error, retry and
 * text helpers of the provider namespace. Single requests go through get_json and then klines.
 * Bulk loads append page after page to one BulkLoad, trying a fast cursor on each body first and
 * the general JSON parser when the cursor refuses it. The stream reconnects after failures with
 * growing pauses. Coroutines that catch errors test for cancellation first and pass it on.
 */
#include "providers/binance_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "domain/candles.h"
#include "providers/bulk_loader.h"
#include "providers/provider_common.h"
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

// The returned reference points into obj, so obj must outlive it. A member that is present but
// null is returned as it is; only an absent one throws.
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

// Both signs are needed: a cancelled operation can surface as some other exception, and then only
// the coroutine's cancellation state tells it from a real failure.
bool is_cancelled(const asio::cancellation_state& cs, std::exception_ptr e) {
    return cs.cancelled() != asio::cancellation_type::none || bv::is_cancellation(e);
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// Handlers are tried from top to bottom, so a Failure's own reason comes first. Accented letters
// are UTF-8 bytes in hex escapes, which swallow any hex digit that follows directly.
std::string reason_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const Failure& f) {
        return f.reason;
    } catch (const net::StatusError& s) {
        return "el proveedor respondi\xC3\xB3 con el error HTTP " + std::to_string(s.status);
    } catch (const net::TimeoutError&) {
        return "el proveedor no respondi\xC3\xB3 a tiempo";
    } catch (const net::Error& n) {
        switch (n.kind) {
            case net::Error::Kind::refused: return "conexi\xC3\xB3n rechazada";
            case net::Error::Kind::unreachable: return "no se encuentra la direcci\xC3\xB3n del proveedor";
            case net::Error::Kind::cut: return "la conexi\xC3\xB3n se cort\xC3\xB3";
            case net::Error::Kind::tls: return "fallo de la conexi\xC3\xB3n segura";
            case net::Error::Kind::other: break;
        }
        return "fallo de red";
    } catch (const nlohmann::json::exception&) {
        return "respuesta ilegible del proveedor";
    } catch (...) {
        return "respuesta inesperada del proveedor";
    }
}

// Server errors and 429 count as passing, so 503 gives true and 404 false. Unreadable JSON does
// too, but a plain runtime_error, such as need throws, gives false.
bool transient(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const Failure& f) {
        return f.transient;
    } catch (const net::StatusError& s) {
        return s.status >= 500 || s.status == 429;
    } catch (const net::Error&) {
        return true;
    } catch (const nlohmann::json::exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string failure_text(std::string_view provider, const std::string& instrument, std::string_view reason) {
    return "Proveedor no disponible: " + std::string(provider) + " no entreg\xC3\xB3 el historial de " + instrument +
           " (" + std::string(reason) + ")";
}

// Returns the pause to use now and doubles the stored one up to 30: after 16 comes 30, not 32.
int Backoff::next() {
    const int now = pause_;
    pause_ = std::min(pause_ * 2, 30);
    return now;
}

// Spreads the wait by up to a fifth either way: 10 seconds become 8 to 12, so clients that failed
// together do not all return at once. The generator is per thread and needs no lock.
double Backoff::jittered(double seconds) {
    static thread_local std::minstd_rand rng{std::random_device{}()};
    return seconds * std::uniform_real_distribution<double>(0.8, 1.2)(rng);
}

std::string scrub(std::string text, std::string_view secret) {
    // An empty secret matches at every position, so without this return the loop below would
    // insert stars for ever.
    if (secret.empty()) return text;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

std::string preview(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t chars = 0;
    for (char c : text) {
        // Counts UTF-8 characters, not bytes: a byte of the form 10xxxxxx continues a character
        // and is copied uncounted, so the cut never splits a letter.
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

CandleData kline_to_candle(const ojson& k, bool complete) {
    if (!k.is_array() || k.size() < 6) throw std::runtime_error("kline without its elements 0 to 5");
    const double volume = values::to_real(k[5]);
    // The cast below is undefined for a double outside int64, whose limit is about 9.22e18, so
    // NaN, infinities and larger values are refused first. The cast drops the fraction: 12.9
    // becomes 12.
    if (!std::isfinite(volume) || std::fabs(volume) >= 9.2e18) throw std::runtime_error("kline volume out of range");
    return CandleData{values::to_int(k[0]) / 1000,
                      values::to_real(k[1]),
                      values::to_real(k[2]),
                      values::to_real(k[3]),
                      values::to_real(k[4]),
                      static_cast<std::int64_t>(volume),
                      complete};
}

namespace {

// A cursor over the text of a kline page. Every reader answers false on anything
// outside the forms it takes, leaving the general path to decide.
struct KlineCursor {
    // Next character to read. A reader that answers false leaves it at the refused element, with
    // at most white space skipped.
    const char* p;
    const char* end;

    void skip_space() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }
    bool eat(char c) {
        skip_space();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // A JSON integer (no fraction, no exponent, no leading zero).
    bool integer(std::int64_t& v) {
        skip_space();
        const char* s = p;
        if (s < end && *s == '-') ++s;
        // from_chars would accept 007, which JSON forbids, so a leading zero is caught by hand; a
        // lone 0 or -0 passes.
        if (s >= end || !digit(*s) || (*s == '0' && s + 1 < end && digit(s[1]))) return false;
        auto [q, ec] = std::from_chars(p, end, v);
        // from_chars stops quietly at a point or exponent, so 12.5 would read as 12 without this
        // test. A number too large for int64 fails through ec.
        if (ec != std::errc() || (q < end && (*q == '.' || *q == 'e' || *q == 'E'))) return false;
        p = q;
        return true;
    }
    // A text holding a plain decimal ("-12.50", "3", "0.") read as float() reads it.
    bool decimal_text(double& v) {
        skip_space();
        if (p >= end || *p != '"') return false;
        const char* s = p + 1;
        const char* q = s;
        if (q < end && *q == '-') ++q;
        const char* int_part = q;
        while (q < end && digit(*q)) ++q;
        bool any = q > int_part;
        if (q < end && *q == '.') {
            const char* frac = ++q;
            while (q < end && digit(*q)) ++q;
            any = any || q > frac;
        }
        // At least one digit is needed and the closing quote must follow directly, so "5." and
        // ".5" pass while ".", "1e3", "nan" and an empty text are refused before from_chars sees
        // them.
        if (!any || q >= end || *q != '"') return false;
        auto [r, ec] = std::from_chars(s, q, v);
        if (ec != std::errc() || r != q) return false;
        p = q + 1;
        return true;
    }
    // Any later element: a number, or a text without escapes.
    bool plain_value() {
        skip_space();
        if (p >= end) return false;
        if (*p == '"') {
            for (const char* q = p + 1; q < end; ++q) {
                if (*q == '\\' || static_cast<unsigned char>(*q) < 0x20) return false;
                if (*q == '"') {
                    p = q + 1;
                    return true;
                }
            }
            return false;
        }
        return json_number();
    }
    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool json_number() {
        const char* q = p;
        auto digits = [&] {
            const char* s = q;
            while (q < end && digit(*q)) ++q;
            return q > s;
        };
        if (q < end && *q == '-') ++q;
        // After a leading 0 no more digits are taken: for 01 the cursor stops at the 1, and the
        // caller, expecting a comma or bracket, refuses the kline.
        if (q < end && *q == '0') ++q;
        else if (!digits()) return false;
        if (q < end && *q == '.' && (++q, !digits())) return false;
        if (q < end && (*q == 'e' || *q == 'E')) {
            ++q;
            if (q < end && (*q == '+' || *q == '-')) ++q;
            if (!digits()) return false;
        }
        p = q;
        return true;
    }
};

// Keeps the volume bound and millisecond division of kline_to_candle; the two must stay alike, or
// a candle would depend on which path read its page. On false, k and open_ms may be half filled
// and must be dropped.
bool read_kline(KlineCursor& c, CandleData& k, std::int64_t& open_ms) {
    double volume = 0;
    if (!c.eat('[') || !c.integer(open_ms)) return false;
    if (!c.eat(',') || !c.decimal_text(k.open) || !c.eat(',') || !c.decimal_text(k.high) || !c.eat(',') ||
        !c.decimal_text(k.low) || !c.eat(',') || !c.decimal_text(k.close) || !c.eat(',') || !c.decimal_text(volume))
        return false;
    if (!std::isfinite(volume) || std::fabs(volume) >= 9.2e18) return false;
    while (c.eat(','))
        if (!c.plain_value()) return false;
    if (!c.eat(']')) return false;
    k.time = open_ms / 1000;
    k.volume = static_cast<std::int64_t>(volume);
    k.complete = true;
    return true;
}

}  // namespace

// All or nothing: on false, out is cut back to its old length and last_open_ms is untouched, so
// the caller can parse the same body another way. An empty array is a success that also leaves
// last_open_ms alone.
bool read_kline_page(std::string_view body, std::vector<CandleData>& out, std::int64_t& last_open_ms) {
    KlineCursor c{body.data(), body.data() + body.size()};
    const std::size_t before = out.size();
    auto give_up = [&] {
        out.resize(before);
        return false;
    };
    if (!c.eat('[')) return false;
    std::int64_t open_ms = 0;
    if (!c.eat(']')) {
        do {
            CandleData k{};
            if (!read_kline(c, k, open_ms)) return give_up();
            out.push_back(k);
        } while (c.eat(','));
        if (!c.eat(']')) return give_up();
    }
    c.skip_space();
    if (c.p != c.end) return give_up();
    if (out.size() > before) last_open_ms = open_ms;
    return true;
}

Tick kline_tick(const ojson& message) {
    const ojson& k = need(message, "k");
    Tick tick{values::to_int(need(message, "E")) / 1000, 0, 0, Tick::Bar{}};
    Tick::Bar& bar = *tick.bar;
    bar.open = values::to_real(need(k, "o"));
    bar.high = values::to_real(need(k, "h"));
    bar.low = values::to_real(need(k, "l"));
    bar.close = values::to_real(need(k, "c"));
    bar.volume = values::to_real(need(k, "v"));
    bar.closed = values::truthy(need(k, "x"));
    // Only one price is read from the message, so bid and ask both get the close and the tick has
    // no spread.
    tick.bid = tick.ask = bar.close;
    return tick;
}

// ---------------------------------------------------------------------------
// BinanceClient
// ---------------------------------------------------------------------------

namespace {

// Klines a page of a bulk load asks for.
constexpr int kPage = 1000;

// Milliseconds as the machine's local date and time, with microseconds when the moment
// is not a whole second.
std::string local_time_text(std::int64_t ms) {
    // Floor division keeps the remainder from 0 to 999 before 1970 too: -1 ms is second -1 plus
    // 999 ms, printed as .999000.
    const std::int64_t secs = floor_div(ms, 1000);
    const std::int64_t frac_ms = ms - secs * 1000;
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    tzset();
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = buf;
    if (frac_ms != 0) {
        char f[16];
        std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac_ms * 1000));
        out += f;
    }
    return out;
}

}  // namespace

BinanceClient::BinanceClient(const Endpoints& ep) : base_url(ep.binance_rest), ws_url(ep.binance_ws) {}

std::optional<SeriesKey> BinanceClient::series(const std::string& symbol, Timeframe tf) const {
    return series_key("binance", base_url, to_upper(symbol), tf.code);
}

namespace {

// GET with a client of its own (default time limits); the body of a 2xx answer as JSON.
asio::awaitable<ojson> get_json(std::string url, net::Fields query) {
    net::HttpClient http;
    net::Response r = co_await http.get(std::move(url), std::move(query));
    if (!r.ok()) throw net::StatusError(r.status, r.reason);
    co_return ojson::parse(r.body);
}

// With last_forming, only the final element is marked incomplete: of three klines the first two
// are complete and the third is not. One bad kline throws and loses the whole answer.
std::vector<CandleData> klines(const ojson& data, bool last_forming) {
    if (!data.is_array()) throw std::runtime_error("klines answer is not an array");
    std::vector<CandleData> out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        out.push_back(kline_to_candle(data[i], !(last_forming && i + 1 == data.size())));
    return out;
}

}  // namespace

asio::awaitable<std::vector<CandleData>> BinanceClient::get_candles(std::string symbol, Timeframe tf, int count) {
    net::Fields query;
    query.emplace_back("symbol", to_upper(symbol));
    query.emplace_back("interval", tf.binance_interval);
    query.emplace_back("limit", std::to_string(count));
    ojson data = co_await get_json(net::url_with_path(base_url, "/klines"), std::move(query));
    co_return klines(data, true);
}

asio::awaitable<std::vector<CandleData>> BinanceClient::get_candles_before(std::string symbol, Timeframe tf,
                                                                           double before_time_unix, int count) {
    const double ms = before_time_unix * 1000;
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) throw std::invalid_argument("time bound is not a number");
    // The exchange's endTime is inclusive, so one millisecond less leaves out a candle opening
    // exactly at the bound: 1700000000 asks up to 1699999999999.
    const std::int64_t end_time = static_cast<std::int64_t>(ms) - 1;
    net::Fields query;
    query.emplace_back("symbol", to_upper(symbol));
    query.emplace_back("interval", tf.binance_interval);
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
        // Keeps pairs now trading against USDT. Both members are read with need, so one symbol
        // without them fails the whole list.
        if (!(status == "TRADING" && quote == "USDT")) continue;
        ojson entry = ojson::object();
        entry["symbol"] = need(s, "symbol");
        entry["display"] = values::to_text(need(s, "baseAsset")) + "/" + values::to_text(quote);
        entry["type"] = "CRYPTO";
        auto precision = s.find("pricePrecision");
        // The negated pricePrecision, 5 giving -5, or -2 when the symbol has no such member.
        entry["pip"] = precision == s.end() ? std::int64_t{-2} : -values::to_int(*precision);
        out.push_back(std::move(entry));
    }
    co_return out;
}

asio::awaitable<ojson> BinanceClient::instruments() {
    // Taken before the try because co_await is not allowed in a catch handler; the copy still
    // shows a cancellation that comes later.
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    ojson list = ojson::array();
    try {
        const ojson pairs = co_await get_exchange_info();
        for (const ojson& pair : pairs) {
            ojson entry = pair;
            entry["provider"] = "BINANCE";
            list.push_back(std::move(entry));
        }
    } catch (...) {
        if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
        // Any failure but a cancellation gives an empty list instead of an error, dropping entries
        // already added.
        list = ojson::array();
    }
    co_return list;
}

// Never returns normally: after an error it waits and connects again, and it ends by an exception,
// as on cancellation. An exception from callback counts as a stream failure too and leads to a
// reconnect.
asio::awaitable<void> BinanceClient::stream_ticks(std::string symbol, Timeframe tf, TickCallback callback,
                                                  StreamEvents events) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const std::string path = "/" + to_lower(symbol) + "@kline_" + tf.binance_interval;
    provider::Backoff backoff;
    int attempt = 0;
    for (;;) {
        std::exception_ptr failure;
        {
            net::WebSocketClient ws;
            try {
                co_await ws.connect(net::url_with_path(ws_url, path));
                // Only a successful connection resets the pause and the attempt count, so repeated
                // refusals wait longer, up to the limit.
                backoff.reset();
                attempt = 0;
                if (events.connected) events.connected();
                for (;;) {
                    const std::string text = co_await ws.read();
                    const Tick tick = kline_tick(ojson::parse(text));
                    if (callback) callback(tick);
                }
            } catch (...) {
                if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
                failure = std::current_exception();
            }
        }  // the connection is closed here
        const int pause = backoff.next();
        log_line("Binance Stream error: " + provider::error_text(failure) + ". Reconnecting in " + std::to_string(pause) +
                 "s...");
        const double wait = provider::Backoff::jittered(pauses(pause));
        if (events.retrying) events.retrying(++attempt, wait, failure);
        co_await sleep_for(wait);
    }
}

// A failure is stored in L.failure instead of thrown, and candles already in L.result stay there,
// so the caller must look at L.failure to tell a full load from a partial one. Cancellation is
// still thrown.
asio::awaitable<void> BinanceClient::load_pages(BulkLoad& L) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    try {
        const std::string url = net::url_with_path(base_url, "/klines");
        const std::string symbol = to_upper(L.instrument);
        const std::string interval = L.timeframe.binance_interval;
        std::int64_t total_days = static_cast<std::int64_t>(std::floor((L.now - static_cast<double>(L.start)) / 86400));
        // A span under one day would otherwise divide by zero in the percentage below.
        if (total_days == 0) total_days = 1;
        std::int64_t current_start = L.from * 1000;
        net::HttpClient http(net::Timeouts::all(L.settings.timeout));
        // Tested only before each request, so the result can pass max_total by part of a page.
        while (static_cast<std::int64_t>(L.result.size()) < L.settings.max_total) {
            log_line("Loading Binance batch starting at " + local_time_text(current_start) +
                     " (Total so far: " + std::to_string(L.result.size()) + ")");
            net::Fields query;
            query.emplace_back("symbol", symbol);
            query.emplace_back("interval", interval);
            query.emplace_back("startTime", std::to_string(current_start));
            query.emplace_back("limit", std::to_string(kPage));
            net::Response r = co_await http.get(url, std::move(query));
            if (!r.ok()) throw net::StatusError(r.status, r.reason);
            std::int64_t last_open = 0;
            const std::size_t before = L.result.size();
            // On success the candles are already in L.result, and an unchanged size means an empty
            // page, which ends the load.
            if (read_kline_page(r.body, L.result, last_open)) {
                if (L.result.size() == before) break;
            } else {
                const ojson data = ojson::parse(r.body);
                if (!values::truthy(data)) break;
                if (!data.is_array()) throw std::runtime_error("klines answer is not an array");
                // Built apart, so a bad kline halfway throws before L.result has changed.
                std::vector<CandleData> page;
                page.reserve(data.size());
                for (const ojson& k : data) page.push_back(kline_to_candle(k, true));
                L.result.insert(L.result.end(), page.begin(), page.end());
                last_open = values::to_int(data.back().at(0));
            }
            const bool reached_stored = L.trim_page(before);
            // A page that does not get past the requested start shows no progress, so the load
            // ends here instead of asking on.
            if (last_open <= current_start) {
                L.keep_pages(reached_stored);
                break;
            }
            // startTime is inclusive; one millisecond more keeps the last candle from coming
            // twice.
            current_start = last_open + 1;
            if (L.progress_cb) {
                const std::int64_t days = floor_div(last_open - L.start * 1000, 86400000);
                const double share = static_cast<double>(days) / static_cast<double>(total_days) * 100;
                // Whole days covered over total days, rounded down and held at 99: 10 of 40 days
                // gives 25, 40 of 40 gives 99.
                const int percent = static_cast<int>(std::min(99.0, std::trunc(share)));
                co_await L.progress_cb(percent, static_cast<std::int64_t>(L.result.size()));
            }
            const bool present = static_cast<double>(last_open) / 1000 > L.now - kRecentSeconds;
            L.keep_pages(reached_stored);
            if (present || reached_stored) break;
            co_await sleep_for(L.settings.pauses(kPagePause));
        }
    } catch (...) {
        if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
        L.failure = provider::error_text(std::current_exception());
        log_line("Error loading Binance candles: " + L.failure);
    }
}

}  // namespace bv
