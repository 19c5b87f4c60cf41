/*
 * Converts candles to JSON and cuts tables of them, classes instruments by their names, looks up
 * timeframes and translates between Unix seconds and date texts. Instrument names go through
 * slash_to_underscore before they are tested, so EUR/USD and EUR_USD are classed alike. The UTC
 * functions rest on one pair, days_from_civil and civil_from_days, which count days from
 * 1970-01-01 and check nothing themselves, so the parsers test month and day first. Only the local
 * formats depend on the machine's time zone.
 */
#include <algorithm>
#include "domain/candles.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace bv {

ojson candle_object(const Candle& c) {
    ojson o = ojson::object();
    // The shared field table decides names and order, so a member added to candle_fields shows up
    // here without a change.
    for_each_field(candle_fields<Candle>(), [&](const auto& f) { o[std::string(f.name)] = c.*f.member; });
    return o;
}

ojson candle_object(const CandleData& c) { return candle_object(to_candle(c)); }

ojson candle_record(const CandleData& c) {
    ojson o = candle_object(c);
    // Added after the shared members, which keeps it last in the record.
    o["complete"] = c.complete;
    return o;
}

const std::vector<Timeframe>& timeframes() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<Timeframe> table = {
        {"M1", "1m", 60},       {"M5", "5m", 300},     {"M15", "15m", 900}, {"M30", "30m", 1800},
        {"H1", "1h", 3600},     {"H4", "4h", 14400},   {"D", "1d", 86400},  {"W", "1w", 604800},
    };
    return table;
}

std::optional<Timeframe> Timeframe::parse(std::string_view text) {
    // The code is compared by its characters, case included: "M5" is found, "m5" is not. The copy
    // returned stays usable because its text pointers refer to string literals.
    for (const auto& t : timeframes())
        if (text == t.code) return t;
    return std::nullopt;
}

std::int64_t timeframe_seconds(std::string_view code) {
    const std::optional<Timeframe> tf = Timeframe::parse(code);
    return tf ? tf->seconds : 300;
}

int date_buffer_days(std::string_view code) {
    if (code == "M1") return 30;
    if (code == "M5") return 90;
    return 365;
}


std::string slash_to_underscore(std::string_view name) {
    std::string s(name);
    for (char& c : s)
        if (c == '/') c = '_';
    return s;
}

void CandleTable::reserve(std::size_t n) {
    time.reserve(n);
    open.reserve(n);
    high.reserve(n);
    low.reserve(n);
    close.reserve(n);
    volume.reserve(n);
}

void CandleTable::push_row(double t, double o, double h, double l, double c, double v) {
    time.push_back(t);
    open.push_back(o);
    high.push_back(h);
    low.push_back(l);
    close.push_back(c);
    volume.push_back(v);
}

void CandleTable::push(const CandleData& c) {
    // Time and volume become doubles here, as the table's number columns all share that type.
    push_row(static_cast<double>(c.time), c.open, c.high, c.low, c.close, static_cast<double>(c.volume));
    // The flag column must stay as long as the others when has_complete is set, because slice cuts
    // it by the same row range. push_row does not touch it, so rows of such a table come in
    // through push.
    if (has_complete) complete.push_back(c.complete ? 1 : 0);
}

CandleTable CandleTable::slice(std::size_t first, std::size_t count) const {
    CandleTable t;
    // Out-of-range requests are shortened rather than refused: with 10 rows, slice(8, 5) gives
    // rows 8 and 9, and slice(12, 5) gives an empty table.
    if (first > rows()) first = rows();
    // Compared with the rows left, not as first + count, which could overflow for a huge count.
    // The line above keeps the subtraction from going below zero.
    if (count > rows() - first) count = rows() - first;
    auto cut = [&](const std::vector<double>& v) {
        return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(first),
                                   v.begin() + static_cast<std::ptrdiff_t>(first + count));
    };
    t.time = cut(time);
    t.open = cut(open);
    t.high = cut(high);
    t.low = cut(low);
    t.close = cut(close);
    t.volume = cut(volume);
    t.has_complete = has_complete;
    if (has_complete)
        t.complete.assign(complete.begin() + static_cast<std::ptrdiff_t>(first),
                          complete.begin() + static_cast<std::ptrdiff_t>(first + count));
    return t;
}

