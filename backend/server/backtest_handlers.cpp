#include "server/backtest_handlers.h"
#include "domain/json_out.h"

#include "server/protocol/requests.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <typeinfo>

#include "domain/higher_timeframe.h"
#include "domain/indicators.h"
#include "domain/replay_engine.h"
#include "domain/time_zone.h"
#include "providers/candle_store_ref.h"
#include "server/protocol/challenge_messages.h"
#include "server/protocol/replay_messages.h"
#include "server/review_handlers.h"
#include "server/protocol/study_messages.h"
#include "server/client_session.h"
#include "server/config.h"
#include "server/minute_feed.h"
#include "server/session_keeper.h"
#include "server/shared_state.h"
#include "support/fsutil.h"
#include "support/limits.h"
#include "support/log.h"
#include "support/tasks.h"
#include "support/values.h"

namespace bv {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json_text::Writer;

namespace {

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    return __builtin_sub_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::min() : r;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}


// A replay's name: display text of at most kMaxNameChars characters, without control
// characters. The problem for the trader, or nothing.
constexpr std::size_t kMaxNameChars = 120;
std::optional<std::string> name_problem(const std::string& name) {
    if (values::utf8_chars(name) > kMaxNameChars)
        return "El nombre de la sesi\xC3\xB3n es demasiado largo (m\xC3\xA1ximo " + std::to_string(kMaxNameChars) +
               " caracteres)";
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return std::string("El nombre de la sesi\xC3\xB3n no puede tener caracteres de control");
    return std::nullopt;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The failure with what can be told of it (where, its type and text), on standard error.
void log_failure_detail(const char* where, const std::exception& e) {
    std::string type = typeid(e).name();
    int status = 0;
    if (char* readable = abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status)) {
        if (status == 0) type = readable;
        std::free(readable);
    }
    log_error(std::string("Failure in ") + where + ": " + type + ": " + e.what());
}

// Sorted candles, their indicator set (computed over every loaded candle, so the raw
// arrays stay aligned with the candle list whatever its length) and candle objects.
struct PreparedHistory {
    std::vector<Candle> candles;
    IndicatorSet indicators;
};

PreparedHistory prepare_history(std::vector<CandleData> loaded, const ojson& indicator_config) {
    const auto by_time = [](const CandleData& a, const CandleData& b) { return a.time < b.time; };
    if (!std::is_sorted(loaded.begin(), loaded.end(), by_time)) std::stable_sort(loaded.begin(), loaded.end(), by_time);
    CandleTable table;
    table.reserve(loaded.size());
    for (const auto& c : loaded) table.push(c);
    PreparedHistory out;
    out.indicators = calculate_indicators(table, indicator_config);
    out.candles.reserve(loaded.size());
    for (const auto& c : loaded) out.candles.push_back(to_candle(c));
    return out;
}

// The same, computed on the worker thread: months of history take long enough to be
// felt by every other connection if the event loop did it.
asio::awaitable<PreparedHistory> prepare_history_off_loop(std::vector<CandleData> loaded, const Config& config) {
    PreparedHistory h;
    const ojson indicator_config = config.indicators();
    std::function<void()> work = [&] { h = prepare_history(std::move(loaded), indicator_config); };
    co_await run_off_loop(std::move(work));
    co_return h;
}

// `code` names the kind of failure for the page; the text is for the trader.
void send_error(const SafeSend& safe_send, const std::string& text, const char* code) { safe_send.error(text, code); }

// The code of the error that ends a backtest load.
constexpr const char* kLoadFailed = "backtest_load_failed";

ProgressCb progress_sender(SafeSend safe_send) {
    return [safe_send](int percent, std::int64_t count) -> asio::awaitable<void> {
        safe_send(protocol::BacktestProgress{percent, count});
        co_return;
    };
}

// How many of the last shown candles a window holds after the current one.
constexpr std::int64_t kWindow = 500;

// The shown candles (base candles, or the view's periods) of the window that ends at the
// current one, with their indicator points, and where the window starts.
struct ShownWindow {
    HigherTimeframeView view;
    std::int64_t offset = 0;
};

ShownWindow shown_window(const ReplayEngine& engine) {
    const std::int64_t cur = shown_index(engine);
    const std::int64_t from = std::max<std::int64_t>(0, cur - kWindow);
    return {shown_range(engine, from, cur + 1), from};
}

// replay_studies for the shown candles from `from` to the current one, when the main chart
// has studies.
void send_studies(const ReplayEngine& engine, const SafeSend& safe_send, std::int64_t from) {
    if (std::string text = replay_studies_message(engine, from); !text.empty()) safe_send.text(std::move(text));
}
// The same for the window that ends at the current candle.
void send_window_studies(const ReplayEngine& engine, const SafeSend& safe_send) {
    send_studies(engine, safe_send, shown_index(engine) - kWindow);
}

// The first window of a session, ending at the current candle: replay_window after a
// load; backtest_timeframe_changed, with the days loaded and what the chart now shows,
// after a timeframe change.
std::string window_message(const ReplayEngine& engine, const std::string& target_date,
                           const std::string* tf_change_from_date = nullptr) {
    const ReplayState& st = *engine.session();
    const ShownWindow win = shown_window(engine);
    Writer w;
    w.begin_object().field("type", tf_change_from_date ? "backtest_timeframe_changed" : "replay_window").key("candles");
    json_out::write(w, win.view.candles);
    w.key("indicators");
    json_out::write_points(w, win.view.indicators);
    w.key("all_indicators");
    json_out::write_points(w, win.view.indicators);
    w.field("target_date", target_date);
    if (tf_change_from_date)
        w.field("from_date", *tf_change_from_date).field("instrument", st.instrument).field("timeframe", shown_timeframe(engine));
    w.field("current_index", shown_index(engine))
        .field("global_offset", win.offset)
        .field("total", shown_total(engine))
        .field("has_more_history", win.offset > 0)
        .field("balance", st.balance);
    json_out::write_trade_lists(w, st);
    if (tf_change_from_date) w.key("instrument_info").value(instrument_json(st.instrument_info));
    w.field("session_id", st.session_id).field("clock", st.replayed_moment());
    w.end_object();
    return w.take();
}

// Where a jump asked to go and whether it was moved to the first candle.
struct JumpInfo {
    std::int64_t time;
    bool clamped;
};

// replay_rewind: the replay as it stands, the window of candles that ends at the current
// one (`global_offset` says where it starts; older ones are paged). A jump's answer
// (replay_jump) has the same members, with `time` and `clamped` before the window's place.
std::string rewind_message(const ReplayEngine& engine, const JumpInfo* jump = nullptr) {
    const ReplayState& st = *engine.session();
    const ShownWindow win = shown_window(engine);
    Writer w;
    w.begin_object().field("type", jump ? "replay_jump" : "replay_rewind").key("candles");
    json_out::write(w, win.view.candles);
    w.key("indicators");
    json_out::write_points(w, win.view.indicators);
    w.field("current_index", shown_index(engine)).field("total", shown_total(engine));
    json_out::write_trade_lists(w, st);
    w.field("balance", st.balance).key("stats");
    json_out::write(w, engine.get_statistics());
    if (jump) w.field("time", jump->time).field("clamped", jump->clamped);
    w.field("global_offset", win.offset).field("has_more_history", win.offset > 0);
    w.field("session_id", st.session_id).field("clock", st.replayed_moment());
    w.end_object();
    return w.take();
}

// The charts beside the replay, whole, with their studies, when the page shows some.
void send_htf_view(const ReplayEngine& engine, const SafeSend& safe_send) {
    for (auto& side : side_charts_messages(engine)) safe_send.text(std::move(side));
}

// trade_opened / trade_closed / trade_modified: type, trade, balance, trade lists, stats;
// trade_partially_closed then `remaining`, the open trade with the rest of the lots.
std::string trade_event_message(const ReplayEngine& engine, const char* type, const Trade& trade,
                                const Trade* remaining = nullptr) {
    const ReplayState& st = *engine.session();
    Writer w;
    w.begin_object().field("type", type).key("trade");
    json_out::write(w, trade);
    w.field("balance", st.balance);
    json_out::write_trade_lists(w, st);
    w.key("stats");
    json_out::write(w, engine.get_statistics());
    if (remaining) {
        w.key("remaining");
        json_out::write(w, *remaining);
    }
    w.field("session_id", st.session_id);
    w.end_object();
    return w.take();
}

// ---------------------------------------------------------------- load and TF change tasks

struct LoadJob {
    std::shared_ptr<SharedState> shared;
    SafeSend safe_send;
    std::string instrument, timeframe, from_date, target_date;
    double balance;
    std::optional<std::int64_t> start_time;   // the exact start; else midnight UTC of target_date
    std::string name;
    std::optional<std::string> end_date;
    bool blind = false;
    std::optional<ChallengeRules> challenge;
};

// A number in [0, 1) for the start of a blind backtest.
double random_unit() {
    static std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

asio::awaitable<void> run_loading(LoadJob job) {
    try {
        std::vector<CandleData> loaded = co_await job.shared->loader()(job.instrument, job.timeframe, job.from_date,
                                                                        progress_sender(job.safe_send));
        cut_at_end_date(loaded, job.end_date);
        if (loaded.empty()) {
            send_error(job.safe_send, "No se encontraron datos para este periodo", kLoadFailed);
            co_return;
        }
        log_line("Calculando indicadores para " + std::to_string(loaded.size()) + " velas...");
        PreparedHistory h = co_await prepare_history_off_loop(std::move(loaded), job.shared->config);
        log_line("Indicadores calculados.");
        ReplayEngine& engine = job.shared->engine;
        const std::size_t total = h.candles.size();
        // A blind backtest starts on a candle chosen at random; the page hides its date.
        ojson start = job.start_time ? ojson(*job.start_time) : ojson(job.target_date);
        if (job.blind) {
            const Candle& first = h.candles[static_cast<std::size_t>(blind_start_index(h.candles, job.timeframe, random_unit()))];
            start = first.time;
            job.target_date = utc_date(first.time);
        }
        log_line("[REPLAY-ENGINE] Iniciando sesi\xC3\xB3n de backtest con historial...");
        engine.start_session(std::move(h.candles), instrument_record(job.instrument), job.timeframe, job.balance,
                             std::move(h.indicators), job.from_date, start);
        engine.set_target_date(job.target_date);
        engine.set_name(job.name);
        engine.set_end_date(job.end_date);
        if (job.blind) engine.set_blind(BlindState::hidden);
        const TradingCosts costs = trading_costs_for(job.shared->config.data, job.instrument);
        engine.set_costs(costs.spread_pips, costs.commission_per_lot);
        engine.set_ny_close(ny_close_days(job.shared->config.data, job.instrument));
        engine.set_challenge(job.challenge);
        log_line("[REPLAY-ENGINE] Sesi\xC3\xB3n lista. \xC3\x8Dndice de inicio localizado.");

        job.safe_send(protocol::BacktestLoaded{protocol::session_info(*engine.session()), static_cast<std::int64_t>(total), job.instrument,
                                               job.timeframe, job.balance, job.from_date, job.target_date,
                                               instrument_json(engine.session()->instrument_info),
                                               costs.spread_pips, costs.commission_per_lot,
                                               engine.session()->session_id, engine.session()->challenge});

        const std::int64_t start_idx = engine.session()->current_index;
        job.safe_send.text(window_message(engine, job.target_date));
        log_line("[REPLAY-ENGINE] Backtest listo. Ventana enviada: " +
                 std::to_string(std::min<std::int64_t>(start_idx, kWindow) + 1) +
                 " velas. Futuro oculto tras el \xC3\xADndice global " + std::to_string(start_idx));
        job.shared->keeper.watch(engine, job.safe_send);   // where its automatic saves start from
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) {
            log_line("Carga de backtest cancelada por el usuario.");
            co_return;
        }
        log_failure_detail("backtest load", e);
        send_error(job.safe_send, std::string("Error cargando backtest: ") + e.what(), kLoadFailed);
    }
}

struct TfJob {
    std::shared_ptr<SharedState> shared;
    SafeSend safe_send;
    std::string instrument, new_tf, current_date, session_id;
    std::optional<std::string> end_date;
};

// A timeframe below the session's: its candles are loaded and become the session's, the
// replay standing exactly where it stood (finer candles nest in coarser ones) with the
// account as it is when the load ends.
asio::awaitable<void> run_tf_change(TfJob job) {
    try {
        const std::int64_t day = parse_ymd_or_throw(job.current_date) - date_buffer_days(job.new_tf) * 86400LL;
        const std::string first_day = utc_date(day);
        log_line("[SERVER] Changing TF to " + job.new_tf + " (a finer series, loaded from " + first_day + ")");
        std::vector<CandleData> loaded =
            co_await job.shared->loader()(job.instrument, job.new_tf, first_day, progress_sender(job.safe_send));
        cut_at_end_date(loaded, job.end_date);
        PreparedHistory h = co_await prepare_history_off_loop(std::move(loaded), job.shared->config);
        ReplayEngine& engine = job.shared->engine;
        const ReplayState* old = engine.session();
        if (!old || old->session_id != job.session_id) {
            log_line("[SERVER] Timeframe change to " + job.new_tf + " dropped: the replay it was asked for has been replaced");
            co_return;
        }
        // Orders placed or steps taken while this loaded are kept: the account and the
        // clock are taken as they stand now.
        engine.change_base(std::move(h.candles), job.new_tf, std::move(h.indicators), first_day);
        job.safe_send.text(window_message(engine, job.current_date, &first_day));
        send_window_studies(engine, job.safe_send);
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) {
            log_line("[SERVER] Timeframe change cancelled.");
            co_return;
        }
        log_failure_detail("timeframe change", e);
        log_line(std::string("Error en cambio de TF: ") + e.what());
        send_error(job.safe_send, std::string("Error cambiando la temporalidad: ") + e.what(), "replay_tf_failed");
    }
}

