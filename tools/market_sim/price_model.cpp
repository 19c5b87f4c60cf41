/*
 * Builds a repeatable simulated market: price bars for a fixed table of instruments, the paging
 * over them, and the JSON texts of a broker and an exchange. Draws are keyed by seed, instrument
 * name, level and index, so a bar does not depend on the order of requests. Weeks come from a
 * mean-reverting walk and shorter bars are cut out of their parents, so the granularities agree. A
 * Series gives the bar positions, a page function selects some, the matching generate function
 * makes candles and a text function writes them. PricePath fills caches while reading, so calls on
 * one path must not overlap.
 */
#include "price_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "domain/time_zone.h"
#include "support/json_text.h"

namespace bv::sim {

namespace {

// name, provider, type, display, base, quote, status, precision, pip, lists precision,
// base price, weekly vol, half spread (price steps), volume decimals, minute volume
struct Row {
    const char* name;
    Provider provider;
    const char* type;
    const char* display;
    const char* base;
    const char* quote;
    // Copied unchanged into the exchange list, so a symbol in the BREAK state is still listed.
    const char* status;
    int precision;
    // A power of ten: -4 means a pip of 0.0001.
    int pip;
    // When false, the exchange list leaves out pricePrecision for the symbol, as for XRPUSDT.
    bool lists_precision;
    double price;
    // Scale of one week's move in log price: 0.012 is about 1.2 percent.
    double vol;
    // Counted in steps of the last displayed decimal: 6 at precision 5 is 0.00006 on either side
    // of the mid price.
    int half_spread;
    int volume_decimals;
    // Counted in units of 10^-volume_decimals: 1.5e6 with 5 decimals is 15 whole coins a minute.
    double minute_volume;
};

// OANDA lists its instruments unsorted; the exchange list mixes quote assets and states.
const Row kRows[] = {
    {"SPX500_USD", Provider::oanda, "CFD", "US SPX 500 (simulated)", "", "", "", 1, 0, true, 5100.0, 0.022, 3, 0, 60},
    {"XAU_USD", Provider::oanda, "METAL", "Gold (simulated)", "", "", "", 3, -2, true, 2050.0, 0.022, 150, 0, 90},
    {"GBP_USD", Provider::oanda, "CURRENCY", "GBP/USD (simulated)", "", "", "", 5, -4, true, 1.2700, 0.014, 8, 0, 70},
    {"EUR_USD", Provider::oanda, "CURRENCY", "EUR/USD (simulated)", "", "", "", 5, -4, true, 1.0850, 0.012, 6, 0, 80},
    {"DE30_EUR", Provider::oanda, "CFD", "Germany 30 (simulated)", "", "", "", 1, 0, true, 17800.0, 0.024, 6, 0, 50},
    {"USD_JPY", Provider::oanda, "CURRENCY", "USD/JPY (simulated)", "", "", "", 3, -2, true, 150.00, 0.013, 7, 0, 75},
    {"XAG_USD", Provider::oanda, "METAL", "Silver (simulated)", "", "", "", 5, -4, true, 23.000, 0.035, 1200, 0, 40},
    {"AUD_USD", Provider::oanda, "CURRENCY", "AUD/USD (simulated)", "", "", "", 5, -4, true, 0.6550, 0.016, 7, 0, 60},
    {"BTCUSDT", Provider::binance, "", "", "BTC", "USDT", "TRADING", 2, 0, true, 65000.0, 0.08, 0, 5, 1.5e6},
    {"ETHBTC", Provider::binance, "", "", "ETH", "BTC", "TRADING", 5, 0, true, 0.0523, 0.06, 0, 4, 1.0e5},
    {"ETHUSDT", Provider::binance, "", "", "ETH", "USDT", "TRADING", 2, 0, true, 3400.0, 0.10, 0, 4, 3.0e6},
    {"BNBUSDT", Provider::binance, "", "", "BNB", "USDT", "TRADING", 1, 0, true, 580.0, 0.09, 0, 3, 5.0e4},
    {"LUNAUSDT", Provider::binance, "", "", "LUNA", "USDT", "BREAK", 4, 0, true, 0.5, 0.20, 0, 2, 1.0e5},
    {"SOLUSDT", Provider::binance, "", "", "SOL", "USDT", "TRADING", 2, 0, true, 140.0, 0.14, 0, 2, 3.0e5},
    {"XRPUSDT", Provider::binance, "", "", "XRP", "USDT", "TRADING", 4, 0, false, 0.55, 0.12, 0, 0, 4.0e5},
    {"DOGEUSDT", Provider::binance, "", "", "DOGE", "USDT", "TRADING", 5, 0, true, 0.15, 0.15, 0, 0, 2.0e6},
};

// W, D, H4, H1, M30, M15, M5, M1, S1
const std::int64_t kSeconds[LEVELS] = {604800, 86400, 14400, 3600, 1800, 900, 300, 60, 1};
// Children per parent bar. Each entry must equal the parent's seconds divided by its own (86400 /
// 14400 = 6 for H4), because bar and forming turn a parent index into child indices by multiplying
// with it.
const int kFan[LEVELS] = {1, 7, 6, 4, 2, 2, 3, 5, 60};
const char* const kCodes[LEVELS] = {"W", "D", "H4", "H1", "M30", "M15", "M5", "M1", "S1"};
const char* const kIntervals[LEVELS] = {"1w", "1d", "4h", "1h", "30m", "15m", "5m", "1m", "1s"};

// Shape of the splits: step size of the inner walk against the parent's range, and
// the size of the wicks against that step.
constexpr double KAPPA = 0.45;
constexpr double WICK = 0.55;
constexpr double KAPPA_SECONDS = 0.45;
// Mean range of a bar against weekly_vol * sqrt(bar length / week) * price.
constexpr double TYPICAL_RANGE = 1.75;
// The weekly walk: pull back towards the base level per week.
constexpr double REVERSION = 0.02;

// A 64-bit scrambler that sends neighbouring inputs to unrelated outputs. It relies on unsigned
// wrap-around, so the arithmetic must stay unsigned.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The cast to unsigned char keeps bytes above 127 from being sign-extended where char is signed,
// so a name gives the same key on every platform.
std::uint64_t hash_text(std::string_view s) {
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return h;
}

// The generator is made anew for each bar from key, level and index, which is what makes a bar
// repeatable. The order of draws within a bar is part of the result: adding or moving one changes
// the values drawn after it. Four uniforms have a variance of 4/12 together, so gauss multiplies
// by the square root of 3 and stays within about 3.46 either way.
class Rng {
public:
    Rng(std::uint64_t key, int level, std::int64_t index)
        : s_(mix(key ^ mix(static_cast<std::uint64_t>(level) * 0x632be59bd9b4e019ULL ^
                           mix(static_cast<std::uint64_t>(index))))) {}
    std::uint64_t next() { return mix(s_ += 0x9e3779b97f4a7c15ULL); }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }   // [0, 1)
    // Close to a standard normal: the sum of four uniforms, rescaled.
    double gauss() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772; }
    // Exponential with mean 1, capped.
    double expo() { return std::min(4.0, -std::log1p(-uniform())); }

private:
    std::uint64_t s_;
};

