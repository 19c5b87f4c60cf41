/*
 * Loads candle history from a start date as one sequence of pieces in time order, some read from
 * the store and the others fetched from the provider. load_all_candles makes the plan and gives
 * each fetched piece a BulkLoad whose references lead back to its own result vector and failure
 * text. The provider's load_pages fills these, with trim_page to cut a page at the bound and
 * keep_pages to hand closed candles to the store. load_candle_range and bind_loader wrap the same
 * function.
 */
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

// Room kept beyond the stored candles of a load: one provider page.
constexpr std::size_t kPageRoom = 1000;

// Trimmed, without quote characters, cut before the first 'T'.
std::string clean_date(std::string_view text) {
    // A text such as "2024-03-05T10:00:00Z", with or without its quotes, comes out as 2024-03-05.
    // Quotes go after the trimming, so blanks inside them stay.
    const char* ws = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(ws);
    std::string s = first == std::string_view::npos ? std::string() : std::string(text.substr(first));
    // For an empty text npos + 1 wraps to 0, so the erase starts at position 0 and does nothing.
    s.erase(s.find_last_not_of(ws) + 1);
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '"' || c == '\''; }), s.end());
    if (auto t = s.find('T'); t != std::string::npos) s.erase(t);
    return s;
}

}  // namespace

// The search starts at `first`, so candles of earlier pages and pieces are left alone. Everything
// behind the first hit goes too, which relies on the page being in ascending time order.
bool BulkLoad::trim_page(std::size_t first) {
    if (!until) return false;
    auto it = std::find_if(result.begin() + static_cast<std::ptrdiff_t>(first), result.end(),
                           [&](const CandleData& c) { return c.time >= *until; });
    if (it == result.end()) return false;
    result.erase(it, result.end());
    return true;
}

// Without a key or a store nothing is kept. `reached_stored` may be true only when `until` has a
// value, since it is then read unchecked.
void BulkLoad::keep_pages(bool reached_stored) {
    if (!key || !settings.store) return;
    std::size_t end = result.size();
    std::int64_t to;
    if (reached_stored) {
        to = *until;
    } else {
        if (end <= keep_from) return;
        // The held-back candle's open time becomes the exclusive end of the cover, so nothing is
        // claimed about it yet. With candles at 0, 60 and 120 and cover_from 0, the first two are
        // offered with cover [0, 120), and the one at 120 starts the next call.
        --end;
        to = result[end].time;
    }
    const Keepable k = keepable(result, keep_from, end, {cover_from, to}, timeframe.seconds, now);
    if (k.cover) {
        const auto b = result.begin() + static_cast<std::ptrdiff_t>(keep_from);
        settings.store->put_later(*key, std::vector<CandleData>(b, b + static_cast<std::ptrdiff_t>(k.count)), *k.cover);
    }
    // Both marks advance even when keepable accepted less. The refused part is not offered again
    // in this load; it stays uncovered, so a later load asks the provider for it.
    keep_from = end;
    cover_from = to;
}

std::shared_ptr<Provider> Providers::provider(std::string_view instrument) const {
    if (is_oanda_instrument(instrument)) return oanda;
    return binance;
}