// ---------------------------------------------------------------- branches

void backtest_start(const ojson& data, ClientSession& client) {
    const auto req = protocol::read_request<protocol::BacktestStart>(data);
    const std::string instrument = slash_to_underscore(req.instrument);
    const std::string timeframe(req.timeframe.text());
    const auto refuse = [&](const std::string& text) { send_error(client.send(), text, kLoadFailed); };
    if (auto problem = name_problem(req.name)) return refuse(*problem);
    std::optional<std::string> end_date;
    if (const std::string end = trim(req.end_date).substr(0, trim(req.end_date).find('T')); !end.empty()) {
        if (!end_date_limit(end)) return refuse("Fecha final no v\xC3\xA1lida: " + end + " (se espera AAAA-MM-DD)");
        end_date = end;
    }
    std::string target = trim(req.from_date);
    target = target.substr(0, target.find('T'));
    std::string from_date;
    if (req.blind) {
        // The start is chosen once the history is loaded: load the span a blind start may
        // come from, with the warm-up before it.
        const std::int64_t until = end_date ? *end_date_limit(*end_date) : unix_now();
        from_date = utc_date(until - std::int64_t{blind_span_days(timeframe) + date_buffer_days(timeframe)} * 86400);
        target.clear();
    } else {
        try {
            // A start given to the second may lie before midnight UTC of its date (a day in a
            // zone east of UTC): the buffer counts from the earlier of the two.
            std::int64_t begin = parse_ymd_or_throw(target);
            if (req.start_time) begin = std::min(begin, *req.start_time);
            from_date = utc_date(begin - date_buffer_days(timeframe) * 86400LL);
        } catch (const std::exception& e) {
            log_line(std::string("[SERVER] Error calculating buffer date: ") + e.what());
            target = "2024-01-01";
            from_date = "2024-01-01";
        }
        if (end_date && *end_date <= target)
            return refuse("La fecha final (" + *end_date + ") debe ser posterior a la de inicio (" + target + ")");
    }
    std::optional<ChallengeRules> challenge;
    try {
        if (!req.challenge.is_null()) challenge = read_challenge_rules(req.challenge);
    } catch (const ChallengeError& e) {
        send_error(client.send(), e.what(), ChallengeError::code);
        return;
    }
    // A challenge's account size is the replay's starting balance.
    const double balance = challenge && challenge->account_size > 0 ? challenge->account_size : req.balance;
    // A balance outside this would give figures no session file can hold.
    if (!std::isfinite(balance) || balance <= 0 || balance > limits::kMaxBalance) {
        send_error(client.send(),
                   "Balance inicial no v\xC3\xA1lido: " + json_text::real_text(balance) +
                       " (debe ser un n\xC3\xBAmero mayor que 0 y de hasta " + json_text::real_text(limits::kMaxBalance) + ")",
                   kLoadFailed);
        return;
    }
    log_line("[SERVER] Backtest Start: " + instrument + " | TF: " + timeframe + " | Target: " +
             (req.blind ? std::string("(a ciegas)") : target) + " (Loading from " + from_date + ")" +
             (end_date ? " | End: " + *end_date : std::string()));
    client.start_load(run_loading(LoadJob{client.shared_ptr(), client.send(), instrument, timeframe, from_date, target,
                                          balance, req.start_time, req.name, end_date, req.blind, challenge}));
}

