/*
 * Answers a connection's live chart messages by looking up their type in a table and running the
 * matching coroutine, unless a replay session is active. A subscribe gives the connection a new
 * buffer, fills it from the provider under a time limit or else from the local store, sends the
 * history and starts run_feed on that buffer. From then on the feed passes ticks to
 * local_price_callback, which updates the forming candle and sends it. Requests for older candles
 * try the page cache, then the store, then the provider, and put newly loaded pages in front of
 * the same buffer.
 */
#include "server/live_handlers.h"
#include "domain/json_out.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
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
#include "server/client_session.h"
#include "server/live_feed.h"
#include "server/protocol/requests.h"
#include "server/protocol/study_messages.h"
#include "server/shared_state.h"
#include "support/fsutil.h"
#include "support/limits.h"
#include "support/log.h"
#include "support/tasks.h"
#include "support/values.h"

namespace bv {

namespace asio = boost::asio;
using json_text::Writer;

// ---------------------------------------------------------------- helpers

namespace {


// The indicators of a page without candles: the three series are present as empty arrays, so a
// reader finds the keys it looks up.
void write_empty_lists(Writer& w) {
    w.begin_object();
    for (const char* k : {"rsi", "stoch_k", "stoch_d"}) w.key(k).begin_array().end_array();
    w.end_object();
}

// Stands both for a page with nothing older and for one that failed, so a request that ends in an
// error still gets its answer. In either case has_more is false.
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
    for (const auto& c : page) json_out::write(w, c);
    w.end_array();
    w.key("indicators");
    json_out::write(w, indicators);
    w.field("has_more", has_more).end_object();
    return w.take();
}

// Indicator points of a page: incremental against the front of the buffer when it
// holds a complete candle, else over the page alone.
IndicatorSet page_indicators(const CandleTable& page_table, const DataManager& dm, const ojson& ind_config) {
    if (!dm.candles.empty()) {
        // A page of older candles ends where the buffer begins, so the buffer's oldest rows are
        // its neighbours in time. Taking 100 of them keeps the work small however long the buffer
        // has grown.
        CandleTable context = dm.candle_table().slice(0, 100);
        return calculate_indicators_incremental(page_table, context, ind_config);
    }
    return calculate_indicators(page_table, ind_config);
}

}  // namespace

// Turns whatever the provider throws into a provider::Failure with a readable reason and a
// transient flag, which handle_subscribe needs to choose between falling back and giving up. The
// parameters are taken by value because the coroutine may be spawned apart from its caller, as
// fetch_with_limit does.
asio::awaitable<std::vector<CandleData>> fetch_latest(std::shared_ptr<Provider> provider, std::string instrument,
                                                      Timeframe timeframe, int count) {
    std::vector<CandleData> candles;
    std::exception_ptr failure;
    try {
        candles = co_await provider->get_candles(instrument, timeframe, count);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancellation passes through unwrapped, so the callers' is_cancellation checks still
        // recognise it.
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        const std::string reason = provider::reason_text(failure);
        throw provider::Failure(provider::failure_text(provider->name(), instrument, reason), reason,
                                provider::transient(failure));
    }
    co_return candles;
}

