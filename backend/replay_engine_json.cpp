// JSON forms of the replay records and the messages built from them. The big payloads
// (whole histories, indicator sets, trade lists) are appended straight to the output
// text: a Writer's raw("") places the separator, then the value is written directly.
#include <algorithm>
#include <cmath>

#include "replay_engine.h"
#include "support/values.h"

namespace bv {

namespace {

using json_text::append_int;
using json_text::append_real;
using json_text::append_string;

// Appends to one text in the compact or the line style.
struct Out {
    // The text belongs to the caller and must outlive this object. Callers also append to the same
    // string directly, so the order of the calls is the order of the output.
    std::string& s;
    bool line;

    // The length is passed with the literal: two characters for ", " in the line style, one for
    // "," in the compact style. Changing a separator means changing its length too.
    void comma() { s.append(line ? ", " : ",", line ? 2 : 1); }
    // "key": (the keys here need no escaping)
    void key(std::string_view k) {
        s.push_back('"');
        s.append(k);
        s.append(line ? "\": " : "\":", line ? 3 : 2);
    }
    // Writes no separator, so it fits only the first member after an opening brace; later members
    // go through next_key, which puts the comma in front.
    void first_key(std::string_view k) { key(k); }
    void next_key(std::string_view k) { comma(); key(k); }
    void real(double v) { append_real(s, v); }
    void integer(std::int64_t v) { append_int(s, v); }
    void text(std::string_view v) { append_string(s, v); }
    void boolean(bool v) { s.append(v ? "true" : "false"); }
    void null() { s.append("null"); }
    // An empty optional is written as null rather than left out, so the member is present in the
    // record either way.
    void opt(const std::optional<double>& v) { v ? real(*v) : null(); }
    void opt(const std::optional<std::int64_t>& v) { v ? integer(*v) : null(); }
    void opt(const std::optional<std::string>& v) { v ? text(*v) : null(); }
    void value(const ojson& v) { json_text::append_value(s, v, line ? json_text::Style::line : json_text::Style::compact); }
};

void app_candle(Out& o, const Candle& c) {
    o.s.push_back('{');
    o.first_key("time"); o.integer(c.time);
    o.next_key("open"); o.real(c.open);
    o.next_key("high"); o.real(c.high);
    o.next_key("low"); o.real(c.low);
    o.next_key("close"); o.real(c.close);
    o.next_key("volume"); o.integer(c.volume);
    o.s.push_back('}');
}

// The comma goes before each element except the first, so an empty span gives [] and no trailing
// comma can appear. The other list functions here work the same way.
void app_candles(Out& o, std::span<const Candle> candles) {
    o.s.push_back('[');
    for (std::size_t i = 0; i < candles.size(); ++i) {
        if (i) o.comma();
        app_candle(o, candles[i]);
    }
    o.s.push_back(']');
}

void app_point(Out& o, const IndicatorPoint& p) {
    o.s.push_back('{');
    o.first_key("time"); o.integer(p.time);
    o.next_key("value"); o.real(p.value);
    o.s.push_back('}');
}

void app_opt_point(Out& o, const std::optional<IndicatorPoint>& p) {
    if (p) app_point(o, *p);
    else o.null();
}

void app_points(Out& o, const std::vector<IndicatorPoint>& pts) {
    o.s.push_back('[');
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (i) o.comma();
        app_point(o, pts[i]);
    }
    o.s.push_back(']');
}

// Every entry is written, undefined ones included, so entry i of the output is still entry i of
// the array. Dropping the gaps would shift the later positions.
void app_raw(Out& o, const std::vector<double>& raw) {
    o.s.push_back('[');
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (i) o.comma();
        o.real(raw[i]);   // NaN -> null
    }
    o.s.push_back(']');
}

// The short form, for windows and pages of history: the three point lists without the raw arrays
// that app_full_set can add.
void app_point_lists(Out& o, const IndicatorSet& set) {
    o.s.push_back('{');
    o.first_key("rsi"); app_points(o, set.rsi);
    o.next_key("stoch_k"); app_points(o, set.stoch_k);
    o.next_key("stoch_d"); app_points(o, set.stoch_d);
    o.s.push_back('}');
}