// A timeframe change never moves the replay's clock nor touches the account: the
// session's own timeframe or a higher one is a view of the revealed candles; a finer one
// is loaded and stands on the same clock.
void backtest_change_timeframe(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    if (!engine.session() || engine.session()->instrument.empty()) return;
    const std::string new_tf(protocol::read_request<protocol::ChangeTimeframe>(data).timeframe.text());
    const ReplayState& st = *engine.session();
    std::string current_date = st.from_date;
    if (const Candle* c = st.current_candle(); c && c->time != 0) current_date = local_date(c->time);
    client.shared().stop_play();
    if (set_view(engine, new_tf, client.shared().config.indicators())) {
        client.shared().cancel_load();   // a finer series still loading is no longer wanted
        log_line("[SERVER] Changing TF to " + new_tf + ": a view of the " + st.granularity +
                 " candles, the replay's clock stays at " + iso_utc(st.replayed_moment(), 0));
        client.send().text(window_message(engine, current_date, &st.from_date));
        send_window_studies(engine, client.send());
        return;
    }
    if (!valid_higher_timeframe(st.granularity, new_tf)) {
        send_error(client.send(), "Temporalidad no v\xC3\xA1lida: " + new_tf, "replay_tf_invalid");
        return;
    }
    client.start_load(run_tf_change(TfJob{client.shared_ptr(), client.send(), st.instrument, new_tf, current_date,
                                          st.session_id, st.end_date}));
}

// A forward step of `count` shown candles: one replay_candle per revealed candle (while
// the chart shows a view, per period the step reached, the first one completed), then one
// hit message per trade closed on them.
void step_forward_and_send(ReplayEngine& engine, const SafeSend& safe_send, std::int64_t count) {
    // Nothing lies beyond the last candle (the end date's, or the history's): said again.
    if (count > 0 && engine.session()->at_last_candle()) {
        safe_send(replay_ended_message(*engine.session()));
        return;
    }
    auto [revealed, closed] = engine.step_forward(base_bars_forward(engine, count));
    if (shows_view(engine) && !revealed.empty()) {
        const auto [periods, first] = view_periods_since(engine, revealed.front().time);
        // Points and periods are both in time order: one pass over each series.
        std::array<std::size_t, kSeriesCount> next{};
        for (std::size_t i = 0; i < periods.candles.size(); ++i) {
            const Candle& c = periods.candles[i];
            PerSeries<std::optional<IndicatorPoint>> points{};
            for (std::size_t k = 0; k < kSeriesCount; ++k) {
                const auto& pts = periods.indicators.points[k];
                while (next[k] < pts.size() && pts[next[k]].time < c.time) ++next[k];
                if (next[k] < pts.size() && pts[next[k]].time == c.time) points[k] = pts[next[k]];
            }
            safe_send.text(step_candle_message(engine, c, points, first + static_cast<std::int64_t>(i),
                                               shown_total(engine)));
        }
    } else {
        for (const auto& c : revealed) safe_send.text(step_candle_message(engine, c));
    }
    if (!revealed.empty())
        if (std::string text = replay_studies_since(engine, revealed.front().time); !text.empty())
            safe_send.text(std::move(text));
    for (const auto& t : closed) safe_send.text(step_hit_message(engine, t));
    if (!revealed.empty())
        for (auto& side : side_charts_messages(engine, revealed.front().time)) safe_send.text(std::move(side));
}

// A rewind to the end of shown candle `index`.
void rewind_to_shown_and_send(ReplayEngine& engine, const SafeSend& safe_send, std::int64_t index) {
    const std::int64_t target = base_index_of_shown(engine, index);
    engine.step_backward(engine.session()->current_index - target);
    safe_send.text(rewind_message(engine));
    send_window_studies(engine, safe_send);
    send_htf_view(engine, safe_send);
}

// A backward step of `count` shown candles: to the end of the shown candle that many
// before the current one (while a view is shown, one step back from a forming period
// ends at the end of the period before it).
void step_backward_and_send(ReplayEngine& engine, const SafeSend& safe_send, std::int64_t count) {
    rewind_to_shown_and_send(engine, safe_send, sat_sub(shown_index(engine), std::max<std::int64_t>(0, count)));
}

