// JSON forms of the replay records and the messages built from them. The big payloads
// (whole histories, indicator sets, trade lists) are appended straight to the output
// text: a Writer's raw("") places the separator, then the value is written directly.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "domain/replay_engine.h"
#include "domain/higher_timeframe.h"
#include "support/values.h"

namespace bv {

namespace {

using json_text::append_int;
using json_text::append_real;
using json_text::append_string;

// Output text grown in huge pages: a session file runs to a hundred megabytes, and
// faulting it in 4 KiB pages costs more than writing it.
class HugeBuf {
public:
    explicit HugeBuf(std::size_t hint) { grow(hint); }
    ~HugeBuf() { release(); }
    HugeBuf(const HugeBuf&) = delete;
    HugeBuf& operator=(const HugeBuf&) = delete;

    void push_back(char c) {
        if (size_ == cap_) grow(size_ + 1);
        data_[size_++] = c;
    }
    void append(const char* p, std::size_t n) {
        if (size_ + n > cap_) grow(size_ + n);
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    void append(std::string_view v) { append(v.data(), v.size()); }
    HugeBuf& operator+=(std::string_view v) { append(v); return *this; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

private:
    static constexpr std::size_t kHuge = 2u << 20;
    void grow(std::size_t need) {
        std::size_t cap = std::max(need, cap_ * 2);
        cap = (cap + kHuge - 1) / kHuge * kHuge;
        void* m = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        ::madvise(m, cap, MADV_HUGEPAGE);
        if (size_) std::memcpy(m, data_, size_);
        release();
        data_ = static_cast<char*>(m);
        cap_ = cap;
    }
    void release() {
        if (data_) ::munmap(data_, cap_);
        data_ = nullptr;
    }
    char* data_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
};

// Appends to one text (std::string or HugeBuf) in the compact or the line style.
template <class Sink, bool Line>
struct OutT {
    static constexpr bool line = Line;
    Sink& s;

    void comma() { s.append(Line ? std::string_view(", ") : std::string_view(",")); }
    // "key": (the keys here need no escaping), after a comma unless `first`: one append.
    void key(std::string_view k, bool first = true) {
        char buf[96];
        if (k.size() > sizeof buf - 8) {
            if (!first) comma();
            s.push_back('"');
            s.append(k);
            s.append(Line ? std::string_view("\": ") : std::string_view("\":"));
            return;
        }
        char* p = buf;
        if (!first) {
            *p++ = ',';
            if (Line) *p++ = ' ';
        }
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        if (Line) *p++ = ' ';
        s.append(buf, static_cast<std::size_t>(p - buf));
    }
    // A separator and key given whole in both styles: one append (hot loops).
    void lit(std::string_view compact, std::string_view line_form) { s.append(Line ? line_form : compact); }
    void first_key(std::string_view k) { key(k); }
    void next_key(std::string_view k) { key(k, false); }
    void real(double v) {
        char buf[json_text::kRealChars];
        s.append(buf, static_cast<std::size_t>(json_text::put_real(buf, v) - buf));
    }
    void integer(std::int64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        s.append(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    void text(std::string_view v) {
        if constexpr (std::is_same_v<Sink, std::string>) {
            append_string(s, v);
        } else {
            std::string t;
            append_string(t, v);
            s.append(t);
        }
    }
    void boolean(bool v) { s.append(v ? std::string_view("true") : std::string_view("false")); }
    void null() { s.append(std::string_view("null")); }
    void opt(const std::optional<double>& v) { v ? real(*v) : null(); }
    void opt(const std::optional<std::int64_t>& v) { v ? integer(*v) : null(); }
    void opt(const std::optional<std::string>& v) { v ? text(*v) : null(); }
    void value(const ojson& v) {
        std::string t;
        json_text::append_value(t, v, Line ? json_text::Style::line : json_text::Style::compact);
        s.append(t);
    }
};

using Compact = OutT<std::string, false>;

// A record member's value in its JSON form.
template <class O>
void app_member(O& o, const std::string& v) { o.text(v); }
template <class O>
void app_member(O& o, double v) { o.real(v); }
template <class O>
void app_member(O& o, std::int64_t v) { o.integer(v); }
template <class O, class T>
void app_member(O& o, const std::optional<T>& v) {
    if (v) app_member(o, *v);
    else o.null();
}
template <class O, class E>
    requires std::is_enum_v<E>
void app_member(O& o, E v) { o.text(to_text(v)); }
template <class O>
void app_member(O& o, const ojson& v) {
    if (v.is_string()) o.text(v.get_ref<const std::string&>());
    else if (v.is_null()) o.null();
    else o.value(v);
}
template <class O>
void app_member(O& o, const std::vector<std::string>& v) {
    o.s.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) o.comma();
        o.text(v[i]);
    }
    o.s.push_back(']');
}

// The separator and key of each member of the record list `Fields` in one style
// (`,"name":` or `, "name": `), made once: a member goes out in one append.
template <bool Line, const auto& Fields>
const auto& member_keys() {
    static const auto keys = [] {
        std::array<std::string, std::tuple_size_v<std::remove_cvref_t<decltype(Fields)>>> k;
        for_each_field_indexed(Fields, [&](const auto& f, std::size_t i) {
            k[i] = std::string(Line ? ", \"" : ",\"") + std::string(f.name) + (Line ? "\": " : "\":");
        });
        return k;
    }();
    return keys;
}

// Appends a member's key from `keys`, after its separator unless it is the first written.
template <class O, class Keys>
void app_key(O& o, const Keys& keys, std::size_t i, bool first) {
    const std::string& k = keys[i];
    const std::size_t skip = first ? (O::line ? 2 : 1) : 0;
    o.s.append(k.data() + skip, k.size() - skip);
}

// A described record: its fields as members, in order (an unset only_when_set member left out).
template <const auto& Fields, class O, class R>
void app_record(O& o, const R& r) {
    const auto& keys = member_keys<O::line, Fields>();
    o.s.push_back('{');
    bool first = true;
    for_each_field_indexed(Fields, [&](const auto& f, std::size_t i) {
        if (left_out(f, r)) return;
        app_key(o, keys, i, first);
        first = false;
        app_member(o, r.*f.member);
    });
    o.s.push_back('}');
}

// Candles and points are the bulk of every large message: each separator and key goes
// out as one literal append (the members are candle_fields').
template <class O>
void app_candle(O& o, const Candle& c) {
    o.lit("{\"time\":", "{\"time\": "); o.integer(c.time);
    o.lit(",\"open\":", ", \"open\": "); o.real(c.open);
    o.lit(",\"high\":", ", \"high\": "); o.real(c.high);
    o.lit(",\"low\":", ", \"low\": "); o.real(c.low);
    o.lit(",\"close\":", ", \"close\": "); o.real(c.close);
    o.lit(",\"volume\":", ", \"volume\": "); o.integer(c.volume);
    o.s.push_back('}');
}

template <class O>
void app_candles(O& o, std::span<const Candle> candles) {
    o.s.push_back('[');
    for (std::size_t i = 0; i < candles.size(); ++i) {
        if (i) o.comma();
        app_candle(o, candles[i]);
    }
    o.s.push_back(']');
}

template <class O>
void app_point(O& o, const IndicatorPoint& p) {
    o.lit("{\"time\":", "{\"time\": "); o.integer(p.time);
    o.lit(",\"value\":", ", \"value\": "); o.real(p.value);
    o.s.push_back('}');
}

template <class O>
void app_opt_point(O& o, const std::optional<IndicatorPoint>& p) {
    if (p) app_point(o, *p);
    else o.null();
}

template <class O>
void app_points(O& o, const std::vector<IndicatorPoint>& pts, std::int64_t last_time = INT64_MAX) {
    o.s.push_back('[');
    bool first = true;
    for (const auto& p : pts) {
        if (p.time > last_time) continue;
        if (!first) o.comma();
        first = false;
        app_point(o, p);
    }
    o.s.push_back(']');
}

template <class O>
void app_raw(O& o, const std::vector<double>& raw, std::size_t count = SIZE_MAX) {
    o.s.push_back('[');
    const std::size_t n = std::min(count, raw.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) o.comma();
        o.real(raw[i]);   // NaN -> null
    }
    o.s.push_back(']');
}

// {"rsi": f(RSI), "stoch_k": f(STOCH_K), "stoch_d": f(STOCH_D)}: f writes each value.
template <class O, class F>
void app_per_series(O& o, F&& f) {
    o.s.push_back('{');
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        if (k) o.comma();
        o.key(kSeriesNames[k]);
        f(k);
    }
    o.s.push_back('}');
}

template <class O>
void app_point_lists(O& o, const IndicatorSet& set) {
    app_per_series(o, [&](std::size_t k) { app_points(o, set.points[k]); });
}

// The whole set, or with `last_time` and `rows` only its points up to that time and the
// first `rows` entries of the raw arrays.
template <class O>
void app_full_set(O& o, const IndicatorSet& set, std::int64_t last_time = INT64_MAX, std::size_t rows = SIZE_MAX) {
    o.s.push_back('{');
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        if (k) o.comma();
        o.key(kSeriesNames[k]);
        app_points(o, set.points[k], last_time);
    }
    if (set.has_raw) {
        o.next_key("raw");
        app_per_series(o, [&](std::size_t k) { app_raw(o, set.raw[k], rows); });
    }
    o.s.push_back('}');
}

template <class O>
void app_trade(O& o, const Trade& t) { app_record<kTradeFields>(o, t); }

// An array of records, each written by `app_item(o, item)`.
template <class O, class T, class F>
void app_array(O& o, std::span<const T> items, F&& app_item) {
    o.s.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) o.comma();
        app_item(o, items[i]);
    }
    o.s.push_back(']');
}