void app_full_set(Out& o, const IndicatorSet& set) {
    o.s.push_back('{');
    o.first_key("rsi"); app_points(o, set.rsi);
    o.next_key("stoch_k"); app_points(o, set.stoch_k);
    o.next_key("stoch_d"); app_points(o, set.stoch_d);
    // The raw member is left out altogether when the set has no raw arrays, so a reader has to
    // cope with its absence.
    if (set.has_raw) {
        o.next_key("raw");
        o.s.push_back('{');
        o.first_key("rsi"); app_raw(o, set.raw_rsi);
        o.next_key("stoch_k"); app_raw(o, set.raw_stoch_k);
        o.next_key("stoch_d"); app_raw(o, set.raw_stoch_d);
        o.s.push_back('}');
    }
    o.s.push_back('}');
}

void app_trade(Out& o, const Trade& t) {
    o.s.push_back('{');
    o.first_key("id"); o.text(t.id);
    o.next_key("instrument"); o.text(t.instrument);
    o.next_key("direction"); o.text(t.direction);
    o.next_key("entry_time"); o.integer(t.entry_time);
    o.next_key("entry_price"); o.real(t.entry_price);
    o.next_key("lot_size"); o.real(t.lot_size);
    o.next_key("stop_loss"); o.opt(t.stop_loss);
    o.next_key("take_profit"); o.opt(t.take_profit);
    o.next_key("exit_time"); o.opt(t.exit_time);
    o.next_key("exit_price"); o.opt(t.exit_price);
    o.next_key("pnl_pips"); o.opt(t.pnl_pips);
    o.next_key("pnl_usd"); o.opt(t.pnl_usd);
    o.next_key("status"); o.text(t.status);
    o.next_key("result"); o.opt(t.result);
    o.next_key("risk_percent"); o.real(t.risk_percent);
    o.next_key("notes");
    // Notes hold whatever JSON value was sent. A string is appended directly; anything else, null
    // included, goes through the general value writer in the style of this output.
    if (t.notes.is_string()) o.text(t.notes.get_ref<const std::string&>());
    else o.value(t.notes);
    o.s.push_back('}');
}

void app_trade_list(Out& o, std::span<const Trade> trades) {
    o.s.push_back('[');
    for (std::size_t i = 0; i < trades.size(); ++i) {
        if (i) o.comma();
        app_trade(o, trades[i]);
    }
    o.s.push_back(']');
}

// Members open_trades, pending_trades, closed_trades (each preceded by a separator).
void app_trade_lists(Out& o, const ReplayState& st) {
    // future_trades is not among these lists; only session_file_text writes it. Because each
    // member brings its own leading comma, at least one member must already stand in the object.
    o.next_key("open_trades"); app_trade_list(o, st.open_trades);
    o.next_key("pending_trades"); app_trade_list(o, st.pending_trades);
    o.next_key("closed_trades"); app_trade_list(o, st.closed_trades);
}

void app_stats(Out& o, const std::optional<Statistics>& st) {
    // Without statistics the value is an empty object, not null and not a set of zeros.
    if (!st) { o.s.append("{}"); return; }
    const Statistics& s = *st;
    using M = Statistics::Member;
    auto fig = [&](M m, std::string_view k, double v) {
        o.next_key(k);
        // A figure flagged as an integer zero is written as a bare 0 instead of going through the
        // real-number format, so the flag decides the text and the stored double is not looked at.
        if (s.is_int_zero(m)) o.s.push_back('0');
        else o.real(v);
    };
    o.s.push_back('{');
    o.first_key("total_trades"); o.integer(s.total_trades);
    fig(M::WIN_RATE, "win_rate", s.win_rate);
    fig(M::PROFIT_FACTOR, "profit_factor", s.profit_factor);
    fig(M::TOTAL_PNL_PIPS, "total_pnl_pips", s.total_pnl_pips);
    fig(M::TOTAL_PNL_USD, "total_pnl_usd", s.total_pnl_usd);
    fig(M::AVG_WIN_USD, "avg_win_usd", s.avg_win_usd);
    fig(M::AVG_LOSS_USD, "avg_loss_usd", s.avg_loss_usd);
    fig(M::MAX_DRAWDOWN_USD, "max_drawdown_usd", s.max_drawdown_usd);
    fig(M::BEST_TRADE_USD, "best_trade_usd", s.best_trade_usd);
    fig(M::WORST_TRADE_USD, "worst_trade_usd", s.worst_trade_usd);
    fig(M::RR_RATIO, "rr_ratio", s.rr_ratio);
    fig(M::OPEN_PNL_USD, "open_pnl_usd", s.open_pnl_usd);
    o.s.push_back('}');
}

