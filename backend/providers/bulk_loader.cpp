#include "providers/bulk_loader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "providers/provider_common.h"
#include "support/log.h"
#include "support/net.h"
#include "support/tasks.h"
#include "support/values.h"

namespace bv {

namespace asio = boost::asio;

namespace {

constexpr double PAGE_PAUSE = 0.01;
constexpr double RECENT_SECONDS = 600;   // a last candle younger than this ends the load
constexpr int OANDA_PAGE = 5000;
constexpr int OANDA_SMALL_PAGE = 500;
constexpr int BINANCE_PAGE = 1000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Trimmed, without quote characters, cut before the first 'T'.
std::string clean_date(std::string_view text) {
    const char* ws = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(ws);
    std::string s = first == std::string_view::npos ? std::string() : std::string(text.substr(first));
    s.erase(s.find_last_not_of(ws) + 1);
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '"' || c == '\''; }), s.end());
    if (auto t = s.find('T'); t != std::string::npos) s.erase(t);
    return s;
}

// Milliseconds as the machine's local date and time, with microseconds when the moment
// is not a whole second.
std::string local_time_text(std::int64_t ms) {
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

struct Load {
    Providers& providers;
    const std::string& instrument;
    const std::string& granularity;
    const ProgressCb& progress_cb;
    const LoaderSettings& settings;
    std::int64_t start;   // Unix seconds: the load's start, for progress
    double now;           // Unix seconds
    std::vector<CandleData>& result;
    std::string& failure;   // what stopped the load, when a provider failure did
    // The part asked of the provider: from `from` up to `until` (a stored range starts
    // there; candles from it on are dropped), or up to the present.
    std::int64_t from;
    std::optional<std::int64_t> until;
    const std::optional<SeriesKey>& key;   // with the store: where fetched candles are kept
    std::int64_t period;

    // Drops the candles of the page starting at `first` that open at or after `until`;
    // true when there were any (the page reached the stored range).
    bool trim_page(std::size_t first) {
        if (!until) return false;
        auto it = std::find_if(result.begin() + static_cast<std::ptrdiff_t>(first), result.end(),
                               [&](const CandleData& c) { return c.time >= *until; });
        if (it == result.end()) return false;
        result.erase(it, result.end());
        return true;
    }

    // Where the candles not yet kept in the store begin: the pages fetched so far hold
    // every candle opening from `cover_from` on.
    std::size_t keep_from;
    std::int64_t cover_from;

    // Keeps in the store the closed candles of the pages fetched so far. The last one
    // waits for the next page (or a stored range right after it) to show that it was no
    // forming candle: the provider's clock, not ours, says when its present is.
    void keep_pages(bool reached_stored) {
        if (!key || !settings.store) return;
        std::size_t end = result.size();
        std::int64_t to;
        if (reached_stored) {
            to = *until;
        } else {
            if (end <= keep_from) return;
            --end;
            to = result[end].time;
        }
        const Keepable k = keepable(result, keep_from, end, {cover_from, to}, period, now);
        if (k.cover) {
            const auto b = result.begin() + static_cast<std::ptrdiff_t>(keep_from);
            settings.store->put_later(*key, std::vector<CandleData>(b, b + static_cast<std::ptrdiff_t>(k.count)), *k.cover);
        }
        keep_from = end;
        cover_from = to;
    }
};

asio::awaitable<void> load_oanda(Load L) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    std::string current_from = to_oanda_time(L.from);
    bool first_page = true;
    std::string used_key;   // the key of the latest request, blanked out of error lines
    try {
        if (!L.providers.oanda) throw std::runtime_error("no OANDA client");
        const std::string url = net::url_with_path(L.providers.oanda->base_url, "/instruments/" + L.instrument + "/candles");
        net::HttpClient http(net::Timeouts::all(L.settings.timeout));
        const double range = L.now - static_cast<double>(L.start);
        while (static_cast<std::int64_t>(L.result.size()) < L.settings.max_total) {
            net::Fields query;
            query.emplace_back("granularity", L.granularity);
            query.emplace_back("count", std::to_string(OANDA_PAGE));
            query.emplace_back("from", current_from);
            query.emplace_back("price", "M");
            query.emplace_back("includeFirst", first_page ? "True" : "False");
            log_line("Loading OANDA batch starting at " + current_from +
                     " (Total so far: " + std::to_string(L.result.size()) + ")");
            std::shared_ptr<OandaClient> client = L.providers.oanda;
            used_key = client->api_key;
            net::Response r = co_await http.get(url, query, client->headers());
            if (r.status == 400) {
                query[1].second = std::to_string(OANDA_SMALL_PAGE);
                client = L.providers.oanda;
                used_key = client->api_key;
                r = co_await http.get(url, query, client->headers());
            }
            if (!r.ok()) throw net::StatusError(r.status, r.reason);
            const ojson data = ojson::parse(r.body);
            if (!data.is_object()) throw std::runtime_error("candles answer is not an object");
            auto it = data.find("candles");
            if (it == data.end() || (it->is_array() && it->empty())) break;
            if (!it->is_array()) throw std::runtime_error("'candles' is not an array");
            const std::size_t page_first = L.result.size();
            for (const ojson& c : *it) L.result.push_back(oanda_candle(c));

            const ojson& last_time_value = it->back().at("time");
            const std::string last_text = last_time_value.get<std::string>();
            const std::int64_t last_time = parse_rfc3339(last_text);
            const bool reached_stored = L.trim_page(page_first);
            if (L.progress_cb && range > 0) {
                const double share = static_cast<double>(last_time - L.start) / range * 100;
                const int percent = static_cast<int>(std::min(99.0, std::trunc(share)));
                co_await L.progress_cb(percent, static_cast<std::int64_t>(L.result.size()));
            }
            const bool present =
                L.now - static_cast<double>(last_time) < RECENT_SECONDS || last_text == current_from;
            L.keep_pages(reached_stored);
            if (present || reached_stored) break;
            first_page = false;
            current_from = last_text;
            co_await sleep_for(L.settings.pauses(PAGE_PAUSE));
        }
    } catch (...) {
        if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
        std::string e = provider::scrub(provider::error_text(std::current_exception()), used_key);
        if (L.providers.oanda) e = L.providers.oanda->scrub(std::move(e));
        log_line("Error loading OANDA candles: " + e);
        L.failure = std::move(e);
    }
}