template <class O>
void app_trade_list(O& o, std::span<const Trade> trades) {
    app_array(o, trades, [](O& out, const Trade& t) { app_trade(out, t); });
}

// Members open_trades, pending_trades, closed_trades (each preceded by a separator).
template <class O>
void app_trade_lists(O& o, const ReplayState& st) {
    o.next_key("open_trades"); app_trade_list(o, st.open_trades);
    o.next_key("pending_trades"); app_trade_list(o, st.pending_trades);
    o.next_key("closed_trades"); app_trade_list(o, st.closed_trades);
}

// Figures the statistics mark as integer zeros are written as 0.
template <class O>
void app_stats(O& o, const std::optional<Statistics>& st) {
    if (!st) { o.s.append("{}"); return; }
    const Statistics& s = *st;
    const auto& keys = member_keys<O::line, kStatisticsFields>();
    o.s.push_back('{');
    for_each_field_indexed(kStatisticsFields, [&](const auto& f, std::size_t i) {
        app_key(o, keys, i, i == 0);
        if (s.is_int_zero(static_cast<Statistics::Member>(i))) o.s.push_back('0');
        else app_member(o, s.*f.member);
    });
    o.s.push_back('}');
}

// Runs `f(out)` as one value of the writer, in the writer's style.
template <class F>
void write_with(json_text::Writer& w, F&& f) {
    w.raw("");
    if (w.line_style()) {
        OutT<std::string, true> o{w.str()};
        f(o);
    } else {
        Compact o{w.str()};
        f(o);
    }
}