Instrument instrument_record(std::string_view name) {
    const std::string plain = slash_to_underscore(name);
    Instrument ins;
    ins.name = std::string(name);
    // Tested on the underscore form, so "EUR/USD" is routed to OANDA although `name` keeps its
    // slash.
    ins.provider = is_oanda_instrument(plain) ? "OANDA" : "BINANCE";
    static const char* const kCurrencies[] = {"EUR", "GBP", "JPY", "AUD", "NZD", "CAD", "CHF"};
    bool has_currency = false;
    for (const char* c : kCurrencies) has_currency = has_currency || plain.find(c) != std::string::npos;
    ins.is_forex = has_currency && plain.find('_') != std::string::npos;
    // Anything that is not forex keeps the record's defaults of one pip per price unit and one
    // unit a lot.
    if (ins.is_forex) {
        ins.pip_factor = plain.find("JPY") != std::string::npos ? 100.0 : 10000.0;
        ins.contract_multiplier = 100000.0;
    }
    // Derived last, once the factor is settled: 100 gives a pip of 0.01, 10000 gives 0.0001.
    ins.pip_size = 1.0 / ins.pip_factor;
    return ins;
}

std::string_view instrument_kind(std::string_view name) {
    const std::string plain = to_upper(slash_to_underscore(name));
    const auto sep = plain.find('_');
    if (sep == std::string::npos) return "crypto";
    const std::string base = plain.substr(0, sep), quote = plain.substr(sep + 1);
    // Metals are tested before the currency codes, which do not include them; otherwise XAU_USD
    // would come out as "index".
    for (const char* metal : {"XAU", "XAG", "XPT", "XPD"})
        if (base == metal) return "metal";
    static const char* const kCodes[] = {"EUR", "GBP", "JPY", "AUD", "NZD", "CAD", "CHF", "USD", "SGD", "HKD",
                                         "NOK", "SEK", "DKK", "PLN", "ZAR", "MXN", "TRY", "CZK", "HUF", "CNH",
                                         "THB"};
    auto code = [&](const std::string& c) {
        return std::any_of(std::begin(kCodes), std::end(kCodes), [&](const char* k) { return c == k; });
    };
    // The quote is everything after the first '_', so both sides must be exactly a listed code.
    // NAS100_USD fails on its base and is an "index".
    if (!code(base) || !code(quote)) return "index";
    static const char* const kMajors[] = {"EUR_USD", "GBP_USD", "USD_JPY", "USD_CHF", "AUD_USD", "USD_CAD", "NZD_USD"};
    // The whole name is compared, so direction counts: EUR_USD is a major, USD_EUR is
    // "forex_other".
    for (const char* m : kMajors)
        if (plain == m) return "forex_major";
    return "forex_other";
}

double lot_step(std::string_view name) { return instrument_kind(name) == "crypto" ? 0.00001 : 0.01; }

ojson instrument_json(const Instrument& ins) {
    return ojson{{"provider", ins.provider},
                 {"name", ins.name},
                 {"pip_size", ins.pip_size},
                 {"contract_multiplier", ins.contract_multiplier},
                 {"is_forex", ins.is_forex}};
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, so yoe stays within 0 to 399. An era is 400 years,
    // 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. March is month 0 and February 11; (153 * month + 2) / 5
    // gives the days before it, 31 for April and 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant moves day 0 to 1970-01-01: that date gives era 4 and doe 135080, and 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gathered so far before dividing by 365, so that the last day of a
    // leap year does not spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Goes back to years that start in January: day 0 arrives here as January of 1969 and becomes
    // 1970.
    y += m <= 2;
}

namespace {

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static const unsigned dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, as it indexes the table; both parsers test the month earlier in the same
    // condition.
    return m == 2 && leap(y) ? 29 : dm[m - 1];
}

// Reads 1 or 2 digits (a leading space allowed for the day, as strptime does).
bool read_small(std::string_view s, std::size_t& i, unsigned& out, bool allow_space) {
    std::size_t start = i;
    if (allow_space && i < s.size() && s[i] == ' ') ++i;
    unsigned v = 0;
    int n = 0;
    while (i < s.size() && n < 2 && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
        ++i;
        ++n;
    }
    // On failure the position goes back to where it was, before a skipped space as well.
    if (n == 0) { i = start; return false; }
    out = v;
    return true;
}

std::string two(unsigned v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02u", v);
    return b;
}

}  // namespace

