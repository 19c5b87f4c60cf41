// Streaming JSON output of the replay's records: the big payloads (whole histories,
// indicator sets, trade lists) are appended straight to the output text, in the compact
// or the line style, each record's members from its field list.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "domain/replay_engine.h"
#include "support/json_text.h"

namespace bv::json_out {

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

// How app_record writes each member: as app_member does, none left out but as the field
// list says.
struct AllMembers {
    static constexpr bool leaves_out(std::string_view) { return false; }
    template <class O, class V>
    void write(O& o, std::string_view, const V& v) const { app_member(o, v); }
};

// A described record: its fields as members, in order (an unset only_when_set member left
// out). `members` may leave out more (leaves_out(name)) or write a member its own way
// (write(o, name, value)).
template <const auto& Fields, class O, class R, class Members = AllMembers>
void app_record(O& o, const R& r, const Members& members = {}) {
    const auto& keys = member_keys<O::line, Fields>();
    o.s.push_back('{');
    bool first = true;
    for_each_field_indexed(Fields, [&](const auto& f, std::size_t i) {
        if (left_out(f, r) || members.leaves_out(f.name)) return;
        app_key(o, keys, i, first);
        first = false;
        members.write(o, f.name, r.*f.member);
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

// The bytes a whole session's text takes, about: the room reserved before writing it.
std::size_t payload_estimate(const ReplayState& st);

}  // namespace bv::json_out