// Runs `f(Out&)` as one value of the writer.
template <class F>
void write_with(json_text::Writer& w, F&& f) {
    // After this call the value is appended behind the writer's back, into its own string. `f`
    // must therefore add exactly one complete JSON value; less or more would break the document
    // around it.
    w.raw("");
    Out o{w.str(), w.line_style()};
    f(o);
}

// Counts the whole loaded history, including the candles after the cursor, so it does not change
// as the replay moves forward.
std::int64_t total_of(const ReplayState& st) { return static_cast<std::int64_t>(st.all_candles.size()); }

// The members shared by a play iteration's messages: balance first is not shared, so
// this holds ,"open_trades":[...],"pending_trades":[...],"closed_trades":[...],"stats":{...}
std::string play_shared_tail(const ReplayEngine& engine) {
    // The text begins with a comma and has no closing brace: it can only be pasted after an
    // existing member of an open object. The engine must have a state, which the public callers
    // check first.
    std::string s;
    Out o{s, false};
    app_trade_lists(o, *engine.state);
    o.next_key("stats");
    app_stats(o, engine.get_statistics());
    return s;
}

std::string play_step_with(const ReplayEngine& engine, std::span<const Candle> revealed, const std::string& tail) {
    const ReplayState& st = *engine.state;
    std::string s;
    // Only a size guess to avoid regrowing the string. Ten candles reserve 256 + 1600 = 1856
    // characters on top of the tail; a longer text still works.
    s.reserve(tail.size() + 256 + revealed.size() * 160);
    Out o{s, false};
    // Exactly one candle gives a replay_candle with single points, any other number a replay_batch
    // with lists. An empty span would land in the batch form, but the callers return before that.
    const bool single = revealed.size() == 1;
    const std::int64_t cur = st.current_index;
    s.push_back('{');
    o.first_key("type"); o.text(single ? "replay_candle" : "replay_batch");
    o.next_key("current_index"); o.integer(cur);
    // Start of a window reaching 500 candles back from the cursor, held at 0 near the beginning:
    // cursor 730 gives 230, cursor 120 gives 0.
    o.next_key("global_offset"); o.integer(std::max<std::int64_t>(0, cur - 500));
    o.next_key("total"); o.integer(total_of(st));
    o.next_key("balance"); o.real(st.balance);
    o.next_key("instrument"); o.text(st.instrument);
    o.next_key("timeframe"); o.text(st.granularity);
    // No comma is added here because the tail starts with its own.
    s += tail;
    if (single) {
        o.next_key("candle"); app_candle(o, revealed.front());
        o.next_key("indicators");
        s.push_back('{');
        // The first argument picks the series: 0 for rsi, 1 for stoch_k, 2 for stoch_d. A series
        // with no point at the cursor is written as null.
        o.first_key("rsi"); app_opt_point(o, engine.step_indicator_at(0, cur));
        o.next_key("stoch_k"); app_opt_point(o, engine.step_indicator_at(1, cur));
        o.next_key("stoch_d"); app_opt_point(o, engine.step_indicator_at(2, cur));
        s.push_back('}');
    } else {
        o.next_key("candles"); app_candles(o, revealed);
        // Points of the revealed positions, read from the raw arrays.
        std::string ind;
        Out oi{ind, false};
        ind.push_back('{');
        // Assumes the revealed candles are the last ones up to the cursor. With the cursor at 730
        // and four candles, first is 727 and the loop covers 727 to 730.
        const std::int64_t first = cur - static_cast<std::int64_t>(revealed.size()) + 1;
        // The position in this array is also the series number given to step_indicator_at, so the
        // order must not change on its own.
        static const char* const kKeys[] = {"rsi", "stoch_k", "stoch_d"};
        for (int k = 0; k < 3; ++k) {
            if (k) oi.comma();
            oi.key(kKeys[k]);
            ind.push_back('[');
            // Positions without a point are skipped, so the loop index cannot tell whether a comma
            // is due; this flag records that a point has already been written in the current list.
            bool any = false;
            for (std::int64_t i = first; i <= cur; ++i) {
                auto p = engine.step_indicator_at(k, i);
                if (!p) continue;
                if (any) oi.comma();
                any = true;
                app_point(oi, *p);
            }
            ind.push_back(']');
        }
        ind.push_back('}');
        // Both members carry the same points, those of the revealed candles only. The text is
        // built once and appended twice, so all_indicators is not the full set here despite its
        // key.
        o.next_key("indicators"); s += ind;
        o.next_key("all_indicators"); s += ind;
    }
    s.push_back('}');
    return s;
}