std::optional<std::int64_t> parse_ymd(std::string_view s) {
    // The shortest accepted form has 8 characters, as in 2024-1-5, since month and day may have
    // one digit.
    if (s.size() < 8) return std::nullopt;
    for (int k = 0; k < 4; ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    std::int64_t y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    std::size_t i = 4;
    unsigned m = 0, d = 0;
    if (i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    if (!read_small(s, i, m, false) || i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    // The day must end the text, so a date followed by a time is refused.
    if (!read_small(s, i, d, true) || i != s.size()) return std::nullopt;
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
    return days_from_civil(y, m, d) * 86400;
}

std::int64_t parse_ymd_or_throw(std::string_view text) {
    if (auto t = parse_ymd(text)) return *t;
    throw std::invalid_argument("'" + std::string(text) + "' is not a date of the form YYYY-MM-DD");
}

std::int64_t parse_rfc3339(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    auto bad = [&]() -> std::invalid_argument {
        return std::invalid_argument("Invalid isoformat string: '" + std::string(t) + "'");
    };
    // Reads exactly len digits at a fixed position and throws when the text ends early or holds
    // anything else, signs and spaces included.
    auto num = [&](std::size_t pos, std::size_t len) -> int {
        if (pos + len > t.size()) throw bad();
        int v = 0;
        for (std::size_t k = pos; k < pos + len; ++k) {
            if (!std::isdigit(static_cast<unsigned char>(t[k]))) throw bad();
            v = v * 10 + (t[k] - '0');
        }
        return v;
    };
    // The length is tested first, which makes the fixed positions after it valid to read.
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
        t[13] != ':' || t[16] != ':')
        throw bad();
    int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > static_cast<int>(days_in_month(y, static_cast<unsigned>(mo))) || h > 23 ||
        mi > 59 || se > 59)
        throw bad();
    std::size_t i = 19;
    bool fraction = false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t s0 = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
            // Only a nonzero digit counts as a fraction, so .000000000 leaves the whole second as
            // it is.
            if (t[i] != '0') fraction = true;
            ++i;
        }
        if (i == s0) throw bad();
    }
    // Stays 0 after Z and also when the text has no zone at all, which is thus read as UTC.
    std::int64_t offset = 0;
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        ++i;
    } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        int sign = t[i] == '-' ? -1 : 1;
        int oh = num(i + 1, 2);
        if (i + 3 >= t.size() || t[i + 3] != ':') throw bad();
        int om = num(i + 4, 2);
        // Subtracted further down, because local time runs ahead of UTC for a plus sign:
        // 10:30+02:00 is 08:30 UTC.
        offset = sign * (oh * 3600 + om * 60);
        i += 6;
    }
    if (i != t.size()) throw bad();
    // Dropping the fraction truncates toward zero for times after the epoch; before it,
    // the whole second after the time is the one toward zero.
    const std::int64_t whole =
        days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
        offset;
    // 1969-12-31T23:59:59.5Z has whole = -1 and a fraction, so the result is 0.
    return fraction && whole < 0 ? whole + 1 : whole;
}

std::string to_oanda_time(std::int64_t seconds) {
    // Floor division keeps rem within 0 to 86399 for times before 1970: -1 gives day -1 and rem
    // 86399, printed as 23:59:59 on 1969-12-31. Plain division would give day 0 and a negative
    // time.
    std::int64_t days = floor_div(seconds, 86400);
    std::int64_t rem = seconds - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.000000000Z", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>((rem / 60) % 60),
                  static_cast<long long>(rem % 60));
    return buf;
}

std::string utc_date(std::int64_t seconds) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(floor_div(seconds, 86400), y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%s-%s", static_cast<long long>(y), two(m).c_str(), two(d).c_str());
    return buf;
}

namespace {
std::string local_format(std::int64_t seconds, const char* fmt) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // localtime_r need not read the time zone setting itself, so it is loaded first.
    tzset();
    localtime_r(&t, &tm);
    char buf[64];
    // The formatted text must fit in buf with its terminator, or strftime leaves the contents
    // unspecified; the two formats used below need 10 and 16 characters for four-digit years.
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}
}  // namespace

std::string local_date(std::int64_t seconds) { return local_format(seconds, "%Y-%m-%d"); }
std::string local_minute(std::int64_t seconds) { return local_format(seconds, "%Y-%m-%d %H:%M"); }

}  // namespace bv
