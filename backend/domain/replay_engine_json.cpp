// JSON forms of the replay records and the session file. The big payloads
// (whole histories, indicator sets, trade lists) are appended straight to the output
// text: a Writer's raw("") places the separator, then the value is written directly.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "domain/replay_engine.h"
#include "domain/higher_timeframe.h"
#include "domain/json_out.h"
#include "support/values.h"

namespace bv {

using namespace json_out;

// ---------------------------------------------------------------- writers

void write_trade(json_text::Writer& w, const Trade& t) {
    write_with(w, [&](auto& o) { app_trade(o, t); });
}

ojson trade_json(const Trade& t) {
    json_text::Writer w;
    write_trade(w, t);
    return ojson::parse(w.str());
}

void write_trade_list(json_text::Writer& w, const std::vector<Trade>& trades) {
    write_with(w, [&](auto& o) { app_trade_list(o, trades); });
}

void write_trade_lists(json_text::Writer& w, const ReplayState& st) {
    w.key("open_trades");
    write_trade_list(w, st.open_trades);
    w.key("pending_trades");
    write_trade_list(w, st.pending_trades);
    w.key("closed_trades");
    write_trade_list(w, st.closed_trades);
}

void write_stats(json_text::Writer& w, const std::optional<Statistics>& s) {
    write_with(w, [&](auto& o) { app_stats(o, s); });
}

ojson stats_json(const std::optional<Statistics>& s) {
    json_text::Writer w;
    write_stats(w, s);
    return ojson::parse(w.str());
}

void write_candles(json_text::Writer& w, std::span<const Candle> candles) {
    write_with(w, [&](auto& o) { app_candles(o, candles); });
}

void write_point(json_text::Writer& w, const std::optional<IndicatorPoint>& p) {
    write_with(w, [&](auto& o) { app_opt_point(o, p); });
}

void write_point_lists(json_text::Writer& w, const IndicatorSet& set) {
    write_with(w, [&](auto& o) { app_point_lists(o, set); });
}

void write_full_indicator_set(json_text::Writer& w, const IndicatorSet& set) {
    write_with(w, [&](auto& o) { app_full_set(o, set); });
}

void write_candle_window(json_text::Writer& w, const CandleWindow& win) {
    w.begin_object();
    w.key("candles");
    write_candles(w, win.candles);
    w.key("indicators");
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
        w.field("target_date", e.target_date);
        w.field("name", e.name);
        w.field("end_date", e.end_date);
        w.field("blind", e.blind);
        w.end_object();
    }
    w.end_array();
}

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
        o["target_date"] = e.target_date;
        o["name"] = e.name;
        o["end_date"] = e.end_date;
        o["blind"] = e.blind;
        arr.push_back(std::move(o));
    }
    return arr;
}

std::size_t json_out::payload_estimate(const ReplayState& st) {
    const auto& ind = st.all_indicators;
    std::size_t points = 0, raw = 0;
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        points += ind.points[k].size();
        raw += ind.raw[k].size();
    }
    return 256 + st.all_candles.size() * 120 + points * 40 + raw * 12 +
           (st.open_trades.size() + st.closed_trades.size() + st.future_trades.size() + st.pending_trades.size()) * 340;
}

// The session file's own members (found by the record writer as overloads of its own).
namespace json_out {
template <class O>
void app_member(O& o, const std::vector<Candle>& v) { app_candles(o, v); }
template <class O>
void app_member(O& o, const IndicatorSet& v) { app_full_set(o, v); }
// Session files keep the trades' event moments too.
template <class O>
void app_member(O& o, const Trade& t) { app_record<kTradeFileFields>(o, t); }
template <class O>
void app_member(O& o, const std::vector<Trade>& v) {
    app_array(o, std::span<const Trade>(v), [](O& out, const Trade& t) { app_member(out, t); });
}
template <class O>
void app_member(O& o, const std::vector<TradeEdit>& v) {
    app_array(o, std::span<const TradeEdit>(v), [](O& out, const TradeEdit& e) { app_record<kTradeEditFields>(out, e); });
}

}  // namespace json_out

namespace {
template <class O>
void app_session_file(O& o, const ReplayState& st) { app_record<kSessionFileFields>(o, st); }
}  // namespace

std::string session_file_text(const ReplayState& st) {
    std::string s;
    s.reserve(payload_estimate(st));
    OutT<std::string, true> o{s};
    app_session_file(o, st);
    return s;
}

void with_session_file_text(const ReplayState& st, const std::function<void(std::string_view)>& consume) {
    HugeBuf buf(payload_estimate(st));
    OutT<HugeBuf, true> o{buf};
    app_session_file(o, st);
    consume(buf.view());
}

}  // namespace bv