std::string play_hit_with(const ReplayEngine& engine, const Trade& trade, const std::string& tail) {
    const ReplayState& st = *engine.state;
    std::string s;
    s.reserve(tail.size() + 600);
    Out o{s, false};
    s.push_back('{');
    // Only the result "SL" gives trade_sl_hit; every other result, an absent one included, gives
    // trade_tp_hit. Testing the optional first keeps an empty one from being dereferenced.
    o.first_key("type"); o.text(trade.result && *trade.result == "SL" ? "trade_sl_hit" : "trade_tp_hit");
    o.next_key("trade"); app_trade(o, trade);
    // The balance is the account's present one. When several trades closed in one iteration, each
    // of their messages shows the same balance, not the one just after its own trade.
    o.next_key("balance"); o.real(st.balance);
    s += tail;
    s.push_back('}');
    return s;
}

}  // namespace

// ---------------------------------------------------------------- writers

void write_trade(json_text::Writer& w, const Trade& t) {
    write_with(w, [&](Out& o) { app_trade(o, t); });
}

// Goes through the text form and parses it back, so the tree has the same members and number
// formatting rules as write_trade and only one list of members needs upkeep.
ojson trade_json(const Trade& t) {
    json_text::Writer w;
    write_trade(w, t);
    return ojson::parse(w.str());
}

void write_trade_list(json_text::Writer& w, const std::vector<Trade>& trades) {
    write_with(w, [&](Out& o) { app_trade_list(o, trades); });
}

// Writes members, not a value: the writer must be inside an open object. The keys go through the
// writer, so it handles the separators, unlike app_trade_lists.
void write_trade_lists(json_text::Writer& w, const ReplayState& st) {
    w.key("open_trades");
    write_trade_list(w, st.open_trades);
    w.key("pending_trades");
    write_trade_list(w, st.pending_trades);
    w.key("closed_trades");
    write_trade_list(w, st.closed_trades);
}

void write_stats(json_text::Writer& w, const std::optional<Statistics>& s) {
    write_with(w, [&](Out& o) { app_stats(o, s); });
}

ojson stats_json(const std::optional<Statistics>& s) {
    json_text::Writer w;
    write_stats(w, s);
    return ojson::parse(w.str());
}

void write_candles(json_text::Writer& w, std::span<const Candle> candles) {
    write_with(w, [&](Out& o) { app_candles(o, candles); });
}

void write_point(json_text::Writer& w, const std::optional<IndicatorPoint>& p) {
    write_with(w, [&](Out& o) { app_opt_point(o, p); });
}

void write_point_lists(json_text::Writer& w, const IndicatorSet& set) {
    write_with(w, [&](Out& o) { app_point_lists(o, set); });
}

void write_full_indicator_set(json_text::Writer& w, const IndicatorSet& set) {
    write_with(w, [&](Out& o) { app_full_set(o, set); });
}

