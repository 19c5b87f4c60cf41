#include "domain/studies.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "support/fields.h"
#include "support/values.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace bv::studies {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kDay = 86400;
// Periods beyond any history behave alike (never defined); the cap keeps windows small.
constexpr int kMaxPeriod = 1'000'000;

// ------------------------------------------------------------------ kinds

const std::array<KindInfo, kKindCount>& kinds() {
    static const std::array<KindInfo, kKindCount> k{{
        {"sma", Pane::price, {"sma"}},
        {"ema", Pane::price, {"ema"}},
        {"wma", Pane::price, {"wma"}},
        {"bollinger", Pane::price, {"middle", "upper", "lower"}},
        {"macd", Pane::own, {"macd", "signal", "histogram"}},
        {"atr", Pane::own, {"atr"}},
        {"adx", Pane::own, {"adx", "plus_di", "minus_di"}},
        {"vwap", Pane::price, {"vwap"}},
        {"ichimoku", Pane::price, {"conversion", "base", "span_a", "span_b", "lagging"}},
        {"psar", Pane::price, {"sar"}},
        {"volume_ma", Pane::own, {"volume_ma"}},
        {"pivots", Pane::price, {"p", "r1", "s1", "r2", "s2", "r3", "s3"}},
    }};
    return k;
}

constexpr std::array<std::string_view, 7> kSourceNames{"close", "open", "high", "low", "hl2", "hlc3", "ohlc4"};

// ------------------------------------------------------------------ parameter fields

constexpr auto fields_of(const MovingAverageParams*) {
    return std::tuple{field("period", &MovingAverageParams::period), field("source", &MovingAverageParams::source)};
}
constexpr auto fields_of(const BollingerParams*) {
    return std::tuple{field("period", &BollingerParams::period), field("multiplier", &BollingerParams::multiplier),
                      field("source", &BollingerParams::source)};
}
constexpr auto fields_of(const MacdParams*) {
    return std::tuple{field("fast", &MacdParams::fast), field("slow", &MacdParams::slow),
                      field("signal", &MacdParams::signal), field("source", &MacdParams::source)};
}
constexpr auto fields_of(const PeriodParams*) { return std::tuple{field("period", &PeriodParams::period)}; }
constexpr auto fields_of(const VwapParams*) { return std::tuple{field("source", &VwapParams::source)}; }
constexpr auto fields_of(const IchimokuParams*) {
    return std::tuple{field("conversion", &IchimokuParams::conversion), field("base", &IchimokuParams::base),
                      field("span_b", &IchimokuParams::span_b),
                      field("displacement", &IchimokuParams::displacement)};
}
constexpr auto fields_of(const SarParams*) {
    return std::tuple{field("step", &SarParams::step), field("max", &SarParams::max)};
}
constexpr auto fields_of(const NoParams*) { return std::tuple{}; }

template <class P>
constexpr auto fields_for() {
    return fields_of(static_cast<const P*>(nullptr));
}

[[noreturn]] void fail(std::string_view member, std::string_view what, const ojson* got = nullptr) {
    std::string msg = "study member '" + std::string(member) + "' " + std::string(what);
    if (got) msg += ", got " + got->dump();
    throw StudyError(msg);
}

void read_value(const ojson& v, int& out, std::string_view member) {
    if (!v.is_number() || std::trunc(v.get<double>()) != v.get<double>()) fail(member, "must be a whole number", &v);
    const double d = v.get<double>();
    if (d < 1 || d > kMaxPeriod) fail(member, "must be between 1 and " + std::to_string(kMaxPeriod), &v);
    out = static_cast<int>(d);
}
void read_value(const ojson& v, double& out, std::string_view member) {
    if (!v.is_number()) fail(member, "must be a number", &v);
    out = v.get<double>();
}
void read_value(const ojson& v, Source& out, std::string_view member) {
    if (!v.is_string()) fail(member, "must be a text naming a source", &v);
    const std::string& s = v.get_ref<const std::string&>();
    for (std::size_t k = 0; k < kSourceNames.size(); ++k)
        if (kSourceNames[k] == s) {
            out = static_cast<Source>(k);
            return;
        }
    fail(member, "must be one of close, open, high, low, hl2, hlc3, ohlc4", &v);
}

ojson value_json(int v) { return v; }
ojson value_json(double v) { return v; }
ojson value_json(Source s) { return std::string(source_name(s)); }

