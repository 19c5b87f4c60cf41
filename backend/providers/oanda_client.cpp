/*
 * Fetches candles and instruments over REST and ticks over the pricing stream, turning the JSON
 * answers into the domain's types. The operations differ in how a failure ends: get_candles throws
 * after its attempts, get_candles_before gives an empty list, instruments gives what it gathered,
 * stream_ticks reconnects, and load_pages writes the text into the load. Each coroutine takes its
 * cancellation state before its first request, and its catch block tests for cancellation before
 * treating an exception as a provider failure. The daily alignment feeds both the request
 * parameters and the series key, so the two have to change together.
 */
#include "providers/oanda_client.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "providers/bulk_loader.h"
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
// The most candles OANDA gives for one request: a page of a bulk load, or a smaller
// one when OANDA refuses that.
constexpr int MAX_COUNT = 5000;
constexpr int kPage = MAX_COUNT;
constexpr int kSmallPage = 500;

// Unix seconds of the years 1 to 9999, the range OANDA's time text can carry.
constexpr double MIN_TIME = -62135596800.0;
constexpr double MAX_TIME = 253402300799.0;

std::int64_t time_of(const ojson& v) {
    if (!v.is_string()) throw std::runtime_error("time is not a text");
    return parse_rfc3339(v.get_ref<const std::string&>());
}

// The emptiness test must come before list[0], because indexing an empty constant array is
// undefined behaviour rather than an exception.
double first_price(const ojson& line, std::string_view side) {
    const ojson& list = need(line, side);
    if (!list.is_array() || list.empty()) throw std::runtime_error("empty '" + std::string(side) + "'");
    return values::to_real(need(list[0], "price"));
}

// The `candles` of an answer in order (none when the member is absent).
std::vector<CandleData> candles_of(const ojson& data) {
    // An object without the member counts as an answer with no candles, while a wrong shape
    // throws; inside get_candles that makes the attempt fail and be tried again.
    if (!data.is_object()) throw std::runtime_error("candles answer is not an object");
    std::vector<CandleData> out;
    auto it = data.find("candles");
    if (it == data.end()) return out;
    if (!it->is_array()) throw std::runtime_error("'candles' is not an array");
    out.reserve(it->size());
    for (const ojson& c : *it) out.push_back(oanda_candle(c));
    return out;
}

// OANDA entries sort by type (currencies, metals, the rest), then by symbol.
int type_rank(const ojson& entry) {
    // Indexing a constant object requires the key to exist. That holds because instruments() gives
    // each entry a type, with "CFD" as the default, which ranks 2.
    const ojson& type = entry["type"];
    if (type == "CURRENCY") return 0;
    if (type == "METAL") return 1;
    return 2;
}

// Symbols compare by character code. A symbol that is not a text sorts after the texts,
// by its JSON text, so a malformed answer can never make the route fail.
bool symbol_less(const ojson& a, const ojson& b) {
    const bool as = a.is_string(), bs = b.is_string();
    if (as && bs) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    // Exactly one side is a text here and it goes first whichever side it is on, which keeps the
    // ordering consistent as std::stable_sort requires.
    if (as != bs) return as;
    return a.dump() < b.dump();
}

}  // namespace

// One missing member throws and so fails the whole answer, not just this candle. `mid` is expected
// because the candle requests here ask for price "M".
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

Tick price_tick(const ojson& line) {
    const std::int64_t time = time_of(need(line, "time"));
    const double bid = first_price(line, "bids");
    return Tick{time, bid, first_price(line, "asks"), std::nullopt};
}

OandaClient::OandaClient(const ojson& key, const ojson& account, const ojson& environment, const Endpoints& ep)
    : api_key(values::to_text(key)),
      account_id(values::to_text(account)),
      _client(std::make_shared<net::HttpClient>(net::Timeouts::all(CANDLE_TIMEOUT))) {
    // Only the exact text "practice" selects the practice addresses; another spelling, an empty
    // text or a value that is not a text selects the live ones.
    const bool practice = environment.is_string() && environment.get_ref<const std::string&>() == "practice";
    base_url = practice ? ep.oanda_practice_rest : ep.oanda_live_rest;
    stream_url = practice ? ep.oanda_practice_stream : ep.oanda_live_stream;
}

