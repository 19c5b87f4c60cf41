// Time zones: offsets from zone files and POSIX rules, wall times back to moments, the
// built-in New York rules, and forex days closing at 17:00 New York.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "domain/candles.h"
#include "domain/time_zone.h"

namespace bv {
namespace {

using I64 = std::int64_t;

// Unix seconds of a UTC wall time.
I64 utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
    return days_from_civil(y, m, d) * 86400 + h * 3600 + mi * 60;
}

const TimeZone& zone(const char* name) {
    static std::vector<std::pair<std::string, TimeZone>> loaded;
    for (const auto& [n, z] : loaded)
        if (n == name) return z;
    auto z = load_time_zone(name);
    if (!z) throw std::runtime_error(std::string("no zone file for ") + name);
    loaded.emplace_back(name, *z);
    return loaded.back().second;
}

bool have_zone_files() { return load_time_zone("Europe/Madrid").has_value(); }

// The moments around each change of the clocks, in both hemispheres and past the last
// transition a file lists (its rule then applies).
TEST(TimeZone, OffsetsAndWallTimesFromZoneFiles) {
    if (!have_zone_files()) GTEST_SKIP() << "no zone files in " << zone_folder();
    struct Case {
        const char* zone;
        I64 t;
        int offset_hours;
        const char* minute;
    };
    const std::vector<Case> cases = {
        {"Europe/Madrid", utc(2024, 3, 31, 0, 59), 1, "2024-03-31 01:59"},   // the minute before 02:00 CET
        {"Europe/Madrid", utc(2024, 3, 31, 1, 0), 2, "2024-03-31 03:00"},    // 02:00 does not happen
        {"Europe/Madrid", utc(2024, 10, 27, 0, 59), 2, "2024-10-27 02:59"},
        {"Europe/Madrid", utc(2024, 10, 27, 1, 0), 1, "2024-10-27 02:00"},   // 02:00-03:00 twice
        {"America/New_York", utc(2024, 3, 10, 6, 59), -5, "2024-03-10 01:59"},
        {"America/New_York", utc(2024, 3, 10, 7, 0), -4, "2024-03-10 03:00"},
        {"America/New_York", utc(2024, 11, 3, 5, 59), -4, "2024-11-03 01:59"},
        {"America/New_York", utc(2024, 11, 3, 6, 0), -5, "2024-11-03 01:00"},
        {"Australia/Sydney", utc(2024, 4, 6, 15, 59), 11, "2024-04-07 02:59"},   // southern summer ends
        {"Australia/Sydney", utc(2024, 4, 6, 16, 0), 10, "2024-04-07 02:00"},
        {"Australia/Sydney", utc(2024, 10, 5, 16, 0), 11, "2024-10-06 03:00"},
        {"Asia/Tokyo", utc(2024, 7, 1, 15, 30), 9, "2024-07-02 00:30"},          // no daylight saving
        {"Europe/London", utc(2061, 7, 1, 12, 0), 1, "2061-07-01 13:00"},        // beyond the listed years
        {"Europe/London", utc(2061, 12, 1, 12, 0), 0, "2061-12-01 12:00"},
        {"UTC", utc(2024, 3, 31, 1, 0), 0, "2024-03-31 01:00"},
        {"Etc/UTC", utc(1969, 12, 31, 23, 59), 0, "1969-12-31 23:59"},
        {"US/Eastern", utc(2024, 3, 10, 7, 0), -4, "2024-03-10 03:00"},          // older names: links to the file
        {"Asia/Saigon", utc(2024, 1, 1), 7, "2024-01-01 07:00"},
    };
    for (const auto& c : cases) {
        const TimeZone& z = zone(c.zone);
        EXPECT_EQ(z.name(), c.zone);
        EXPECT_EQ(z.offset_at(c.t), c.offset_hours * 3600) << c.zone << " " << c.minute;
        EXPECT_EQ(zone_minute(c.t, z), c.minute) << c.zone;
    }
}

// A wall time back to its moment: the earlier of a repeated hour, a skipped one with the
// offset before the change.
TEST(TimeZone, WallTimesToMoments) {
    if (!have_zone_files()) GTEST_SKIP() << "no zone files in " << zone_folder();
    struct Case {
        const char* zone;
        I64 local, moment;
    };
    const std::vector<Case> cases = {
        {"Europe/Madrid", utc(2024, 3, 31), utc(2024, 3, 30, 23)},            // midnight, winter
        {"Europe/Madrid", utc(2024, 7, 1), utc(2024, 6, 30, 22)},             // midnight, summer
        {"Europe/Madrid", utc(2024, 3, 31, 2, 30), utc(2024, 3, 31, 1, 30)},  // skipped: +1 still
        {"Europe/Madrid", utc(2024, 10, 27, 2, 30), utc(2024, 10, 27, 0, 30)},  // twice: the first
        {"America/New_York", utc(2024, 11, 3, 1, 30), utc(2024, 11, 3, 5, 30)},
        {"America/New_York", utc(2024, 3, 10, 17), utc(2024, 3, 10, 21)},
        {"Asia/Tokyo", utc(2024, 1, 1), utc(2023, 12, 31, 15)},
    };
    for (const auto& c : cases) EXPECT_EQ(zone(c.zone).to_utc(c.local), c.moment) << c.zone << " " << c.local;
}

TEST(TimeZone, PosixRules) {
    struct Case {
        const char* rule;
        I64 t;
        int offset_seconds;
    };
    const std::vector<Case> cases = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2030, 3, 31, 0, 59), 3600},   // last Sunday of March 2030
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2030, 3, 31, 1, 0), 7200},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2030, 11, 3, 5, 59), -4 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2030, 11, 3, 6, 0), -5 * 3600},
        {"EST5EDT", utc(2030, 7, 1), -4 * 3600},                         // no dates: the US rules
        {"<+0530>-5:30", utc(2030, 7, 1), 5 * 3600 + 1800},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", utc(2030, 7, 1), -2 * 3600},   // negative change times
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", utc(2030, 1, 15), -3 * 3600},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2030, 1, 15), 11 * 3600},   // southern: summer spans the new year
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2030, 7, 15), 10 * 3600},
        {"XXX-1YYY,J60/0,J300/0", utc(2032, 3, 1, 0), 7200},             // J60 is 1 March even in a leap year
        {"XXX-1YYY,J60/0,J300/0", utc(2032, 2, 29, 12), 3600},
    };
    for (const auto& c : cases) {
        const auto z = TimeZone::from_rule(c.rule, "test");
        ASSERT_TRUE(z) << c.rule;
        EXPECT_EQ(z->offset_at(c.t), c.offset_seconds) << c.rule << " " << c.t;
    }
    for (const char* bad : {"", "EST", "E5", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0", "<+03", "EST5EDT,M3.2.0,M11.1.0x",
                            "EST25"})
        EXPECT_FALSE(TimeZone::from_rule(bad, "test")) << bad;
}