// trade_sl_hit for a trade closed at its stop-loss, trade_tp_hit otherwise.
std::string_view hit_type(const Trade& t) {
    return t.result == ExitReason::stop_loss ? "trade_sl_hit" : "trade_tp_hit";
}

std::int64_t total_of(const ReplayState& st) { return static_cast<std::int64_t>(st.all_candles.size()); }

std::size_t trades_estimate(const ReplayState& st) {
    return 512 + 360 * (st.open_trades.size() + st.pending_trades.size() + st.closed_trades.size());
}

// Writes the play loop's step message. [tail_begin, tail_end) receives the span of
// ,"open_trades":[...],"pending_trades":[...],"closed_trades":[...],"stats":{...}
// which the iteration's hit messages share.
std::string play_step_text(const ReplayEngine& engine, std::span<const Candle> revealed, std::size_t& tail_begin,
                           std::size_t& tail_end) {
    const ReplayState& st = *engine.session();
    std::string s;
    s.reserve(trades_estimate(st) + 256 + revealed.size() * 200);
    Compact o{s};
    // While the chart shows a view, the periods from the one holding the first revealed
    // candle on (the first may have been forming), with their points.
    const bool view = shows_view(engine);
    HigherTimeframeView periods;
    if (view) periods = view_periods_since(engine, revealed.front().time).view;
    const bool single = view ? periods.candles.size() == 1 : revealed.size() == 1;
    const std::int64_t cur = shown_index(engine);
    s.push_back('{');
    o.first_key("type"); o.text(single ? "replay_candle" : "replay_batch");
    o.next_key("current_index"); o.integer(cur);
    o.next_key("global_offset"); o.integer(std::max<std::int64_t>(0, cur - 500));
    o.next_key("total"); o.integer(shown_total(engine));
    o.next_key("balance"); o.real(st.balance);
    o.next_key("instrument"); o.text(st.instrument);
    o.next_key("timeframe"); o.text(shown_timeframe(engine));
    tail_begin = s.size();
    app_trade_lists(o, st);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    tail_end = s.size();
    if (view) {
        if (single) {
            o.next_key("candle"); app_candle(o, periods.candles.front());
            o.next_key("indicators");
            app_per_series(o, [&](std::size_t k) {
                const auto& pts = periods.indicators.points[k];
                app_opt_point(o, pts.empty() ? std::nullopt : std::optional<IndicatorPoint>(pts.back()));
            });
        } else {
            o.next_key("candles"); app_candles(o, periods.candles);
            o.next_key("indicators"); app_point_lists(o, periods.indicators);
            o.next_key("all_indicators"); app_point_lists(o, periods.indicators);
        }
    } else if (single) {
        o.next_key("candle"); app_candle(o, revealed.front());
        o.next_key("indicators");
        app_per_series(o, [&](std::size_t k) { app_opt_point(o, engine.step_indicator_at(static_cast<int>(k), cur)); });
    } else {
        o.next_key("candles"); app_candles(o, revealed);
        // Points of the revealed positions, read from the raw arrays.
        o.next_key("indicators");
        const std::size_t ind_begin = s.size();
        const std::int64_t first = cur - static_cast<std::int64_t>(revealed.size()) + 1;
        app_per_series(o, [&](std::size_t k) {
            s.push_back('[');
            bool any = false;
            for (std::int64_t i = first; i <= cur; ++i) {
                auto p = engine.step_indicator_at(static_cast<int>(k), i);
                if (!p) continue;
                if (any) o.comma();
                any = true;
                app_point(o, *p);
            }
            s.push_back(']');
        });
        const std::string ind = s.substr(ind_begin);
        o.next_key("all_indicators");
        s += ind;
    }
    o.next_key("session_id"); o.text(st.session_id);
    s.push_back('}');
    return s;
}

