/*
 * Checks how loosely typed JSON values are judged true or false, looked up with a default, and
 * converted to integers, reals and text. Most inputs are parsed from JSON source, so an entry with
 * inner quotes is a JSON string and a bare one is a number or literal. A value that cannot be
 * converted must raise ConversionError rather than give a fallback.
 */
#include "support/values.h"

#include <cmath>

#include <gtest/gtest.h>

using bv::ojson;
using namespace bv::values;

TEST(Values, TruthinessFollowsThePagesLooseTyping) {
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(truthy(ojson::parse(falsy))) << falsy;
    for (const char* truthy_text : {"true", "1", "-1", "0.5", "\"0\"", "\"false\"", "[0]", "{\"a\":null}"})
        EXPECT_TRUE(truthy(ojson::parse(truthy_text))) << truthy_text;
}

TEST(Values, DefaultsApplyOnlyToAbsentMembers) {
    ojson msg = ojson::parse(R"({"a":null,"b":0,"c":"x"})");
    // A member that is present but null stays null; the default 5 is returned just for "zz", which
    // is absent.
    EXPECT_TRUE(get(msg, "a", 5).is_null());
    EXPECT_EQ(get(msg, "b", 5), 0);
    EXPECT_EQ(get(msg, "zz", 5), 5);
    // is_set needs presence and a truthy value, so null and 0 both count as not set.
    EXPECT_FALSE(is_set(msg, "a"));
    EXPECT_FALSE(is_set(msg, "b"));
    EXPECT_TRUE(is_set(msg, "c"));
    EXPECT_FALSE(is_set(msg, "zz"));
    // A lookup in something other than an object gives a null pointer, not an exception.
    EXPECT_EQ(member(ojson::array(), "a"), nullptr);
}

TEST(Values, IntegerConversion) {
    struct Case {
        const char* json;
        std::int64_t want;
    } ok[] = {
        {"2", 2},      {"2.9", 2},        {"-2.9", -2},   {"\"2\"", 2},   {"\" 12 \"", 12}, {"\"-7\"", -7},
        {"\"+3\"", 3}, {"\"1_000\"", 1000}, {"true", 1},   {"false", 0},   {"1e3", 1000},
    };
    for (const auto& c : ok) EXPECT_EQ(to_int(ojson::parse(c.json)), c.want) << c.json;
    // Fractions are cut from numbers but refused in texts: 2.9 gives 2, while "2.5" throws. An
    // underscore is accepted only singly and between digits.
    for (const char* bad : {"null", "\"2.5\"", "\"abc\"", "\"\"", "[]", "{}", "\"1__0\"", "\"_1\"", "\"0x10\""})
        EXPECT_THROW(to_int(ojson::parse(bad)), ConversionError) << bad;
}

TEST(Values, RealConversion) {
    struct Case {
        const char* json;
        double want;
    } ok[] = {
        {"5000", 5000.0}, {"1.25", 1.25}, {"\"1.25\"", 1.25}, {"\" -3e2 \"", -300.0}, {"\".5\"", 0.5},
        {"\"5.\"", 5.0},  {"true", 1.0},  {"\"1_0.5\"", 10.5},
    };
    for (const auto& c : ok) EXPECT_DOUBLE_EQ(to_real(ojson::parse(c.json)), c.want) << c.json;
    EXPECT_TRUE(std::isnan(to_real(ojson("nan"))));
    EXPECT_TRUE(std::isinf(to_real(ojson("-Infinity"))));
    for (const char* bad : {"null", "\"abc\"", "\"\"", "\"1e\"", "\"0x1p3\"", "[1]", "{}", "\"1.2.3\""})
        EXPECT_THROW(to_real(ojson::parse(bad)), ConversionError) << bad;
}

TEST(Values, ConversionErrorsCarryReadableTexts) {
    try {
        to_int(ojson(nullptr));
        FAIL();
    } catch (const ConversionError& e) {
        EXPECT_EQ(std::string(e.what()), "expected a whole number, got null");
    }
    try {
        to_real(ojson("abc"));
        FAIL();
    } catch (const ConversionError& e) {
        EXPECT_EQ(std::string(e.what()), "'abc' is not a number");
    }
}

TEST(Values, TextFormOfValues) {
    EXPECT_EQ(to_text(ojson("EUR_USD")), "EUR_USD");
    EXPECT_EQ(to_text(ojson(nullptr)), "None");
    EXPECT_EQ(to_text(ojson(true)), "True");
    EXPECT_EQ(to_text(ojson(12)), "12");
    // A whole real keeps its ".0", which tells it apart from the integer 12 above.
    EXPECT_EQ(to_text(ojson(1.0)), "1.0");
}