// How many shown candles a command moves the replay forward (0: none); the one-minute
// candles the base candles of those steps need are fetched before it runs.
using ForwardBars = std::int64_t (*)(const ojson& data, const ReplayEngine& engine);

std::int64_t step_forward_bars(const ojson& data, const ReplayEngine& engine) {
    const auto req = protocol::read_request<protocol::ReplayStep>(data);
    return req.forward() ? base_bars_forward(engine, req.bars) : 0;
}

void replay_step(const ojson& data, ReplayEngine& engine, const SafeSend& safe_send) {
    const auto req = protocol::read_request<protocol::ReplayStep>(data);
    if (req.forward()) step_forward_and_send(engine, safe_send, req.bars);
    else step_backward_and_send(engine, safe_send, req.bars);
}

// Play stops after the iteration in progress. With `current_index` (the candle the page
// shows), the candles the page was sent but has not shown are stepped back, so the page
// stays where the trader paused; the answer carries the account state there.
void replay_pause(const ojson& data, ReplayEngine& engine, const SafeSend& safe_send) {
    const ReplayState& st = *engine.session();
    if (const auto at = protocol::read_request<protocol::ReplayPause>(data).current_index;
        at && *at >= 0 && *at < shown_index(engine))
        engine.step_backward(st.current_index - base_index_of_shown(engine, *at));
    // The page drops what play sent after it asked to pause: the whole view again.
    send_htf_view(engine, safe_send);
    Writer w;
    w.begin_object().field("type", "replay_paused").field("current_index", shown_index(engine));
    w.field("balance", st.balance);
    json_out::write_trade_lists(w, st);
    w.key("stats");
    json_out::write(w, engine.get_statistics());
    w.field("session_id", st.session_id);
    w.end_object();
    safe_send.text(w.take());
}

// A seek is a step of the distance: forward it reveals every candle on the way (fills,
// stop-losses and take-profits included), backward it rewinds.
std::int64_t seek_target(const ojson& data, const ReplayEngine& engine) {
    const auto req = protocol::read_request<protocol::ReplaySeek>(data);
    const std::int64_t index = req.index, offset = req.frontend_offset;
    const std::int64_t last = shown_total(engine) - 1;
    std::int64_t target = 0;
    if (__builtin_add_overflow(offset, index, &target)) target = offset < 0 ? 0 : last;  // beyond either end
    return std::max<std::int64_t>(0, std::min(target, last));
}

std::int64_t seek_forward_bars(const ojson& data, const ReplayEngine& engine) {
    const std::int64_t target = seek_target(data, engine);
    return target > shown_index(engine) ? base_bars_to_shown(engine, target) : 0;
}

void replay_seek(const ojson& data, ReplayEngine& engine, const SafeSend& safe_send) {
    const std::int64_t target = seek_target(data, engine), cur = shown_index(engine);
    if (target > cur)
        step_forward_and_send(engine, safe_send, target - cur + (shown_forming(engine) ? 1 : 0));
    else
        rewind_to_shown_and_send(engine, safe_send, target);
}

// The moment a jump asks for, in Unix seconds: a number or a text of digits, or a UTC
// date and time text ("YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DDTHH:MM:SS" with an
// optional zone). Nothing for anything else.
std::optional<std::int64_t> jump_moment(const ojson& v) {
    constexpr double kLimit = 1e13;   // far beyond any candle; keeps the arithmetic exact
    if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > kLimit) return std::nullopt;
        return v.is_number_float() ? static_cast<std::int64_t>(std::floor(d)) : v.get<std::int64_t>();
    }
    if (!v.is_string()) return std::nullopt;
    std::string s = trim(v.get<std::string>());
    if (!s.empty() && s.size() <= 13 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::stoll(s);
    if (auto day = parse_ymd(s)) return *day;
    if (s.size() == 16) s += ":00";
    try {
        return parse_rfc3339(s);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ReplayEngine::JumpTarget> jump_target_of(const ojson& data, const ReplayEngine& engine) {
    const auto moment = jump_moment(protocol::read_request<protocol::BacktestJump>(data).time);
    return moment ? engine.jump_target(*moment) : std::nullopt;
}

std::int64_t jump_forward_bars(const ojson& data, const ReplayEngine& engine) {
    const auto target = jump_target_of(data, engine);
    return target ? std::max<std::int64_t>(0, target->index - engine.session()->current_index) : 0;
}

// A jump to a date and time: forward it is a forward step of that many candles (fills,
// stop-losses and take-profits on the way), backward a rewind. It lands on the candle
// whose period holds the moment; a moment before the history lands on the first candle
// (`clamped`); one after the history's end is refused, as the whole rest would show.
void backtest_jump(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    const SafeSend& safe_send = client.send();
    const ojson time = protocol::read_request<protocol::BacktestJump>(data).time;
    const auto moment = jump_moment(time);
    if (!moment) {
        send_error(safe_send,
                   "Fecha y hora no v\xC3\xA1lidas para saltar: " + json_text::dump(time) +
                       " (se espera AAAA-MM-DD HH:MM en UTC o segundos Unix)",
                   "replay_jump_invalid");
        return;
    }
    const auto target = engine.jump_target(*moment);
    if (!target) {
        const ReplayState& st = *engine.session();
        const std::string end = st.all_candles.empty()
                                    ? std::string("sin velas")
                                    : iso_utc(st.all_candles.back().time + timeframe_seconds(st.granularity), 0);
        send_error(safe_send, "La fecha pedida est\xC3\xA1 despu\xC3\xA9s del hist\xC3\xB3rico cargado (termina en " + end + ")",
                   "replay_jump_after_history");
        return;
    }
    client.shared().stop_play();
    const std::int64_t from = engine.session()->current_index;
    std::vector<Trade> closed;
    if (target->index > from) closed = engine.step_forward(target->index - from).second;
    else engine.step_backward(from - target->index);
    const JumpInfo info{*moment, target->clamped};
    safe_send.text(rewind_message(engine, &info));
    send_window_studies(engine, safe_send);
    for (const auto& t : closed) safe_send.text(step_hit_message(engine, t));
    send_htf_view(engine, safe_send);
}

// A chart beside the replay (`slot` 0 to 2, 0 when absent): the session's timeframe or a
// higher one made of whole periods of it, or null/"" for none. Answered with its whole view.
void replay_htf(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    const ReplayState& st = *engine.session();
    const auto req = protocol::read_request<protocol::ReplayHtf>(data);
    const std::int64_t slot = req.slot;
    if (slot < 0 || slot >= static_cast<std::int64_t>(ReplayState::kSideCharts)) {
        send_error(client.send(), "Gr\xC3\xA1" "fico no v\xC3\xA1lido: " + std::to_string(slot), "replay_htf_invalid");
        return;
    }
    const std::string code = req.timeframe ? std::string(req.timeframe->text()) : std::string();
    if (!code.empty()) {
        if (!valid_side_timeframe(code, st.granularity)) {
            send_error(client.send(),
                       "Temporalidad no v\xC3\xA1lida para este gr\xC3\xA1" "fico: " + code + " (debe ser " + st.granularity +
                           " o mayor y m\xC3\xBAltiplo de ella)",
                       "replay_htf_invalid");
            return;
        }
    }
    engine.set_side_chart(static_cast<std::size_t>(slot), code,
                          code.empty() ? ojson() : ojson(client.shared().config.indicators()));
    for (auto& text : side_chart_messages(engine, static_cast<std::size_t>(slot))) client.send().text(std::move(text));
}

void load_more_history(const ojson& data, ReplayEngine& engine, const SafeSend& safe_send) {
    // Pages hold only revealed candles: nothing after the cursor, whatever offset is asked.
    const auto req = protocol::read_request<protocol::LoadMoreHistory>(data);
    const std::int64_t current_offset = std::min(req.current_offset, shown_index(engine) + 1);
    const std::int64_t count = std::clamp<std::int64_t>(req.count, 0, limits::kHistoryPage);
    Writer w;
    w.begin_object().field("type", "backtest_historical_prepend");
    if (current_offset <= 0) {
        w.key("candles").begin_array().end_array();
        w.key("indicators").begin_object().end_object();
        w.field("has_more", false).field("new_offset", std::int64_t{0});
    } else {
        const std::int64_t from = std::max<std::int64_t>(0, current_offset - count);
        const HigherTimeframeView page = shown_range(engine, from, current_offset);
        w.key("candles");
        json_out::write(w, page.candles);
        w.key("indicators");
        json_out::write_points(w, page.indicators);
        w.field("has_more", from > 0).field("new_offset", from);
    }
    w.end_object();
    safe_send.text(w.take());
    if (current_offset > 0) send_studies(engine, safe_send, std::max<std::int64_t>(0, current_offset - count));
}

// The studies of the main chart (kept in the session file), answered with their values over
// the window that ends at the current candle; with `slot` (0 to 2), those of that side chart,
// answered with their values over its view.
void replay_set_studies(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    const auto req = protocol::read_request<protocol::SetStudies>(data);
    if (req.slot && (*req.slot < 0 || *req.slot >= static_cast<std::int64_t>(ReplayState::kSideCharts))) {
        send_error(client.send(), "Gr\xC3\xA1" "fico no v\xC3\xA1lido: " + std::to_string(*req.slot), "studies_invalid");
        return;
    }
    std::vector<studies::StudySetup> setups = read_studies_request(req.studies);
    if (!req.slot) {
        engine.set_studies(std::move(setups));
        client.send().text(replay_studies_message(engine, shown_index(engine) - kWindow, true));
        return;
    }
    const auto slot = static_cast<std::size_t>(*req.slot);
    engine.set_side_studies(slot, std::move(setups));
    if (std::string text = side_studies_message(engine, slot, std::nullopt, true); !text.empty())
        client.send().text(std::move(text));
}

// A price level member of trade_modify: absent (nothing), removed or a finite number;
// throws TradeRefused for a number that is not finite.
protocol::LevelChange finite_change(const protocol::LevelChange& change, const char* key) {
    if (change && *change && !std::isfinite(**change))
        throw TradeRefused(std::string(key) + " no es un n\xC3\xBAmero finito");
    return change;
}


// The first `n` characters of UTF-8 text.
std::string utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) break;
    return std::string(s.substr(0, i));
}