namespace {

double clock_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void keep_in_store(const std::shared_ptr<CandleStore>& store, const Provider& provider, const std::string& instrument,
                   Timeframe timeframe, const std::vector<CandleData>& candles, std::int64_t cover_to,
                   bool last_may_form) {
    if (!store || candles.empty()) return;
    const auto by_time = [](const CandleData& a, const CandleData& b) { return a.time < b.time; };
    // The first and last candles are taken as the ends of the covered range, so a list out of
    // order is dropped whole. Equal neighbouring times pass.
    if (!std::is_sorted(candles.begin(), candles.end(), by_time)) return;
    const std::optional<SeriesKey> key = provider.series(instrument, timeframe);
    if (!key) return;
    // A candle that may still form must not be stored as final. For candles at 0, 300 and 600 the
    // end becomes 2 and the range stops at 600, whatever cover_to the caller gave, so the last one
    // is neither kept nor claimed as covered.
    const std::size_t end = last_may_form ? candles.size() - 1 : candles.size();
    if (last_may_form) cover_to = candles.back().time;
    const Keepable k =
        keepable(candles, 0, end, {candles.front().time, cover_to}, timeframe.seconds, clock_now());
    // Without a range to vouch for, the candles are not stored at all.
    if (!k.cover) return;
    store->put_later(*key, std::vector<CandleData>(candles.begin(), candles.begin() + static_cast<std::ptrdiff_t>(k.count)),
                     *k.cover);
}

namespace {

// A type of its own lets handle_subscribe tell the time limit from a provider's failure and answer
// with another error code.
struct TimeoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The provider request under a limit: at the limit the request is abandoned. Whichever
// ends first decides, so a provider failure reaches the caller at once with its own
// text (a plain `||` of the two would wait out the timer after a failure).
asio::awaitable<std::vector<CandleData>> fetch_with_limit(std::shared_ptr<Provider> provider, const std::string& instrument,
                                                          Timeframe timeframe, double seconds) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
    // order lists the operations by when they ended: 0 is the request, 1 the timer. wait_for_one
    // cancels the one still running, and the request's exception arrives as a value in failure
    // instead of being thrown.
    auto [order, failure, candles, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, fetch_latest(provider, instrument, timeframe, 500), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1) throw TimeoutError("timeout");
    if (failure) std::rethrow_exception(failure);
    // The explicit move is needed: a structured binding is not moved implicitly on return, so the
    // list would be copied.
    co_return std::move(candles);
}

}  // namespace

// The variable holds milliseconds and the result is in seconds: 1500 gives 1.5. Text that does not
// parse to its end, zero, negative and infinite values fall back to 10 seconds.
double subscribe_time_limit() {
    if (const char* text = std::getenv("BRIVANTA_TEST_SUBSCRIBE_TIMEOUT_MS")) {
        char* end = nullptr;
        const double ms = std::strtod(text, &end);
        if (end != text && *end == '\0' && std::isfinite(ms) && ms > 0) return ms / 1000.0;
    }
    return 10.0;
}