// Rounds towards minus infinity where plain division rounds towards zero: -1 / 7 gives -1, not 0.
// Without this, times just before the grid origin would share index 0 with those just after it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Reflects x into [lo, hi].
double fold(double x, double lo, double hi) {
    // Works like a triangle wave of period 2w. With bounds 10 and 12, x = 13 gives y = 3, which is
    // past w = 2, so the result is 10 + 4 - 3 = 11: as far below the top as x was above it.
    const double w = hi - lo;
    if (w <= 0) return lo;
    double y = std::fmod(x - lo, 2 * w);
    if (y < 0) y += 2 * w;
    return lo + (y <= w ? y : 2 * w - y);
}

// Rounding up is rounding down with the sign turned: 1500 / 1000 gives 2.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// Splits `total` into parts proportional to the weights; the parts add up exactly.
void split_volume(std::int64_t total, const double* w, int n, std::vector<Bar>& out) {
    // Rounds the running total and not each part, so errors cannot add up. A total of 10 over
    // three equal weights reaches 3, 6 and 10, giving 3, 3 and 4. The weights must have a positive
    // sum.
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += w[i];
    std::int64_t prev = 0;
    double cum = 0;
    for (int i = 0; i < n; ++i) {
        cum += w[i];
        // The last part takes whatever is left, so rounding in cum / sum cannot lose a unit.
        std::int64_t upto = i == n - 1 ? total
                                       : std::min<std::int64_t>(total, static_cast<std::int64_t>(
                                                                           std::floor(static_cast<double>(total) * (cum / sum))));
        // Keeps the running total from stepping back, so no part is negative.
        upto = std::max(upto, prev);
        out[static_cast<std::size_t>(i)].v = upto - prev;
        prev = upto;
    }
}

// Indexed by a number of decimals, which must therefore be 0 to 10.
const std::int64_t kPow10[] = {1,         10,         100,         1000,         10000,        100000,
                               1000000,   10000000,   100000000,   1000000000,   10000000000LL};

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// `steps` in units of 10^-decimals, written with `width` >= decimals decimals.
void append_steps(std::string& out, std::int64_t steps, int decimals, int width) {
    // The sign is written first because a value between -1 and 0 has a whole part of 0 and would
    // lose it: -5 steps at 2 decimals is -0.05.
    if (steps < 0) {
        out.push_back('-');
        steps = -steps;
    }
    std::int64_t whole = steps / kPow10[decimals];
    std::int64_t frac = steps % kPow10[decimals];
    append_i64(out, whole);
    // With no decimals wanted, the point is left out too.
    if (width == 0) return;
    out.push_back('.');
    char buf[24];
    // Filled from the right so that leading zeros of the fraction are kept: 1.08500 needs the 0
    // after the point.
    for (int i = decimals - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    out.append(buf, static_cast<std::size_t>(decimals));
    // Pads without claiming more precision: 12345 steps at 2 decimals and width 8 become
    // 123.45000000.
    out.append(static_cast<std::size_t>(width - decimals), '0');
}

// Rounds to the nearest step, halves away from zero, so that text and arithmetic work on whole
// steps from here on.
std::int64_t to_steps(double v, int decimals) { return std::llround(v * static_cast<double>(kPow10[decimals])); }

void append_fixed8(std::string& out, double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 8);
    out.append(buf, r.ptr);
}