std::string play_hit_with(const ReplayEngine& engine, const Trade& trade, std::string_view tail) {
    const ReplayState& st = *engine.session();
    std::string s;
    s.reserve(tail.size() + 600);
    Compact o{s};
    s.push_back('{');
    o.first_key("type"); o.text(hit_type(trade));
    o.next_key("trade"); app_trade(o, trade);
    o.next_key("balance"); o.real(st.balance);
    s += tail;
    s.push_back('}');
    return s;
}

}  // namespace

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
        arr.push_back(std::move(o));
    }
    return arr;
}

// ---------------------------------------------------------------- messages

std::vector<std::string> play_iteration_messages(const ReplayEngine& engine, std::span<const Candle> revealed,
                                                 std::span<const Trade> closed) {
    std::vector<std::string> out;
    if (!engine.session() || revealed.empty()) return out;
    out.reserve(1 + closed.size());
    std::size_t tb = 0, te = 0;
    out.push_back(play_step_text(engine, revealed, tb, te));
    for (const auto& t : closed) {
        std::string_view tail(out.front().data() + tb, te - tb);
        out.push_back(play_hit_with(engine, t, tail));
    }
    return out;
}

std::string play_step_message(const ReplayEngine& engine, std::span<const Candle> revealed) {
    if (!engine.session() || revealed.empty()) return {};
    std::size_t tb, te;
    return play_step_text(engine, revealed, tb, te);
}

