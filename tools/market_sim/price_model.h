// market-sim's price model: deterministic candles for a handful of simulated
// instruments, and the JSON texts of the provider answers built from them.
//
// Every timeframe comes from one price path per instrument, built top-down: a weekly
// walk, each week split into 7 days, a day into 6 four-hour bars, and so on down to
// 60 one-second points per minute. A bar's children start at its open, end at its
// close and reach exactly its high and its low, so an H1 candle is the aggregate of
// its M5 candles and the forming candle at any moment is the aggregate of the path up
// to that second. Everything is a pure function of (seed, instrument, time).
//
// No I/O here: the fakes (binance_fake, oanda_fake) and the benchmark use this file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/candles.h"

namespace bv::sim {

enum class Provider { oanda, binance };

struct Instrument {
    std::string name;          // EUR_USD, BTCUSDT
    Provider provider;
    std::string type;          // OANDA: CURRENCY, METAL, CFD
    std::string display;       // OANDA displayName
    std::string base_asset;    // Binance
    std::string quote_asset;   // Binance
    std::string status;        // Binance: TRADING, BREAK
    int precision;             // decimals of a price
    int pip_location;          // OANDA pipLocation
    bool lists_precision;      // Binance: exchangeInfo carries pricePrecision
    double base_price;         // level the weekly walk reverts to
    double weekly_vol;         // standard deviation of a week's log return
    int half_spread;           // OANDA: half the bid/ask spread, in price steps (10^-precision)
    int volume_decimals;       // Binance: volume counted in units of 10^-volume_decimals
    double minute_volume;      // mean volume of one minute, in those units (OANDA: ticks)
};

const std::vector<Instrument>& instruments();
const Instrument* find_instrument(std::string_view name);

// Time grid. Every bar is aligned to the Monday 1970-01-05 00:00 UTC, so days start at
// midnight UTC and weeks on Mondays. Nothing exists before HISTORY_START.
constexpr std::int64_t GRID_ORIGIN = 345600;
constexpr std::int64_t HISTORY_START = 1483315200;   // 2017-01-02 00:00 UTC, a Monday

// Levels of the path: 0 W, 1 D, 2 H4, 3 H1, 4 M30, 5 M15, 6 M5, 7 M1, 8 one second.
constexpr int LEVELS = 9;
constexpr int SECOND_LEVEL = 8;
std::int64_t level_seconds(int level);
// Level of a timeframe code (M1..W) or a Binance interval (1m..1w); -1 when unknown.
int level_of_code(std::string_view code);
int level_of_interval(std::string_view interval);
const char* code_of_level(int level);
const char* interval_of_level(int level);

// Index of the bar of `level` that contains the second t, and its open time.
std::int64_t bar_index(int level, std::int64_t t);
inline std::int64_t bar_open(int level, std::int64_t index) { return GRID_ORIGIN + index * level_seconds(level); }

struct Bar {
    double o, h, l, c;
    std::int64_t v;   // volume units
};

// The path of one instrument. Keeps the last split of every level, so walking
// consecutive bars costs a few hash draws per bar. Not thread-safe.
class PricePath {
public:
    PricePath(const Instrument& inst, std::uint64_t seed);

    const Instrument& instrument() const { return *inst_; }
    // The whole bar (its period need not be over).
    Bar bar(int level, std::int64_t index);
    // The bar as it stands at second `now`, which lies inside its period: the path up
    // to `now`, volume of the seconds before `now`.
    Bar forming(int level, std::int64_t index, std::int64_t now);
    // The price at second t: the open of that second.
    double price_at(std::int64_t t);

private:
    struct Split {
        std::int64_t parent = INT64_MIN;
        std::vector<Bar> children;
    };
    const std::vector<Bar>& children(int level, std::int64_t parent_index);
    Bar week(std::int64_t index);
    double week_open_log(std::int64_t index);

