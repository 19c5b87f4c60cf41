#include "providers/oanda_client.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "providers/provider_common.h"
#include "support/log.h"
#include "support/net.h"
#include "support/tasks.h"
#include "support/values.h"

namespace bv {

namespace asio = boost::asio;
using provider::need;

namespace {

constexpr double CANDLE_TIMEOUT = 10.0;
constexpr double RETRY_PAUSE = 1.0;
constexpr int ATTEMPTS = 3;
constexpr std::size_t PREVIEW_CHARS = 200;
// The most candles OANDA gives for one request.
constexpr int MAX_COUNT = 5000;

// Unix seconds of the years 1 to 9999, the range OANDA's time text can carry.
constexpr double MIN_TIME = -62135596800.0;
constexpr double MAX_TIME = 253402300799.0;

std::int64_t time_of(const ojson& v) {
    if (!v.is_string()) throw std::runtime_error("time is not a text");
    return parse_rfc3339(v.get_ref<const std::string&>());
}

double first_price(const ojson& line, std::string_view side) {
    const ojson& list = need(line, side);
    if (!list.is_array() || list.empty()) throw std::runtime_error("empty '" + std::string(side) + "'");
    return values::to_real(need(list[0], "price"));
}

// The `candles` of an answer in order (none when the member is absent).
std::vector<CandleData> candles_of(const ojson& data) {
    if (!data.is_object()) throw std::runtime_error("candles answer is not an object");
    std::vector<CandleData> out;
    auto it = data.find("candles");
    if (it == data.end()) return out;
    if (!it->is_array()) throw std::runtime_error("'candles' is not an array");
    out.reserve(it->size());
    for (const ojson& c : *it) out.push_back(oanda_candle(c));
    return out;
}

}  // namespace

CandleData oanda_candle(const ojson& c) {
    const std::int64_t time = time_of(need(c, "time"));
    const ojson& mid = need(c, "mid");
    return CandleData{time,
                      values::to_real(need(mid, "o")),
                      values::to_real(need(mid, "h")),
                      values::to_real(need(mid, "l")),
                      values::to_real(need(mid, "c")),
                      values::to_int(need(c, "volume")),
                      values::truthy(need(c, "complete"))};
}

ojson price_tick(const ojson& line) {
    ojson tick = ojson::object();
    tick["time"] = time_of(need(line, "time"));
    const double bid = first_price(line, "bids");
    const double ask = first_price(line, "asks");
    tick["bid"] = bid;
    tick["ask"] = ask;
    tick["spread"] = ask - bid;
    return tick;
}

OandaClient::OandaClient(const ojson& key, const ojson& account, const ojson& environment, const Endpoints& ep)
    : api_key(values::to_text(key)),
      account_id(values::to_text(account)),
      _client(std::make_shared<net::HttpClient>(net::Timeouts::all(CANDLE_TIMEOUT))) {
    const bool practice = environment.is_string() && environment.get_ref<const std::string&>() == "practice";
    base_url = practice ? ep.oanda_practice_rest : ep.oanda_live_rest;
    stream_url = practice ? ep.oanda_practice_stream : ep.oanda_live_stream;
}

std::vector<std::pair<std::string, std::string>> OandaClient::headers() const {
    return {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
}

std::string OandaClient::scrub(std::string text) const { return provider::scrub(std::move(text), api_key); }

asio::awaitable<std::vector<CandleData>> OandaClient::get_candles(std::string instrument, std::string granularity,
                                                                  int count) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const std::shared_ptr<net::HttpClient> http = _client;
    net::Fields query;
    query.emplace_back("granularity", granularity);
    query.emplace_back("count", std::to_string(count));
    query.emplace_back("price", "M");
    std::string failure;   // the last attempt's, as the error text gives it
    std::string reason;    // and as the trader is told
    bool transient = true;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        log_line("[Oanda] Getting candles for " + instrument + " (Attempt " + std::to_string(attempt) + ")...");
        bool retry = true;
        try {
            net::Response r = co_await http->get(
                net::url_with_path(base_url, "/instruments/" + instrument + "/candles"), query, headers());
            if (r.status == 200) co_return candles_of(ojson::parse(r.body));
            log_line("[Oanda] Error " + std::to_string(r.status) + ": " + scrub(provider::preview(r.body, PREVIEW_CHARS)) +
                     "...");
            failure = "HTTP status " + std::to_string(r.status);
            const auto status = std::make_exception_ptr(net::StatusError(r.status, ""));
            reason = provider::reason_text(status);
            transient = provider::transient(status);
            retry = r.status == 502 || r.status == 503 || r.status == 504;
        } catch (...) {
            if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
            failure = scrub(provider::error_text(std::current_exception()));
            reason = provider::reason_text(std::current_exception());
            transient = true;
            log_line("[Oanda] get_candles failure (Attempt " + std::to_string(attempt) + "): " + failure);
        }
        if (!retry) break;
        if (attempt < ATTEMPTS) co_await sleep_for(pauses(RETRY_PAUSE));
    }
    throw provider::Failure(failure, reason, transient);
}