CandleTable sorted_candle_table(const std::vector<CandleData>& candles) {
    // Sorts positions rather than candles, which leaves the caller's list untouched: times 30, 10,
    // 20 give the order 1, 2, 0. The stable sort keeps candles of equal time as they came.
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

// Sends what the buffer holds at this moment, so set_history has to come first. The forming candle
// goes last, after the complete ones, and the studies follow in a message of their own when there
// are any.
void send_history(DataManager& dm, const Config& config, const SafeSend& safe_send) {
    CandleTable table = dm.candle_table();
    IndicatorSet indicators = calculate_indicators(table, config.indicators());
    Writer w;
    w.reserve(table.rows() * 120 + 256);
    w.begin_object().field("type", "history").field("instrument", dm.instrument).field("timeframe", dm.timeframe);
    w.key("candles").begin_array();
    for (const auto& c : dm.candles) json_out::write(w, to_candle(c));
    if (dm.current_candle) json_out::write(w, to_candle(*dm.current_candle));
    w.end_array().key("indicators");
    json_out::write(w, indicators);
    w.end_object();
    safe_send.text(w.take());
    if (std::string studies = studies_data_text(dm); !studies.empty()) safe_send.text(std::move(studies));
}

void send_live_drawings(const std::string& instrument, const SafeSend& safe_send) {
    // The instrument comes from the request, so it is cut to its last path component and checked
    // before it becomes part of a file name. The message below still carries the full instrument.
    const std::string drawings_name = fsutil::last_component(instrument);
    if (fsutil::name_problem(drawings_name)) return;
    const std::optional<std::string> text =
        fsutil::read_regular_file(std::filesystem::path("drawings") / (drawings_name + ".json"));
    if (!text) return;
    // Drawings are an extra: a file that does not parse is passed over without a message, and the
    // subscription goes on.
    try {
        safe_send(protocol::DrawingsLoaded{instrument, json_text::parse(*text), false});
        log_line("[SERVER] Drawings auto-loaded for " + instrument);
    } catch (const std::exception&) {
    }
}

// ---------------------------------------------------------------- subscribe

namespace {

// The newest `count` stored candles of the series (those of its latest covered range),
// oldest first; none without a store.
std::vector<CandleData> stored_latest(const SharedState& shared, const Provider& provider, const std::string& instrument,
                                      Timeframe timeframe, std::size_t count) {
    std::vector<CandleData> out;
    if (!shared.store) return out;
    const std::optional<SeriesKey> key = provider.series(instrument, timeframe);
    if (!key) return out;
    const std::vector<TimeRange> ranges = shared.store->coverage(*key, std::numeric_limits<std::int64_t>::min());
    if (ranges.empty()) return out;
    const TimeRange last = ranges.back();
    const std::int64_t span = timeframe.seconds * static_cast<std::int64_t>(count);
    // The start is held at the beginning of the latest range, so the read does not reach across a
    // gap into older candles. For 500 candles of 300 seconds the span is 150000; a range from
    // 1000000 to 1090000 is then read from 1000000, not from 940000.
    shared.store->read(*key, {std::max(last.from, last.to - span), last.to}, count, out);
    return out;
}

asio::awaitable<void> handle_subscribe(const ojson& data, ClientSession& client) {
    SharedState& shared = client.shared();
    const SafeSend& safe_send = client.send();
    const ojson& cfg = shared.config.data;
    // The request's instrument wins, then the configured default, then the built-in one. Slashes
    // become underscores, so GBP/USD and GBP_USD open the same chart.
    const std::string instrument = slash_to_underscore(
        values::text_of(values::get(data, "instrument", values::get(cfg, "default_instrument", "GBP_USD"))));
    const std::string timeframe_text =
        values::to_text(values::get(data, "timeframe", values::get(cfg, "default_timeframe", "M5")));
    const std::optional<Timeframe> timeframe = Timeframe::parse(timeframe_text);
    if (!timeframe) {
        // The chart shown stays as it is.
        safe_send.error("Temporalidad no v\xC3\xA1lida: " + timeframe_text, "timeframe_invalid");
        co_return;
    }

    log_line("");
    log_line("[SERVER] Subscribing: " + instrument);
    // The old feed is stopped before the buffer is exchanged. It holds its own pointer to the old
    // buffer, so a late tick cannot land in the new one.
    client.stop_stream();
    auto dm = std::make_shared<DataManager>(2000);
    dm->studies.set(client.dm->studies.setups());   // the chart's studies go on with it
    // Has to follow the copying of the studies, which reads the old buffer. From here on, messages
    // that arrive during the fetch meet the new, still empty buffer.
    client.dm = dm;
    // The provider of this moment: the stream keeps it if the configuration is saved meanwhile.
    const LiveFeed feed{instrument, *timeframe, dm, safe_send, client.shared_ptr(),
                        shared.market_data().provider(instrument)};

    try {
        log_line("[SERVER] Fetching candles...");
        std::vector<CandleData> candles;
        std::exception_ptr failure;
        std::string error_message;
        const char* error_code = "subscribe_failed";
        if (!feed.provider) throw std::runtime_error("No provider for " + instrument);
        try {
            candles = co_await fetch_with_limit(feed.provider, instrument, *timeframe, subscribe_time_limit());
        } catch (const TimeoutError&) {
            // The time limit is recast as a provider failure, so it takes the same path as an
            // unreachable provider: stored candles if there are any, and a feed that keeps asking.
            error_message = "Timeout loading " + instrument;
            error_code = "subscribe_timeout";
            failure = std::make_exception_ptr(
                provider::Failure(error_message, "el proveedor no respondi\xC3\xB3 a tiempo"));
        } catch (const provider::Failure& e) {
            // A failure that will not pass goes to the outer handler: the page gets the error and
            // no feed is started, since asking again would not help.
            if (!e.transient) throw;
            log_line(std::string("[SERVER] Error: ") + e.what());
            error_message = e.what();
            failure = std::current_exception();
        }
        if (failure) {
            // The provider is out of reach: the chart opens from the store when it holds the
            // series, else the page is told; either way the feed keeps asking the provider.
            std::vector<CandleData> stored = stored_latest(shared, *feed.provider, instrument, *timeframe, 500);
            if (stored.empty()) {
                safe_send.error(error_message, error_code);
                // The buffer stays empty here, and that is how catch_up knows to send a full
                // history once the provider answers. The failure handed over makes the feed pause
                // before its first request.
                client.start_stream(run_feed(feed, FeedStart::failed, failure));
                co_return;
            }
            log_line("[STORE] " + std::to_string(stored.size()) + " candles read locally for " + instrument +
                     " (provider unreachable)");
            dm->set_history(stored, instrument, timeframe->code);
            send_history(*dm, shared.config, safe_send);
            send_live_drawings(instrument, safe_send);
            client.start_stream(run_feed(feed, FeedStart::offline, failure));
            co_return;
        }
        log_line("[SERVER] Received " + std::to_string(candles.size()) + " candles.");
        if (!candles.empty())
            keep_in_store(shared.store, *feed.provider, instrument, *timeframe, candles, candles.back().time, true);
        dm->set_history(candles, instrument, timeframe->code);
        // The history is sent before the feed starts, so the page has its candles before the first
        // candle_update refers to them.
        send_history(*dm, shared.config, safe_send);
        log_line("[SERVER] History sent to queue.");
        client.start_stream(run_feed(feed, FeedStart::live, nullptr));
        send_live_drawings(instrument, safe_send);
    } catch (const std::exception& e) {
        // Cancellation is no error for the page: it goes on up, so that the task ends.
        if (is_cancellation(std::current_exception())) throw;
        log_line(std::string("[SERVER] Error: ") + e.what());
        safe_send.error(e.what(), "subscribe_failed");
    }
}

// ---------------------------------------------------------------- load_more

// `dm` is the connection's buffer when the message arrived.
asio::awaitable<void> handle_load_more(const ojson& data, ClientSession& client) {
    // A subscribe during the wait replaces client.dm. Holding this pointer keeps the old buffer
    // alive and puts the older candles into the chart they were asked for.
    const std::shared_ptr<DataManager> dm = client.dm;
    const SafeSend& safe_send = client.send();
    // What the request reaches across its wait is held here, not borrowed from the session.
    const std::shared_ptr<SharedState> shared = client.shared_ptr();
    const ojson instrument = values::get(data, "instrument", dm->instrument);
    const ojson timeframe = values::get(data, "timeframe", dm->timeframe);
    const ojson before_time = values::get(data, "before_time", nullptr);
    // At least one candle is asked for and at most the page limit, so a count of 0 or below
    // becomes 1.
    const std::int64_t count =
        std::clamp<std::int64_t>(values::to_int(values::get(data, "count", 300)), 1, limits::kHistoryPage);
    // A missing, null or zero bound gets no answer at all.
    if (!values::truthy(before_time)) co_return;
    const std::optional<Timeframe> tf = Timeframe::parse(values::to_text(timeframe));
    if (!tf) {
        // Answered like any page that fails, so the page's pending requests stay in order.
        safe_send.error("Temporalidad no v\xC3\xA1lida: " + values::to_text(timeframe), "timeframe_invalid");
        safe_send.text(empty_historical_data(instrument));
        co_return;
    }

    // Candles of another alignment (days closing at 17:00 New York) are kept apart.
    std::string key =
        values::to_text(instrument) + "_" + values::to_text(timeframe) + "_" + values::to_text(before_time);
    if (const auto p = shared->market_data().provider(values::to_text(instrument)); p && !p->alignment(*tf).empty())
        key += "_" + std::string(p->alignment(*tf));
    if (const auto* cached = shared->page_cache.find(key)) {
        log_line("[Cache HIT] " + key);
        const std::vector<CandleData> page = *cached;
        CandleTable table = sorted_candle_table(page);
        IndicatorSet ind = page_indicators(table, *dm, shared->config.indicators());
        // A full page suggests that there is more: 300 candles for a count of 300 set has_more,
        // 120 do not.
        safe_send.text(historical_data_text(instrument, page, ind, static_cast<std::int64_t>(page.size()) >= count));
        co_return;
    }

    try {
        log_line("[Cache MISS] Fetching " + std::to_string(count) + " candles before " + values::to_text(before_time) +
                 " for " + values::to_text(instrument));
        // A bound that is truthy but not a number, such as a text, ends in the handler below and
        // is answered with an empty page.
        if (!before_time.is_number())
            throw std::invalid_argument("before_time is " + std::string(before_time.type_name()) + ", not a number");
        const double bound = before_time.get<double>();
        const std::string name = values::to_text(instrument);
        const int n = static_cast<int>(count);
        // Candles stored before are read locally; the provider is asked for the rest.
        const std::shared_ptr<CandleStore> store = shared->store;
        // Rounding up keeps a candle at 1000 before a bound of 1000.5. The clamp comes first
        // because converting a double outside the range of int64 is undefined.
        const std::int64_t bound_time = static_cast<std::int64_t>(std::ceil(std::clamp(bound, -1e15, 1e15)));
        const std::shared_ptr<Provider> provider = shared->market_data().provider(name);
        if (!provider) throw std::runtime_error("No provider for " + name);
        std::optional<SeriesKey> series;
        if (store) series = provider->series(name, *tf);
        std::optional<std::vector<CandleData>> stored;
        // The store answers with a page or with nothing; in the second case the provider is asked
        // for all n candles.
        if (series) stored = store->page_before(*series, bound_time, static_cast<std::size_t>(n));
        // (No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.)
        std::vector<CandleData> page;
        if (stored) {
            log_line("[STORE] " + std::to_string(stored->size()) + " candles read locally for " + name);
            page = std::move(*stored);
        } else {
            page = co_await provider->get_candles_before(name, *tf, bound, n);
            // A last candle that ends before the bound may be the provider's forming one
            // (a bound past its present): only one followed by the bound's candle is sure.
            const bool last_may_form = !page.empty() && page.back().time + tf->seconds < bound_time;
            // With 300-second candles and a bound of 12000, a last candle at 11700 ends at the
            // bound and counts as complete. One at 11400 ends at 11700, short of the bound, and is
            // left out of the store.
            keep_in_store(store, *provider, name, *tf, page, bound_time, last_may_form);
        }
        if (page.empty()) {
            safe_send.text(empty_historical_data(instrument));
            co_return;
        }
        // Empty pages have returned above and are not cached, so a later request for the same
        // bound asks again.
        shared->page_cache.store(key, page);
        CandleTable table = sorted_candle_table(page);
        // Has to run before the page is prepended: page_indicators takes its context from the
        // front of the buffer, which would afterwards be the page itself.
        IndicatorSet ind = page_indicators(table, *dm, shared->config.indicators());
        dm->prepend_candles(page);
        safe_send.text(historical_data_text(instrument, page, ind, static_cast<std::int64_t>(page.size()) >= count));
        // The studies are worked out after the prepend, so their values take in the older candles.
        if (std::string studies = studies_data_text(*dm); !studies.empty()) safe_send.text(std::move(studies));
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        log_line(std::string("[ERROR] handle_load_more: ") + e.what());
        safe_send.text(empty_historical_data(instrument));
    }
}

// The live chart's studies: kept for the chart and the next ones the connection
// subscribes to; answered with their values when the buffer holds candles.
asio::awaitable<void> handle_set_studies(const ojson& data, ClientSession& client) {
    const auto req = protocol::read_request<protocol::SetStudies>(data);
    // A plain reference is enough, as nothing here waits and so no other message can exchange the
    // buffer meanwhile.
    DataManager& dm = *client.dm;
    dm.studies.set(read_studies_request(req.studies));
    if (!dm.candles.empty() || dm.current_candle) client.send().text(studies_data_text(dm, true));
    // Makes the function a coroutine; without it there would be no awaitable to return.
    co_return;
}

}  // namespace

namespace {
struct LiveCommand {
    std::string_view type;
    asio::awaitable<void> (*run)(const ojson& data, ClientSession& client);
};
// Both lookups below read this table, so a new entry is recognised and dispatched at once. A
// change of timeframe is a full subscribe with a new buffer and feed, and its message may name the
// instrument too, or else the default applies.
constexpr LiveCommand kLiveCommands[] = {
    {"subscribe", handle_subscribe},
    {"change_timeframe", handle_subscribe},
    {"load_more", handle_load_more},
    {"set_studies", handle_set_studies},
};
}  // namespace

bool is_live_command(std::string_view type) {
    return std::any_of(std::begin(kLiveCommands), std::end(kLiveCommands),
                       [&](const LiveCommand& c) { return c.type == type; });
}

asio::awaitable<void> handle_live_message(const ojson& data, ClientSession& client) {
    const std::string dtype = values::get(data, "type", "").get<std::string>();
    const ReplayEngine& engine = client.shared().engine;
    // While a replay session has an instrument, live requests are dropped with a log line and no
    // answer to the page.
    if (engine.session() && !engine.session()->instrument.empty()) {
        log_line("[SERVER] Ignoring live '" + dtype + "' request because backtest is active.");
        co_return;
    }
    for (const LiveCommand& c : kLiveCommands)
        if (c.type == dtype) {
            co_await c.run(data, client);
            co_return;
        }
}

// ---------------------------------------------------------------- stream

std::string candle_update_text(const std::string& instrument, const ojson& candle, const ojson& indicators_update,
                               const Tick& tick, std::string_view studies) {
    Writer w;
    w.reserve(512);
    w.begin_object()
        .field("type", "candle_update")
        .field("instrument", instrument)
        .field("candle", candle)
        .field("indicators_update", indicators_update)
        .key("tick");
    json_out::write(w, tick);
    // The studies are JSON text already, so they go in unescaped; as a string value the page would
    // receive quoted text instead of an object.
    if (!studies.empty()) w.key("studies").raw(studies);
    w.end_object();
    return w.take();
}

void local_price_callback(const Tick& tick, const std::string& instrument, DataManager* dm,
                          const SafeSend& safe_send, const Config& config) {
    try {
        // A tick for an instrument the buffer does not hold is dropped, so it cannot mix into
        // another chart's candles.
        if (!dm || dm->instrument != instrument) return;
        // Closing comes before adding, so the tick counts towards the next candle. A 300-second
        // candle that began at 12000 takes a tick at 12299 and is closed by one at 12300.
        if (dm->current_candle && tick.time >= dm->current_candle->time + timeframe_seconds(dm->timeframe))
            dm->close_candle();
        dm->add_tick(tick);
        CandleTable table = dm->candle_table();
        if (table.empty()) return;
        ojson last = dm->last_candle_object();
        ojson update = update_last_candle(table, last, config.indicators());
        safe_send.text(candle_update_text(instrument, last, update, tick, forming_studies_json(*dm)));
    } catch (...) {
    }
}

}  // namespace bv
