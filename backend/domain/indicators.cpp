#include "domain/indicators.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "support/rounding.h"
#include "support/values.h"

namespace bv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows of the live tail that the forming candle's update is computed over.
constexpr std::size_t TAIL_ROWS = 500;

// Parameters beyond any table's length behave alike (no complete window); capping
// them keeps every sum of parameters inside 64-bit range.
constexpr double PARAM_CAP = 1e9;

// ------------------------------------------------------------------ parameters

int read_param(const ojson& obj, std::string_view key, int def) {
    const ojson* m = values::member(obj, key);
    if (!m) return def;
    if (!m->is_number())
        throw std::invalid_argument("indicator parameter '" + std::string(key) + "' is no number: " +
                                    values::to_text(*m));
    double v = m->get<double>();
    if (std::isnan(v))
        throw std::invalid_argument("indicator parameter '" + std::string(key) + "' is no number");
    v = std::trunc(v);
    if (v > PARAM_CAP) v = PARAM_CAP;
    if (v < -PARAM_CAP) v = -PARAM_CAP;
    return static_cast<int>(v);
}

// The first of the two members that is present and set, or nullptr.
const ojson* pick(const ojson& config, std::string_view first, std::string_view second) {
    for (std::string_view key : {first, second}) {
        const ojson* m = values::member(config, key);
        if (m && values::truthy(*m)) {
            if (!m->is_object())
                throw std::invalid_argument("indicator parameters '" + std::string(key) +
                                            "' are no object: " + values::to_text(*m));
            return m;
        }
    }
    return nullptr;
}

void require_positive(std::int64_t v, const char* what) {
    if (v <= 0) throw std::invalid_argument(std::string("indicator ") + what + " must be positive, got " +
                                            std::to_string(v));
}

// ------------------------------------------------------------------ rounding

// Four decimals, halves to even. y = x * 10^4 carries at most half an ulp of error, so
// its nearest integer is the right one unless y lies within that error of a half; only
// then is the exact path taken. Adding and removing 1.5 * 2^52 rounds y to its nearest
// integer without a library call (|y| < 2^51).
inline double round4(double x) {
    constexpr double kShift = 6755399441055744.0;
    const double y = x * 1e4;
    const double r = (y + kShift) - kShift;
    const double ay = std::fabs(y);
    if (!(ay < 2.0e15) || 0.5 - std::fabs(y - r) <= ay * 4.5e-16 + 1e-300) return round_half_even(x, 4);
    // r is exact, so the quotient is the double nearest to r / 10^4; a value that rounds
    // to zero keeps the sign of x.
    return std::copysign(r / 1e4, x);
}