    const Instrument* inst_;
    std::uint64_t key_;
    std::vector<double> week_log_;   // log price at the open of each week since HISTORY_START
    Split split_[LEVELS];
};

// All paths of a process, one per instrument.
class Market {
public:
    explicit Market(std::uint64_t seed);
    PricePath* path(std::string_view name);   // nullptr for an unknown instrument
    std::uint64_t seed() const { return seed_; }

private:
    std::uint64_t seed_;
    std::vector<std::unique_ptr<PricePath>> paths_;
};

// A candle sequence seen through the providers' paging rules: open times in
// ascending order, addressed by position.
struct Series {
    std::int64_t size = 0;
    std::function<std::int64_t(std::int64_t)> open_time;
    // first position whose open time is >= t / > t
    std::int64_t lower_bound(std::int64_t t) const;
    std::int64_t upper_bound(std::int64_t t) const;
};

// Positions [first, last) of a page.
struct Page {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// Binance klines: open times in [start, end] (milliseconds, either optional), oldest
// first; with a start the first `limit` of them, otherwise the latest `limit`.
Page binance_page(const Series& s, const std::int64_t* start_ms, const std::int64_t* end_ms, std::int64_t limit);
// OANDA candles: `from` takes the candle whose period covers it (or the next one when
// include_first is false, or when none covers it), `to` the candles that open at or
// before it; with a `from` the first `count`, otherwise the latest `count`; with both
// bounds every candle between them (count is then null).
Page oanda_page(const Series& s, std::int64_t period, const std::int64_t* from, const std::int64_t* to,
                bool include_first, const std::int64_t* count);

// The generated series of a level, from HISTORY_START to the bar that contains `now`.
Series generated_series(int level, std::int64_t now);

// Candles of positions [page.first, page.last) of the generated series; the bar that
// contains `now` is the forming one (complete false, aggregated up to `now`).
std::vector<CandleData> generate(PricePath& path, int level, Page page, std::int64_t now);

// Days (level 1) and weeks (level 0) closing at 17:00 New York time, as OANDA gives them
// when asked for that alignment: a day from 17:00 to 17:00 (23 or 25 hours when the
// clocks change), a week from Sunday 17:00; the first one holds HISTORY_START. Their
// candles are the path's hours folded, so they agree with every other level.
Series ny_close_series(int level, std::int64_t now);
std::vector<CandleData> generate_ny_close(PricePath& path, int level, Page page, std::int64_t now);

// Texts.
// A price with the instrument's decimals ("1.08512"), or with `decimals` decimals.
std::string price_text(double v, int decimals);
void append_price(std::string& out, double v, int decimals);
// A price in whole steps of 10^-decimals, and such a count as text.
std::int64_t price_steps(double v, int decimals);
std::string steps_text(std::int64_t steps, int decimals);
// Volume units as a decimal text with 8 decimals ("12.34560000").
void append_units(std::string& out, std::int64_t units, int decimals);
// Unix time with nanoseconds in OANDA's form: 2024-03-15T10:30:00.123456789Z.
std::string oanda_time_ns(std::int64_t seconds, std::int64_t nanos = 0);

// The JSON array of a klines answer.
std::string binance_klines_json(const Instrument& inst, int level, const std::vector<CandleData>& candles);
// One kline object of a stream event ("k").
struct KlineEvent {
    std::int64_t event_ms;
    std::int64_t open_time;   // seconds
    int level;
    CandleData candle;        // volume in units
    bool closed;
};
std::string binance_kline_event_json(const Instrument& inst, const KlineEvent& ev);
// The candles answer; `components` is OANDA's price query ("M", "B", "A", "BA", "MBA", ...).
std::string oanda_candles_json(const Instrument& inst, std::string_view granularity, std::string_view components,
                               const std::vector<CandleData>& candles);
// A PRICE line of the pricing stream (no line feed), from texts of bid and ask.
std::string oanda_price_line(const Instrument& inst, std::int64_t seconds, std::int64_t nanos,
                             const std::string& bid, const std::string& ask);
std::string oanda_heartbeat_line(std::int64_t seconds, std::int64_t nanos);
std::string binance_exchange_info_json(std::int64_t server_ms);
std::string oanda_instruments_json();

}  // namespace bv::sim