void write_candle_window(json_text::Writer& w, const CandleWindow& win) {
    w.begin_object();
    w.key("candles");
    write_candles(w, win.candles);
    w.key("indicators");
    // Without a session the indicators are {}, whereas a session with no points yet gives three
    // empty lists under their keys.
    if (win.has_session) write_point_lists(w, win.indicators);
    else w.begin_object().end_object();
    w.field("local_focus", win.local_focus);
    w.field("global_offset", win.global_offset);
    w.field("has_more_history", win.has_more_history);
    w.end_object();
}

void write_historical_page(json_text::Writer& w, const HistoricalPage& page) {
    w.begin_object();
    w.key("candles");
    write_candles(w, page.candles);
    w.key("indicators");
    if (page.has_session) write_point_lists(w, page.indicators);
    else w.begin_object().end_object();
    w.field("has_more", page.has_more);
    w.field("new_offset", page.new_offset);
    w.end_object();
}

void write_session_list(json_text::Writer& w, const std::vector<SessionListEntry>& entries) {
    w.begin_array();
    for (const auto& e : entries) {
        w.begin_object();
        w.field("filename", e.filename);
        w.field("instrument", e.instrument);
        w.field("timeframe", e.timeframe);
        w.field("date", e.date);
        w.field("balance", e.balance);
        w.field("trades", e.trades);
        w.field("created_at", e.created_at);
        w.end_object();
    }
    w.end_array();
}

// Tree form of write_session_list, with the same members in the same order. The two are written
// out separately, so a new member has to be added to both.
ojson session_list_json(const std::vector<SessionListEntry>& entries) {
    ojson arr = ojson::array();
    for (const auto& e : entries) {
        ojson o = ojson::object();
        o["filename"] = e.filename;
        o["instrument"] = e.instrument;
        o["timeframe"] = e.timeframe;
        o["date"] = e.date;
        o["balance"] = e.balance;
        o["trades"] = e.trades;
        o["created_at"] = e.created_at;
        arr.push_back(std::move(o));
    }
    return arr;
}

// ---------------------------------------------------------------- messages

std::vector<std::string> play_iteration_messages(const ReplayEngine& engine, std::span<const Candle> revealed,
                                                 std::span<const Trade> closed) {
    std::vector<std::string> out;
    // Without a state or a revealed candle nothing is built, not even the messages for the closed
    // trades.
    if (!engine.state || revealed.empty()) return out;
    // Built once and shared by every message of the iteration, so the trade lists are serialized
    // and the statistics computed a single time however many trades closed.
    const std::string tail = play_shared_tail(engine);
    out.reserve(1 + closed.size());
    out.push_back(play_step_with(engine, revealed, tail));
    // The hit messages follow the candle message, in the order of `closed`, so a client that
    // handles them in turn has the candle before it learns of the closes.
    for (const auto& t : closed) out.push_back(play_hit_with(engine, t, tail));
    return out;
}

std::string play_step_message(const ReplayEngine& engine, std::span<const Candle> revealed) {
    // An empty string means there is no message; the caller must check for it before sending.
    if (!engine.state || revealed.empty()) return {};
    return play_step_with(engine, revealed, play_shared_tail(engine));
}

std::string play_hit_message(const ReplayEngine& engine, const Trade& trade) {
    if (!engine.state) return {};
    return play_hit_with(engine, trade, play_shared_tail(engine));
}

std::string step_candle_message(const ReplayEngine& engine, const Candle& candle) {
    if (!engine.state) return {};
    const ReplayState& st = *engine.state;
    std::string s;
    s.reserve(1024 + 320 * (st.open_trades.size() + st.pending_trades.size() + st.closed_trades.size()));
    Out o{s, false};
    s.push_back('{');
    o.first_key("type"); o.text("replay_candle");
    o.next_key("candle"); app_candle(o, candle);
    o.next_key("indicators");
    // These are the engine's latest points, not points looked up by the time of `candle`. They
    // match only if the candle passed is the one at the cursor.
    auto last = engine.current_last_points();
    s.push_back('{');
    o.first_key("rsi"); app_opt_point(o, last[0]);
    o.next_key("stoch_k"); app_opt_point(o, last[1]);
    o.next_key("stoch_d"); app_opt_point(o, last[2]);
    s.push_back('}');
    o.next_key("current_index"); o.integer(st.current_index);
    o.next_key("total"); o.integer(total_of(st));
    o.next_key("balance"); o.real(st.balance);
    app_trade_lists(o, st);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    s.push_back('}');
    return s;
}

