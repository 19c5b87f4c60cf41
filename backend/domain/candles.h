// Instruments, timeframes, candles and the conventions every market-data module uses.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/fields.h"
#include "support/json_text.h"

namespace bv {

// One candle as providers and the candle buffer hold it.
struct CandleData {
    std::int64_t time;   // open time, Unix seconds UTC
    double open;
    double high;
    double low;
    double close;
    std::int64_t volume;
    bool complete;       // false for the forming candle
};

// The candle object: the JSON form without `complete` (history, replay, session files).
struct Candle {
    std::int64_t time;
    double open;
    double high;
    double low;
    double close;
    std::int64_t volume;
};

// The members of the candle object in their JSON order (CandleData adds `complete`).
template <class C>
constexpr auto candle_fields() {
    return std::tuple{field("time", &C::time), field("open", &C::open),   field("high", &C::high),
                      field("low", &C::low),   field("close", &C::close), field("volume", &C::volume)};
}

inline Candle to_candle(const CandleData& c) { return {c.time, c.open, c.high, c.low, c.close, c.volume}; }

// The candle table: one row per candle, columns in the order time, open, high, low,
// close, volume (and optionally complete). Missing numbers are NaN. A copy: changing
// it never changes the buffer it came from.
struct CandleTable {
    std::vector<double> time, open, high, low, close, volume;
    std::vector<char> complete;    // filled only when has_complete
    bool has_complete = false;

    std::size_t rows() const { return time.size(); }
    bool empty() const { return time.empty(); }
    void reserve(std::size_t n);
    void push(const CandleData& c);
    void push_row(double t, double o, double h, double l, double c, double v);
    // Rows [first, first + count) as a new table.
    CandleTable slice(std::size_t first, std::size_t count) const;
};

// JSON trees of a candle (streaming output: json_out::write).
ojson candle_object(const Candle& c);
ojson candle_object(const CandleData& c);
ojson candle_record(const CandleData& c);   // full record, `complete` last

// A timeframe of the table below: M1, M5, M15, M30, H1, H4, D, W. Only parse() and the
// table make one, so a Timeframe is always a known one.
struct Timeframe {
    const char* code;               // the text on the wire and in files ("M5")
    const char* binance_interval;   // "5m"
    std::int64_t seconds;           // period length

    // The timeframe whose code is exactly `text` (case counts); nullopt for any other text.
    static std::optional<Timeframe> parse(std::string_view text);
    std::string_view text() const { return code; }
    bool operator==(const Timeframe& o) const { return std::string_view(code) == o.code; }
};
const std::vector<Timeframe>& timeframes();
// Period length in seconds; codes outside the table count as 300 (replay sessions hold
// their timeframe as text; what enters from outside is read with Timeframe::parse).
std::int64_t timeframe_seconds(std::string_view code);
// Days of history a backtest loads before its target date: 30 for M1, 90 for M5,
// 365 for any other code.
int date_buffer_days(std::string_view code);

// One price of a live stream as the provider clients deliver it. A kline stream's tick
// also carries the candle of its period so far (`bar`); its bid and ask are the close.
struct Tick {
    struct Bar {
        double open, high, low, close, volume;
        bool closed;   // the period has ended
    };
    std::int64_t time;   // Unix seconds
    double bid;
    double ask;
    std::optional<Bar> bar;
};

// Provider routing: a name containing '_' anywhere is an OANDA instrument.
inline bool is_oanda_instrument(std::string_view name) { return name.find('_') != std::string_view::npos; }
// Every '/' replaced by '_'.
std::string slash_to_underscore(std::string_view name);

// What the replay and the page need to know of an instrument, made once from its name.
// A forex pair (a name with '_' holding a currency code: EUR, GBP, JPY, AUD, NZD, CAD or
// CHF; '/' counts as '_') has a pip of 0.0001, or 0.01 with JPY, and 100,000 units a lot;
// anything else counts whole price units, one unit a lot.
struct Instrument {
    std::string provider;            // "OANDA" for a name with '_', else "BINANCE"
    std::string name;                // as given
    double pip_size = 1.0;
    double contract_multiplier = 1.0;
    bool is_forex = false;
    double pip_factor = 1.0;         // pips per price unit: 10000, 100 or 1 (1 / pip_size)
};
Instrument instrument_record(std::string_view name);
// The kind of an instrument, for its default trading costs: "forex_major" (EUR_USD,
// GBP_USD, USD_JPY, USD_CHF, AUD_USD, USD_CAD, NZD_USD), "forex_other" (any other pair
// of two currency codes), "metal" (XAU, XAG, XPT, XPD against anything), "crypto" (a
// name without '_' or '/': Binance) or "index" (any other OANDA instrument).
std::string_view instrument_kind(std::string_view name);
// The smallest lot that can be traded, and the step between lots: 0.01 (a micro lot)
// for forex, metals and indices; 0.00001 for crypto (the exchange's quantity step for
// its main pairs, in coins).
double lot_step(std::string_view name);
inline constexpr std::string_view kInstrumentKinds[] = {"forex_major", "forex_other", "metal", "index", "crypto"};
// {provider, name, pip_size, contract_multiplier, is_forex}
ojson instrument_json(const Instrument& ins);

std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// Times.
// Binance milliseconds -> seconds, truncated toward zero.
inline std::int64_t ms_to_seconds(std::int64_t ms) { return ms / 1000; }
// OANDA RFC 3339 text (e.g. 2024-03-15T10:30:00.000000000Z) -> whole seconds,
// truncated. Throws std::invalid_argument on text that is no such time.
std::int64_t parse_rfc3339(std::string_view text);
// Unix seconds -> "%Y-%m-%dT%H:%M:%S.000000000Z" (UTC).
std::string to_oanda_time(std::int64_t seconds);
// Unix seconds -> "%Y-%m-%d" in UTC, and midnight UTC of a "%Y-%m-%d" text
// (nullopt when the text is no such date; text after the date is refused).
std::string utc_date(std::int64_t seconds);
std::optional<std::int64_t> parse_ymd(std::string_view text);
// The same, throwing std::invalid_argument ("'{text}' is not a date of the form YYYY-MM-DD").
std::int64_t parse_ymd_or_throw(std::string_view text);
// Local time of the machine: "%Y-%m-%d" and "%Y-%m-%d %H:%M".
std::string local_date(std::int64_t seconds);
std::string local_minute(std::int64_t seconds);

// a / b rounded toward minus infinity.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since the epoch for a civil date and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace bv