TEST(TimeZone, NamesAndFilesRefused) {
    for (const char* bad : {"", "../etc/passwd", "Europe/../../etc/passwd", "/etc/localtime", "Europe//Madrid",
                            "Europe/Madrid/", "Europe Madrid", "Europe/Madrid\n"})
        EXPECT_FALSE(valid_zone_name(bad)) << bad;
    for (const char* good : {"Europe/Madrid", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "UTC"})
        EXPECT_TRUE(valid_zone_name(good)) << good;
    EXPECT_FALSE(load_time_zone("Mars/Olympus_Mons"));
    EXPECT_FALSE(load_time_zone("../zoneinfo/Europe/Madrid"));
    EXPECT_TRUE(load_time_zone("UTC"));
    // A file that is no zone file.
    EXPECT_FALSE(TimeZone::from_tzif("TZif2 but cut short", "x"));
    EXPECT_FALSE(TimeZone::from_tzif("", "x"));
}

// The built-in rules give what the zone database gives, hour by hour, over the years
// forex data is replayed from.
TEST(TimeZone, BuiltInNewYorkMatchesTheZoneDatabase) {
    if (!have_zone_files()) GTEST_SKIP() << "no zone files in " << zone_folder();
    const TimeZone& file = zone("America/New_York");
    I64 differences = 0;
    for (I64 t = utc(1990, 1, 1); t < utc(2040, 1, 1); t += 3600)
        if (new_york().offset_at(t) != file.offset_at(t) && ++differences < 5)
            ADD_FAILURE() << "offset differs at " << t;
    EXPECT_EQ(differences, 0);
}

// Forex days from 17:00 to 17:00 New York (23 and 25 hours when the clocks change),
// weeks from Sunday 17:00.
TEST(TimeZone, NewYorkCloseDaysAndWeeks) {
    struct Case {
        I64 t, day, week;
    };
    const std::vector<Case> cases = {
        // Winter (EST): 17:00 is 22:00 UTC.
        {utc(2024, 3, 8, 21, 59), utc(2024, 3, 7, 22), utc(2024, 3, 3, 22)},
        {utc(2024, 3, 8, 22, 0), utc(2024, 3, 8, 22), utc(2024, 3, 3, 22)},
        // The day from Saturday 17:00 EST to Sunday 17:00 EDT lasts 23 hours.
        {utc(2024, 3, 10, 20, 59), utc(2024, 3, 9, 22), utc(2024, 3, 3, 22)},
        {utc(2024, 3, 10, 21, 0), utc(2024, 3, 10, 21), utc(2024, 3, 10, 21)},
        {utc(2024, 3, 13, 12, 0), utc(2024, 3, 12, 21), utc(2024, 3, 10, 21)},
        // Summer (EDT): 21:00 UTC; the day from Saturday 17:00 EDT lasts 25 hours.
        {utc(2024, 11, 3, 21, 59), utc(2024, 11, 2, 21), utc(2024, 10, 27, 21)},
        {utc(2024, 11, 3, 22, 0), utc(2024, 11, 3, 22), utc(2024, 11, 3, 22)},
        // Before 2007 the clocks changed on the first Sunday of April.
        {utc(2005, 4, 3, 20, 59), utc(2005, 4, 2, 22), utc(2005, 3, 27, 22)},
        {utc(2005, 4, 3, 21, 0), utc(2005, 4, 3, 21), utc(2005, 4, 3, 21)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ny_close_day_start(c.t), c.day) << c.t;
        EXPECT_EQ(ny_close_week_start(c.t), c.week) << c.t;
    }
}

}  // namespace
}  // namespace bv