// The tags of a message: free words, trimmed, the empty and repeated ones left out.
// Throws TradeRefused when they are no list of texts or pass the limits. The limits are
// checked as the list is read, so the work stays in proportion to the message.
std::vector<std::string> tags_of(const ojson& v) {
    if (v.is_null()) return {};
    if (!v.is_array()) throw TradeRefused("Las etiquetas deben ser una lista de textos");
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) throw TradeRefused("Las etiquetas deben ser una lista de textos");
        std::string tag = trim(e.get_ref<const std::string&>());
        if (tag.empty() || std::find(out.begin(), out.end(), tag) != out.end()) continue;
        if (values::utf8_chars(tag) > limits::kTagChars) throw TradeRefused("Etiqueta demasiado larga: " + utf8_prefix(tag, 20) + "...");
        if (out.size() == limits::kTagsPerTrade) throw TradeRefused("Demasiadas etiquetas");
        out.push_back(std::move(tag));
    }
    return out;
}


// Runs a trade change; a refusal becomes an error message with `code`.
template <class F>
void refusable(const SafeSend& safe_send, const char* code, F&& f) {
    try {
        f();
    } catch (const TradeRefused& e) {
        send_error(safe_send, e.what(), code);
    }
}

void trade_modify(const ojson& data, ReplayEngine& engine, const SafeSend& safe_send) {
    refusable(safe_send, "trade_modify_refused", [&] {
        const auto req = protocol::read_request<protocol::TradeModify>(data);
        TradeChange change;
        change.stop_loss = finite_change(req.stop_loss, "stop_loss");
        change.take_profit = finite_change(req.take_profit, "take_profit");
        change.trailing_stop_pips = finite_change(req.trailing_stop_pips, "trailing_stop_pips");
        if (auto entry = finite_change(req.entry_price, "entry_price")) change.entry_price = entry->value_or(0.0);
        const Trade t = engine.modify_trade(protocol::TradeRef{req.trade_id}.id(), change);
        safe_send.text(trade_event_message(engine, "trade_modified", t));
    });
}

void trade_break_even(const ojson& data, ReplayEngine& engine, const SafeSend& safe_send) {
    refusable(safe_send, "trade_modify_refused", [&] {
        const Trade t = engine.break_even(protocol::read_request<protocol::TradeRef>(data).id());
        safe_send.text(trade_event_message(engine, "trade_modified", t));
    });
}

// trade_partially_closed: type, trade (the closed part), balance, trade lists, stats,
// remaining (the open trade with the rest of the lots).
void trade_partial_close(const ojson& data, ReplayEngine& engine, const SafeSend& safe_send) {
    refusable(safe_send, "trade_partial_close_refused", [&] {
        const auto req = protocol::read_request<protocol::TradePartialClose>(data);
        const auto [part, rest] = engine.partial_close(protocol::TradeRef{req.trade_id}.id(), req.lot_size);
        safe_send.text(trade_event_message(engine, "trade_partially_closed", part, &rest));
    });
}

void trade_update_tags(const ojson& data, ReplayEngine& engine, const SafeSend& safe_send) {
    refusable(safe_send, "trade_tags_refused", [&] {
        const auto req = protocol::read_request<protocol::TradeTags>(data);
        const ojson& id = req.trade_id;
        auto tags = tags_of(req.tags);
        if (!id.is_string() || !engine.update_trade_tags(id.get_ref<const std::string&>(), tags))
            throw TradeRefused("No hay ninguna operaci\xC3\xB3n con ese id");
        safe_send(protocol::TagsUpdated{id, std::move(tags)});
    });
}

constexpr const char* kOpenRefused = "trade_open_refused";