// Ranges beyond the JSON types: periods are whole numbers from 1, multipliers and SAR
// accelerations positive, the SAR's maximum at least its step.
void validate(const Params& params) {
    std::visit(
        [](const auto& p) {
            for_each_field(fields_for<std::decay_t<decltype(p)>>(), [&](const auto& f) {
                const auto& v = p.*f.member;
                const std::string name = "params." + std::string(f.name);
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int>) {
                    if (v < 1 || v > kMaxPeriod) fail(name, "must be between 1 and " + std::to_string(kMaxPeriod));
                } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) {
                    if (!(v > 0) || !std::isfinite(v)) fail(name, "must be a positive number");
                }
            });
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, SarParams>) {
                if (p.max < p.step) fail("params.max", "must not be below params.step");
            }
        },
        params);
}

bool valid_colour(const std::string& c) {
    if (c.empty()) return true;
    if (c[0] != '#' || (c.size() != 7 && c.size() != 9)) return false;
    return std::all_of(c.begin() + 1, c.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

// ------------------------------------------------------------------ building blocks

// Mean of the last `p` values added: a compensated (Neumaier) sum of the values entering
// and leaving, so it does not drift over long histories; p identical values give that
// value exactly.
struct RollingMean {
    std::size_t p;
    std::size_t count = 0;
    double sum = 0.0, comp = 0.0;
    std::size_t same = 0;   // consecutive equal values ending at the last one added
    double last = kNaN;

    void acc(double x) {
        const double t = sum + x;
        comp += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
        sum = t;
    }
    void add(double x) {
        acc(x);
        same = x == last ? same + 1 : 1;
        last = x;
        ++count;
    }
    void remove(double x) { acc(-x); }
    double mean() const {
        if (count < p) return kNaN;
        if (same >= p) return last;
        return (sum + comp) / static_cast<double>(p);
    }
};

// Exponential moving average with factor `alpha`, seeded with the plain mean of the
// first p values (what traders' charts show; Wilder's smoothing is alpha = 1 / p). Written
// as ema + alpha * (x - ema), so a constant input keeps it exactly constant.
struct Ema {
    std::size_t p;
    double alpha;
    std::size_t count = 0;
    double sum = 0.0;
    double v = kNaN;
    bool flat = true;   // the values so far are all equal: the seed is that value exactly

    double next(double x) {
        if (count < p) {
            flat = flat && (count == 0 || x == v);
            sum += x;
            v = x;
            if (++count < p) return kNaN;
            if (!flat) v = sum / static_cast<double>(p);
            return v;
        }
        v = (x - v) * alpha + v;
        return v;
    }
};
Ema ema_of(int p) { return {static_cast<std::size_t>(p), 2.0 / (p + 1)}; }
Ema wilder_of(int p) { return {static_cast<std::size_t>(p), 1.0 / p}; }

// The smallest power of two holding n entries: rings index by masking.
std::size_t ring_size(std::size_t n) {
    std::size_t r = 1;
    while (r < n) r <<= 1;
    return r;
}

// The last w values pushed, oldest first.
struct Window {
    std::size_t w;
    std::size_t mask;
    std::vector<double> ring;
    std::size_t count = 0;

    explicit Window(std::size_t window) : w(window), mask(ring_size(window) - 1), ring(mask + 1) {}
    void push(double x) { ring[count++ & mask] = x; }
    bool full() const { return count >= w; }
    double operator[](std::size_t j) const { return ring[(count - w + j) & mask]; }
};

double true_range(const Candle& c, const Candle& prev) {
    return std::max({c.high - c.low, std::fabs(c.high - prev.close), std::fabs(c.low - prev.close)});
}

// The UTC day of the candles stepped: says when a candle starts a new day, dividing only
// then.
struct DayClock {
    std::int64_t start = 0, end = 0;   // [start, end): the current day; empty at first
    bool new_day(std::int64_t t) {
        if (t >= start && t < end) return false;
        start = t - ((t % kDay) + kDay) % kDay;
        end = start + kDay;
        return true;
    }
};

// ------------------------------------------------------------------ steppers
//
// step(c, i, out) writes the values of candle c[i] (one per line) and advances the state
// past it. It reads only c[0..i] and the state, which holds nothing of later candles.

struct SmaStep {
    static constexpr std::size_t kLines = 1;
    Source source;
    bool volume;   // the volume moving average reads the volume instead of a price
    RollingMean m;
    double input(const Candle& c) const { return volume ? static_cast<double>(c.volume) : source_value(c, source); }
    void step(const Candle* c, std::size_t i, double* out) {
        m.add(input(c[i]));
        if (i >= m.p) m.remove(input(c[i - m.p]));
        out[0] = m.mean();
    }
};

struct EmaStep {
    static constexpr std::size_t kLines = 1;
    Source source;
    Ema e;
    void step(const Candle* c, std::size_t i, double* out) { out[0] = e.next(source_value(c[i], source)); }
};

// Weights 1..p, the newest candle weighing most. The weighted and plain sums of the window
// slide in O(1) (every value loses one weight as the new one enters with weight p) and are
// summed again from the window every p candles, so rounding cannot build up; a constant
// input gives that value exactly.
struct WmaStep {
    static constexpr std::size_t kLines = 1;
    Source source;
    Window window;
    double weighted = 0.0, plain = 0.0;
    std::size_t same = 0;   // consecutive equal values ending at the last one
    double last = kNaN;

    void resum() {
        weighted = plain = 0.0;
        for (std::size_t j = 0; j < window.w; ++j) {
            weighted += window[j] * static_cast<double>(j + 1);
            plain += window[j];
        }
    }
    void step(const Candle* c, std::size_t i, double* out) {
        const double x = source_value(c[i], source);
        const std::size_t p = window.w;
        if (window.full()) {
            weighted += static_cast<double>(p) * x - plain;
            plain += x - window[0];
        } else {
            weighted += static_cast<double>(window.count + 1) * x;
            plain += x;
        }
        window.push(x);
        same = x == last ? same + 1 : 1;
        last = x;
        if (!window.full()) {
            out[0] = kNaN;
            return;
        }
        if (window.count % p == 0) resum();
        out[0] = same >= p ? x : weighted / (static_cast<double>(p) * static_cast<double>(p + 1) / 2.0);
    }
};

// Population standard deviation (divided by p, not p - 1), as chart packages draw the bands.
// The window's mean and sum of squared deviations slide in O(1) as one value replaces another
// (Welford's update, centred on the moving mean, so prices far from zero lose no digits) and
// are summed again from the window every p candles, so rounding cannot build up, and at once
// when the sum of squares falls to a thousandth of its peak (a gap left the window: what
// remained would be mostly rounding). A window of equal values has bands of no width exactly.
struct BollingerStep {
    static constexpr std::size_t kLines = 3;
    Source source;
    double multiplier;
    RollingMean m;
    Window window;
    double mean = 0.0, m2 = 0.0;
    double peak = 0.0;   // the highest m2 since the last summing

    void resum() {
        const double pd = static_cast<double>(window.w);
        double sum = 0.0;
        for (std::size_t j = 0; j < window.w; ++j) sum += window[j];
        mean = sum / pd;
        m2 = 0.0;
        for (std::size_t j = 0; j < window.w; ++j) m2 += (window[j] - mean) * (window[j] - mean);
        peak = m2;
    }
    void step(const Candle* c, std::size_t i, double* out) {
        const double x = source_value(c[i], source);
        const bool slides = window.full();
        if (slides) {
            const double old = window[0];
            m.remove(old);
            const double before = mean;
            mean += (x - old) / static_cast<double>(m.p);
            m2 += (x - old) * (x - mean + old - before);
        }
        m.add(x);
        window.push(x);
        const double mid = m.mean();
        if (std::isnan(mid)) {
            out[0] = out[1] = out[2] = kNaN;
            return;
        }
        const bool flat = m.same >= m.p;
        if (!slides || window.count % m.p == 0 || (!flat && m2 < peak * 1e-3)) resum();
        peak = std::max(peak, m2);
        const double var = flat ? 0.0 : std::max(m2 / static_cast<double>(m.p), 0.0);
        const double band = multiplier * std::sqrt(var);
        out[0] = mid;
        out[1] = mid + band;
        out[2] = mid - band;
    }
};

// MACD = EMA(fast) - EMA(slow), signal = EMA(signal) of the MACD from its first value on.
struct MacdStep {
    static constexpr std::size_t kLines = 3;
    Source source;
    Ema fast, slow, signal;
    void step(const Candle* c, std::size_t i, double* out) {
        const double x = source_value(c[i], source);
        const double f = fast.next(x), s = slow.next(x);
        if (std::isnan(f) || std::isnan(s)) {
            out[0] = out[1] = out[2] = kNaN;
            return;
        }
        const double macd = f - s;
        const double sig = signal.next(macd);
        out[0] = macd;
        out[1] = sig;
        out[2] = macd - sig;
    }
};

// Wilder's average of the true range. The true range needs the previous close, so the
// first candle has none and the first average stands on candle `period`.
struct AtrStep {
    static constexpr std::size_t kLines = 1;
    Ema avg;
    void step(const Candle* c, std::size_t i, double* out) {
        out[0] = i == 0 ? kNaN : avg.next(true_range(c[i], c[i - 1]));
    }
};

// Wilder's DMI: the true range and the directional movements summed over `period` and then
// smoothed by s - s / p + x; DI = 100 * DM / TR; ADX = Wilder's average of
// DX = 100 * |DI+ - DI-| / (DI+ + DI-). A stretch without any range gives DI 0 (no
// movement) and DX 0, not an undefined value.
struct AdxStep {
    static constexpr std::size_t kLines = 3;
    std::size_t p;
    Ema adx;
    std::size_t count = 0;
    double tr = 0.0, pdm = 0.0, mdm = 0.0;
    void step(const Candle* c, std::size_t i, double* out) {
        out[0] = out[1] = out[2] = kNaN;
        if (i == 0) return;
        const double up = c[i].high - c[i - 1].high;
        const double down = c[i - 1].low - c[i].low;
        const double x_tr = true_range(c[i], c[i - 1]);
        const double x_p = up > down && up > 0 ? up : 0.0;
        const double x_m = down > up && down > 0 ? down : 0.0;
        if (count < p) {
            tr += x_tr;
            pdm += x_p;
            mdm += x_m;
            if (++count < p) return;
        } else {
            const double pd = static_cast<double>(p);
            tr = tr - tr / pd + x_tr;
            pdm = pdm - pdm / pd + x_p;
            mdm = mdm - mdm / pd + x_m;
        }
        const double pdi = tr > 0 ? pdm * 100 / tr : 0.0;
        const double mdi = tr > 0 ? mdm * 100 / tr : 0.0;
        const double sum = pdi + mdi;
        const double dx = sum > 0 ? (std::fabs(pdi - mdi) / sum) * 100 : 0.0;
        out[0] = adx.next(dx);
        out[1] = pdi;
        out[2] = mdi;
    }
};

// Volume-weighted average price from the first candle of each UTC day; undefined while
// the day has traded no volume.
struct VwapStep {
    static constexpr std::size_t kLines = 1;
    Source source;
    DayClock day;
    double pv = 0.0, vol = 0.0;
    void step(const Candle* c, std::size_t i, double* out) {
        if (day.new_day(c[i].time)) pv = vol = 0.0;
        const double v = static_cast<double>(c[i].volume);
        pv = pv + v * source_value(c[i], source);
        vol = vol + v;
        out[0] = vol > 0 ? pv / vol : kNaN;
    }
};

// Conversion and base lines: midpoints of the highest high and lowest low over their
// periods; span A their mean, span B the midpoint over span_b; the lagging line is the
// close. The spans are drawn displacement - 1 candles ahead and the lagging line as many
// behind (the lines' offsets), so every value belongs to the candle that made it.
struct IchimokuStep {
    static constexpr std::size_t kLines = 5;
    // The highest high and lowest low of the last p candles, with the candles holding
    // them (the newest of equals, so they stay longest); only when one leaves the window
    // is the window read again, which on prices is seldom and then short.
    struct Channel {
        std::size_t p;
        double hi = kNaN, lo = kNaN;
        std::size_t hi_at = 0, lo_at = 0;
        explicit Channel(int period) : p(static_cast<std::size_t>(period)) {}
        double mid(const Candle* c, std::size_t i) {
            const std::size_t first = i + 1 >= p ? i + 1 - p : 0;
            if (i == 0 || hi_at < first) {
                hi_at = first;
                for (std::size_t j = first + 1; j <= i; ++j)
                    if (c[j].high >= c[hi_at].high) hi_at = j;
                hi = c[hi_at].high;
            } else if (c[i].high >= hi) {
                hi = c[i].high;
                hi_at = i;
            }
            if (i == 0 || lo_at < first) {
                lo_at = first;
                for (std::size_t j = first + 1; j <= i; ++j)
                    if (c[j].low <= c[lo_at].low) lo_at = j;
                lo = c[lo_at].low;
            } else if (c[i].low <= lo) {
                lo = c[i].low;
                lo_at = i;
            }
            return i + 1 >= p ? (hi + lo) / 2 : kNaN;
        }
    };
    Channel conversion, base, span_b;
    void step(const Candle* c, std::size_t i, double* out) {
        out[0] = conversion.mid(c, i);
        out[1] = base.mid(c, i);
        out[2] = (out[0] + out[1]) / 2;
        out[3] = span_b.mid(c, i);
        out[4] = c[i].close;
    }
};

// Parabolic SAR, starting long on the first candle with the SAR at its low and the extreme
// point at its high. Each candle: SAR += acceleration * (extreme - SAR), kept beyond the
// two previous candles' lows (long) or highs (short); a new extreme raises the
// acceleration by `step` up to `max`; a candle crossing the SAR reverses the trend, the
// SAR jumping to the extreme point and the acceleration back to `step`.
struct PsarStep {
    static constexpr std::size_t kLines = 1;
    double step_ = 0.02, max_ = 0.2;
    double sar = 0.0, extreme = 0.0, accel = 0.0;
    bool up = true;
    void step(const Candle* c, std::size_t i, double* out) {
        const Candle& cur = c[i];
        if (i == 0) {
            sar = cur.low;
            extreme = cur.high;
            accel = step_;
            up = true;
            out[0] = sar;
            return;
        }
        const Candle& p1 = c[i - 1];
        const Candle& p2 = c[i >= 2 ? i - 2 : 0];
        sar = sar + accel * (extreme - sar);
        if (up) {
            sar = std::min({sar, p2.low, p1.low});
            if (cur.high > extreme) {
                extreme = cur.high;
                accel = std::min(accel + step_, max_);
            }
        } else {
            sar = std::max({sar, p2.high, p1.high});
            if (cur.low < extreme) {
                extreme = cur.low;
                accel = std::min(accel + step_, max_);
            }
        }
        if ((up && cur.low < sar) || (!up && cur.high > sar)) {
            accel = step_;
            sar = extreme;
            up = !up;
            extreme = up ? cur.high : cur.low;
        }
        out[0] = sar;
    }
};

// Classic floor pivots of the previous UTC day that has candles (the high, low and last
// close of its candles): P = (H + L + C) / 3, R1 = 2P - L, S1 = 2P - H, R2 = P + (H - L),
// S2 = P - (H - L), R3 = H + 2(P - L), S3 = L - 2(H - P). Undefined on the first day.
struct PivotsStep {
    static constexpr std::size_t kLines = 7;
    DayClock day;
    double h = kNaN, l = kNaN, cl = kNaN;
    std::array<double, 7> levels{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    void step(const Candle* c, std::size_t i, double* out) {
        if (day.new_day(c[i].time)) {
            if (!std::isnan(cl)) {
                const double p = (h + l + cl) / 3;
                levels = {p, 2 * p - l, 2 * p - h, p + (h - l), p - (h - l), h + 2 * (p - l), l - 2 * (h - p)};
            }
            h = c[i].high;
            l = c[i].low;
        } else {
            h = std::max(h, c[i].high);
            l = std::min(l, c[i].low);
        }
        cl = c[i].close;
        std::copy(levels.begin(), levels.end(), out);
    }
};

}  // namespace

// ------------------------------------------------------------------ type erasure

class Stepper {
public:
    virtual ~Stepper() = default;
    virtual std::unique_ptr<Stepper> clone() const = 0;
    virtual void step(const Candle* c, std::size_t i, double* out) = 0;
    // Steps candles [from, n), writing line k's value of candle i to lines[k][i].
    virtual void run(const Candle* c, std::size_t from, std::size_t n, double* const* lines) = 0;
};

namespace {

template <class S>
class StepperOf final : public Stepper {
public:
    explicit StepperOf(S s) : s_(std::move(s)) {}
    std::unique_ptr<Stepper> clone() const override { return std::make_unique<StepperOf>(*this); }
    void step(const Candle* c, std::size_t i, double* out) override { s_.step(c, i, out); }
    void run(const Candle* c, std::size_t from, std::size_t n, double* const* lines) override {
        double v[S::kLines];
        for (std::size_t i = from; i < n; ++i) {
            s_.step(c, i, v);
            for (std::size_t k = 0; k < S::kLines; ++k) lines[k][i] = v[k];
        }
    }

private:
    S s_;
};

template <class S>
std::unique_ptr<Stepper> stepper(S s) {
    return std::make_unique<StepperOf<S>>(std::move(s));
}

RollingMean mean_of(int p) { return {static_cast<std::size_t>(p)}; }

std::unique_ptr<Stepper> make_stepper(const StudySetup& setup) {
    const Params& prm = setup.params;
    switch (setup.kind) {
        case Kind::sma: {
            const auto& p = std::get<MovingAverageParams>(prm);
            return stepper(SmaStep{p.source, false, mean_of(p.period)});
        }
        case Kind::ema: {
            const auto& p = std::get<MovingAverageParams>(prm);
            return stepper(EmaStep{p.source, ema_of(p.period)});
        }
        case Kind::wma: {
            const auto& p = std::get<MovingAverageParams>(prm);
            return stepper(WmaStep{p.source, Window(static_cast<std::size_t>(p.period))});
        }
        case Kind::bollinger: {
            const auto& p = std::get<BollingerParams>(prm);
            return stepper(BollingerStep{p.source, p.multiplier, mean_of(p.period),
                                         Window(static_cast<std::size_t>(p.period))});
        }
        case Kind::macd: {
            const auto& p = std::get<MacdParams>(prm);
            return stepper(MacdStep{p.source, ema_of(p.fast), ema_of(p.slow), ema_of(p.signal)});
        }
        case Kind::atr: return stepper(AtrStep{wilder_of(std::get<PeriodParams>(prm).period)});
        case Kind::adx: {
            const int p = std::get<PeriodParams>(prm).period;
            return stepper(AdxStep{static_cast<std::size_t>(p), wilder_of(p)});
        }
        case Kind::vwap: return stepper(VwapStep{std::get<VwapParams>(prm).source, {}});
        case Kind::ichimoku: {
            const auto& p = std::get<IchimokuParams>(prm);
            return stepper(IchimokuStep{IchimokuStep::Channel(p.conversion), IchimokuStep::Channel(p.base),
                                        IchimokuStep::Channel(p.span_b)});
        }
        case Kind::psar: {
            const auto& p = std::get<SarParams>(prm);
            return stepper(PsarStep{p.step, p.max});
        }
        case Kind::volume_ma:
            return stepper(SmaStep{Source::close, true, mean_of(std::get<PeriodParams>(prm).period)});
        case Kind::pivots: return stepper(PivotsStep{});
    }
    throw StudyError("study member 'kind' is unknown");
}

// One block for `count` values. On Linux a large block is aligned to 2 MiB and advised
// for huge pages: 500,000 candles of a study then cost a few page faults instead of
// thousands, and a fault takes microseconds on a virtual machine.
std::shared_ptr<const double> line_storage(std::size_t count) {
    std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(double);
    void* p = nullptr;
#if defined(__linux__)
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (bytes >= kHuge) {
        bytes = (bytes + kHuge - 1) / kHuge * kHuge;
        p = std::aligned_alloc(kHuge, bytes);
#if defined(MADV_HUGEPAGE)
        if (p) ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    }
#endif
    if (!p) p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    return {static_cast<const double*>(p), [](const double* q) { std::free(const_cast<double*>(q)); }};
}

// The study's lines, without values, with their offsets.
std::vector<StudyLine> lines_of(const StudySetup& setup) {
    std::vector<StudyLine> lines;
    for (std::string_view name : kind_info(setup.kind).lines) lines.push_back({name, 0, {}});
    if (setup.kind == Kind::ichimoku) {
        const int shift = std::get<IchimokuParams>(setup.params).displacement - 1;
        lines[2].offset = lines[3].offset = shift;
        lines[4].offset = -shift;
    }
    return lines;
}

}  // namespace

// ------------------------------------------------------------------ kinds and sources

const KindInfo& kind_info(Kind kind) { return kinds().at(static_cast<std::size_t>(kind)); }

Kind kind_of(std::string_view name) {
    for (std::size_t k = 0; k < kKindCount; ++k)
        if (kinds()[k].name == name) return static_cast<Kind>(k);
    throw StudyError("study member 'kind' names no study: \"" + std::string(name) + "\"");
}

Params default_params(Kind kind) {
    switch (kind) {
        case Kind::sma:
        case Kind::ema:
        case Kind::wma: return MovingAverageParams{};
        case Kind::bollinger: return BollingerParams{};
        case Kind::macd: return MacdParams{};
        case Kind::atr:
        case Kind::adx: return PeriodParams{14};
        case Kind::volume_ma: return PeriodParams{20};
        case Kind::vwap: return VwapParams{};
        case Kind::ichimoku: return IchimokuParams{};
        case Kind::psar: return SarParams{};
        case Kind::pivots: return NoParams{};
    }
    return NoParams{};
}

std::string_view source_name(Source s) { return kSourceNames.at(static_cast<std::size_t>(s)); }

double source_value(const Candle& c, Source s) {
    switch (s) {
        case Source::close: return c.close;
        case Source::open: return c.open;
        case Source::high: return c.high;
        case Source::low: return c.low;
        case Source::hl2: return (c.high + c.low) / 2;
        case Source::hlc3: return (c.high + c.low + c.close) / 3;
        case Source::ohlc4: return (c.open + c.high + c.low + c.close) / 4;
    }
    return kNaN;
}

// ------------------------------------------------------------------ JSON

StudySetup read_study_setup(const ojson& j) {
    if (!j.is_object()) fail("study", "must be an object", &j);
    for (const auto& [key, value] : j.items())
        if (key != "id" && key != "kind" && key != "params" && key != "colour") fail(key, "is no study member");
    const ojson* kind = values::member(j, "kind");
    if (!kind) fail("kind", "is missing");
    if (!kind->is_string()) fail("kind", "must be a text", kind);

    StudySetup setup;
    setup.kind = kind_of(kind->get_ref<const std::string&>());
    setup.id = std::string(kind_info(setup.kind).name);
    if (const ojson* id = values::member(j, "id")) {
        if (!id->is_string() || id->get_ref<const std::string&>().empty()) fail("id", "must be a non-empty text", id);
        setup.id = id->get<std::string>();
    }
    if (const ojson* colour = values::member(j, "colour")) {
        if (!colour->is_string() || !valid_colour(colour->get_ref<const std::string&>()))
            fail("colour", "must be a text \"#rrggbb\" or \"#rrggbbaa\"", colour);
        setup.colour = colour->get<std::string>();
    }
    setup.params = default_params(setup.kind);
    if (const ojson* params = values::member(j, "params")) {
        if (!params->is_object()) fail("params", "must be an object", params);
        std::visit(
            [&](auto& p) {
                const auto fields = fields_for<std::decay_t<decltype(p)>>();
                for (const auto& [key, value] : params->items()) {
                    const std::string name = "params." + key;
                    if (!has_field(fields, key))
                        fail(name, "is no parameter of " + std::string(kind_info(setup.kind).name));
                    for_each_field(fields, [&](const auto& f) {
                        if (f.name == key) read_value(value, p.*f.member, name);
                    });
                }
            },
            setup.params);
    }
    validate(setup.params);
    return setup;
}

std::vector<StudySetup> read_study_setups(const ojson& j) {
    if (!j.is_array()) fail("studies", "must be an array", &j);
    std::vector<StudySetup> setups;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < j.size(); ++i) {
        const std::string at = "studies[" + std::to_string(i) + "]";
        try {
            setups.push_back(read_study_setup(j[i]));
        } catch (const StudyError& e) {
            throw StudyError(at + ": " + e.what());
        }
        if (!ids.insert(setups.back().id).second) {
            // The id may be the kind's name, given by default: no member to show then.
            const auto given = j[i].find("id");
            fail(at + ".id", "repeats an id", given != j[i].end() ? &*given : nullptr);
        }
    }
    return setups;
}

ojson study_setup_json(const StudySetup& setup) {
    ojson o = ojson::object();
    o["id"] = setup.id;
    o["kind"] = std::string(kind_info(setup.kind).name);
    ojson params = ojson::object();
    std::visit(
        [&](const auto& p) {
            for_each_field(fields_for<std::decay_t<decltype(p)>>(),
                           [&](const auto& f) { params[std::string(f.name)] = value_json(p.*f.member); });
        },
        setup.params);
    o["params"] = std::move(params);
    o["colour"] = setup.colour;
    return o;
}

ojson study_result_json(const StudyResult& r) {
    ojson o = ojson::object();
    o["id"] = r.id;
    o["kind"] = std::string(kind_info(r.kind).name);
    o["pane"] = r.pane == Pane::price ? "price" : "own";
    ojson lines = ojson::array();
    for (const StudyLine& line : r.lines) {
        ojson values = ojson::array();
        for (double v : line.values) {
            if (std::isfinite(v)) values.push_back(v);
            else values.push_back(nullptr);
        }
        ojson l = ojson::object();
        l["name"] = std::string(line.name);
        l["offset"] = line.offset;
        l["values"] = std::move(values);
        lines.push_back(std::move(l));
    }
    o["lines"] = std::move(lines);
    return o;
}

// ------------------------------------------------------------------ computation

StudyState::StudyState(const StudySetup& setup) : setup_(setup) {
    if (setup.params.index() != default_params(setup.kind).index())
        throw StudyError("study member 'params' does not fit kind " + std::string(kind_info(setup.kind).name));
    validate(setup.params);
    stepper_ = make_stepper(setup_);
}
StudyState::~StudyState() = default;
StudyState::StudyState(StudyState&&) noexcept = default;
StudyState& StudyState::operator=(StudyState&&) noexcept = default;

StudyResult StudyState::compute(std::span<const Candle> closed) {
    stepper_ = make_stepper(setup_);
    StudyResult r{setup_.id, setup_.kind, kind_info(setup_.kind).pane, lines_of(setup_), nullptr};
    const std::size_t n = closed.size();
    r.storage = line_storage(n * r.lines.size());
    std::vector<double*> out;
    for (std::size_t k = 0; k < r.lines.size(); ++k) {
        double* at = const_cast<double*>(r.storage.get()) + k * n;
        r.lines[k].values = {at, n};
        out.push_back(at);
    }
    stepper_->run(closed.data(), 0, closed.size(), out.data());
    closed_ = closed.size();
    return r;
}

void StudyState::check(std::span<const Candle> candles) const {
    if (candles.size() != closed_ + 1)
        throw std::logic_error("study state holds " + std::to_string(closed_) + " closed candles, got " +
                               std::to_string(candles.size()) + " candles");
}

std::vector<double> StudyState::close(std::span<const Candle> candles) {
    check(candles);
    std::vector<double> v(kind_info(setup_.kind).lines.size());
    stepper_->step(candles.data(), closed_, v.data());
    ++closed_;
    return v;
}

std::vector<double> StudyState::forming(std::span<const Candle> candles) const {
    check(candles);
    std::vector<double> v(kind_info(setup_.kind).lines.size());
    stepper_->clone()->step(candles.data(), closed_, v.data());
    return v;
}

StudyResult compute_study(const StudySetup& setup, std::span<const Candle> candles) {
    return StudyState(setup).compute(candles);
}

namespace {

// Rough time per candle of each kind, in tenths of a nanosecond on one core: the windowed
// and many-lined studies cost most.
constexpr std::array<int, kKindCount> kCost{9, 5, 9, 15, 6, 5, 12, 4, 31, 9, 8, 13};
// Candles times studies below which a second thread costs more than it saves.
constexpr std::size_t kParallelWork = 200'000;

}  // namespace

std::vector<StudyResult> compute_states(std::span<StudyState> states, std::span<const Candle> closed) {
    std::vector<StudyResult> out(states.size());
    if (states.size() < 2 || closed.size() * states.size() < kParallelWork) {
        for (std::size_t k = 0; k < states.size(); ++k) out[k] = states[k].compute(closed);
        return out;
    }
    // The costliest first, each to the thread with less work so far.
    std::vector<std::size_t> order(states.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    const auto cost = [&](std::size_t k) { return kCost[static_cast<std::size_t>(states[k].kind())]; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost(a) > cost(b); });
    std::array<std::vector<std::size_t>, 2> share;
    std::array<int, 2> load{0, 0};
    for (std::size_t k : order) {
        const std::size_t t = load[0] <= load[1] ? 0 : 1;
        share[t].push_back(k);
        load[t] += cost(k);
    }
    const auto run = [&](const std::vector<std::size_t>& mine) {
        for (std::size_t k : mine) out[k] = states[k].compute(closed);
    };
    std::exception_ptr failed;
    std::thread second;
    try {
        second = std::thread([&] {
            try {
                run(share[1]);
            } catch (...) {
                failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had (a process at its limit): this one does it all.
        run(share[1]);
    }
    try {
        run(share[0]);
    } catch (...) {
        if (second.joinable()) second.join();
        throw;
    }
    if (second.joinable()) second.join();
    if (failed) std::rethrow_exception(failed);
    return out;
}

std::vector<StudyResult> compute_studies(std::span<const StudySetup> setups, std::span<const Candle> candles) {
    std::vector<StudyState> states;
    states.reserve(setups.size());
    for (const StudySetup& s : setups) states.emplace_back(s);
    return compute_states(states, candles);
}

}  // namespace bv::studies