asio::awaitable<std::vector<CandleData>> OandaClient::get_candles_before(std::string instrument,
                                                                         std::string granularity,
                                                                         double before_time_unix, int count) {
    if (!(before_time_unix >= MIN_TIME && before_time_unix < MAX_TIME + 1))
        throw std::invalid_argument("time bound is not a usable number");
    const std::string to = to_oanda_time(static_cast<std::int64_t>(std::floor(before_time_unix)));
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const std::shared_ptr<net::HttpClient> http = _client;
    try {
        net::Fields query;
        query.emplace_back("granularity", granularity);
        // OANDA may answer with the candle that opens exactly at `to`, which is left out
        // below: one candle more is asked for so that a full page still holds `count`.
        query.emplace_back("count", std::to_string(count < MAX_COUNT ? count + 1 : count));
        query.emplace_back("to", to);
        query.emplace_back("price", "M");
        net::Response r = co_await http->get(
            net::url_with_path(base_url, "/instruments/" + instrument + "/candles"), std::move(query), headers());
        if (r.status != 200) co_return std::vector<CandleData>{};
        std::vector<CandleData> out;
        for (const CandleData& c : candles_of(ojson::parse(r.body)))
            if (static_cast<double>(c.time) < before_time_unix) out.push_back(c);
        if (count >= 0 && out.size() > static_cast<std::size_t>(count))
            out.erase(out.begin(), out.end() - count);
        co_return out;
    } catch (...) {
        if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
    }
    co_return std::vector<CandleData>{};
}

asio::awaitable<void> OandaClient::stream_prices(std::string instrument, TickCallback callback, StreamEvents events) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    net::Fields query;
    query.emplace_back("instruments", instrument);
    provider::Backoff backoff;
    int attempt = 0;
    for (;;) {
        std::exception_ptr failure;
        {
            net::HttpClient http(net::Timeouts::none());
            std::optional<net::LineStream> stream;
            try {
                stream.emplace(co_await http.stream(
                    net::url_with_path(stream_url, "/accounts/" + account_id + "/pricing/stream"), query, headers()));
                if (!stream->ok()) throw net::StatusError(stream->status(), stream->reason());
                backoff.reset();
                attempt = 0;
                if (events.connected) events.connected();
                while (std::optional<std::string> line = co_await stream->next_line()) {
                    if (line->empty()) continue;
                    const ojson data = ojson::parse(*line);
                    if (!data.is_object()) throw std::runtime_error("stream line is not a JSON object");
                    auto type = data.find("type");
                    if (type == data.end() || *type != "PRICE") continue;
                    const ojson tick = price_tick(data);
                    if (callback) callback(tick);
                }
            } catch (...) {
                if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
                failure = std::current_exception();
            }
        }  // the connection is closed here
        if (!failure) continue;  // the stream ended normally: connect again at once
        log_line("[Oanda] Stream error: " + scrub(provider::error_text(failure)) + ". Reconnecting...");
        const double wait = provider::Backoff::jittered(pauses(backoff.next()));
        if (events.retrying) events.retrying(++attempt, wait, failure);
        co_await sleep_for(wait);
    }
}

}  // namespace bv