void trade_open(const ojson& data, ReplayEngine& engine, const SafeSend& safe_send) {
    const auto req = protocol::read_request<protocol::TradeOpen>(data);
    const auto direction = enum_from_text<Side>(req.direction);
    const double lot_size = req.lot_size, risk_percent = req.risk_percent;
    const auto &stop_loss = req.stop_loss, &take_profit = req.take_profit, &entry_price = req.entry_price,
               &trailing = req.trailing_stop_pips;
    if (!direction) {
        send_error(safe_send, "Orden no v\xC3\xA1lida: la direcci\xC3\xB3n debe ser BUY o SELL", kOpenRefused);
        return;
    }
    // A number that is not finite would be kept, saved as null and make the session
    // file unreadable.
    const std::pair<const char*, std::optional<double>> numbers[] = {
        {"lot_size", lot_size}, {"stop_loss", stop_loss}, {"take_profit", take_profit},
        {"entry_price", entry_price}, {"risk_percent", risk_percent}, {"trailing_stop_pips", trailing}};
    for (const auto& [name, v] : numbers)
        if (v && !std::isfinite(*v)) {
            send_error(safe_send, std::string("Orden no v\xC3\xA1lida: ") + name + " no es un n\xC3\xBAmero finito",
                       kOpenRefused);
            return;
        }
    std::vector<std::string> tags;
    try {
        tags = tags_of(req.tags);
    } catch (const TradeRefused& e) {
        send_error(safe_send, std::string("Orden no v\xC3\xA1lida: ") + e.what(), kOpenRefused);
        return;
    }
    refusable(safe_send, kOpenRefused, [&] {
        Trade trade = engine.open_trade(*direction, lot_size, stop_loss, take_profit, entry_price, risk_percent,
                                        trailing, std::move(tags));
        safe_send.text(trade_event_message(engine, "trade_opened", trade));
    });
}

// Whether a JSON document holds a set value (not null, false, 0, "", [] or {}), without
// parsing a whole session: an object or array is set when anything follows its opening
// bracket; any other document is small enough to parse. Text that is no JSON counts as set
// and fails in the session reader.
bool document_is_set(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = 0;
    while (i < text.size() && ws(text[i])) ++i;
    if (i < text.size() && (text[i] == '{' || text[i] == '[')) {
        const char close = text[i] == '{' ? '}' : ']';
        ++i;
        while (i < text.size() && ws(text[i])) ++i;
        if (i == text.size() || text[i] != close) return true;
        ++i;
        while (i < text.size() && ws(text[i])) ++i;
        return i < text.size();  // text after an empty {} or [] is no JSON
    }
    try {
        return values::truthy(ojson::parse(text));
    } catch (const std::exception&) {
        return true;
    }
}

constexpr const char* kSessionLoadFailed = "backtest_session_load_failed";

// Makes a session read from a file the replay (kept in the backtests folder's `file_name`
// when read from there) and answers backtest_loaded_session.
void install_session(SharedState& shared, const SafeSend& safe_send, std::unique_ptr<ReplayState> session,
                     const std::string& file_name) {
    ReplayEngine& engine = shared.engine;
    engine.load_session(std::move(session));
    if (!file_name.empty()) engine.set_file_name(file_name);
    engine.set_ny_close(ny_close_days(shared.config.data, engine.session()->instrument));
    safe_send.text(loaded_session_message(engine));
    send_studies(engine, safe_send, 0);
}

struct SessionLoadJob {
    std::shared_ptr<SharedState> shared;
    SafeSend safe_send;
    std::unique_ptr<ReplayState> session;   // read from its file, its leading candles missing
    std::string file_name;                  // the file it was read from, if any
};

// A session whose file keeps its leading candles in the candle store: they are read from
// it or, when it lacks them, fetched as a backtest start fetches its history (and kept in
// the store again); the session replaces the replay only when they are the candles it
// was saved with.
asio::awaitable<void> run_session_load(SessionLoadJob job) {
    const CandlesRef ref = *job.session->candles_ref;
    try {
        std::optional<std::vector<Candle>> candles;
        if (const std::shared_ptr<CandleStore> store = job.shared->store) {
            std::function<void()> work = [&] { candles = stored_session_candles(*store, ref); };
            co_await run_off_loop(std::move(work));
        }
        if (!candles) {
            log_line("[SESSION] The candles of the session are not in the store: loading " + ref.instrument + " " +
                     ref.granularity + " from " + utc_date(ref.from));
            LoaderSettings settings;
            settings.store = job.shared->store;
            settings.until = ref.to + 1;
            std::vector<CandleData> loaded =
                co_await load_all_candles(job.shared->providers, ref.instrument, ref.granularity, utc_date(ref.from),
                                          progress_sender(job.safe_send), settings);
            candles.emplace();
            for (const CandleData& c : loaded)
                if (c.time >= ref.from) candles->push_back(to_candle(c));
            if (!candles_match(ref, *candles))
                throw std::runtime_error("el proveedor no devuelve las mismas velas (" + std::to_string(candles->size()) +
                                         " de " + std::to_string(ref.count) + ")");
        }
        complete_session_candles(*job.session, std::move(*candles));
        install_session(*job.shared, job.safe_send, std::move(job.session), job.file_name);
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) {
            log_line("Carga de sesi\xC3\xB3n cancelada.");
            co_return;
        }
        log_failure_detail("session load", e);
        send_error(job.safe_send,
                   "No se pudieron obtener las velas de la sesi\xC3\xB3n (" + ref.instrument + " " + ref.granularity +
                       " desde " + utc_date(ref.from) + "): " + e.what(),
                   kSessionLoadFailed);
    }
}

// Replaces the replay with the session of a file's text (read from the backtests folder's
// `file_name`, saved back there); one keeping its candles in the store is completed first,
// as a load task.
void load_session_text(std::string_view text, ClientSession& client, const std::string& file_name = {}) {
    std::unique_ptr<ReplayState> session = read_session_text(text);
    client.stop_stream();
    client.shared().cancel_load();
    if (session->candles_ref) {
        client.start_load(
            run_session_load(SessionLoadJob{client.shared_ptr(), client.send(), std::move(session), file_name}));
        return;
    }
    install_session(client.shared(), client.send(), std::move(session), file_name);
}

// backtest_load: the session file named by `filename` when set, else the session in
// `data`, given as a tree or, read straight from the message, as text.
void load_session_from(const ojson& data, std::optional<std::string_view> data_text, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    const SafeSend& safe_send = client.send();
    if (values::is_set(data, "filename")) {
        const std::string name = fsutil::last_component(values::to_text(*values::member(data, "filename")));
        const fs::path file = engine.backtests_dir / name;
        if (auto problem = fsutil::name_problem(name)) throw std::invalid_argument(*problem);
        std::error_code ec;
        if (name.empty() || !fs::exists(fs::symlink_status(file, ec))) {
            send_error(safe_send, "Archivo de sesi\xC3\xB3n no encontrado", kSessionLoadFailed);
            return;
        }
        const std::string text = fsutil::read_regular(file);
        if (!document_is_set(text)) {
            send_error(safe_send, "No hay datos para cargar", kSessionLoadFailed);
            return;
        }
        load_session_text(text, client, name);   // saved back where it was read from
    } else if (data_text) {
        if (!document_is_set(*data_text)) {
            send_error(safe_send, "No hay datos para cargar", kSessionLoadFailed);
            return;
        }
        load_session_text(*data_text, client);
    } else {
        const ojson session = values::get(data, "data", ojson::object());
        if (!values::truthy(session)) {
            send_error(safe_send, "No hay datos para cargar", kSessionLoadFailed);
            return;
        }
        load_session_text(session.dump(), client);
    }
}