asio::awaitable<void> load_binance(Load L) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    try {
        if (!L.providers.binance) throw std::runtime_error("no Binance client");
        const BinanceClient& binance = *L.providers.binance;
        const std::string url = net::url_with_path(binance.base_url, "/klines");
        const std::string symbol = to_upper(L.instrument);
        const std::string interval = binance.interval(L.granularity);
        std::int64_t total_days = static_cast<std::int64_t>(std::floor((L.now - static_cast<double>(L.start)) / 86400));
        if (total_days == 0) total_days = 1;
        std::int64_t current_start = L.from * 1000;
        net::HttpClient http(net::Timeouts::all(L.settings.timeout));
        while (static_cast<std::int64_t>(L.result.size()) < L.settings.max_total) {
            log_line("Loading Binance batch starting at " + local_time_text(current_start) +
                     " (Total so far: " + std::to_string(L.result.size()) + ")");
            net::Fields query;
            query.emplace_back("symbol", symbol);
            query.emplace_back("interval", interval);
            query.emplace_back("startTime", std::to_string(current_start));
            query.emplace_back("limit", std::to_string(BINANCE_PAGE));
            net::Response r = co_await http.get(url, std::move(query));
            if (!r.ok()) throw net::StatusError(r.status, r.reason);
            std::int64_t last_open = 0;
            const std::size_t before = L.result.size();
            if (read_kline_page(r.body, L.result, last_open)) {
                if (L.result.size() == before) break;
            } else {
                const ojson data = ojson::parse(r.body);
                if (!values::truthy(data)) break;
                if (!data.is_array()) throw std::runtime_error("klines answer is not an array");
                std::vector<CandleData> page;
                page.reserve(data.size());
                for (const ojson& k : data) page.push_back(kline_to_candle(k, true));
                L.result.insert(L.result.end(), page.begin(), page.end());
                last_open = values::to_int(data.back().at(0));
            }
            const bool reached_stored = L.trim_page(before);
            if (last_open <= current_start) {
                L.keep_pages(reached_stored);
                break;
            }
            current_start = last_open + 1;
            if (L.progress_cb) {
                const std::int64_t days = floor_div(last_open - L.start * 1000, 86400000);
                const double share = static_cast<double>(days) / static_cast<double>(total_days) * 100;
                const int percent = static_cast<int>(std::min(99.0, std::trunc(share)));
                co_await L.progress_cb(percent, static_cast<std::int64_t>(L.result.size()));
            }
            const bool present = static_cast<double>(last_open) / 1000 > L.now - RECENT_SECONDS;
            L.keep_pages(reached_stored);
            if (present || reached_stored) break;
            co_await sleep_for(L.settings.pauses(PAGE_PAUSE));
        }
    } catch (...) {
        if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
        L.failure = provider::error_text(std::current_exception());
        log_line("Error loading Binance candles: " + L.failure);
    }
}

}  // namespace

std::optional<SeriesKey> provider_series(const Providers& providers, const std::string& instrument,
                                         const std::string& timeframe) {
    if (is_oanda_instrument(instrument))
        return providers.oanda ? series_key("oanda", providers.oanda->base_url, instrument, timeframe) : std::nullopt;
    return providers.binance ? series_key("binance", providers.binance->base_url, to_upper(instrument), timeframe)
                             : std::nullopt;
}

