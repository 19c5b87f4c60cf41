// Time zones of the IANA database: UTC offsets over time, read from the compiled zone
// files (TZif, as /usr/share/zoneinfo holds them) or built from a POSIX TZ rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

class TimeZone {
public:
    // One daylight-saving change of a POSIX rule: a day of the year and the local time of
    // the change, in seconds (may be negative or past 24 hours).
    struct RuleDay {
        char kind = 'M';       // 'M' month.week.weekday, 'J' Julian day 1-365 (no 29 Feb), 'N' day 0-365
        int month = 0, week = 0, weekday = 0, day = 0;
        std::int64_t time = 7200;
    };
    struct Rule {
        std::int32_t std_offset = 0;            // seconds east of UTC
        std::optional<std::int32_t> dst_offset; // none: no daylight saving
        RuleDay start, end;
    };

    // UTC (offset 0 always), named "UTC".
    static TimeZone utc();
    // From the bytes of a TZif file (versions 1 to 4); nothing when they are no such file.
    static std::optional<TimeZone> from_tzif(std::string_view bytes, std::string name);
    // From a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3", "<+09>-9"); nothing when the
    // text is no such rule.
    static std::optional<TimeZone> from_rule(std::string_view rule, std::string name);

    const std::string& name() const { return name_; }
    // Seconds east of UTC at the Unix second `t`.
    std::int32_t offset_at(std::int64_t t) const;
    // The Unix second of a local wall time given as seconds since 1970-01-01 00:00 local:
    // the earlier of an hour that happens twice; a time skipped by a change of the clocks
    // counts with the offset before the change.
    std::int64_t to_utc(std::int64_t local) const;

private:
    std::string name_;
    std::int32_t initial_offset_ = 0;          // before the first transition
    std::vector<std::int64_t> transitions_;    // Unix seconds, ascending
    std::vector<std::int32_t> offsets_;        // the offset from each transition on
    std::optional<Rule> rule_;                 // after the last transition

    friend const TimeZone& new_york();
};

// Whether `name` can name a zone file: letters, digits, '_', '+', '-' and '/' between
// non-empty parts, none of them "." or "..", at most 64 characters.
bool valid_zone_name(std::string_view name);
// Where zone files are read: $TZDIR when set, else the folder "zoneinfo" beside the
// executable when present (the Windows package carries one), else /usr/share/zoneinfo.
std::filesystem::path zone_folder();
// The zone of an IANA name: "UTC" (and "Etc/UTC") built in, any other from its file in
// zone_folder(). Nothing for a name that is not valid or names no readable zone file.
std::optional<TimeZone> load_time_zone(std::string_view name);

// America/New_York by the United States' rules, built in (no file read): from 2007 on
// the second Sunday of March to the first Sunday of November, before that the first
// Sunday of April to the last Sunday of October; changes at 02:00 local.
const TimeZone& new_york();

// "%Y-%m-%d %H:%M" of the Unix second `t` in `zone`.
std::string zone_minute(std::int64_t t, const TimeZone& zone);

// Forex days close at 17:00 New York time: the start (Unix seconds) of the New York
// day of `t` (from 17:00 to 17:00 the next day) and of its week (from Sunday 17:00).
std::int64_t ny_close_day_start(std::int64_t t);
std::int64_t ny_close_week_start(std::int64_t t);

}  // namespace bv