// Large buffers are first touched row by row. On Linux they are asked for huge pages and
// mapped in by one call before the first write: a page fault costs microseconds on a
// virtual machine, and a 500,000-row set would otherwise take thousands of them. The
// buffers are filled (nearly) whole right after, so little is mapped in for nothing. Kernels
// without the populate call (before 5.14) refuse it and the faults happen as usual.
void advise_huge(const void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (bytes < kHuge) return;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = (at + kHuge - 1) & ~(kHuge - 1);
    const auto end = (at + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t kPage = 4096;
    const auto first = at & ~(kPage - 1);
    ::madvise(reinterpret_cast<void*>(first), at + bytes - first, MADV_POPULATE_WRITE);
#endif
#else
    (void)p;
    (void)bytes;
#endif
}

// A size of at least `bytes` for a large block: the allocator maps such a block with
// 32 bytes of its own, and a mapping that is a whole number of huge pages is placed on
// a huge-page boundary, so every page of it can be a huge one.
std::size_t huge_fit(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t{1} << 21;
    if (bytes < kHuge) return bytes;
    return (bytes + 32 + kHuge - 1) / kHuge * kHuge - 32;
}

template <class T>
void reserve_rows(std::vector<T>& v, std::size_t n) {
    v.reserve(huge_fit(n * sizeof(T)) / sizeof(T));
    advise_huge(v.data(), v.capacity() * sizeof(T));
}

std::vector<double> series_buffer(std::size_t n) {
    std::vector<double> v;
    reserve_rows(v, n);
    v.resize(n);
    return v;
}

// ------------------------------------------------------------------ native series

// Exponential smoothing with factor 1/p, seeded with row 0, in the table facility's
// numerically careful form: the weights are normalised and a value equal to the
// running average leaves it untouched, so constant stretches stay exact.
template <bool Normalise>
void rsi_loop(const double* close, std::size_t n, std::size_t first_defined, double a, double f, double den,
              double* out) {
    double g = 0.0;
    double l = 0.0;
    out[0] = first_defined == 0 ? 100.0 - 100.0 / (1.0 + g / l) : kNaN;
    for (std::size_t i = 1; i < n; ++i) {
        const double delta = close[i] - close[i - 1];
        const double xg = delta > 0.0 ? delta : 0.0;
        const double xl = delta < 0.0 ? -delta : 0.0;
        if (g != xg) {
            g = f * g + a * xg;
            if constexpr (Normalise) g /= den;
        }
        if (l != xl) {
            l = f * l + a * xl;
            if constexpr (Normalise) l /= den;
        }
        out[i] = i >= first_defined ? 100.0 - 100.0 / (1.0 + g / l) : kNaN;
    }
}

void rsi_into(const double* close, std::size_t n, std::int64_t period, double* out) {
    require_positive(period, "RSI period");
    if (n == 0) return;
    const double alpha = 1.0 / static_cast<double>(period);
    const double com = (1.0 - alpha) / alpha;
    const double a = 1.0 / (1.0 + com);
    const double f = 1.0 - a;
    const double den = f + a;
    const std::size_t first = static_cast<std::size_t>(period - 1);
    if (den == 1.0)
        rsi_loop<false>(close, n, first, a, f, den, out);
    else
        rsi_loop<true>(close, n, first, a, f, den, out);
}

// Rolling mean over complete windows of w rows whose values are all defined. A running
// compensated sum is updated by the value entering and the value leaving; a window of
// identical values gives that value exactly, and a window without negative values never
// gives a negative mean.
void rolling_mean(const double* in, std::size_t n, std::size_t w, double* out) {
    if (w > n) {
        std::fill(out, out + n, kNaN);
        return;
    }
    double sum = 0.0, comp_add = 0.0, comp_rem = 0.0;
    std::size_t neg = 0;
    std::size_t clean_from = 0;   // windows starting before this row hold an undefined value
    std::size_t same = 0;         // consecutive equal defined values ending at the last one added
    double prev = kNaN;
    const double wd = static_cast<double>(w);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = in[i];
        if (x == x) {
            const double y = x - comp_add;
            const double t = sum + y;
            comp_add = (t - sum) - y;
            sum = t;
            neg += std::signbit(x) ? 1 : 0;
            same = x == prev ? same + 1 : 1;
            prev = x;
        } else {
            clean_from = i + 1;
        }
        if (i >= w) {
            const double r = in[i - w];
            if (r == r) {
                const double y = -r - comp_rem;
                const double t = sum + y;
                comp_rem = (t - sum) - y;
                sum = t;
                neg -= std::signbit(r) ? 1 : 0;
            }
        }
        if (i + 1 >= clean_from + w) {
            double m = sum / wd;
            if (same >= w) m = prev;
            else if (neg == 0 && m < 0.0) m = 0.0;
            else if (neg == w && m > 0.0) m = 0.0;
            out[i] = m;
        } else {
            out[i] = kNaN;
        }
    }
}

// Unsmoothed %K over windows of k rows. The window extremes come from blocks of k rows
// (van Herk / Gil-Werman): the window ending at offset j of a block is the suffix of
// the previous block from offset j + 1 joined with this block's prefix up to j.
void raw_k_into(const double* high, const double* low, const double* close, std::size_t n, std::size_t k,
                double* out) {
    if (k > n) {
        std::fill(out, out + n, kNaN);
        return;
    }
    std::vector<double> suf_lo(k + 1, kInf), suf_hi(k + 1, -kInf);
    std::size_t clean_from = 0;
    for (std::size_t b = 0; b < n; b += k) {
        const std::size_t e = std::min(b + k, n);
        double pre_lo = kInf, pre_hi = -kInf;
        for (std::size_t i = b; i < e; ++i) {
            double lo = low[i], hi = high[i];
            if (lo != lo || hi != hi) {
                clean_from = i + 1;
                lo = kInf;
                hi = -kInf;
            }
            pre_lo = std::min(pre_lo, lo);
            pre_hi = std::max(pre_hi, hi);
            const std::size_t j = i - b + 1;
            const double wl = std::min(suf_lo[j], pre_lo);
            const double wh = std::max(suf_hi[j], pre_hi);
            double ks = kNaN;
            if (i + 1 >= clean_from + k && wh != wl) {
                ks = 100.0 * (close[i] - wl) / (wh - wl);
                if (!std::isfinite(ks)) ks = kNaN;
            }
            out[i] = ks;
        }
        if (e == b + k) {
            double lo_s = kInf, hi_s = -kInf;
            for (std::size_t i = e; i-- > b;) {
                const double lo = low[i], hi = high[i];
                if (lo == lo) lo_s = std::min(lo_s, lo);
                if (hi == hi) hi_s = std::max(hi_s, hi);
                suf_lo[i - b] = lo_s;
                suf_hi[i - b] = hi_s;
            }
        }
    }
}