boost::asio::awaitable<std::vector<CandleData>> load_all_candles(Providers& providers, std::string instrument,
                                                                 std::string granularity, std::string from_date,
                                                                 ProgressCb progress_cb, LoaderSettings settings) {
    const std::string clean = clean_date(from_date);
    log_line("[LOADER] Procesando solicitud de carga desde fecha limpia: '" + clean + "'");
    std::int64_t start;
    if (auto day = parse_ymd(clean)) {
        start = *day;
    } else {
        log_line("[ERROR] Formato de fecha inválido: '" + from_date + "'. Usando 2024-01-01 por defecto.");
        start = days_from_civil(2024, 1, 1) * 86400;
    }
    const bool oanda = is_oanda_instrument(instrument);
    const double now =
        settings.now ? *settings.now
                     : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    std::vector<CandleData> result;
    std::string failure;
    std::optional<SeriesKey> key;
    std::vector<TimeRange> covered;
    if (settings.store && settings.store->usable()) {
        key = provider_series(providers, instrument, granularity);
        if (key) {
            CandleStore& store = *settings.store;
            // Pages still being written belong to the covered ranges.
            std::function<void()> work = [&] {
                store.wait_idle();
                covered = store.coverage(*key, start);
            };
            co_await run_off_loop(std::move(work));
        }
    }
    const std::int64_t period = timeframe_seconds(granularity);
    if (!covered.empty()) {
        // Room for the stored candles and a page, so that long reads never copy what they have.
        std::int64_t expected = 0;
        for (const TimeRange& r : covered) expected += (r.to - std::max(r.from, start)) / std::max<std::int64_t>(period, 1);
        result.reserve(static_cast<std::size_t>(std::min(expected, settings.max_total)) + BINANCE_PAGE);
    }
    for (LoadPiece piece : plan_load(covered, start)) {
        if (static_cast<std::int64_t>(result.size()) >= settings.max_total) break;
        if (settings.until && piece.range.from >= *settings.until) break;
        if (settings.until && !piece.open_ended) piece.range.to = std::min(piece.range.to, *settings.until);
        if (piece.stored) {
            const std::size_t before = result.size();
            const std::size_t room = static_cast<std::size_t>(settings.max_total) - before;
            bool whole = false;
            std::function<void()> work = [&] { whole = settings.store->read(*key, piece.range, room, result); };
            co_await run_off_loop(std::move(work));
            if (whole) {
                log_line("[STORE] " + std::to_string(result.size() - before) + " candles read locally from " +
                         to_oanda_time(piece.range.from));
                if (progress_cb && now > static_cast<double>(start) && result.size() > before) {
                    const double share =
                        static_cast<double>(piece.range.to - start) / (now - static_cast<double>(start)) * 100;
                    co_await progress_cb(static_cast<int>(std::min(99.0, std::trunc(share))),
                                         static_cast<std::int64_t>(result.size()));
                }
                continue;
            }
            // Cleared or found damaged since the plan was made: asked of the provider like
            // any gap, and written again.
            log_line("[STORE] The range from " + to_oanda_time(piece.range.from) +
                     " is no longer stored whole; asking the provider");
        }
        std::optional<std::int64_t> until;
        if (!piece.open_ended) until = piece.range.to;
        if (settings.until && (!until || *until > *settings.until)) until = settings.until;
        Load load{providers, instrument, granularity, progress_cb, settings, start, now, result, failure,
                  piece.range.from, until, key, period, result.size(), piece.range.from};
        if (oanda)
            co_await load_oanda(load);
        else
            co_await load_binance(load);
        if (!failure.empty()) break;
    }
    // Pages end where the bound is passed; the candles read from the store end at it.
    // Past the bound the two would differ by the rest of a page: the bound decides.
    if (!covered.empty() && static_cast<std::int64_t>(result.size()) > settings.max_total)
        result.resize(static_cast<std::size_t>(settings.max_total));
    if (settings.until)
        std::erase_if(result, [&](const CandleData& c) { return c.time >= *settings.until; });
    log_line("Total candles loaded: " + std::to_string(result.size()));
    if (result.empty() && !failure.empty()) throw std::runtime_error(provider::failure_text(instrument, failure));
    co_return result;
}

boost::asio::awaitable<std::vector<CandleData>> load_candle_range(Providers& providers, std::string instrument,
                                                                  std::string granularity, std::int64_t from,
                                                                  std::int64_t until, LoaderSettings settings) {
    settings.until = until;
    std::vector<CandleData> out = co_await load_all_candles(providers, std::move(instrument), std::move(granularity),
                                                            utc_date(from), nullptr, settings);
    std::erase_if(out, [&](const CandleData& c) { return c.time < from; });
    co_return out;
}

LoadAllCandles bind_loader(Providers& providers, std::shared_ptr<CandleStore> store) {
    return [&providers, store](std::string instrument, std::string granularity, std::string from_date, ProgressCb cb) {
        LoaderSettings settings;
        settings.store = store;
        return load_all_candles(providers, std::move(instrument), std::move(granularity), std::move(from_date),
                                std::move(cb), std::move(settings));
    };
}

}  // namespace bv
