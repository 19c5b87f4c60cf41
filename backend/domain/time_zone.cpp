/*
 * Converts between UTC seconds and local time in a zone, and finds where the 17:00 New York day or
 * week holding an instant begins. A zone comes from a POSIX TZ rule, from TZif bytes or from a
 * table built here for New York. It holds sorted UTC transitions with the offset each one starts,
 * an initial offset for earlier instants and an optional rule for later ones. offset_at answers
 * from those three, and to_utc inverts it by trying nearby offsets. The parsers return nullopt on
 * malformed input and the factories pass that on, so a half-read zone is not returned.
 */
#include "domain/time_zone.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "domain/candles.h"
#include "support/exe_path.h"
#include "support/fsutil.h"

namespace bv {

namespace {

using I64 = std::int64_t;
constexpr I64 kDay = 86400;

// ---------------------------------------------------------------- POSIX TZ rules

struct RuleText {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    // The '\0' at the end matches no character the grammar looks for, so eat, digit and the loops
    // stop there without a bounds check of their own.
    char peek() const { return done() ? '\0' : s[i]; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i;
        return true;
    }
    bool digit() const { return peek() >= '0' && peek() <= '9'; }
    // Stops after `max_digits` even if more digits follow; the leftover digit then fails the
    // caller's next eat or done. The limit also keeps `v` from overflowing.
    std::optional<int> number(int max_digits) {
        if (!digit()) return std::nullopt;
        int v = 0, n = 0;
        while (digit() && n < max_digits) v = v * 10 + (s[i++] - '0'), ++n;
        return v;
    }
    // A zone abbreviation: three or more letters, or <...> of letters, digits, '+', '-'.
    bool name() {
        if (eat('<')) {
            const std::size_t from = i;
            while (!done() && peek() != '>') ++i;
            return i - from >= 3 && eat('>');
        }
        const std::size_t from = i;
        while ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z')) ++i;
        return i - from >= 3;
    }
    // [+-]hh[:mm[:ss]], hours up to `max_hours`.
    std::optional<I64> duration(int max_hours) {
        I64 sign = 1;
        if (eat('-')) sign = -1;
        else eat('+');
        const auto h = number(3);
        if (!h || *h > max_hours) return std::nullopt;
        I64 v = *h * 3600;
        if (eat(':')) {
            const auto m = number(2);
            if (!m || *m > 59) return std::nullopt;
            v += *m * 60;
            if (eat(':')) {
                const auto sec = number(2);
                if (!sec || *sec > 59) return std::nullopt;
                v += *sec;
            }
        }
        return sign * v;
    }
    // Reads Mm.w.d, Jn or n, then an optional /time. Without the time, d.time keeps RuleDay's
    // default. The time is a signed duration of up to 167 hours, so a change may fall days before
    // or after the named day.
    std::optional<TimeZone::RuleDay> day() {
        TimeZone::RuleDay d;
        if (eat('M')) {
            d.kind = 'M';
            const auto m = number(2);
            if (!m || *m < 1 || *m > 12 || !eat('.')) return std::nullopt;
            const auto w = number(1);
            if (!w || *w < 1 || *w > 5 || !eat('.')) return std::nullopt;
            const auto wd = number(1);
            if (!wd || *wd > 6) return std::nullopt;
            d.month = *m, d.week = *w, d.weekday = *wd;
        } else if (eat('J')) {
            d.kind = 'J';
            const auto n = number(3);
            if (!n || *n < 1 || *n > 365) return std::nullopt;
            d.day = *n;
        } else {
            d.kind = 'N';
            const auto n = number(3);
            if (!n || *n > 365) return std::nullopt;
            d.day = *n;
        }
        if (eat('/')) {
            const auto t = duration(167);
            if (!t) return std::nullopt;
            d.time = *t;
        }
        return d;
    }
};

bool leap_year(I64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The local midnight (seconds since 1970-01-01 local) of a rule day in year `y`.
I64 rule_day_start(const TimeZone::RuleDay& d, I64 y) {
    const I64 jan1 = days_from_civil(y, 1, 1);
    switch (d.kind) {
        // J days leave out 29 February: J60 is 1 March in every year, so leap years add one day
        // from 60 on. The N form counts from 0 and includes the leap day.
        case 'J': return (jan1 + d.day - 1 + (leap_year(y) && d.day >= 60 ? 1 : 0)) * kDay;
        case 'N': return (jan1 + d.day) * kDay;
        default: break;
    }
    const I64 first = days_from_civil(y, static_cast<unsigned>(d.month), 1);
    // floor_div keeps the weekday in 0 to 6 (Sunday 0) for days before 1970 too.
    const I64 first_wd = first + 4 - floor_div(first + 4, 7) * 7;   // 1970-01-01 was a Thursday (4)
    // The first such weekday of the month, then whole weeks on. M3.2.0 in 2024: 1 March is a
    // Friday (5), (0 - 5 + 7) % 7 = 2 gives 3 March, one week more gives 10 March. M10.5.0 in 2020
    // reaches 1 November and is pulled back to 25 October.
    I64 day = first + (d.weekday - first_wd + 7) % 7 + (d.week - 1) * 7;
    const unsigned next_month = d.month == 12 ? 1u : static_cast<unsigned>(d.month) + 1;
    const I64 month_end = days_from_civil(d.month == 12 ? y + 1 : y, next_month, 1);
    while (day >= month_end) day -= 7;   // week 5: the last such weekday of the month
    return day * kDay;
}

std::int32_t rule_offset(const TimeZone::Rule& r, I64 t) {
    if (!r.dst_offset) return r.std_offset;
    I64 y;
    unsigned m, d;
    civil_from_days(floor_div(t + r.std_offset, kDay), y, m, d);
    // Each change is written in the local time in force just before it, so the start subtracts the
    // standard offset and the end the daylight one. New York in 2024: 10 March 02:00 is 07:00 UTC,
    // 3 November 02:00 is 06:00 UTC.
    const I64 start = rule_day_start(r.start, y) + r.start.time - r.std_offset;
    const I64 end = rule_day_start(r.end, y) + r.end.time - *r.dst_offset;
    // South of the equator daylight time runs over the new year, so the start falls after the end;
    // standard time is then the stretch from end to start, and the test is inverted.
    const bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
    return dst ? *r.dst_offset : r.std_offset;
}

std::optional<TimeZone::Rule> parse_rule(std::string_view text) {
    RuleText p{text};
    TimeZone::Rule r;
    if (!p.name()) return std::nullopt;
    const auto std_west = p.duration(24);
    if (!std_west) return std::nullopt;
    // POSIX counts offsets positive to the west, the zone positive to the east: "EST5" reads as
    // 18000 and is stored as -18000.
    r.std_offset = static_cast<std::int32_t>(-*std_west);
    if (p.done()) return r;
    if (!p.name()) return std::nullopt;
    // Daylight time is one hour ahead of standard unless the text gives its own offset: "EST5EDT"
    // gives -14400.
    r.dst_offset = r.std_offset + 3600;
    if (!p.done() && p.peek() != ',') {
        const auto dst_west = p.duration(24);
        if (!dst_west) return std::nullopt;
        r.dst_offset = static_cast<std::int32_t>(-*dst_west);
    }
    if (p.done()) {
        // No dates given: the United States' rules, as POSIX systems assume.
        r.start = {'M', 3, 2, 0, 0, 7200};
        r.end = {'M', 11, 1, 0, 0, 7200};
        return r;
    }
    if (!p.eat(',')) return std::nullopt;
    const auto start = p.day();
    if (!start || !p.eat(',')) return std::nullopt;
    const auto end = p.day();
    // Text left after the second date rejects the whole rule.
    if (!end || !p.done()) return std::nullopt;
    r.start = *start;
    r.end = *end;
    return r;
}

// ---------------------------------------------------------------- TZif

struct Bytes {
    std::string_view s;
    std::size_t i = 0;
    bool has(std::size_t n) const { return s.size() - i >= n; }
    // Big-endian read that moves the cursor without a bounds check: callers call has() first.
    // Four-byte values are sign-extended, so FF FF B9 B0 gives -18000; eight-byte values already
    // fill the result.
    I64 be(int n) {
        std::uint64_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(s[i++]);
        if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        return static_cast<I64>(v);
    }
};

struct TzifHeader {
    char version = 0;
    I64 isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

std::optional<TzifHeader> tzif_header(Bytes& b) {
    if (!b.has(44) || b.s.substr(b.i, 4) != "TZif") return std::nullopt;
    TzifHeader h;
    h.version = b.s[b.i + 4];
    // Skips the magic, the version and 15 reserved bytes; the six counts of 4 bytes that follow
    // make up the 44 checked above. Their order is fixed by the format.
    b.i += 20;
    h.isut = b.be(4), h.isstd = b.be(4), h.leap = b.be(4), h.time = b.be(4), h.type = b.be(4), h.chars = b.be(4);
    // At least one type is needed because from_tzif takes the initial offset from type 0;
    // transitions refer to types by a single byte, hence at most 256.
    if (h.isut < 0 || h.isstd < 0 || h.leap < 0 || h.time < 0 || h.type < 1 || h.type > 256 || h.chars < 0)
        return std::nullopt;
    return h;
}

// Bytes of the data after a header: times, one type index per time, 6 bytes per type,
// abbreviations, leap records and the two flag arrays. With 8-byte times, 2 transitions, 2 types
// and 8 abbreviation bytes give 16 + 2 + 12 + 8 = 38.
std::size_t tzif_block_size(const TzifHeader& h, int time_size) {
    return static_cast<std::size_t>(h.time * time_size + h.time + h.type * 6 + h.chars + h.leap * (time_size + 4) +
                                    h.isstd + h.isut);
}

}  // namespace

TimeZone TimeZone::utc() {
    TimeZone z;
    z.name_ = "UTC";
    return z;
}

std::optional<TimeZone> TimeZone::from_rule(std::string_view text, std::string name) {
    auto r = parse_rule(text);
    if (!r) return std::nullopt;
    TimeZone z;
    z.name_ = std::move(name);
    z.initial_offset_ = r->std_offset;
    z.rule_ = *r;
    return z;
}

std::optional<TimeZone> TimeZone::from_tzif(std::string_view bytes, std::string name) {
    Bytes b{bytes};
    auto h = tzif_header(b);
    if (!h) return std::nullopt;
    int time_size = 4;
    if (h->version >= '2') {
        // The 32-bit block is skipped for the 64-bit one after it.
        if (!b.has(tzif_block_size(*h, 4))) return std::nullopt;
        b.i += tzif_block_size(*h, 4);
        h = tzif_header(b);
        if (!h) return std::nullopt;
        time_size = 8;
    }
    // Covers every read up to the footer, and bounds the reserve below by the size of the input.
    if (!b.has(tzif_block_size(*h, time_size))) return std::nullopt;
    TimeZone z;
    z.name_ = std::move(name);
    z.transitions_.reserve(static_cast<std::size_t>(h->time));
    for (I64 k = 0; k < h->time; ++k) z.transitions_.push_back(b.be(time_size));
    std::vector<unsigned char> index;
    for (I64 k = 0; k < h->time; ++k) index.push_back(static_cast<unsigned char>(b.s[b.i++]));
    std::vector<std::int32_t> type_offsets;
    for (I64 k = 0; k < h->type; ++k) {
        type_offsets.push_back(static_cast<std::int32_t>(b.be(4)));
        b.i += 2;   // is-dst flag, abbreviation index
    }
    for (unsigned char t : index) {
        if (t >= type_offsets.size()) return std::nullopt;
        z.offsets_.push_back(type_offsets[t]);
    }
    // offset_at searches the times by bisection, which needs them in order.
    if (!std::is_sorted(z.transitions_.begin(), z.transitions_.end())) return std::nullopt;
    z.initial_offset_ = type_offsets[0];
    b.i += static_cast<std::size_t>(h->chars + h->leap * (time_size + 4) + h->isstd + h->isut);
    // The 64-bit form ends with a TZ rule between two newlines, used after the last transition. An
    // empty one leaves no rule, and the last offset then holds on; one that does not parse rejects
    // the file.
    if (time_size == 8 && b.has(2) && b.s[b.i] == '\n') {
        const std::size_t end = b.s.find('\n', b.i + 1);
        if (end != std::string_view::npos && end > b.i + 1) {
            z.rule_ = parse_rule(b.s.substr(b.i + 1, end - b.i - 1));
            if (!z.rule_) return std::nullopt;
        }
    }
    return z;
}

std::int32_t TimeZone::offset_at(std::int64_t t) const {
    // Finds the first transition after `t`, so an instant equal to a transition already has the
    // new offset. The entry before it gives the answer.
    const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
    if (it == transitions_.end() && rule_ && (transitions_.empty() || t >= transitions_.back()))
        return rule_offset(*rule_, t);
    if (it == transitions_.begin()) return initial_offset_;
    return offsets_[static_cast<std::size_t>(it - transitions_.begin() - 1)];
}

// Takes the offsets in force three hours either side of a first estimate and keeps the candidate
// that maps back to `local`. A repeated time gives its first occurrence: New York 01:30 on 3
// November 2024 is 05:30 UTC. A skipped one uses the offset before the change: 02:30 on 10 March
// 2024 becomes 07:30 UTC, which reads 03:30.
std::int64_t TimeZone::to_utc(std::int64_t local) const {
    // The offset an hour before is the one in force before a change near `local`.
    const I64 before = local - offset_at(local - offset_at(local) - 3600 * 3);
    const I64 after = local - offset_at(local - offset_at(local) + 3600 * 3);
    if (before + offset_at(before) == local) return before;
    if (after + offset_at(after) == local) return after;
    return before;   // skipped by the change
}

bool valid_zone_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
    std::size_t part = 0;
    // Runs one step past the end so that the last part is checked like those before a '/'.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            const std::string_view p = name.substr(part, i - part);
            if (p.empty() || p == "." || p == "..") return false;
            part = i + 1;
            continue;
        }
        const char c = name[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path zone_folder() {
    if (const char* dir = std::getenv("TZDIR"); dir && *dir) return dir;
    const std::filesystem::path exe = executable_path();
    if (!exe.empty()) {
        std::error_code ec;
        const auto beside = exe.parent_path() / "zoneinfo";
        if (std::filesystem::is_directory(beside, ec)) return beside;
    }
    return "/usr/share/zoneinfo";
}

std::optional<TimeZone> load_time_zone(std::string_view name) {
    if (name == "UTC" || name == "Etc/UTC") {
        TimeZone z = TimeZone::utc();
        // Built from a rule so that the zone keeps the requested name; "UTC0" parses, so the
        // dereference holds.
        return name == "UTC" ? z : *TimeZone::from_rule("UTC0", std::string(name));
    }
    if (!valid_zone_name(name)) return std::nullopt;
    // Older names ("US/Eastern", "Asia/Calcutta", as browsers still give) are links to
    // the zone's file: followed, as long as they stay in the folder.
    std::error_code ec;
    const auto folder = std::filesystem::canonical(zone_folder(), ec);
    if (ec) return std::nullopt;
    const auto file = std::filesystem::canonical(folder / std::filesystem::path(std::string(name)), ec);
    // Both paths are canonical, so links are already resolved. The file is inside when the
    // comparison uses up every component of the folder; comparing components rather than text
    // keeps "zoneinfo2" from passing for "zoneinfo".
    if (ec || std::mismatch(folder.begin(), folder.end(), file.begin(), file.end()).first != folder.end() ||
        !std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    const auto bytes = fsutil::read_regular_file(file);
    if (!bytes) return std::nullopt;
    return TimeZone::from_tzif(*bytes, std::string(name));
}

const TimeZone& new_york() {
    static const TimeZone zone = [] {
        TimeZone z = *TimeZone::from_rule("EST5EDT,M3.2.0,M11.1.0", "America/New_York");
        // 1987 to 2006: the first Sunday of April to the last Sunday of October. The changes
        // of 2007 are listed too: the rule applies only after the last one listed.
        const TimeZone::Rule old{-5 * 3600, -4 * 3600, {'M', 4, 1, 0, 0, 7200}, {'M', 10, 5, 0, 0, 7200}};
        // Start before end in each year keeps the transitions sorted. Without the 2007 entries the
        // rule would take over on 29 October 2006 and give daylight time until 5 November.
        // Instants before the first entry get the initial offset, standard time.
        for (I64 y = 1987; y <= 2007; ++y) {
            const TimeZone::Rule& r = y < 2007 ? old : *z.rule_;
            z.transitions_.push_back(rule_day_start(r.start, y) + r.start.time - r.std_offset);
            z.offsets_.push_back(*r.dst_offset);
            z.transitions_.push_back(rule_day_start(r.end, y) + r.end.time - *r.dst_offset);
            z.offsets_.push_back(r.std_offset);
        }
        return z;
    }();
    return zone;
}

std::string zone_minute(std::int64_t t, const TimeZone& zone) {
    const I64 local = t + zone.offset_at(t);
    // Flooring keeps `rem` non-negative before 1970: t = 0 in New York is local -18000, so day -1
    // and 68400 seconds, "1969-12-31 19:00".
    const I64 days = floor_div(local, kDay);
    const I64 rem = local - days * kDay;
    I64 y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60));
    return buf;
}

namespace {
constexpr I64 kClose = 17 * 3600;
// The start of the period of `len` local seconds, beginning at 17:00 local on days
// `anchor` days after a Thursday (1970-01-01), that holds `t`.
I64 ny_close_start(I64 t, I64 len, I64 anchor) {
    const TimeZone& ny = new_york();
    const I64 local = t + ny.offset_at(t);
    const I64 first = anchor * kDay + kClose;
    // Counted in local seconds, so periods keep starting at 17:00 when a clock change makes one 23
    // or 25 hours long in UTC. For t = 0 and a day: local -18000 less 61200 floors to -1 day,
    // giving -25200, 17:00 on 31 December, which is -7200 in UTC.
    const I64 start_local = floor_div(local - first, len) * len + first;
    // The clocks change at 02:00: 17:00 local is never skipped or repeated.
    return ny.to_utc(start_local);
}
}  // namespace

std::int64_t ny_close_day_start(std::int64_t t) { return ny_close_start(t, kDay, 0); }
std::int64_t ny_close_week_start(std::int64_t t) { return ny_close_start(t, 7 * kDay, 3); }   // 1970-01-04: a Sunday

}  // namespace bv
