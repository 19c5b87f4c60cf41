// JSON output of the domain's records (candles, indicator points and sets, trades,
// statistics) through the streaming output of support/json_stream.h, and the huge-page
// text that whole session files are written to.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include "domain/account.h"
#include "domain/indicators.h"
#include "support/json_stream.h"

namespace bv {
struct ReplayState;
}

namespace bv::json_out {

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

// The candle record of the live history: the candle object, then `complete`.
template <class O>
void app_candle_record(O& o, const CandleData& c) {
    app_candle(o, to_candle(c));
    o.s.pop_back();
    o.next_key("complete"); o.boolean(c.complete);
    o.s.push_back('}');
}

// The tick object of `candle_update`: time, [open, high, low, close, volume, is_closed,]
// bid, ask, spread (ask - bid; a whole 0 for a kline tick).
template <class O>
void app_tick(O& o, const Tick& t) {
    o.s.push_back('{');
    o.first_key("time"); o.integer(t.time);
    if (t.bar) {
        o.next_key("open"); o.real(t.bar->open);
        o.next_key("high"); o.real(t.bar->high);
        o.next_key("low"); o.real(t.bar->low);
        o.next_key("close"); o.real(t.bar->close);
        o.next_key("volume"); o.real(t.bar->volume);
        o.next_key("is_closed"); o.boolean(t.bar->closed);
    }
    o.next_key("bid"); o.real(t.bid);
    o.next_key("ask"); o.real(t.ask);
    o.next_key("spread");
    if (t.bar) o.integer(0);
    else o.real(t.ask - t.bid);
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

template <class O>
void app_trade_list(O& o, std::span<const Trade> trades) {
    app_array(o, trades, [](O& out, const Trade& t) { app_trade(out, t); });
}

// Members open_trades, pending_trades, closed_trades (each preceded by a separator).
// An open trade in messages: the record, then `risk_usd` (Account::risk_usd, null
// without a stop-loss).
template <class O>
void app_open_trade(O& o, const Trade& t, const Account& a) {
    app_trade(o, t);
    o.s.pop_back();
    o.next_key("risk_usd"); o.opt(a.risk_usd(t));
    o.s.push_back('}');
}

template <class O>
void app_open_trades(O& o, const Account& a) {
    app_array(o, std::span<const Trade>(a.open_trades), [&](O& out, const Trade& t) { app_open_trade(out, t, a); });
}

template <class O>
void app_trade_lists(O& o, const Account& st) {
    o.next_key("open_trades"); app_open_trades(o, st);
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

// Writes `v` as the writer's next value in its one JSON form: a candle, a live candle
// record, candles, a tick, an indicator point, a whole indicator set (raw arrays
// included), a trade, trades or statistics.
template <class T>
void write(json_text::Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, IndicatorSet>) {
        std::size_t n = 0;
        for (std::size_t k = 0; k < kSeriesCount; ++k) n += v.points[k].size() * 40 + v.raw[k].size() * 12;
        w.reserve(w.str().size() + n + 128);
    }
    write_with(w, [&](auto& o) {
        if constexpr (std::is_same_v<T, Candle>) app_candle(o, v);
        else if constexpr (std::is_same_v<T, CandleData>) app_candle_record(o, v);
        else if constexpr (std::is_same_v<T, Tick>) app_tick(o, v);
        else if constexpr (std::is_same_v<T, std::optional<IndicatorPoint>>) app_opt_point(o, v);
        else if constexpr (std::is_same_v<T, IndicatorSet>) app_full_set(o, v);
        else if constexpr (std::is_same_v<T, Trade>) app_trade(o, v);
        else if constexpr (std::is_same_v<T, std::vector<Trade>>) app_trade_list(o, v);
        else if constexpr (std::is_same_v<T, std::optional<Statistics>>) app_stats(o, v);
        else if constexpr (std::is_convertible_v<const T&, std::span<const Candle>>) app_candles(o, std::span<const Candle>(v));
        else static_assert(sizeof(T) == 0, "no JSON form for this type");
    });
}

// The indicator points alone: {"rsi": [...], "stoch_k": [...], "stoch_d": [...]}.
inline void write_points(json_text::Writer& w, const IndicatorSet& set) {
    write_with(w, [&](auto& o) { app_point_lists(o, set); });
}

// Members open_trades, pending_trades and closed_trades.
inline void write_trade_lists(json_text::Writer& w, const Account& a) {
    write_with(w, [&](auto& o) {
        // The writer has placed its separator: the first list goes without one.
        o.first_key("open_trades"); app_open_trades(o, a);
        o.next_key("pending_trades"); app_trade_list(o, a.pending_trades);
        o.next_key("closed_trades"); app_trade_list(o, a.closed_trades);
    });
}

// The compact text of `v` alone.
template <class T>
std::string text(const T& v) {
    json_text::Writer w;
    write(w, v);
    return w.take();
}

// The bytes a whole session's text takes, about: the room reserved before writing it.
std::size_t payload_estimate(const ReplayState& st);

}  // namespace bv::json_out