std::string play_hit_message(const ReplayEngine& engine, const Trade& trade) {
    if (!engine.session()) return {};
    std::string tail;
    Compact o{tail};
    app_trade_lists(o, *engine.session());
    o.next_key("stats");
    app_stats(o, engine.get_statistics());
    return play_hit_with(engine, trade, tail);
}

std::string step_candle_message(const ReplayEngine& engine, const Candle& candle) {
    if (!engine.session()) return {};
    return step_candle_message(engine, candle, engine.current_last_points(), engine.session()->current_index,
                               total_of(*engine.session()));
}

std::string step_candle_message(const ReplayEngine& engine, const Candle& candle,
                                const PerSeries<std::optional<IndicatorPoint>>& points, std::int64_t index,
                                std::int64_t total) {
    if (!engine.session()) return {};
    const ReplayState& st = *engine.session();
    std::string s;
    s.reserve(trades_estimate(st) + 512);
    Compact o{s};
    s.push_back('{');
    o.first_key("type"); o.text("replay_candle");
    o.next_key("candle"); app_candle(o, candle);
    o.next_key("indicators");
    app_per_series(o, [&](std::size_t k) { app_opt_point(o, points[k]); });
    o.next_key("current_index"); o.integer(index);
    o.next_key("total"); o.integer(total);
    o.next_key("balance"); o.real(st.balance);
    app_trade_lists(o, st);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    o.next_key("session_id"); o.text(st.session_id);
    s.push_back('}');
    return s;
}

std::string step_hit_message(const ReplayEngine& engine, const Trade& trade) {
    if (!engine.session()) return {};
    std::string s;
    Compact o{s};
    s.push_back('{');
    o.first_key("type"); o.text(hit_type(trade));
    o.next_key("trade"); app_trade(o, trade);
    o.next_key("balance"); o.real(engine.session()->balance);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    s.push_back('}');
    return s;
}

namespace {
std::size_t payload_estimate(const ReplayState& st) {
    const auto& ind = st.all_indicators;
    std::size_t points = 0, raw = 0;
    for (std::size_t k = 0; k < kSeriesCount; ++k) {
        points += ind.points[k].size();
        raw += ind.raw[k].size();
    }
    return 256 + st.all_candles.size() * 120 + points * 40 + raw * 12 +
           (st.open_trades.size() + st.closed_trades.size() + st.future_trades.size() + st.pending_trades.size()) * 340;
}
}  // namespace

std::string loaded_session_message(const ReplayEngine& engine) {
    if (!engine.session()) return {};
    const ReplayState& st = *engine.session();
    std::string s;
    s.reserve(payload_estimate(st));
    Compact o{s};
    s.push_back('{');
    o.first_key("type"); o.text("backtest_loaded_session");
    // The revealed part only: candles through the cursor and their indicator values.
    const auto visible = engine.get_visible_candles();
    o.next_key("candles"); app_candles(o, visible);
    o.next_key("all_indicators");
    app_full_set(o, st.all_indicators, visible.empty() ? INT64_MIN : visible.back().time, visible.size());
    o.next_key("current_index"); o.integer(st.current_index);
    o.next_key("total"); o.integer(total_of(st));
    o.next_key("balance"); o.real(st.balance);
    o.next_key("instrument"); o.text(st.instrument);
    o.next_key("granularity"); o.text(st.granularity);
    app_trade_lists(o, st);
    o.next_key("initial_balance"); o.real(st.initial_balance);
    o.next_key("stats"); app_stats(o, engine.get_statistics());
    o.next_key("drawings");
    if (values::truthy(st.drawings)) o.value(st.drawings);
    else s.append("[]");
    o.next_key("instrument_info"); o.value(instrument_json(st.instrument_info));
    o.next_key("spread_pips"); o.real(st.spread_pips);
    o.next_key("commission_per_lot"); o.real(st.commission_per_lot);
    o.next_key("session_id"); o.text(st.session_id);
    s.push_back('}');
    return s;
}

namespace {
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