double units_real(std::int64_t units, int decimals) {
    return static_cast<double>(units) / static_cast<double>(kPow10[decimals]);
}

}  // namespace

// Built once, on the first call, and never changed afterwards, so pointers to its elements, as
// held by PricePath and returned by find_instrument, stay valid while the program runs. The table
// order is kept.
const std::vector<Instrument>& instruments() {
    static const std::vector<Instrument> list = [] {
        std::vector<Instrument> v;
        for (const Row& r : kRows)
            v.push_back({r.name, r.provider, r.type, r.display, r.base, r.quote, r.status, r.precision, r.pip,
                         r.lists_precision, r.price, r.vol, r.half_spread, r.volume_decimals,
                         r.minute_volume});
        return v;
    }();
    return list;
}

const Instrument* find_instrument(std::string_view name) {
    for (const auto& i : instruments())
        if (i.name == name) return &i;
    return nullptr;
}

std::int64_t level_seconds(int level) { return kSeconds[level]; }

// The scan stops before SECOND_LEVEL, so the one-second code gives -1 just like an unknown one.
// Case matters.
int level_of_code(std::string_view code) {
    for (int l = 0; l < SECOND_LEVEL; ++l)
        if (code == kCodes[l]) return l;
    return -1;
}

// As in level_of_code, the one-second name is not accepted.
int level_of_interval(std::string_view interval) {
    for (int l = 0; l < SECOND_LEVEL; ++l)
        if (interval == kIntervals[l]) return l;
    return -1;
}

const char* code_of_level(int level) { return kCodes[level]; }
const char* interval_of_level(int level) { return kIntervals[level]; }

// The number of the bar holding `t`, counted from GRID_ORIGIN. It is negative for times before the
// origin, and floor_div keeps such bars full length.
std::int64_t bar_index(int level, std::int64_t t) { return floor_div(t - GRID_ORIGIN, kSeconds[level]); }

// ---------------------------------------------------------------------------
// The path
// ---------------------------------------------------------------------------

PricePath::PricePath(const Instrument& inst, std::uint64_t seed)
    : inst_(&inst), key_(mix(mix(seed) ^ hash_text(inst.name))) {
    // The first week opens at the base price. week_open_log extends the walk from its last
    // element, so the list must never be empty.
    week_log_.push_back(std::log(inst.base_price));
}

// Log of the opening price of a week. Each step depends on the one before it, so the walk is
// extended in order up to the wanted week and kept; later calls only read it.
double PricePath::week_open_log(std::int64_t index) {
    std::int64_t k = index - bar_index(0, HISTORY_START);
    // Weeks before the history starts all open at the base price.
    if (k < 0) k = 0;
    const double base = std::log(inst_->base_price);
    while (static_cast<std::int64_t>(week_log_.size()) <= k) {
        std::int64_t j = static_cast<std::int64_t>(week_log_.size()) - 1;
        // Level -1 is used for no bar, so these draws are independent of those that shape week
        // bars.
        Rng r(key_, -1, j);
        double x = week_log_.back() - base;
        // Keeps 98 percent of the distance from the base and adds a random move: a log price 0.100
        // above the base is pulled to 0.098 before the move. This stops long histories from
        // drifting away without limit.
        week_log_.push_back(base + x * (1.0 - REVERSION) + inst_->weekly_vol * r.gauss());
    }
    return week_log_[static_cast<std::size_t>(k)];
}

Bar PricePath::week(std::int64_t index) {
    Bar b;
    b.o = std::exp(week_open_log(index));
    // The close is the next week's open, so weeks join without a gap.
    b.c = std::exp(week_open_log(index + 1));
    Rng r(key_, 0, index);
    // expo is never negative, so the high cannot fall below the open or close, and the line below
    // does the same for the low. Its cap of 4 limits the wick to 1.8 times the weekly volatility,
    // in log terms.
    b.h = std::max(b.o, b.c) * std::exp(inst_->weekly_vol * 0.45 * r.expo());
    b.l = std::min(b.o, b.c) * std::exp(-inst_->weekly_vol * 0.45 * r.expo());
    // A week has 10080 minutes. At 80 units a minute the mean is 806400, and the draw varies it
    // between 0.6 and 1.4 times that.
    b.v = std::llround(inst_->minute_volume * 10080.0 * (0.6 + 0.8 * r.uniform()));
    return b;
}

