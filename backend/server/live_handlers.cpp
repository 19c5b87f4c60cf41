#include "server/live_handlers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/indicators.h"
#include "providers/provider_common.h"
#include "support/fsutil.h"
#include "support/limits.h"
#include "support/log.h"
#include "support/tasks.h"
#include "support/values.h"

namespace bv {

namespace asio = boost::asio;
using json_text::Writer;

// ---------------------------------------------------------------- cache

const std::vector<CandleData>* HistoricalCache::find(const std::string& key) const {
    for (const auto& [k, page] : entries_)
        if (k == key) return &page;
    return nullptr;
}

void HistoricalCache::store(const std::string& key, std::vector<CandleData> page) {
    // A key stored again (two misses on the same page at once) keeps its place.
    for (auto& [k, held] : entries_)
        if (k == key) {
            held = std::move(page);
            return;
        }
    entries_.emplace_back(key, std::move(page));
    if (entries_.size() > _CACHE_MAX_ENTRIES) entries_.pop_front();
}

HistoricalCache& _historical_cache() {
    static HistoricalCache cache;
    return cache;
}

// ---------------------------------------------------------------- helpers

namespace {


void write_empty_lists(Writer& w) {
    w.begin_object();
    for (const char* k : {"rsi", "stoch_k", "stoch_d"}) w.key(k).begin_array().end_array();
    w.end_object();
}

std::string empty_historical_data(const ojson& instrument) {
    Writer w;
    w.begin_object().field("type", "historical_data").field("instrument", instrument);
    w.key("candles").begin_array().end_array();
    w.key("indicators");
    write_empty_lists(w);
    w.field("has_more", false).end_object();
    return w.take();
}

std::string historical_data_text(const ojson& instrument, const std::vector<CandleData>& page,
                                 const IndicatorSet& indicators, bool has_more) {
    Writer w;
    w.reserve(page.size() * 110 + 256);
    w.begin_object().field("type", "historical_data").field("instrument", instrument);
    w.key("candles").begin_array();
    for (const auto& c : page) write_candle_record(w, c);
    w.end_array();
    w.key("indicators");
    write_indicator_set(w, indicators);
    w.field("has_more", has_more).end_object();
    return w.take();
}

// Indicator points of a page: incremental against the front of the buffer when it
// holds a complete candle, else over the page alone.
IndicatorSet page_indicators(const CandleTable& page_table, const DataManager& dm, const ojson& ind_config) {
    if (!dm.candles.empty()) {
        CandleTable context = dm.candle_table().slice(0, 100);
        return calculate_indicators_incremental(page_table, context, ind_config);
    }
    return calculate_indicators(page_table, ind_config);
}

asio::awaitable<std::vector<CandleData>> fetch_latest(const std::string& instrument, const std::string& timeframe,
                                                      std::shared_ptr<OandaClient> oanda,
                                                      std::shared_ptr<BinanceClient> binance) {
    std::vector<CandleData> candles;
    std::exception_ptr failure;
    try {
        if (is_oanda_instrument(instrument))
            candles = co_await oanda->get_candles(instrument, timeframe, 500);
        else
            candles = co_await binance->get_candles(instrument, timeframe, 500);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        throw std::runtime_error(provider::failure_text(instrument, provider::error_text(failure)));
    }
    co_return candles;
}

struct TimeoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The provider request under a limit: at the limit the request is abandoned. Whichever
// ends first decides, so a provider failure reaches the caller at once with its own
// text (a plain `||` of the two would wait out the timer after a failure).
asio::awaitable<std::vector<CandleData>> fetch_with_limit(const std::string& instrument, const std::string& timeframe,
                                                          std::shared_ptr<OandaClient> oanda,
                                                          std::shared_ptr<BinanceClient> binance, double seconds) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
    auto [order, failure, candles, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, fetch_latest(instrument, timeframe, oanda, binance), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1) throw TimeoutError("timeout");
    if (failure) std::rethrow_exception(failure);
    co_return std::move(candles);
}

}  // namespace

double subscribe_time_limit() {
    if (const char* text = std::getenv("BRIVANTA_TEST_SUBSCRIBE_TIMEOUT_MS")) {
        char* end = nullptr;
        const double ms = std::strtod(text, &end);
        if (end != text && *end == '\0' && std::isfinite(ms) && ms > 0) return ms / 1000.0;
    }
    return 10.0;
}