// Without a provider there is no key, and a load without a key neither reads nor writes the store.
std::optional<SeriesKey> series_of(const MarketData& market, const std::string& instrument, Timeframe tf) {
    const std::shared_ptr<Provider> p = market.provider(instrument);
    return p ? p->series(instrument, tf) : std::nullopt;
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
        // An unreadable date falls back to a fixed day and the load goes on, unlike an unknown
        // granularity below, which throws.
        start = days_from_civil(2024, 1, 1) * 86400;
    }
    const std::optional<Timeframe> tf = Timeframe::parse(granularity);
    if (!tf) throw std::invalid_argument("Temporalidad no v\xC3\xA1lida: " + granularity);
    // This copy of the pointer keeps the client alive for the whole load, even if the member in
    // `providers` is replaced while the coroutine is suspended.
    const std::shared_ptr<Provider> provider = providers.provider(instrument);
    const double now =
        settings.now ? *settings.now
                     : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    std::vector<CandleData> result;
    std::string failure;
    std::optional<SeriesKey> key;
    std::vector<TimeRange> covered;
    if (settings.store && settings.store->usable()) {
        key = series_of(providers, instrument, *tf);
        if (key) {
            CandleStore& store = *settings.store;
            // Pages still being written belong to the covered ranges.
            std::function<void()> work = [&] {
                store.wait_idle();
                covered = store.coverage(*key, start);
            };
            // The work captures locals by reference, which is sound because the coroutine stays
            // suspended, with its frame alive, until the work has ended.
            co_await run_off_loop(std::move(work));
        }
    }
    const std::int64_t period = tf->seconds;
    if (!covered.empty()) {
        // Room for the stored candles and a page, so that long reads never copy what they have.
        std::int64_t expected = 0;
        // Only the part of a range after `start` counts, so one day of hourly candles adds 86400 /
        // 3600 = 24. The lower limit of 1 rules out a division by zero.
        for (const TimeRange& r : covered) expected += (r.to - std::max(r.from, start)) / std::max<std::int64_t>(period, 1);
        result.reserve(static_cast<std::size_t>(std::min(expected, settings.max_total)) + kPageRoom);
    }
    for (LoadPiece piece : plan_load(covered, start)) {
        if (static_cast<std::int64_t>(result.size()) >= settings.max_total) break;
        // Pieces come in ascending order, so once one starts at or after the bound the later ones
        // do too.
        if (settings.until && piece.range.from >= *settings.until) break;
        // An open-ended piece has `to` equal to `from` as a placeholder, so it is not clipped
        // here; its bound is set further down.
        if (settings.until && !piece.open_ended) piece.range.to = std::min(piece.range.to, *settings.until);
        if (piece.stored) {
            const std::size_t before = result.size();
            // The check at the top of the loop guarantees that `before` is below max_total, so
            // this subtraction can't wrap.
            const std::size_t room = static_cast<std::size_t>(settings.max_total) - before;
            bool whole = false;
            // read appends nothing when it returns false, so falling through to the provider can't
            // duplicate candles.
            std::function<void()> work = [&] { whole = settings.store->read(*key, piece.range, room, result); };
            co_await run_off_loop(std::move(work));
            if (whole) {
                log_line("[STORE] " + std::to_string(result.size() - before) + " candles read locally from " +
                         to_oanda_time(piece.range.from));
                if (progress_cb && now > static_cast<double>(start) && result.size() > before) {
                    // The share is measured in time, not in candles: a piece ending 250 seconds
                    // after `start`, with `now` 1000 seconds after it, reports 25. The cap of 99
                    // keeps a stored piece from announcing the end of the load.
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
        // The earlier of the two bounds wins; an open-ended piece has no bound of its own and
        // takes the one from the settings, if there is one.
        if (settings.until && (!until || *until > *settings.until)) until = settings.until;
        // keep_from starts at the present size of `result`, so candles already read from the store
        // or kept for earlier pieces are not written again.
        BulkLoad load{providers, instrument, *tf, progress_cb, settings, start, now, result, failure,
                      piece.range.from, until, key, result.size(), piece.range.from};
        if (provider)
            co_await provider->load_pages(load);
        else
            failure = "no provider client";
        // Going on to the next piece after a failure would leave a hole in the middle of the
        // result.
        if (!failure.empty()) break;
    }
    // Pages end where the bound is passed; the candles read from the store end at it.
    // Past the bound the two would differ by the rest of a page: the bound decides.
    if (!covered.empty() && static_cast<std::int64_t>(result.size()) > settings.max_total)
        result.resize(static_cast<std::size_t>(settings.max_total));
    if (settings.until)
        std::erase_if(result, [&](const CandleData& c) { return c.time >= *settings.until; });
    log_line("Total candles loaded: " + std::to_string(result.size()));
    if (result.empty() && !failure.empty()) throw std::runtime_error(provider::failure_text(provider ? provider->name() : "", instrument, failure));
    co_return result;
}

boost::asio::awaitable<std::vector<CandleData>> load_candle_range(Providers& providers, std::string instrument,
                                                                  std::string granularity, std::int64_t from,
                                                                  std::int64_t until, LoaderSettings settings) {
    // The loader takes a date, so it starts at midnight UTC of the day of `from`, and the surplus
    // is erased afterwards. For a `from` at 12:00 the candles of the first twelve hours are loaded
    // and dropped, and they count towards max_total as well.
    settings.until = until;
    std::vector<CandleData> out = co_await load_all_candles(providers, std::move(instrument), std::move(granularity),
                                                            utc_date(from), nullptr, settings);
    std::erase_if(out, [&](const CandleData& c) { return c.time < from; });
    co_return out;
}

LoadAllCandles bind_loader(Providers& providers, std::shared_ptr<CandleStore> store) {
    // `providers` is held by reference and must outlive the returned function, while the store is
    // shared. Settings are built anew for each call with `now` empty, so each load reads the
    // clock. They are moved into the coroutine's own parameters, as the awaitable outlives this
    // body.
    return [&providers, store](std::string instrument, std::string granularity, std::string from_date, ProgressCb cb) {
        LoaderSettings settings;
        settings.store = store;
        return load_all_candles(providers, std::move(instrument), std::move(granularity), std::move(from_date),
                                std::move(cb), std::move(settings));
    };
}

}  // namespace bv