// Splits the parent bar into the bars of `level`, which must be 1 or higher. One split per level
// is kept, so reading bars in order splits each parent once. The returned reference is overwritten
// by the next call for the same level with another parent.
const std::vector<Bar>& PricePath::children(int level, std::int64_t pidx) {
    Split& sp = split_[level];
    if (sp.parent == pidx) return sp.children;
    // Recurses up to the week. Only the caches of longer levels are touched on the way, so `sp`
    // stays valid.
    const Bar p = bar(level - 1, pidx);
    const int n = kFan[level];
    Rng r(key_, level, pidx);
    const double range = p.h - p.l;
    double b[61];
    double w[61];
    // The outer points are fixed to the parent's open and close. Each child runs from one point to
    // the next, so children join up and begin and end where the parent does.
    b[0] = p.o;
    b[n] = p.c;
    // The step follows the parent's range, pulled half-way (in log terms) towards the
    // range a bar of the parent's length has on average, so quiet and busy stretches
    // alternate without dying out or exploding down the levels.
    const double typical = TYPICAL_RANGE * inst_->weekly_vol *
                           std::sqrt(static_cast<double>(kSeconds[level - 1]) / 604800.0) * p.c;
    // The geometric mean of actual and typical range: a parent with a quarter of the typical range
    // is treated as having half of it. Dividing by the square root of n makes the spread after n
    // steps independent of the number of children.
    const double step = (level == SECOND_LEVEL ? KAPPA_SECONDS : KAPPA) * std::sqrt(range * typical) /
                        std::sqrt(static_cast<double>(n));
    {
        double walk[61];
        walk[0] = 0;
        for (int i = 1; i <= n; ++i) walk[i] = walk[i - 1] + step * r.gauss();
        // What the free walk misses the parent's close by. Spreading it evenly over the steps
        // bends the walk to end there. From 10 to 11 in two steps, with a walk of 0.4 and then
        // 0.2, the drift is 0.8 and the middle point is 10 + 0.4 + 0.4 = 10.8.
        const double drift = (p.c - p.o) - walk[n];
        // The bent walk can still leave the parent's range, so it is reflected back inside.
        for (int i = 1; i < n; ++i) b[i] = fold(p.o + walk[i] + drift * (static_cast<double>(i) / n), p.l, p.h);
    }
    sp.children.resize(static_cast<std::size_t>(n));
    auto& kids = sp.children;
    if (level == SECOND_LEVEL) {
        // Points: one inner second holds the high, another the low.
        int hi = 1, lo = 1;
        // Only inner points are candidates, because the first and last must remain the parent's
        // open and close.
        for (int i = 2; i < n; ++i)
            if (b[i] > b[hi]) hi = i;
        b[hi] = p.h;
        // Starts on a point other than the high; otherwise the low could overwrite it and the
        // parent's high would never be reached.
        lo = hi == 1 ? 2 : 1;
        for (int i = 1; i < n; ++i)
            if (i != hi && b[i] < b[lo]) lo = i;
        b[lo] = p.l;
        for (int i = 0; i < n; ++i) {
            Bar& k = kids[static_cast<std::size_t>(i)];
            k.o = b[i];
            k.c = b[i + 1];
            // A second has no wicks, so its range is just the move between its two points.
            k.h = std::max(k.o, k.c);
            k.l = std::min(k.o, k.c);
        }
    } else {
        int hi = 0, lo = 0;
        for (int i = 0; i < n; ++i) {
            Bar& k = kids[static_cast<std::size_t>(i)];
            k.o = b[i];
            k.c = b[i + 1];
            const double top = std::max(k.o, k.c), bottom = std::min(k.o, k.c);
            // The wick is cut at the parent's high, so no child reaches beyond its parent; the
            // next line does the same at the low.
            k.h = std::min(p.h, top + step * WICK * (0.3 + r.expo()));
            k.l = std::max(p.l, bottom - step * WICK * (0.3 + r.expo()));
            // Remembers the child whose body reaches highest, and the earliest one on a tie.
            if (top > std::max(kids[static_cast<std::size_t>(hi)].o, kids[static_cast<std::size_t>(hi)].c)) hi = i;
            if (bottom < std::min(kids[static_cast<std::size_t>(lo)].o, kids[static_cast<std::size_t>(lo)].c)) lo = i;
        }
        // Wicks alone may fall short of the parent's extremes. Giving them to these two children
        // makes the highest high and lowest low of the split equal the parent's.
        kids[static_cast<std::size_t>(hi)].h = p.h;
        kids[static_cast<std::size_t>(lo)].l = p.l;
    }
    for (int i = 0; i < n; ++i) {
        const Bar& k = kids[static_cast<std::size_t>(i)];
        // Children that move more get more volume. The constant keeps each weight above zero, and
        // a parent without range skips the division.
        w[i] = 0.25 + r.uniform() + (range > 0 ? 1.5 * std::fabs(k.c - k.o) / range : 0.0);
    }
    split_volume(p.v, w, n, kids);
    // Set last, once the children are filled, since it marks the cached split as belonging to this
    // parent.
    sp.parent = pidx;
    return kids;
}

Bar PricePath::bar(int level, std::int64_t index) {
    if (level == 0) return week(index);
    // The floor keeps the offset within the fan for negative indices too: index -1 with a fan of 7
    // is child 6 of parent -1.
    const auto& kids = children(level, floor_div(index, kFan[level]));
    return kids[static_cast<std::size_t>(index - floor_div(index, kFan[level]) * kFan[level])];
}