CandleTable candle_table_of(const std::vector<CandleData>& candles) {
    std::vector<std::size_t> order(candles.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return candles[a].time < candles[b].time; });
    CandleTable t;
    t.has_complete = true;
    t.reserve(candles.size());
    t.complete.reserve(candles.size());
    for (std::size_t i : order) t.push(candles[i]);
    return t;
}

// ---------------------------------------------------------------- dispatch

asio::awaitable<void> handle_live_message(const ojson& data, Connection& websocket, ConnState& state,
                                          const SafeSend& safe_send, Config& config,
                                          std::shared_ptr<OandaClient> oanda, std::shared_ptr<BinanceClient> binance,
                                          ReplayEngine& replay_engine) {
    const std::string dtype = values::get(data, "type", "").get<std::string>();
    if (replay_engine.state && !replay_engine.state->instrument.empty()) {
        log_line("[SERVER] Ignoring live '" + dtype + "' request because backtest is active.");
        co_return;
    }
    if (dtype == "subscribe" || dtype == "change_timeframe")
        co_await handle_subscribe(data, state, safe_send, config, oanda, binance);
    else if (dtype == "load_more")
        co_await handle_load_more(websocket, data, state.dm, safe_send, config, oanda, binance);
}

// ---------------------------------------------------------------- subscribe