void backtest_load(const ojson& data, ClientSession& client) { load_session_from(data, std::nullopt, client); }

// The drawings' stored text; throws when they pass the stored limits.
std::string stored_drawings_text(const ojson& drawings) {
    return limits::stored_text(drawings, json_text::Style::line, limits::kDrawings, "Dibujos demasiado grandes");
}

fs::path drawings_file(const protocol::Drawings& req) {
    std::string name = fsutil::last_component(values::to_text(req.instrument));
    if (auto problem = fsutil::name_problem(name)) throw std::invalid_argument(*problem);
    if (req.is_backtest) name += "_bt";
    return fs::path("drawings") / (name + ".json");
}

void save_drawings(const ojson& data, const SafeSend& safe_send) {
    const auto req = protocol::read_request<protocol::Drawings>(data);
    if (!values::truthy(req.instrument)) return;
    const fs::path file = drawings_file(req);
    const std::string text = stored_drawings_text(req.drawings);
    fs::create_directories("drawings");
    fsutil::atomic_write(file, text);
    safe_send(protocol::DrawingsSaved{req.instrument, values::get(data, "is_backtest", false)});
}

void load_drawings(const ojson& data, const SafeSend& safe_send) {
    const auto req = protocol::read_request<protocol::Drawings>(data);
    if (!values::truthy(req.instrument)) return;
    ojson drawings = ojson::array();
    if (auto text = fsutil::read_regular_file(drawings_file(req))) {
        try {
            drawings = json_text::parse(*text);
        } catch (const std::exception&) {
            drawings = ojson::array();
        }
    }
    safe_send(protocol::DrawingsLoaded{req.instrument, std::move(drawings), req.is_backtest});
}

void send_sessions_list(const ReplayEngine& engine, const SafeSend& safe_send) {
    Writer w;
    w.begin_object().field("type", "sessions_list").key("sessions");
    write_session_list(w, engine.list_sessions());
    w.end_object();
    safe_send.text(w.take());
}

// ---------------------------------------------------------------- commands

void cancel_load(const ojson&, ClientSession& client) {
    // Whatever load or timeframe change runs, whichever connection started it.
    client.cancel_load();
    client.send()(protocol::BacktestCancelled{});
}

void backtest_stop(const ojson&, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    client.shared().cancel_load();
    client.shared().stop_play();
    engine.end_session();
    client.send()(protocol::BacktestStopped{});
    client.dm = std::make_shared<DataManager>(2000);
}

void replay_play(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    if (auto& play = client.shared().play_task()) play->cancel();
    double speed = protocol::read_request<protocol::ReplayPlay>(data).speed;
    if (!std::isfinite(speed) || speed <= 0) {
        engine.set_playing(false);
        send_error(client.send(),
                   "Velocidad de reproducci\xC3\xB3n no v\xC3\xA1lida: " + json_text::real_text(speed),
                   "replay_speed_invalid");
        return;
    }
    speed = std::clamp(speed, limits::kMinSpeed, limits::kMaxSpeed);
    engine.set_playing(true, speed);
    client.start_play(speed);
}

void pause_play(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    client.shared().stop_play();
    replay_pause(data, engine, client.send());
    log_line("[REPLAY] Paused at index " + std::to_string(engine.session()->current_index) +
             ". Send queue peak: " + std::to_string(client.outbox().peak_bytes) + " bytes.");
}

void cancel_pending(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    const ojson id = protocol::read_request<protocol::TradeRef>(data).trade_id;
    if (!engine.cancel_pending_trade(id)) return;
    Writer w;
    w.begin_object().field("type", "trade_cancelled").field("trade_id", id).key("pending_trades");
    json_out::write(w, engine.session()->pending_trades);
    w.end_object();
    client.send().text(w.take());
}

void trade_close(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    if (auto closed = engine.close_trade(protocol::read_request<protocol::TradeRef>(data).trade_id))
        client.send().text(trade_event_message(engine, "trade_closed", *closed));
}

void update_notes(const ojson& data, ClientSession& client) {
    const auto req = protocol::read_request<protocol::TradeNotes>(data);
    client.shared().engine.update_trade_notes(req.trade_id, req.notes);
    client.send()(protocol::NotesUpdated{req.trade_id});
}

// Where the session's leading candles are kept when its file is saved: in the candle
// store, when there is one, the file then naming them (and the indicator settings, when
// those compute the session's indicator set exactly). Nothing: the file holds them all.
std::optional<CandlesRef> session_candles_ref(SharedState& shared) {
    const ReplayState& st = *shared.engine.session();
    const std::optional<Timeframe> tf = Timeframe::parse(st.granularity);
    if (!shared.store || !tf) return std::nullopt;
    const std::optional<SeriesKey> series = series_of(shared.market_data(), st.instrument, *tf);
    if (!series) return std::nullopt;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::optional<CandlesRef> ref = keep_session_candles(*shared.store, *series, st.all_candles, tf->seconds, now);
    if (ref && same_indicators(session_indicators(st.all_candles, shared.config.indicators()), st.all_indicators))
        ref->indicators = shared.config.indicators();
    return ref;
}

void backtest_save(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    auto req = protocol::read_request<protocol::BacktestSave>(data);
    ojson& drawings = req.drawings;
    stored_drawings_text(drawings);
    // Another backtest's file of the same name is replaced only when asked again.
    const std::string target = engine.session_file_name();
    if (!req.overwrite && engine.session_file_conflicts(target)) {
        client.send()(protocol::BacktestSaveConflict{target});
        return;
    }
    engine.set_drawings(std::move(drawings));
    engine.set_candles_ref(session_candles_ref(client.shared()));
    const std::string name = engine.save_session();
    client.send()(protocol::BacktestSaved{name});
}

// backtest_rename: the replay shown, or with `filename` that saved session (the replay shown
// too when it is kept in that file). Answers backtest_renamed {type, name, filename,
// session_id} for the replay shown, and the new list for a saved session.
void rename_session(const ojson& data, ClientSession& client) {
    ReplayEngine& engine = client.shared().engine;
    const auto req = protocol::read_request<protocol::BacktestRename>(data);
    const std::string name = trim(req.name);
    if (auto problem = name_problem(name)) {
        send_error(client.send(), *problem, "backtest_rename_refused");
        return;
    }
    std::string file;
    if (values::truthy(req.filename)) {
        file = fsutil::last_component(values::to_text(req.filename));
        if (auto problem = fsutil::name_problem(file)) throw std::invalid_argument(*problem);
    }
    const ReplayState* st = engine.session();
    if (st && (file.empty() || file == st->file_name)) {
        engine.set_name(name);
        // A replay already on disk keeps its file up to date.
        if (!st->file_name.empty()) engine.autosave_session();
        client.send()(protocol::BacktestRenamed{session_display_name(*st), st->file_name, st->session_id});
    } else if (!file.empty()) {
        const fs::path path = engine.backtests_dir / file;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) {
            send_error(client.send(), "Archivo de sesi\xC3\xB3n no encontrado", "backtest_rename_refused");
            return;
        }
        ReplayEngine saved(engine.backtests_dir);
        saved.load_session_file(path);
        saved.set_name(name);
        saved.set_file_name(file);
        saved.save_session();
    } else {
        return;
    }
    if (!file.empty()) send_sessions_list(engine, client.send());
}