std::vector<std::pair<std::string, std::string>> OandaClient::headers() const {
    return {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
}

// The alignment is part of the source name, so days closing at 17:00 New York time are never mixed
// in one series with days closing at midnight UTC.
std::optional<SeriesKey> OandaClient::series(const std::string& instrument, Timeframe tf) const {
    return series_key(alignment(tf).empty() ? "oanda" : "oanda-ny17", base_url, instrument, tf.code);
}

// Both series() and add_alignment() ask this method, so candles are stored under the alignment
// they were requested with. Timeframes other than "D" and "W" give an empty text even with
// ny_close on.
std::string_view OandaClient::alignment(Timeframe tf) const {
    const bool daily = std::string_view(tf.code) == "D" || std::string_view(tf.code) == "W";
    return ny_close && daily ? "ny17" : "";
}

void OandaClient::add_alignment(std::vector<std::pair<std::string, std::string>>& query, Timeframe tf) const {
    if (alignment(tf).empty()) return;
    // Days from 17:00 to 17:00 New York time, weeks from Sunday 17:00.
    query.emplace_back("alignmentTimezone", "America/New_York");
    // The hour is counted in the time zone given above, so the close moves with New York's
    // daylight saving: 22:00 UTC in winter, 21:00 UTC in summer.
    query.emplace_back("dailyAlignment", "17");
    query.emplace_back("weeklyAlignment", "Sunday");
}

std::string OandaClient::scrub(std::string text) const { return provider::scrub(std::move(text), api_key); }

asio::awaitable<std::vector<CandleData>> OandaClient::get_candles(std::string instrument, Timeframe tf, int count) {
    // Fetched up front because co_await is not allowed inside a catch block, where the state is
    // needed.
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    // This local owner keeps the HTTP client alive while the coroutine is suspended.
    const std::shared_ptr<net::HttpClient> http = _client;
    net::Fields query;
    query.emplace_back("granularity", std::string(tf.code));
    query.emplace_back("count", std::to_string(count));
    query.emplace_back("price", "M");
    add_alignment(query, tf);
    std::string failure;   // the last attempt's, as the error text gives it
    std::string reason;    // and as the trader is told
    // These three are overwritten by each failed attempt, so the throw after the loop describes
    // the last one: a 503 followed by two refused connections is reported as a refused connection.
    bool transient = true;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        log_line("[Oanda] Getting candles for " + instrument + " (Attempt " + std::to_string(attempt) + ")...");
        // Stays true when an exception is caught, so a failed connection or an unreadable body
        // gets another attempt; an error status decides for itself below.
        bool retry = true;
        try {
            net::Response r = co_await http->get(
                net::url_with_path(base_url, "/instruments/" + instrument + "/candles"), query, headers());
            if (r.status == 200) co_return candles_of(ojson::parse(r.body));
            log_line("[Oanda] Error " + std::to_string(r.status) + ": " + scrub(provider::preview(r.body, PREVIEW_CHARS)) +
                     "...");
            failure = "HTTP status " + std::to_string(r.status);
            // Not thrown, only wrapped, so that a status is classified by the same helpers as a
            // caught exception.
            const auto status = std::make_exception_ptr(net::StatusError(r.status, ""));
            reason = provider::reason_text(status);
            transient = provider::transient(status);
            // Narrower than `transient`: a 429 or 500 leaves the loop at once, yet the Failure
            // still tells the caller that asking later may succeed.
            retry = r.status == 502 || r.status == 503 || r.status == 504;
        } catch (...) {
            if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
            failure = scrub(provider::error_text(std::current_exception()));
            reason = provider::reason_text(std::current_exception());
            transient = true;
            log_line("[Oanda] get_candles failure (Attempt " + std::to_string(attempt) + "): " + failure);
        }
        if (!retry) break;
        // Stands outside the catch block because it suspends. Three attempts have at most two
        // pauses, as none follows the last.
        if (attempt < ATTEMPTS) co_await sleep_for(pauses(RETRY_PAUSE));
    }
    throw provider::Failure(failure, reason, transient);
}

asio::awaitable<std::vector<CandleData>> OandaClient::get_candles_before(std::string instrument, Timeframe tf,
                                                                         double before_time_unix, int count) {
    // Written as a negation so that NaN, for which both comparisons are false, is rejected too.
    // The check keeps the cast below within range and stands before the try block, so a bad bound
    // throws instead of giving an empty list.
    if (!(before_time_unix >= MIN_TIME && before_time_unix < MAX_TIME + 1))
        throw std::invalid_argument("time bound is not a usable number");
    // Floor rounds down for times before 1970 as well: -0.5 becomes -1, where the cast alone would
    // give 0.
    const std::string to = to_oanda_time(static_cast<std::int64_t>(std::floor(before_time_unix)));
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const std::shared_ptr<net::HttpClient> http = _client;
    try {
        net::Fields query;
        query.emplace_back("granularity", std::string(tf.code));
        // OANDA may answer with the candle that opens exactly at `to`, which is left out
        // below: one candle more is asked for so that a full page still holds `count`.
        query.emplace_back("count", std::to_string(count < MAX_COUNT ? count + 1 : count));
        query.emplace_back("to", to);
        query.emplace_back("price", "M");
        add_alignment(query, tf);
        net::Response r = co_await http->get(
            net::url_with_path(base_url, "/instruments/" + instrument + "/candles"), std::move(query), headers());
        if (r.status != 200) co_return std::vector<CandleData>{};
        std::vector<CandleData> out;
        for (const CandleData& c : candles_of(ojson::parse(r.body)))
            if (static_cast<double>(c.time) < before_time_unix) out.push_back(c);
        // When no candle opens at the bound, the extra one has to go: a count of 300 asks for 301,
        // and if all 301 open earlier, the oldest is dropped from the front.
        if (count >= 0 && out.size() > static_cast<std::size_t>(count))
            out.erase(out.begin(), out.end() - count);
        co_return out;
    } catch (...) {
        if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
    }
    co_return std::vector<CandleData>{};
}