// The bar as seen at `now`: finished children are merged whole and the one in progress is built
// the same way, down to the second. Five-minute bar, 130 seconds in: minutes 0 and 1 are whole,
// and minute 2 is made of seconds 0 to 9 plus the opening point of second 10. The close therefore
// equals price_at(now) when `now` lies within the bar.
Bar PricePath::forming(int level, std::int64_t index, std::int64_t now) {
    if (level == SECOND_LEVEL) {
        Bar b = bar(level, index);
        // A second in progress shows only its opening point and no volume; its other end is still
        // in the future.
        return {b.o, b.o, b.o, b.o, 0};
    }
    const std::int64_t child_len = kSeconds[level + 1];
    // Clamped so that a `now` outside the bar picks its first or last child.
    const std::int64_t k = std::clamp<std::int64_t>((now - bar_open(level, index)) / child_len, 0, kFan[level + 1] - 1);
    Bar agg{};
    {
        const auto& kids = children(level + 1, index);
        agg.o = kids[0].o;
        // With no finished child these remain infinite until the child in progress is merged
        // below.
        agg.h = -INFINITY;
        agg.l = INFINITY;
        agg.v = 0;
        for (std::int64_t i = 0; i < k; ++i) {
            const Bar& c = kids[static_cast<std::size_t>(i)];
            agg.h = std::max(agg.h, c.h);
            agg.l = std::min(agg.l, c.l);
            agg.v += c.v;
        }
    }
    const Bar last = forming(level + 1, index * kFan[level + 1] + k, now);
    agg.h = std::max(agg.h, last.h);
    agg.l = std::min(agg.l, last.l);
    agg.v += last.v;
    agg.c = last.c;
    return agg;
}

// The price is constant within a second. Taking the second's open makes it match the close of the
// bars forming at that moment.
double PricePath::price_at(std::int64_t t) { return bar(SECOND_LEVEL, bar_index(SECOND_LEVEL, t)).o; }

Market::Market(std::uint64_t seed) : seed_(seed) {
    // Each path keeps the address of its instrument, which is why the loop must run over
    // references to the lasting list and not over copies.
    for (const auto& i : instruments()) paths_.push_back(std::make_unique<PricePath>(i, seed));
}

