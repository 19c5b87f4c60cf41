/*
 * Exercises the conversions between raw market text and the values the program works with:
 * instrument names, timeframe codes, timestamps, dates, ticks and candles. Most tests walk a table
 * of inputs and expected results, so a new case is usually one more row. They call free functions
 * and value types directly and share no state, so they can run in any order. JSON output is
 * compared as exact text, which makes member order and number formatting part of what is checked.
 */
#include "domain/candles.h"
#include "domain/json_out.h"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace bv;

// The underscore decides wherever it stands, even first or last, so "_BTCUSDT" counts as OANDA
// while "EURUSD" would not. An empty name falls on the other side.
TEST(Candles, RoutingByUnderscore) {
    struct Case {
        const char* name;
        bool oanda;
    };
    const Case cases[] = {
        {"GBP_USD", true}, {"_BTCUSDT", true}, {"EURUSD_", true}, {"BTCUSDT", false}, {"", false}, {"BTC/USDT", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_oanda_instrument(c.name), c.oanda) << c.name;
    // A slash form becomes an OANDA name once the slash is replaced.
    EXPECT_EQ(slash_to_underscore("BTC/USDT"), "BTC_USDT");
    EXPECT_TRUE(is_oanda_instrument(slash_to_underscore("BTC/USDT")));
    EXPECT_EQ(slash_to_underscore("A/B/C"), "A_B_C");
}

// The instrument record: forex by a currency code and '_' ('/' read as '_'), the JPY pip,
// and a pip factor that is exactly the inverse of the pip size (profits stay bit-exact).
TEST(Candles, InstrumentRecords) {
    struct Case {
        const char* name;
        const char* provider;
        bool forex;
        double pip_size, pip_factor, multiplier;
    };
    // "EURUSD" has no separator, so it goes to BINANCE with the neutral 1.0 figures although it
    // reads like a currency pair. XAU_USD shows that provider and forex are decided separately:
    // the underscore gives OANDA, yet the record is not forex.
    const Case cases[] = {
        {"EUR_USD", "OANDA", true, 0.0001, 10000.0, 100000.0},
        {"USD_JPY", "OANDA", true, 0.01, 100.0, 100000.0},
        {"EUR/USD", "OANDA", true, 0.0001, 10000.0, 100000.0},
        {"XAU_USD", "OANDA", false, 1.0, 1.0, 1.0},
        {"EURUSD", "BINANCE", false, 1.0, 1.0, 1.0},
        {"BTCUSDT", "BINANCE", false, 1.0, 1.0, 1.0},
        {"", "BINANCE", false, 1.0, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Instrument ins = instrument_record(c.name);
        // The name is kept as it was given: "EUR/USD" is classified like "EUR_USD" but keeps its
        // slash in the record.
        EXPECT_EQ(ins.name, c.name);
        EXPECT_EQ(ins.provider, c.provider);
        EXPECT_EQ(ins.is_forex, c.forex);
        EXPECT_EQ(ins.pip_size, c.pip_size);
        EXPECT_EQ(ins.pip_factor, c.pip_factor);
        // Exact equality is intended here. A tolerance would let through a factor one bit away
        // from 1.0 / pip_size, and profits computed with it would then differ in their last
        // digits.
        EXPECT_EQ(1.0 / ins.pip_size, ins.pip_factor);
        EXPECT_EQ(ins.contract_multiplier, c.multiplier);
    }
    EXPECT_EQ(json_text::dump(instrument_json(instrument_record("USD_JPY"))),
              R"({"provider":"OANDA","name":"USD_JPY","pip_size":0.01,"contract_multiplier":100000.0,"is_forex":true})");
}

TEST(Candles, TimeframeTable) {
    struct Case {
        const char* code;
        const char* interval;   // "": no timeframe of the table
        std::int64_t seconds;
        int buffer_days;   // history a backtest loads before its target date
    };
    // Codes outside the table fall back to 300 seconds and 365 days. That is not simply the M5
    // row, which has the same 300 seconds but a buffer of 90 days.
    const Case cases[] = {
        {"M1", "1m", 60, 30},       {"M5", "5m", 300, 90},     {"M15", "15m", 900, 365},
        {"M30", "30m", 1800, 365},  {"H1", "1h", 3600, 365},   {"H4", "4h", 14400, 365},
        {"D", "1d", 86400, 365},    {"W", "1w", 604800, 365},  {"S5", "", 300, 365},
        {"m1", "", 300, 365},       {"m5", "", 300, 365},      {"", "", 300, 365},
    };
    for (const auto& c : cases) {
        const std::optional<Timeframe> tf = Timeframe::parse(c.code);
        EXPECT_EQ(tf ? tf->binance_interval : "", std::string(c.interval)) << c.code;
        EXPECT_EQ(timeframe_seconds(c.code), c.seconds) << c.code;
        EXPECT_EQ(date_buffer_days(c.code), c.buffer_days) << c.code;
    }
    // Pins the size of the table, so adding a timeframe means updating this count as well as the
    // rows above.
    EXPECT_EQ(timeframes().size(), 8u);
}

TEST(Candles, TimeframeParsingKnowsOnlyTheTableCodes) {
    struct Case {
        const char* text;
        const char* code;   // nullptr: no timeframe
        std::int64_t seconds;
    };
    // The match is on the whole text and is case-sensitive: "m5", "M5 " and "M50" all fail, and so
    // does the interval form "5m".
    const Case cases[] = {
        {"M1", "M1", 60},   {"M5", "M5", 300},        {"M15", "M15", 900}, {"M30", "M30", 1800},
        {"H1", "H1", 3600}, {"H4", "H4", 14400},      {"D", "D", 86400},   {"W", "W", 604800},
        {"", nullptr, 0},   {"m5", nullptr, 0},       {"h1", nullptr, 0},  {"d", nullptr, 0},
        {"M2", nullptr, 0}, {"M5 ", nullptr, 0},      {" M5", nullptr, 0}, {"5m", nullptr, 0},
        {"D1", nullptr, 0}, {"MN", nullptr, 0},       {"M", nullptr, 0},   {"M50", nullptr, 0},
    };
    for (const auto& c : cases) {
        const std::optional<Timeframe> tf = Timeframe::parse(c.text);
        if (!c.code) {
            EXPECT_FALSE(tf) << '"' << c.text << '"';
            continue;
        }
        ASSERT_TRUE(tf) << c.text;
        EXPECT_EQ(tf->text(), c.code);
        EXPECT_EQ(tf->seconds, c.seconds) << c.text;
    }
    // The view covers only the first two characters of "M15", so parsing must respect the view's
    // length; reading on to the terminating null would yield M15 instead of M1.
    EXPECT_EQ(Timeframe::parse(std::string_view("M15", 2)), Timeframe::parse("M1"));
}

// Without a bar the price members, volume and is_closed are left out altogether rather than
// written as null. The spread is ask minus bid with its floating-point residue, so the expected
// text is built from the same subtraction instead of a rounded 0.00015.
TEST(Candles, TickObjectMembersInOrder) {
    json_text::Writer price;
    json_out::write(price, Tick{1710498600, 1.2501, 1.25025, std::nullopt});
    EXPECT_EQ(price.take(), R"({"time":1710498600,"bid":1.2501,"ask":1.25025,"spread":)" +
                                json_text::real_text(1.25025 - 1.2501) + "}");
    json_text::Writer kline;
    json_out::write(kline, Tick{1700000000, 100.75, 100.75, Tick::Bar{100.5, 101.0, 99.5, 100.75, 0.99, false}});
    EXPECT_EQ(kline.take(), R"({"time":1700000000,"open":100.5,"high":101.0,"low":99.5,"close":100.75,"volume":0.99,)"
                            R"("is_closed":false,"bid":100.75,"ask":100.75,"spread":0})");
}

TEST(Candles, BinanceMillisecondsTruncate) {
    EXPECT_EQ(ms_to_seconds(1'700'000'000'999), 1'700'000'000);
    EXPECT_EQ(ms_to_seconds(1'700'000'000'000), 1'700'000'000);
    EXPECT_EQ(ms_to_seconds(999), 0);
}

TEST(Candles, OandaTimesParseToWholeSeconds) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    const Case cases[] = {
        {"2024-03-15T10:30:00.000000000Z", 1710498600},
        {"2024-03-15T10:30:00.999999999Z", 1710498600},
        {"2024-03-15T10:30:59.500000000Z", 1710498659},
        {"1970-01-01T00:00:00.000000000Z", 0},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2024-03-15T12:30:00.5+02:00", 1710498600},
        {"1969-12-31T23:59:59.500000000Z", 0},   // toward zero before the epoch too
    };
    // Fractions are dropped, not rounded: 10:30:00.999999999Z still gives 1710498600. An offset is
    // subtracted, so 12:30 at +02:00 is the same moment as 10:30Z.
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
    // Refused input includes a date without a time, month 13, 29 February in a common year, a dot
    // with no digits after it, and text following the Z.
    for (const char* bad : {"", "2024-03-15", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                            "2024-03-15T10:30:00.Z", "2024-03-15T10:30:00Zjunk", "yesterday"}) {
        EXPECT_THROW(parse_rfc3339(bad), std::invalid_argument) << bad;
    }
}

TEST(Candles, OandaTextFormRoundTrips) {
    EXPECT_EQ(to_oanda_time(1710498600), "2024-03-15T10:30:00.000000000Z");
    EXPECT_EQ(to_oanda_time(0), "1970-01-01T00:00:00.000000000Z");
    // The values include a leap day in a century year (951782400 is 2000-02-29) and a moment
    // before the epoch (-86401 is 1969-12-30T23:59:59Z), where dividing toward zero would pick the
    // wrong day.
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{1709251199},
                           std::int64_t{4102444799}, std::int64_t{-86401}})
        EXPECT_EQ(parse_rfc3339(to_oanda_time(t)), t) << t;
}

TEST(Candles, UtcDates) {
    EXPECT_EQ(utc_date(1709251199), "2024-02-29");
    // One second before the epoch belongs to the previous day, so the division into days has to
    // round down; truncation would answer 1970-01-01.
    EXPECT_EQ(utc_date(-1), "1969-12-31");
    EXPECT_EQ(parse_ymd("2024-02-29"), std::optional<std::int64_t>(1709164800));
    EXPECT_EQ(parse_ymd("2023-02-29"), std::nullopt);
    EXPECT_EQ(parse_ymd("2024-02-29T00:00"), std::nullopt);
    // Day numbers count from 1970-01-01. The list runs from 0000-03-01 (-719468) to 9999-12-31
    // (2932896) and includes the leap days 11016 (2000) and 19782 (2024).
    for (std::int64_t days : {-719468, -1, 0, 11016, 19782, 2932896}) {
        std::int64_t y;
        unsigned m, d;
        civil_from_days(days, y, m, d);
        EXPECT_EQ(days_from_civil(y, m, d), days);
    }
}

// The two forms differ only in the trailing "complete" member. Writing a CandleData directly must
// match candle_record, and writing the result of to_candle must match candle_object, so the
// streaming and the tree-building paths cannot drift apart.
TEST(Candles, JsonFormsKeepFieldOrder) {
    CandleData c{1710498600, 1.1, 1.25, 1.05, 1.2, 42, false};
    EXPECT_EQ(json_text::dump(candle_object(c)),
              R"({"time":1710498600,"open":1.1,"high":1.25,"low":1.05,"close":1.2,"volume":42})");
    EXPECT_EQ(json_text::dump(candle_record(c)),
              R"({"time":1710498600,"open":1.1,"high":1.25,"low":1.05,"close":1.2,"volume":42,"complete":false})");
    json_text::Writer w(json_text::Style::line);
    json_out::write(w, c);
    EXPECT_EQ(w.str(), json_text::dump(candle_record(c), json_text::Style::line));
    json_text::Writer w2;
    json_out::write(w2, to_candle(c));
    EXPECT_EQ(w2.str(), json_text::dump(candle_object(c)));
}