asio::awaitable<void> OandaClient::stream_ticks(std::string instrument, Timeframe, TickCallback callback,
                                                StreamEvents events) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    net::Fields query;
    query.emplace_back("instruments", instrument);
    // Kept outside the loop with `attempt`, so that failures in a row lengthen the pauses; an
    // accepted connection resets both.
    provider::Backoff backoff;
    int attempt = 0;
    for (;;) {
        std::exception_ptr failure;
        {
            // Has no time limits, because an open stream has no expected end. Declared before the
            // stream so that the stream is destroyed first.
            net::HttpClient http(net::Timeouts::none());
            std::optional<net::LineStream> stream;
            try {
                stream.emplace(co_await http.stream(
                    net::url_with_path(stream_url, "/accounts/" + account_id + "/pricing/stream"), query, headers()));
                // Must throw before the reset below; otherwise a status refused again and again,
                // such as 401, would restart the pauses at one second each time.
                if (!stream->ok()) throw net::StatusError(stream->status(), stream->reason());
                backoff.reset();
                attempt = 0;
                if (events.connected) events.connected();
                while (std::optional<std::string> line = co_await stream->next_line()) {
                    if (line->empty()) continue;
                    const ojson data = ojson::parse(*line);
                    if (!data.is_object()) throw std::runtime_error("stream line is not a JSON object");
                    auto type = data.find("type");
                    // Other lines, such as the stream's heartbeats, carry no prices and are
                    // skipped.
                    if (type == data.end() || *type != "PRICE") continue;
                    const Tick tick = price_tick(data);
                    if (callback) callback(tick);
                }
            } catch (...) {
                if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
                // Stored for use after the block, since the pause cannot be awaited inside a catch
                // block and the connection should be closed before it starts.
                failure = std::current_exception();
            }
        }  // the connection is closed here
        if (!failure) continue;  // the stream ended normally: connect again at once
        log_line("[Oanda] Stream error: " + scrub(provider::error_text(failure)) + ". Reconnecting...");
        // Scaled first, then jittered: at scale 1 the first pause lies between 0.8 and 1.2
        // seconds. The same value is announced to `retrying` and slept.
        const double wait = provider::Backoff::jittered(pauses(backoff.next()));
        if (events.retrying) events.retrying(++attempt, wait, failure);
        co_await sleep_for(wait);
    }
}

asio::awaitable<ojson> OandaClient::instruments() {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    // Lives outside the try block so that entries added before a failure survive it. A status
    // other than 200 leaves it empty without an exception.
    ojson list = ojson::array();
    try {
        net::HttpClient http(net::Timeouts::all(10));
        net::Response r = co_await http.get(
            net::url_with_path(base_url, "/accounts/" + account_id + "/instruments"), net::Fields(),
            headers());
        if (r.status == 200) {
            const ojson data = ojson::parse(r.body);
            if (!data.is_object()) throw std::runtime_error("instruments answer is not an object");
            auto items = data.find("instruments");
            if (items != data.end()) {
                if (!items->is_array()) throw std::runtime_error("'instruments' is not an array");
                for (const ojson& inst : *items) {
                    if (!inst.is_object()) throw std::runtime_error("instrument is not an object");
                    ojson entry = ojson::object();
                    entry["symbol"] = values::get(inst, "name", "");
                    entry["display"] = values::get(inst, "displayName", "");
                    entry["type"] = values::get(inst, "type", "CFD");
                    // The pip is given as a power of ten, so the default of -4 means 0.0001.
                    entry["pip"] = values::get(inst, "pipLocation", -4);
                    entry["provider"] = "OANDA";
                    list.push_back(std::move(entry));
                }
            }
        }
    } catch (...) {
        // Whatever was listed before the failure stays.
        if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
    }
    std::vector<ojson> sorted(list.begin(), list.end());
    // Being stable, the sort leaves entries with equal type rank and symbol in the order of the
    // answer.
    std::stable_sort(sorted.begin(), sorted.end(), [](const ojson& a, const ojson& b) {
        const int ra = type_rank(a), rb = type_rank(b);
        if (ra != rb) return ra < rb;
        return symbol_less(a["symbol"], b["symbol"]);
    });
    co_return ojson(std::move(sorted));
}