asio::awaitable<void> handle_subscribe(const ojson& data, ConnState& state, const SafeSend& safe_send, Config& config,
                                       std::shared_ptr<OandaClient> oanda, std::shared_ptr<BinanceClient> binance) {
    const ojson& cfg = config.data;
    const std::string instrument = slash_to_underscore(
        values::text_of(values::get(data, "instrument", values::get(cfg, "default_instrument", "GBP_USD"))));
    const std::string timeframe =
        values::to_text(values::get(data, "timeframe", values::get(cfg, "default_timeframe", "M5")));

    log_line("");
    log_line("[SERVER] Subscribing: " + instrument);
    if (state.stream_task) {
        state.stream_task->cancel();
        state.stream_task.reset();
    }
    auto dm = std::make_shared<DataManager>(2000);
    state.dm = dm;

    try {
        log_line("[SERVER] Fetching candles...");
        std::vector<CandleData> candles;
        try {
            candles = co_await fetch_with_limit(instrument, timeframe, oanda, binance, subscribe_time_limit());
        } catch (const TimeoutError&) {
            safe_send(ojson{{"type", "error"}, {"message", "Timeout loading " + instrument}});
            co_return;
        }
        log_line("[SERVER] Received " + std::to_string(candles.size()) + " candles.");
        dm->set_history(candles, instrument, timeframe);
        CandleTable table = dm->candle_table();
        IndicatorSet indicators = calculate_indicators(table, config.indicators());

        Writer w;
        w.reserve(table.rows() * 120 + 256);
        w.begin_object().field("type", "history").field("instrument", instrument).field("timeframe", timeframe);
        w.key("candles").begin_array();
        for (const auto& c : dm->candles) write_candle_object(w, to_candle(c));
        if (dm->current_candle) write_candle_object(w, to_candle(*dm->current_candle));
        w.end_array().key("indicators");
        write_indicator_set(w, indicators);
        w.end_object();
        safe_send.text(w.take());
        log_line("[SERVER] History sent to queue.");

        auto ex = co_await asio::this_coro::executor;
        state.stream_task =
            Task::spawn(ex, start_local_stream(instrument, timeframe, dm, safe_send, config, oanda, binance));

        const std::string drawings_name = fsutil::last_component(instrument);
        const std::filesystem::path file = std::filesystem::path("drawings") / (drawings_name + ".json");
        std::optional<std::string> text;
        if (!fsutil::name_problem(drawings_name)) text = fsutil::read_regular_file(file);
        if (text) {
            try {
                ojson drawings = json_text::parse(*text);
                ojson msg = ojson::object();
                msg["type"] = "drawings_loaded";
                msg["instrument"] = instrument;
                msg["drawings"] = std::move(drawings);
                msg["is_backtest"] = false;
                safe_send(msg);
                log_line("[SERVER] Drawings auto-loaded for " + instrument);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        log_line(std::string("[SERVER] Error: ") + e.what());
        safe_send(ojson{{"type", "error"}, {"message", e.what()}});
    }
}

// ---------------------------------------------------------------- load_more

asio::awaitable<void> handle_load_more(Connection& websocket, const ojson& data, std::shared_ptr<DataManager> dm,
                                       const SafeSend& safe_send, Config& config, std::shared_ptr<OandaClient> oanda,
                                       std::shared_ptr<BinanceClient> binance) {
    const ojson instrument = values::get(data, "instrument", dm->instrument);
    const ojson timeframe = values::get(data, "timeframe", dm->timeframe);
    const ojson before_time = values::get(data, "before_time", nullptr);
    const std::int64_t count =
        std::clamp<std::int64_t>(values::to_int(values::get(data, "count", 300)), 1, limits::kHistoryPage);
    if (!values::truthy(before_time)) co_return;

    const std::string key =
        values::to_text(instrument) + "_" + values::to_text(timeframe) + "_" + values::to_text(before_time);
    HistoricalCache& cache = _historical_cache();

    if (const auto* cached = cache.find(key)) {
        log_line("[Cache HIT] " + key);
        const std::vector<CandleData> page = *cached;
        CandleTable table = candle_table_of(page);
        IndicatorSet ind = page_indicators(table, *dm, config.indicators());
        safe_send.text(historical_data_text(instrument, page, ind, static_cast<std::int64_t>(page.size()) >= count));
        co_return;
    }

    try {
        log_line("[Cache MISS] Fetching " + std::to_string(count) + " candles before " + values::to_text(before_time) +
                 " for " + values::to_text(instrument));
        if (!before_time.is_number())
            throw std::invalid_argument("unsupported operand type(s) for *: '" + std::string(before_time.type_name()) +
                                        "' and 'int'");
        const double bound = before_time.get<double>();
        const std::string name = values::to_text(instrument);
        const std::string tf = values::to_text(timeframe);
        const int n = static_cast<int>(count);
        // (No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.)
        std::vector<CandleData> page;
        if (is_oanda_instrument(name))
            page = co_await oanda->get_candles_before(name, tf, bound, n);
        else
            page = co_await binance->get_candles_before(name, tf, bound, n);
        if (page.empty()) {
            safe_send.text(empty_historical_data(instrument));
            co_return;
        }
        cache.store(key, page);
        CandleTable table = candle_table_of(page);
        IndicatorSet ind = page_indicators(table, *dm, config.indicators());
        dm->prepend_candles(page);
        safe_send.text(historical_data_text(instrument, page, ind, static_cast<std::int64_t>(page.size()) >= count));
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        log_line(std::string("[ERROR] handle_load_more: ") + e.what());
        safe_send.text(empty_historical_data(instrument));
    }
}

// ---------------------------------------------------------------- stream

std::string candle_update_text(const std::string& instrument, const ojson& candle, const ojson& indicators_update,
                               const ojson& tick) {
    Writer w;
    w.reserve(512);
    w.begin_object()
        .field("type", "candle_update")
        .field("instrument", instrument)
        .field("candle", candle)
        .field("indicators_update", indicators_update)
        .field("tick", tick)
        .end_object();
    return w.take();
}

void local_price_callback(const ojson& tick, const std::string& instrument, DataManager* dm,
                          const SafeSend& safe_send, const Config& config) {
    try {
        if (!dm || dm->instrument != instrument) return;
        if (dm->current_candle) {
            const ojson* t = values::member(tick, "time");
            if (!t || !t->is_number()) return;
            const double period = static_cast<double>(timeframe_seconds(dm->timeframe));
            if (t->get<double>() >= static_cast<double>(dm->current_candle->time) + period) dm->close_candle();
        }
        dm->add_tick(tick);
        CandleTable table = dm->candle_table();
        if (table.empty()) return;
        ojson last = dm->last_candle_object();
        ojson update = update_last_candle(table, last, config.indicators());
        safe_send.text(candle_update_text(instrument, last, update, tick));
    } catch (...) {
    }
}

asio::awaitable<void> start_local_stream(std::string instrument, std::string timeframe,
                                         std::shared_ptr<DataManager> dm, SafeSend safe_send, Config& config,
                                         std::shared_ptr<OandaClient> oanda, std::shared_ptr<BinanceClient> binance) {
    TickCallback cb = [instrument, dm, safe_send, &config](const ojson& tick) {
        local_price_callback(tick, instrument, dm.get(), safe_send, config);
    };
    try {
        if (is_oanda_instrument(instrument))
            co_await oanda->stream_prices(instrument, cb);
        else
            co_await binance->stream_klines(instrument, timeframe, cb);
    } catch (const std::exception&) {
        if (is_cancellation(std::current_exception())) throw;
    }
}

}  // namespace bv