void delete_session(const ojson& data, ClientSession& client) {
    if (!values::is_set(data, "filename")) return;
    ReplayEngine& engine = client.shared().engine;
    if (engine.delete_session(values::to_text(data.at("filename")))) send_sessions_list(engine, client.send());
}

using Command = void (*)(const ojson& data, ClientSession& client);

struct CommandEntry {
    std::string_view type;
    bool needs_replay;   // ignored while there is no replay session
    Command run;
    ForwardBars forward = nullptr;   // commands that step forward
};

constexpr CommandEntry kCommands[] = {
    {"backtest_start", false, backtest_start},
    {"backtest_change_timeframe", false, backtest_change_timeframe},
    {"backtest_cancel_load", false, cancel_load},
    {"backtest_stop", false, backtest_stop},
    {"replay_play", true, replay_play},
    {"replay_pause", true, pause_play},
    {"replay_step", true, [](const ojson& d, ClientSession& c) { replay_step(d, c.shared().engine, c.send()); },
     step_forward_bars},
    {"backtest_load_more_history", true,
     [](const ojson& d, ClientSession& c) { load_more_history(d, c.shared().engine, c.send()); }},
    {"replay_seek", true, [](const ojson& d, ClientSession& c) { replay_seek(d, c.shared().engine, c.send()); },
     seek_forward_bars},
    {"backtest_jump", true, backtest_jump, jump_forward_bars},
    {"replay_htf", true, replay_htf},
    {"replay_set_studies", true, replay_set_studies},
    // The replay as it stands (a page that reconnected), without moving it: first what the
    // page shows of it besides its candles (a blind backtest's dates stay hidden) and its
    // challenge as it stands.
    {"replay_sync", true,
     [](const ojson&, ClientSession& c) {
         const ReplayState& st = *c.shared().engine.session();
         c.send()(protocol::BacktestSessionInfo{protocol::session_info(st), st.session_id, st.target_date,
                                                st.challenge});
         c.send().text(rewind_message(c.shared().engine));
         send_window_studies(c.shared().engine, c.send());
         send_htf_view(c.shared().engine, c.send());
     }},
    {"trade_open", true, [](const ojson& d, ClientSession& c) { trade_open(d, c.shared().engine, c.send()); }},
    {"trade_cancel_pending", true, cancel_pending},
    {"trade_close", true, trade_close},
    {"trade_update_notes", true, update_notes},
    {"trade_modify", true, [](const ojson& d, ClientSession& c) { trade_modify(d, c.shared().engine, c.send()); }},
    {"trade_break_even", true,
     [](const ojson& d, ClientSession& c) { trade_break_even(d, c.shared().engine, c.send()); }},
    {"trade_partial_close", true,
     [](const ojson& d, ClientSession& c) { trade_partial_close(d, c.shared().engine, c.send()); }},
    {"trade_update_tags", true,
     [](const ojson& d, ClientSession& c) { trade_update_tags(d, c.shared().engine, c.send()); }},
    {"backtest_save", true, backtest_save},
    {"backtest_export_csv", true,
     [](const ojson& d, ClientSession& c) {
         // "style": "es" for a spreadsheet set to Spanish; the plain form otherwise.
         // "time_zone": the zone of the times, named in the time columns' titles.
         const auto req = protocol::read_request<protocol::ExportCsv>(d);
         std::optional<TimeZone> zone;
         if (!req.time_zone.empty() && !(zone = load_time_zone(req.time_zone))) {
             send_error(c.send(), "Zona horaria desconocida: " + req.time_zone, "csv_time_zone_unknown");
             return;
         }
         c.send()(protocol::BacktestCsvReady{c.shared().engine.export_csv(req.style == "es", zone ? &*zone : nullptr)});
     }},
    {"backtest_review", true, backtest_review},
    {"backtest_export_report", true, backtest_export_report},
    {"trade_snapshot", true, trade_snapshot},
    {"trade_snapshot_get", true, trade_snapshot_get},
    {"backtest_load", false, backtest_load},
    {"backtest_rename", false, rename_session},
    // The trader ends a blind backtest: its dates are shown.
    {"backtest_reveal", true, [](const ojson&, ClientSession& c) { c.shared().keeper.reveal(c.shared().engine, c.send()); }},
    {"backtest_delete_session", false, delete_session},
    {"backtest_list_sessions", false,
     [](const ojson&, ClientSession& c) { send_sessions_list(c.shared().engine, c.send()); }},
    {"save_drawings", false, [](const ojson& d, ClientSession& c) { save_drawings(d, c.send()); }},
    {"load_drawings", false, [](const ojson& d, ClientSession& c) { load_drawings(d, c.send()); }},
};

}  // namespace

bool is_backtest_command(std::string_view type) {
    return std::any_of(std::begin(kCommands), std::end(kCommands), [&](const CommandEntry& c) { return c.type == type; });
}

void backtest_load_text(const ojson& envelope, std::string_view data_text, ClientSession& client) {
    load_session_from(envelope, data_text, client);
}

asio::awaitable<void> handle_backtest_message(const ojson& data, ClientSession& client) {
    const ojson* t = values::member(data, "type");
    if (!t || !t->is_string()) co_return;
    const std::string& type = t->get_ref<const std::string&>();
    SharedState& shared = client.shared();
    const ReplayEngine& engine = shared.engine;
    for (const CommandEntry& command : kCommands) {
        if (command.type != type) continue;
        if (command.needs_replay && !engine.session()) co_return;
        const std::uint64_t serial = ++shared.command_serial;
        // A command sent for another replay than the one running now (the page had not yet
        // heard of a load) is dropped.
        if (const ojson* sid = values::member(data, "session_id");
            command.needs_replay && sid && sid->is_string() && sid->get_ref<const std::string&>() != engine.session()->session_id) {
            log_line("[SERVER] " + type + " dropped: it was sent for replay " + sid->get<std::string>() +
                     ", the replay now is " + engine.session()->session_id);
            co_return;
        }
        if (command.forward && engine.session()) {
            if (const std::int64_t bars = command.forward(data, engine); bars > 0) {
                const std::string session = engine.session()->session_id;
                co_await provide_minute_candles(shared, bars);
                // Applied only to the replay it was sent for, and only while nothing newer came.
                if (!engine.session() || engine.session()->session_id != session || shared.command_serial != serial) {
                    log_line("[SERVER] " + type + " dropped: " +
                             (engine.session() && engine.session()->session_id == session
                                  ? std::string("a newer command came while its one-minute candles loaded")
                                  : std::string("another replay was loaded while its one-minute candles loaded")));
                    co_return;
                }
            }
        }
        command.run(data, client);
        if (auto update = challenge_update_message(shared.engine)) client.send().text(std::move(*update));
        shared.keeper.watch(shared.engine, client.send());
        co_return;
    }
}

}  // namespace bv