void stoch_into(const double* high, const double* low, const double* close, std::size_t n, std::int64_t k,
                std::int64_t d, std::int64_t smooth_k, double* out_k, double* out_d) {
    require_positive(k, "Stochastic k");
    require_positive(d, "Stochastic d");
    require_positive(smooth_k, "Stochastic smooth_k");
    if (n == 0) return;
    // The unsmoothed %K goes through out_d, which is free until %D is written.
    raw_k_into(high, low, close, n, static_cast<std::size_t>(k), out_d);
    rolling_mean(out_d, n, static_cast<std::size_t>(smooth_k), out_k);
    rolling_mean(out_k, n, static_cast<std::size_t>(d), out_d);
}

// ------------------------------------------------------------------ output

inline bool time_of(double t, std::int64_t& out) {
    if (!(std::fabs(t) < 9.2e18)) return false;
    out = static_cast<std::int64_t>(t);
    return true;
}

// One indicator series on its way out: filled forward, then backward, rounded, turned
// into points; the series itself becomes the raw array (NaN where a row has no point).
struct OutSeries {
    std::vector<double>& series;
    std::vector<IndicatorPoint>& points;
    bool any = false;      // defined on some row
    double rounded = kNaN; // the rounded value in force

    OutSeries(std::vector<double>& s, std::vector<IndicatorPoint>& pts, std::size_t n) : series(s), points(pts) {
        std::size_t first = 0;
        while (first < n && std::isnan(series[first])) ++first;
        if (first == n) return;
        any = true;
        rounded = round4(series[first]);   // backward fill of the leading rows
        reserve_rows(points, n);
    }
    void row(std::size_t i, bool time_ok, std::int64_t t) {
        const double v = series[i];
        if (v == v) rounded = round4(v);
        if (time_ok) {
            points.push_back({t, rounded});
            series[i] = rounded;
        } else {
            series[i] = kNaN;
        }
    }
};

// The output walk: all three series in one pass over the rows.
void process_series(std::vector<double>& rsi, std::vector<double>& k, std::vector<double>& d, const double* time,
                    std::size_t n, IndicatorSet& set) {
    OutSeries a{rsi, set.points[RSI], n}, b{k, set.points[STOCH_K], n}, c{d, set.points[STOCH_D], n};
    if (!a.any && !b.any && !c.any) return;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t t = 0;
        const bool ok = time_of(time[i], t);
        if (a.any) a.row(i, ok, t);
        if (b.any) b.row(i, ok, t);
        if (c.any) c.row(i, ok, t);
    }
}

struct Columns {
    const double* time;
    const double* high;
    const double* low;
    const double* close;
    std::size_t n;
};

Columns columns_of(const CandleTable& table) {
    const std::size_t n = table.rows();
    if (table.high.size() != n || table.low.size() != n || table.close.size() != n)
        throw std::invalid_argument("candle table columns differ in length");
    return {table.time.data(), table.high.data(), table.low.data(), table.close.data(), n};
}

IndicatorSet compute_set(const Columns& c, const IndicatorParams& p, bool with_raw) {
    IndicatorSet set;
    if (c.n == 0) return set;
    std::vector<double> rsi = series_buffer(c.n), k = series_buffer(c.n), d = series_buffer(c.n);
    rsi_into(c.close, c.n, p.period, rsi.data());
    stoch_into(c.high, c.low, c.close, c.n, p.k, p.d, p.smooth_k, k.data(), d.data());
    process_series(rsi, k, d, c.time, c.n, set);
    if (with_raw) {
        set.has_raw = true;
        set.raw = {std::move(rsi), std::move(k), std::move(d)};
    }
    return set;
}

// ------------------------------------------------------------------ JSON text