// Shorter than the hit message of the play loop: it carries the trade, balance and statistics but
// no trade lists.
std::string step_hit_message(const ReplayEngine& engine, const Trade& trade) {
    if (!engine.state) return {};
    std::string s;
    Out o{s, false};
    s.push_back('{');
    o.first_key("type"); o.text(trade.result && *trade.result == "SL" ? "trade_sl_hit" : "trade_tp_hit");
    o.next_key("trade"); app_trade(o, trade);
    o.next_key("balance"); o.real(engine.state->balance);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    s.push_back('}');
    return s;
}

namespace {
std::size_t payload_estimate(const ReplayState& st) {
    const auto& ind = st.all_indicators;
    // Rough characters per item, used only to reserve memory. 1000 candles without indicators or
    // trades give 256 + 120000 = 120256; a wrong guess costs a reallocation or some spare room,
    // never correctness.
    return 256 + st.all_candles.size() * 120 + (ind.rsi.size() + ind.stoch_k.size() + ind.stoch_d.size()) * 40 +
           (ind.raw_rsi.size() + ind.raw_stoch_k.size() + ind.raw_stoch_d.size()) * 12 +
           (st.open_trades.size() + st.closed_trades.size() + st.future_trades.size() + st.pending_trades.size()) * 340;
}
}  // namespace

std::string loaded_session_message(const ReplayEngine& engine) {
    if (!engine.state) return {};
    const ReplayState& st = *engine.state;
    std::string s;
    s.reserve(payload_estimate(st));
    Out o{s, false};
    s.push_back('{');
    o.first_key("type"); o.text("backtest_loaded_session");
    // All loaded candles are sent, including those after the cursor, and the full indicator set
    // with them; current_index is what tells the receiver where the replay stands.
    o.next_key("candles"); app_candles(o, st.all_candles);
    o.next_key("all_indicators"); app_full_set(o, st.all_indicators);
    o.next_key("current_index"); o.integer(st.current_index);
    o.next_key("total"); o.integer(total_of(st));
    o.next_key("balance"); o.real(st.balance);
    o.next_key("instrument"); o.text(st.instrument);
    o.next_key("granularity"); o.text(st.granularity);
    app_trade_lists(o, st);
    o.next_key("initial_balance"); o.real(st.initial_balance);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    o.next_key("drawings");
    // A drawings value that counts as unset, such as null, is sent as an empty list.
    if (values::truthy(st.drawings)) o.value(st.drawings);
    else s.append("[]");
    s.push_back('}');
    return s;
}

std::string session_file_text(const ReplayState& st) {
    std::string s;
    s.reserve(payload_estimate(st));
    // The file uses the line style, with a space after commas and colons; the messages above are
    // compact.
    Out o{s, true};
    s.push_back('{');
    o.first_key("instrument"); o.text(st.instrument);
    o.next_key("granularity"); o.text(st.granularity);
    o.next_key("all_candles"); app_candles(o, st.all_candles);
    o.next_key("all_indicators"); app_full_set(o, st.all_indicators);
    o.next_key("current_index"); o.integer(st.current_index);
    o.next_key("balance"); o.real(st.balance);
    o.next_key("initial_balance"); o.real(st.initial_balance);
    o.next_key("open_trades"); app_trade_list(o, st.open_trades);
    o.next_key("closed_trades"); app_trade_list(o, st.closed_trades);
    // Unlike the messages, the file keeps future_trades, from_date and created_at, so they survive
    // saving. Statistics, speed and the playing flag are not stored.
    o.next_key("future_trades"); app_trade_list(o, st.future_trades);
    o.next_key("from_date"); o.text(st.from_date);
    o.next_key("created_at"); o.text(st.created_at);
    // Written exactly as held, without the empty-list fallback of loaded_session_message.
    o.next_key("drawings"); o.value(st.drawings);
    s.push_back('}');
    return s;
}

}  // namespace bv