asio::awaitable<void> OandaClient::load_pages(BulkLoad& L) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    // Start of the next page as a time text; after each page it becomes the time of that page's
    // last candle.
    std::string current_from = to_oanda_time(L.from);
    bool first_page = true;
    std::string used_key;   // the key of the latest request, blanked out of error lines
    try {
        // Each request carries the key of the client current then (the configuration may
        // be saved during the load); the address stays the one the load began with.
        auto headers_now = [&] {
            // Looked up again for each request, so a key saved during the load is used from the
            // next request on; without a current client this one's key serves.
            const OandaClient& now = L.providers.oanda ? *L.providers.oanda : *this;
            used_key = now.api_key;
            return now.headers();
        };
        const std::string url = net::url_with_path(base_url, "/instruments/" + L.instrument + "/candles");
        net::HttpClient http(net::Timeouts::all(L.settings.timeout));
        const double range = L.now - static_cast<double>(L.start);
        // Tested between pages only, so a page in progress is always read to its end.
        while (static_cast<std::int64_t>(L.result.size()) < L.settings.max_total) {
            net::Fields query;
            query.emplace_back("granularity", std::string(L.timeframe.code));
            query.emplace_back("count", std::to_string(kPage));
            query.emplace_back("from", current_from);
            query.emplace_back("price", "M");
            // A later page starts at the last candle of the page before, which has already been
            // taken; leaving it out avoids a duplicate. The first page includes its start so that
            // a candle opening exactly there is not lost.
            query.emplace_back("includeFirst", first_page ? "True" : "False");
            add_alignment(query, L.timeframe);
            log_line("Loading OANDA batch starting at " + current_from +
                     " (Total so far: " + std::to_string(L.result.size()) + ")");
            net::Response r = co_await http.get(url, query, headers_now());
            if (r.status == 400) {
                // Index 1 is the `count` member, so it has to stay the second one added. The next
                // page tries the full size again.
                query[1].second = std::to_string(kSmallPage);
                r = co_await http.get(url, query, headers_now());
            }
            if (!r.ok()) throw net::StatusError(r.status, r.reason);
            const ojson data = ojson::parse(r.body);
            if (!data.is_object()) throw std::runtime_error("candles answer is not an object");
            auto it = data.find("candles");
            // No more candles is a normal end of the load, so `failure` is not set.
            if (it == data.end() || (it->is_array() && it->empty())) break;
            if (!it->is_array()) throw std::runtime_error("'candles' is not an array");
            const std::size_t page_first = L.result.size();
            for (const ojson& c : *it) L.result.push_back(oanda_candle(c));

            // Read from the answer itself, so the next start and the progress follow the last
            // candle received, whatever trim_page does to the result.
            const ojson& last_time_value = it->back().at("time");
            const std::string last_text = last_time_value.get<std::string>();
            const std::int64_t last_time = parse_rfc3339(last_text);
            const bool reached_stored = L.trim_page(page_first);
            if (L.progress_cb && range > 0) {
                const double share = static_cast<double>(last_time - L.start) / range * 100;
                // Truncated and capped at 99, so this loop never reports a finished load: with a
                // range of 1000 seconds, a last candle 429 seconds after the start gives 42, and
                // one 998 seconds after it gives 99.
                const int percent = static_cast<int>(std::min(99.0, std::trunc(share)));
                co_await L.progress_cb(percent, static_cast<std::int64_t>(L.result.size()));
            }
            // The second test stops a load that makes no headway: if the last candle is the one
            // the request started from, the next request would be the same again.
            const bool present =
                L.now - static_cast<double>(last_time) < kRecentSeconds || last_text == current_from;
            // Comes before the break so that the final page is passed on as well.
            L.keep_pages(reached_stored);
            if (present || reached_stored) break;
            first_page = false;
            current_from = last_text;
            co_await sleep_for(L.settings.pauses(kPagePause));
        }
    } catch (...) {
        if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
        // The key can change during a load, so up to three are blanked: that of the latest
        // request, this client's and the current client's.
        std::string e = scrub(provider::scrub(provider::error_text(std::current_exception()), used_key));
        if (L.providers.oanda) e = L.providers.oanda->scrub(std::move(e));
        log_line("Error loading OANDA candles: " + e);
        // The failure is handed over in the load instead of thrown, and the candles gathered so
        // far remain in L.result.
        L.failure = std::move(e);
    }
}

}  // namespace bv