// A candle object's number for the table: numbers as they are, null as a missing
// number; anything else cannot be stored.
bool table_number(const ojson& v, double& out) {
    if (v.is_number()) {
        out = v.get<double>();
        return true;
    }
    if (v.is_null()) {
        out = kNaN;
        return true;
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------------ public API

IndicatorParams read_indicator_params(const ojson& config) {
    IndicatorParams p;
    if (const ojson* rsi = pick(config, "RSI", "rsi")) p.period = read_param(*rsi, "period", 14);
    if (const ojson* st = pick(config, "STOCH", "stochastic")) {
        p.k = read_param(*st, "k", 14);
        p.d = read_param(*st, "d", 3);
        p.smooth_k = read_param(*st, "smooth_k", 3);
    }
    return p;
}

std::vector<double> calculate_rsi_native(const std::vector<double>& close, int period) {
    require_positive(period, "RSI period");
    std::vector<double> out(close.size());
    rsi_into(close.data(), close.size(), period, out.data());
    return out;
}

std::pair<std::vector<double>, std::vector<double>> calculate_stoch_native(const CandleTable& table, int k, int d,
                                                                           int smooth_k) {
    const Columns c = columns_of(table);
    require_positive(k, "Stochastic k");
    require_positive(d, "Stochastic d");
    require_positive(smooth_k, "Stochastic smooth_k");
    std::pair<std::vector<double>, std::vector<double>> out{std::vector<double>(c.n), std::vector<double>(c.n)};
    stoch_into(c.high, c.low, c.close, c.n, k, d, smooth_k, out.first.data(), out.second.data());
    return out;
}

IndicatorSet calculate_indicators(const CandleTable& table, const ojson& config) {
    if (table.empty()) return {};
    const IndicatorParams p = read_indicator_params(config);
    return compute_set(columns_of(table), p, true);
}

ojson update_last_candle(CandleTable& table, const ojson& new_candle_data, const ojson& config) {
    try {
        const std::size_t n = table.rows();
        if (n == 0) return ojson::object();
        if (table.open.size() != n || table.high.size() != n || table.low.size() != n || table.close.size() != n ||
            table.volume.size() != n)
            return ojson::object();
        static constexpr const char* kKeys[] = {"open", "high", "low", "close", "volume"};
        double v[5];
        for (int i = 0; i < 5; ++i) {
            const ojson* m = values::member(new_candle_data, kKeys[i]);
            if (!m || !table_number(*m, v[i])) return ojson::object();
        }
        table.open[n - 1] = v[0];
        table.high[n - 1] = v[1];
        table.low[n - 1] = v[2];
        table.close[n - 1] = v[3];
        table.volume[n - 1] = v[4];

        const IndicatorParams p = read_indicator_params(config);
        const std::size_t first = n > TAIL_ROWS ? n - TAIL_ROWS : 0;
        const Columns tail{table.time.data() + first, table.high.data() + first, table.low.data() + first,
                           table.close.data() + first, n - first};
        const IndicatorSet set = compute_set(tail, p, false);

        ojson out = ojson::object();
        auto take = [&](std::string_view key, const std::vector<IndicatorPoint>& pts) {
            if (!pts.empty() && !std::isnan(pts.back().value)) out[std::string(key)] = indicator_point_json(pts.back());
        };
        for (std::size_t k = 0; k < kSeriesCount; ++k) take(kSeriesNames[k], set.points[k]);
        return out;
    } catch (...) {
        return ojson::object();
    }
}

IndicatorSet calculate_indicators_incremental(const CandleTable& new_candles, const CandleTable& context,
                                              const ojson& config) {
    if (new_candles.empty()) return {};
    const IndicatorParams p = read_indicator_params(config);
    const std::int64_t warm_up =
        std::max<std::int64_t>(p.period, std::int64_t{p.k} + p.smooth_k + p.d) + 5;

    const Columns nc = columns_of(new_candles);
    const Columns cc = columns_of(context);
    const std::size_t from_context =
        warm_up > 0 ? std::min(cc.n, static_cast<std::size_t>(warm_up)) : std::size_t{0};
    const std::size_t total = nc.n + from_context;

    // Row r < nc.n is a new candle, the others the context's first rows. Sorted by time,
    // stable, undefined times last.
    auto time_at = [&](std::size_t r) { return r < nc.n ? nc.time[r] : cc.time[r - nc.n]; };
    std::vector<std::size_t> order(total);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double ta = time_at(a), tb = time_at(b);
        return !std::isnan(ta) && (std::isnan(tb) || ta < tb);
    });
    std::vector<double> time(total), high(total), low(total), close(total);
    for (std::size_t i = 0; i < total; ++i) {
        const std::size_t r = order[i];
        const Columns& src = r < nc.n ? nc : cc;
        const std::size_t j = r < nc.n ? r : r - nc.n;
        time[i] = src.time[j];
        high[i] = src.high[j];
        low[i] = src.low[j];
        close[i] = src.close[j];
    }
    IndicatorSet merged = compute_set({time.data(), high.data(), low.data(), close.data(), total}, p, false);

    std::vector<std::int64_t> new_times;
    new_times.reserve(nc.n);
    for (std::size_t i = 0; i < nc.n; ++i) {
        std::int64_t t;
        if (time_of(nc.time[i], t)) new_times.push_back(t);
    }
    std::sort(new_times.begin(), new_times.end());
    auto keep_new = [&](std::vector<IndicatorPoint>& pts) {
        std::vector<IndicatorPoint> kept;
        kept.reserve(std::min(pts.size(), nc.n));
        for (const auto& pt : pts)
            if (std::binary_search(new_times.begin(), new_times.end(), pt.time)) kept.push_back(pt);
        pts = std::move(kept);
    };
    for (auto& pts : merged.points) keep_new(pts);
    return merged;
}

ojson indicator_point_json(const IndicatorPoint& p) {
    ojson o = ojson::object();
    o["time"] = p.time;
    if (std::isfinite(p.value)) o["value"] = p.value;
    else o["value"] = nullptr;
    return o;
}


}  // namespace bv