// The market keeps ownership of the path; an unknown name gives null.
PricePath* Market::path(std::string_view name) {
    for (auto& p : paths_)
        if (p->instrument().name == name) return p.get();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Paging
// ---------------------------------------------------------------------------

std::int64_t Series::lower_bound(std::int64_t t) const {
    // Finds the first position opening at or after `t`, or `size` if there is none. Open times
    // must increase with position. With opens at 0, 60 and 120, t = 60 gives 1.
    std::int64_t lo = 0, hi = size;
    while (lo < hi) {
        std::int64_t mid = lo + (hi - lo) / 2;
        if (open_time(mid) < t) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

std::int64_t Series::upper_bound(std::int64_t t) const {
    // Finds the first position opening after `t`: with opens at 0, 60 and 120, t = 60 gives 2.
    // Used as the exclusive end of a page, it keeps a bar that opens exactly at `t`.
    std::int64_t lo = 0, hi = size;
    while (lo < hi) {
        std::int64_t mid = lo + (hi - lo) / 2;
        if (open_time(mid) <= t) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

Page binance_page(const Series& s, const std::int64_t* start_ms, const std::int64_t* end_ms, std::int64_t limit) {
    // Opens are whole seconds, so a start in milliseconds rounds up and an end rounds down: 1500
    // as start admits bars from second 2, as end bars up to second 1.
    std::int64_t lo = start_ms ? s.lower_bound(ceil_div(*start_ms, 1000)) : 0;
    std::int64_t hi = end_ms ? s.upper_bound(floor_div(*end_ms, 1000)) : s.size;
    if (lo >= hi) return {lo, lo};
    // A given start wins: the page takes the oldest bars from there, even when an end is set.
    // Without a start it takes the newest ones before the end.
    if (start_ms) return {lo, std::min(hi, lo + limit)};
    return {std::max(lo, hi - limit), hi};
}

Page oanda_page(const Series& s, std::int64_t period, const std::int64_t* from, const std::int64_t* to,
                bool include_first, const std::int64_t* count) {
    std::int64_t lo = 0;
    if (from) {
        std::int64_t c = s.upper_bound(*from) - 1;   // last candle opening at or before `from`
        // When `from` falls inside a candle, include_first decides whether that candle is
        // returned. With hourly candles and `from` at 1800, the candle opening at 0 is kept or
        // skipped. If it had already ended by `from`, as before a gap, the page starts with the
        // next one.
        if (c >= 0 && s.open_time(c) + period > *from) lo = include_first ? c : c + 1;
        else lo = c + 1;
    }
    std::int64_t hi = to ? s.upper_bound(*to) : s.size;
    if (lo >= hi) return {lo, lo};
    // With both ends given the range alone decides, and neither `count` nor the default of 500
    // cuts it.
    if (from && to) return {lo, hi};
    const std::int64_t n = count ? *count : 500;
    if (from) return {lo, std::min(hi, lo + n)};
    return {std::max(lo, hi - n), hi};
}

Series generated_series(int level, std::int64_t now) {
    const std::int64_t first = bar_index(level, HISTORY_START);
    const std::int64_t last = bar_index(level, now);
    Series s;
    // Position 0 is the bar holding HISTORY_START, and the last position is the bar still forming
    // at `now`, hence the + 1.
    s.size = now < HISTORY_START ? 0 : last - first + 1;
    // Captures by value, so the series can outlive this call.
    s.open_time = [level, first](std::int64_t pos) { return bar_open(level, first + pos); };
    return s;
}

// The page must hold positions of generated_series for the same level; adding `first` turns them
// into bar indices. Walking them in order lets neighbours share the cached split of their parent.
std::vector<CandleData> generate(PricePath& path, int level, Page page, std::int64_t now) {
    std::vector<CandleData> out;
    if (page.last <= page.first) return out;
    out.reserve(static_cast<std::size_t>(page.last - page.first));
    const std::int64_t first = bar_index(level, HISTORY_START);
    const std::int64_t current = bar_index(level, now);
    for (std::int64_t pos = page.first; pos < page.last; ++pos) {
        const std::int64_t idx = first + pos;
        // The bar holding `now` must not show its future, so it is built only up to `now` and
        // marked incomplete.
        const bool forming = idx >= current;
        const Bar b = forming ? path.forming(level, idx, now) : path.bar(level, idx);
        out.push_back({bar_open(level, idx), b.o, b.h, b.l, b.c, b.v, !forming});
    }
    return out;
}

namespace {
constexpr int kHourLevel = 3;
// Level 0 is aligned by week and any other level by day.
std::int64_t ny_close_start(int level, std::int64_t t) {
    return level == 0 ? ny_close_week_start(t) : ny_close_day_start(t);
}
// The start of aligned period `pos`: the one holding noon UTC of the pos-th day (week) from
// HISTORY_START (a Monday, 00:00 UTC).
std::int64_t ny_close_open(int level, std::int64_t pos) {
    // The periods start at 17:00 New York, which is 21:00 or 22:00 UTC depending on daylight
    // saving. Noon UTC is far from both, so the clock change cannot move it into a neighbouring
    // period.
    return ny_close_start(level, HISTORY_START + pos * level_seconds(level) + 43200);
}
}  // namespace

Series ny_close_series(int level, std::int64_t now) {
    Series s;
    if (now < HISTORY_START) return s;
    // Only a first guess, since periods open some hours before midnight UTC. At 23 hours into the
    // history it gives 1, but the second day has already opened, so the loops below correct it
    // until period n - 1 has opened and period n has not.
    std::int64_t n = floor_div(now - HISTORY_START, level_seconds(level)) + 1;
    while (n > 0 && ny_close_open(level, n - 1) > now) --n;
    while (ny_close_open(level, n) <= now) ++n;
    s.size = n;
    s.open_time = [level](std::int64_t pos) { return ny_close_open(level, pos); };
    return s;
}

std::vector<CandleData> generate_ny_close(PricePath& path, int level, Page page, std::int64_t now) {
    std::vector<CandleData> out;
    if (page.last <= page.first) return out;
    // 17:00 New York is always a whole UTC hour: the hours fold exactly.
    const std::int64_t first_hour = bar_index(kHourLevel, HISTORY_START);
    const std::int64_t from = ny_close_open(level, page.first), to = ny_close_open(level, page.last);
    // Hour positions relative to the start of the history. The first period opens before
    // HISTORY_START, so they can be negative here, which generate accepts. The end is cut after
    // the hour in progress so that no future hours are built.
    const Page hours{bar_index(kHourLevel, from) - first_hour,
                     std::min(bar_index(kHourLevel, to), bar_index(kHourLevel, now) + 1) - first_hour};
    for (const CandleData& h : generate(path, kHourLevel, hours, now)) {
        const std::int64_t start = ny_close_start(level, h.time);
        // Hours arrive in time order, so a new start always means a new candle and only the last
        // one needs comparing.
        if (out.empty() || out.back().time != start) {
            out.push_back({start, h.open, h.high, h.low, h.close, h.volume, true});
        } else {
            CandleData& p = out.back();
            p.high = std::max(p.high, h.high);
            p.low = std::min(p.low, h.low);
            p.close = h.close;
            p.volume += h.volume;
        }
        // The two extra hours land inside the next period even when a clock change makes this one
        // an hour longer, and ny_close_start then finds its exact start. The candle is complete
        // once that moment has come.
        out.back().complete = ny_close_start(level, start + level_seconds(level) + 7200) <= now;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

std::string price_text(double v, int decimals) {
    std::string s;
    append_price(s, v, decimals);
    return s;
}

// Trailing zeros are kept: 1.085 at 5 decimals is written 1.08500.
void append_price(std::string& out, double v, int decimals) { append_steps(out, to_steps(v, decimals), decimals, decimals); }

std::int64_t price_steps(double v, int decimals) { return to_steps(v, decimals); }

std::string steps_text(std::int64_t steps, int decimals) {
    std::string s;
    append_steps(s, steps, decimals, decimals);
    return s;
}

// Always writes 8 decimals, so `decimals` must not exceed 8: 150000 units at 5 decimals become
// 1.50000000.
void append_units(std::string& out, std::int64_t units, int decimals) { append_steps(out, units, decimals, 8); }

std::string oanda_time_ns(std::int64_t seconds, std::int64_t nanos) {
    std::string text = to_oanda_time(seconds);   // "...:SS.000000000Z"
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
    // Overwrites the nine digits before the final Z. `nanos` must lie in 0 to 999999999, because a
    // tenth digit would be cut off.
    text.replace(text.size() - 10, 9, digits, 9);
    return text;
}

namespace {

void append_quoted_price8(std::string& out, double v, int precision) {
    out.push_back('"');
    append_steps(out, to_steps(v, precision), precision, 8);
    out.push_back('"');
}

void append_quoted_units(std::string& out, std::int64_t units, int decimals) {
    out.push_back('"');
    append_units(out, units, decimals);
    out.push_back('"');
}

void append_quoted_fixed8(std::string& out, double v) {
    out.push_back('"');
    append_fixed8(out, v);
    out.push_back('"');
}

std::int64_t trade_count(const Instrument& inst, std::int64_t units) {
    // A fiftieth of the usual minute volume counts as one trade, and at least one unit, which
    // avoids dividing by zero. The result rounds up: at 30000 units a trade, 45000 units are 2
    // trades and 0 units are none.
    const std::int64_t per_trade = std::max<std::int64_t>(1, static_cast<std::int64_t>(inst.minute_volume / 50));
    return (units + per_trade - 1) / per_trade;
}

}  // namespace

std::string binance_klines_json(const Instrument& inst, int level, const std::vector<CandleData>& candles) {
    std::string out;
    out.reserve(candles.size() * 200 + 2);
    out.push_back('[');
    const std::int64_t len_ms = kSeconds[level] * 1000;
    const int p = inst.precision, vd = inst.volume_decimals;
    bool first = true;
    for (const auto& c : candles) {
        if (!first) out.push_back(',');
        first = false;
        // No trades are simulated, so the quote volume is estimated as volume times the mean of
        // the four prices.
        const double mean = (c.open + c.high + c.low + c.close) / 4;
        const std::int64_t taker = c.volume / 2;
        // The fields have no names and are read by position, so their order must not change.
        out.push_back('[');
        append_i64(out, c.time * 1000);
        out.push_back(',');
        append_quoted_price8(out, c.open, p);
        out.push_back(',');
        append_quoted_price8(out, c.high, p);
        out.push_back(',');
        append_quoted_price8(out, c.low, p);
        out.push_back(',');
        append_quoted_price8(out, c.close, p);
        out.push_back(',');
        append_quoted_units(out, c.volume, vd);
        out.push_back(',');
        // The last millisecond of the bar, not the next open: a minute opening at 0 closes at
        // 59999.
        append_i64(out, c.time * 1000 + len_ms - 1);
        out.push_back(',');
        append_quoted_fixed8(out, units_real(c.volume, vd) * mean);
        out.push_back(',');
        append_i64(out, trade_count(inst, c.volume));
        out.push_back(',');
        append_quoted_units(out, taker, vd);
        out.push_back(',');
        append_quoted_fixed8(out, units_real(taker, vd) * mean);
        out += ",\"0\"]";
    }
    out.push_back(']');
    return out;
}

std::string binance_kline_event_json(const Instrument& inst, const KlineEvent& ev) {
    const CandleData& c = ev.candle;
    const int p = inst.precision, vd = inst.volume_decimals;
    const double mean = (c.open + c.high + c.low + c.close) / 4;
    const std::int64_t taker = c.volume / 2;
    const std::int64_t trades = trade_count(inst, c.volume);
    const std::int64_t first_trade = ev.open_time;   // any increasing id will do
    std::string out = "{\"e\":\"kline\",\"E\":";
    append_i64(out, ev.event_ms);
    out += ",\"s\":";
    json_text::append_string(out, inst.name);
    out += ",\"k\":{\"t\":";
    append_i64(out, ev.open_time * 1000);
    out += ",\"T\":";
    append_i64(out, (ev.open_time + kSeconds[ev.level]) * 1000 - 1);
    out += ",\"s\":";
    json_text::append_string(out, inst.name);
    out += ",\"i\":\"";
    out += kIntervals[ev.level];
    out += "\",\"f\":";
    append_i64(out, first_trade);
    out += ",\"L\":";
    // The last trade id is inclusive, and a bar without trades repeats the first id where the
    // subtraction would otherwise go below it.
    append_i64(out, first_trade + std::max<std::int64_t>(trades, 1) - 1);
    out += ",\"o\":";
    append_quoted_price8(out, c.open, p);
    out += ",\"c\":";
    append_quoted_price8(out, c.close, p);
    out += ",\"h\":";
    append_quoted_price8(out, c.high, p);
    out += ",\"l\":";
    append_quoted_price8(out, c.low, p);
    out += ",\"v\":";
    append_quoted_units(out, c.volume, vd);
    out += ",\"n\":";
    append_i64(out, trades);
    out += ",\"x\":";
    out += ev.closed ? "true" : "false";
    out += ",\"q\":";
    append_quoted_fixed8(out, units_real(c.volume, vd) * mean);
    out += ",\"V\":";
    append_quoted_units(out, taker, vd);
    out += ",\"Q\":";
    append_quoted_fixed8(out, units_real(taker, vd) * mean);
    out += ",\"B\":\"0\"}}";
    return out;
}

namespace {

void append_ohlc(std::string& out, const CandleData& c, int precision, std::int64_t shift) {
    auto one = [&](const char* key, double v) {
        out += key;
        out.push_back('"');
        // The shift is added after rounding to steps, so bid and ask stay exactly the spread
        // apart: a mid of 1.08500 with 6 steps gives 1.08494 and 1.08506.
        append_steps(out, to_steps(v, precision) + shift, precision, precision);
        out.push_back('"');
    };
    one("{\"o\":", c.open);
    one(",\"h\":", c.high);
    one(",\"l\":", c.low);
    one(",\"c\":", c.close);
    out.push_back('}');
}

}  // namespace

std::string oanda_candles_json(const Instrument& inst, std::string_view granularity, std::string_view components,
                               const std::vector<CandleData>& candles) {
    // Only the presence of a letter counts: "AB" and "BA" give the same answer, with bid written
    // before ask.
    const bool bid = components.find('B') != std::string_view::npos;
    const bool mid = components.find('M') != std::string_view::npos;
    const bool ask = components.find('A') != std::string_view::npos;
    const std::int64_t half = inst.half_spread;
    std::string out = "{\"instrument\":";
    json_text::append_string(out, inst.name);
    out += ",\"granularity\":";
    json_text::append_string(out, granularity);
    out += ",\"candles\":[";
    out.reserve(candles.size() * 140 + 64);
    bool first = true;
    for (const auto& c : candles) {
        if (!first) out.push_back(',');
        first = false;
        out += "{\"complete\":";
        out += c.complete ? "true" : "false";
        out += ",\"volume\":";
        append_i64(out, c.volume);
        out += ",\"time\":\"";
        out += to_oanda_time(c.time);
        out.push_back('"');
        if (bid) {
            out += ",\"bid\":";
            append_ohlc(out, c, inst.precision, -half);
        }
        if (mid) {
            out += ",\"mid\":";
            append_ohlc(out, c, inst.precision, 0);
        }
        if (ask) {
            out += ",\"ask\":";
            append_ohlc(out, c, inst.precision, half);
        }
        out.push_back('}');
    }
    out += "]}";
    return out;
}

// Bid and ask come as finished text, so their digits are not rounded again. No line ending is
// added.
std::string oanda_price_line(const Instrument& inst, std::int64_t seconds, std::int64_t nanos, const std::string& bid,
                             const std::string& ask) {
    std::string out = "{\"type\":\"PRICE\",\"time\":\"";
    out += oanda_time_ns(seconds, nanos);
    out += "\",\"bids\":[{\"price\":";
    json_text::append_string(out, bid);
    out += ",\"liquidity\":1000000}],\"asks\":[{\"price\":";
    json_text::append_string(out, ask);
    out += ",\"liquidity\":1000000}],\"closeoutBid\":";
    json_text::append_string(out, bid);
    out += ",\"closeoutAsk\":";
    json_text::append_string(out, ask);
    out += ",\"status\":\"tradeable\",\"tradeable\":true,\"instrument\":";
    json_text::append_string(out, inst.name);
    out.push_back('}');
    return out;
}

std::string oanda_heartbeat_line(std::int64_t seconds, std::int64_t nanos) {
    return "{\"type\":\"HEARTBEAT\",\"time\":\"" + oanda_time_ns(seconds, nanos) + "\"}";
}

std::string binance_exchange_info_json(std::int64_t server_ms) {
    ojson symbols = ojson::array();
    for (const auto& i : instruments()) {
        // Leaves only this provider's rows, in table order; oanda_instruments_json filters the
        // same way.
        if (i.provider != Provider::binance) continue;
        ojson s = ojson::object();
        s["symbol"] = i.name;
        s["status"] = i.status;
        s["baseAsset"] = i.base_asset;
        s["baseAssetPrecision"] = 8;
        s["quoteAsset"] = i.quote_asset;
        s["quotePrecision"] = 8;
        s["quoteAssetPrecision"] = 8;
        if (i.lists_precision) s["pricePrecision"] = i.precision;
        s["orderTypes"] = ojson::array({"LIMIT", "MARKET"});
        s["isSpotTradingAllowed"] = true;
        s["permissions"] = ojson::array({"SPOT"});
        symbols.push_back(std::move(s));
    }
    ojson o = ojson::object();
    o["timezone"] = "UTC";
    o["serverTime"] = server_ms;
    o["rateLimits"] = ojson::array();
    o["exchangeFilters"] = ojson::array();
    o["symbols"] = std::move(symbols);
    return json_text::dump(o);
}

std::string oanda_instruments_json() {
    ojson list = ojson::array();
    for (const auto& i : instruments()) {
        if (i.provider != Provider::oanda) continue;
        ojson s = ojson::object();
        s["name"] = i.name;
        s["type"] = i.type;
        s["displayName"] = i.display;
        s["pipLocation"] = i.pip_location;
        s["displayPrecision"] = i.precision;
        // Must agree with the minimum size below: one decimal allows 0.1, none allows whole units
        // only.
        s["tradeUnitsPrecision"] = i.type == "CFD" ? 1 : 0;
        s["minimumTradeSize"] = i.type == "CFD" ? "0.1" : "1";
        s["marginRate"] = i.type == "CURRENCY" ? "0.0333" : "0.05";
        list.push_back(std::move(s));
    }
    ojson o = ojson::object();
    o["instruments"] = std::move(list);
    o["lastTransactionID"] = "1";
    return json_text::dump(o);
}

}  // namespace bv::sim
