/*
 * Checks how JSON is written as text and how raw text is examined before or without building a
 * tree. Numbers and strings are first tested alone, then whole documents through the tree dumper
 * and the streaming Writer, which must agree. The later tests cover nesting and size limits, and
 * the readers that take a type, a value count or one member straight from the text. Most tests are
 * tables of input and exact expected output, often with nlohmann's parser as the reference.
 */
#include "support/json_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/rounding.h"

using bv::ojson;
using namespace bv::json_text;

// The table sits on both sides of each switch of notation: 1e-4 is written 0.0001 but 1e-5 as
// 1e-05, and 9999999999999998.0 stays fixed while 1e16 becomes 1e+16. Exponents carry a sign and
// at least two digits, and whole values in fixed form keep ".0".
TEST(JsonTextNumbers, RealsUseShortestRoundTripFormWithPythonStyleExponents) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {25.0, "25.0"},          {10000.0, "10000.0"},   {0.0, "0.0"},           {-0.0, "-0.0"},
        {1.1025, "1.1025"},      {0.01, "0.01"},         {-7.5, "-7.5"},         {0.1 + 0.2, "0.30000000000000004"},
        {1e-4, "0.0001"},        {1e-5, "1e-05"},        {1.5e-5, "1.5e-05"},    {-2.5e-7, "-2.5e-07"},
        {1e15, "1000000000000000.0"}, {9999999999999998.0, "9999999999999998.0"}, {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},     {1e100, "1e+100"},      {123456.789, "123456.789"},
        {5e-324, "5e-324"},      {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_real(out, c.v);
        EXPECT_EQ(out, c.text) << "for " << c.v;
        // Reading back compares by value, and -0.0 equals 0.0 there, so the sign of zero is
        // guarded by the text comparison above.
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.v);
    }
}

// Prices and indicator values take a shortcut to their text. Below 1e15 the text is
// std::to_chars' shortest fixed form (with ".0" for whole values), which this checks
// it against; elsewhere it reads back to the same value.
TEST(JsonTextNumbers, ValuesWithFewDecimalsHaveTheShortestForm) {
    // Hand-picked edges: values with eight decimals near 1e7, a neighbour with nine, both zeros,
    // sums and thirds that need many digits, and a value just under 1e-4.
    std::vector<double> values = {1.1,   1.08734, 0.0001, 0.00012345, 1e-05, 9999999.99999999, 1e7,     25.0,
                                  -7.5,  0.0,     -0.0,   100.0,      0.1 + 0.2, 1.0 / 3,          12345678.9, 54.1234,
                                  2.5e-4, 1e15,   123456.12345678, 0.99999999, 9999999.999999998, 0.00009999999999999999};
    // A fixed seed repeats the same sequence on every run, so a failing value can be reproduced.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < 200000; ++i) {
        const int decimals = static_cast<int>(gen() % 10);
        // The exponent runs from -5 to 6, so scales go from 0.00001 to 1000000 and the values
        // cross the 1e-4 limit.
        const double scale = std::pow(10.0, static_cast<int>(gen() % 12) - 5);
        // Each round adds a value rounded to 0 to 9 decimals, with alternating sign, and an
        // unrounded one. The first kind suits the shortcut; the second has too many digits for it
        // as a rule.
        values.push_back((i % 2 ? -1 : 1) * bv::round_half_even(u(gen) * scale, decimals));
        values.push_back(u(gen) * scale);
    }
    for (double v : values) {
        std::string out;
        append_real(out, v);
        // kRealChars must be enough for whatever put_real writes. The buffer version and the
        // appending version have to give identical text.
        char buf[kRealChars];
        ASSERT_EQ(std::string(buf, put_real(buf, v)), out) << v;
        ASSERT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
        // Outside this range the text may use an exponent, which the fixed form below would not
        // match; the round trip has been checked by then. Zero is let through explicitly, since
        // its magnitude is also below 1e-4.
        if (std::fabs(v) >= 1e15 || (v != 0 && std::fabs(v) < 1e-4)) continue;
        char want[400];
        std::string text(want, std::to_chars(want, want + sizeof want, v, std::chars_format::fixed).ptr);
        // to_chars writes 25.0 as "25", whereas the JSON text marks it as a real with ".0".
        if (text.find('.') == std::string::npos) text += ".0";
        ASSERT_EQ(out, text) << v;
    }
}

TEST(JsonTextNumbers, NonFiniteRealsAreNullInJsonButReadableOnConsole) {
    // JSON has no notation for these values, hence null in a document, while real_text keeps them
    // apart as nan and -inf.
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        std::string out;
        append_real(out, v);
        EXPECT_EQ(out, "null");
    }
    EXPECT_EQ(real_text(std::nan("")), "nan");
    EXPECT_EQ(real_text(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(real_text(1710460800.0), "1710460800.0");
}

TEST(JsonTextNumbers, IntegersAndRealsKeepTheirKindThroughADocument) {
    // 18446744073709551615 is the largest unsigned 64-bit integer. It fits no signed type, and
    // passing through a double would change its digits.
    ojson doc = ojson::parse(R"({"a":10000,"b":10000.0,"c":-3,"d":18446744073709551615})");
    EXPECT_EQ(dump(doc), R"({"a":10000,"b":10000.0,"c":-3,"d":18446744073709551615})");
}

TEST(JsonTextStrings, EverythingOutsideAsciiIsEscapedLowerCase) {
    struct Case {
        // std::string rather than a C string, so an input can be built with an explicit length.
        // The cases also fix what stays as it is: the slash and the 0x7f byte are not escaped.
        // U+1F4C8 lies above U+FFFF, so it takes two escapes, d83d and dcc8.
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"sesi\xC3\xB3n", R"("sesi\u00f3n")"},
        {"\xE2\x9D\x8C Icono", R"("\u274c Icono")"},
        {"\xF0\x9F\x93\x88", R"("\ud83d\udcc8")"},                // beyond the BMP: surrogate pair
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"bad \xFF byte", R"("bad \ufffd byte")"},                // invalid UTF-8 never leaks raw bytes
        {"\xC3", R"("\ufffd")"},                                  // truncated sequence
    };
    for (const auto& c : cases) {
        std::string out;
        append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonTextStyles, CompactLineAndIndentedForms) {
    ojson doc = ojson::parse(R"({"k":"v","n":[1,2.5,{"x":null}],"e":{},"a":[],"t":true})");
    EXPECT_EQ(dump(doc, Style::compact), R"({"k":"v","n":[1,2.5,{"x":null}],"e":{},"a":[],"t":true})");
    EXPECT_EQ(dump(doc, Style::line), R"({"k": "v", "n": [1, 2.5, {"x": null}], "e": {}, "a": [], "t": true})");
    // Two spaces per level, one element per line; empty containers stay closed up as {} and []
    // even in this style.
    EXPECT_EQ(dump(doc, Style::indented),
              "{\n  \"k\": \"v\",\n  \"n\": [\n    1,\n    2.5,\n    {\n      \"x\": null\n    }\n  ],\n"
              "  \"e\": {},\n  \"a\": [],\n  \"t\": true\n}");
}

TEST(JsonTextWriter, StreamsTheSameTextAsTheTreeWriter) {
    ojson tree = ojson::parse(R"({"type":"x","list":[{"time":1,"value":2.0},{"time":2,"value":null}],"e":[],"s":"\u00e9"})");
    for (Style st : {Style::compact, Style::line}) {
        Writer w(st);
        // The calls must follow document order, with key() before a nested container or a null. An
        // int64 is written as 1 and a double as 2.0, matching the kinds in the parsed tree. The
        // raw UTF-8 string must come out as the same escape the tree writer gives.
        w.begin_object().field("type", "x").key("list").begin_array();
        w.begin_object().field("time", std::int64_t{1}).field("value", 2.0).end_object();
        w.begin_object().field("time", std::int64_t{2}).key("value").null().end_object();
        w.end_array().key("e").begin_array().end_array().field("s", std::string("\xC3\xA9")).end_object();
        EXPECT_EQ(w.str(), dump(tree, st));
    }
}

// Untrusted documents nest arbitrarily deep: parsing refuses them past the limit before
// building a tree, and the writers keep their own stack.
TEST(JsonTextDepth, ParseRefusesDocumentsNestedPastTheLimit) {
    // Wraps the number 1 in depth containers: nested(2, '[', ']') gives [[1]], and with braces
    // {"k":{"k":1}}.
    auto nested = [](std::size_t depth, char open, char close) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : "[";
        return s + "1" + std::string(depth, close);
    };
    // The limit is inclusive: kMaxDepth levels pass and one more is refused. In the last case the
    // key ends in an escaped backslash, so the quote after it really closes the string; the object
    // itself then adds a level to kMaxDepth arrays and the text is refused.
    struct Case {
        std::string text;
        bool refused;
    } cases[] = {
        {nested(kMaxDepth, '[', ']'), false},
        {nested(kMaxDepth + 1, '[', ']'), true},
        {nested(kMaxDepth, '{', '}'), false},
        {nested(kMaxDepth + 1, '{', '}'), true},
        {nested(100000, '[', ']'), true},
        {"[" + nested(kMaxDepth + 1, '[', ']').substr(0, kMaxDepth + 1), true},   // unterminated
        // Brackets inside strings (escaped quotes too) do not count.
        {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", false},
        {"{\"a\\\\\":" + nested(kMaxDepth, '[', ']') + "}", true},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters because one text is 200,001 characters long.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(within_depth(c.text), !c.refused);
        if (c.refused) {
            // The unterminated text must also give DepthError, so depth is judged before syntax.
            EXPECT_THROW(parse(c.text), DepthError);
        }
    }
    // Exactly at the limit the result equals that of the plain parser, and shallow malformed text
    // still raises nlohmann's own error.
    EXPECT_EQ(parse(nested(kMaxDepth, '[', ']')), ojson::parse(nested(kMaxDepth, '[', ']')));
    EXPECT_THROW(parse("[1,]"), ojson::parse_error);
    EXPECT_TRUE(within_depth("[[1]]", 2));
    EXPECT_FALSE(within_depth("[[1]]", 1));
}

TEST(JsonTextDepth, WritersHandleAnyDepthWithoutRecursion) {
    // 200,000 levels would overflow a recursive writer's stack many times over.
    const std::size_t depth = 200000;
    ojson v = 1;
    for (std::size_t i = 0; i < depth; ++i) {
        // Objects and arrays alternate, starting with an object around 1, so both kinds of
        // container are closed at depth. Moving the value avoids copying the whole tree at each
        // level.
        ojson next = (i % 2) ? ojson::array() : ojson::object();
        if (next.is_array()) next.push_back(std::move(v));
        else next["k"] = std::move(v);
        v = std::move(next);
    }
    for (Style style : {Style::compact, Style::line}) {
        const std::string text = dump(v, style);
        EXPECT_FALSE(within_depth(text));
        EXPECT_TRUE(within_depth(text, depth));
        // Read back with ojson::parse because the limited parse would refuse a text this deep.
        EXPECT_EQ(dump(ojson::parse(text), style), text);
    }
    EXPECT_EQ(dump_within(v, Style::indented, {1u << 20, kMaxDepth}), std::nullopt);
}

TEST(JsonTextDepth, DumpWithinStopsAtEitherLimit) {
    const ojson v = ojson::parse(R"({"a": [1, [2, {"b": "x"}]], "c": []})");
    // The limits below are taken from the real lengths, so a case fits exactly or misses by one
    // character.
    const std::string compact = dump(v), indented = dump(v, Style::indented);
    struct Case {
        Style style;
        // Size in characters first, then depth, both inclusive. With depth 0 an object is refused
        // whatever its size.
        StoreLimits limits;
        std::optional<std::string> out;
    } cases[] = {
        {Style::compact, {compact.size(), 4}, compact},
        {Style::compact, {compact.size() - 1, 4}, std::nullopt},
        {Style::compact, {1000, 3}, std::nullopt},   // {"a": [1, [2, {...}]]} opens four deep
        {Style::indented, {indented.size(), 4}, indented},
        {Style::indented, {indented.size() - 1, 4}, std::nullopt},
        {Style::compact, {1, 0}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_within(v, c.style, c.limits), c.out);
    // A bare number opens no container, so depth 0 is enough; an empty array counts as one level
    // and needs its two characters.
    EXPECT_EQ(dump_within(ojson(5), Style::compact, {1, 0}), "5");
    EXPECT_EQ(dump_within(ojson::array(), Style::compact, {2, 1}), "[]");
    // Quadratic growth of the indented form is caught while writing: 2,000 levels of
    // a one-element array take ~8 MB indented, but the writer stops at the limit.
    ojson deep = 1;
    for (int i = 0; i < 2000; ++i) deep = ojson::array({std::move(deep)});
    // The depth limit is far above 2,000 here, which leaves the size limit of 1,048,576 as the one
    // that stops the writer.
    EXPECT_EQ(dump_within(deep, Style::indented, {1u << 20, 100000}), std::nullopt);
}

// A message's outline is read without a tree: the top-level type, the values counted up to
// the limit, nlohmann's own error text for malformed JSON.
TEST(JsonTextOutline, TypeValuesAndErrors) {
    // Containers and scalars count as values, keys do not: {"type":"trade_open","lot_size":0.1}
    // has 3, the object and two scalars. With a limit of 4 the count stops at 5, which tells the
    // caller it was exceeded without an error. A nested type or one that is no string leaves the
    // type empty or to the outer member.
    struct Case {
        const char* text;
        std::size_t max_values;
        std::string type;
        std::size_t values;
        bool malformed;
    };
    const Case cases[] = {
        {R"({"type":"trade_open","lot_size":0.1})", 100, "trade_open", 3, false},
        {R"({"a":{"type":"inner"},"type":"outer"})", 100, "outer", 4, false},
        {R"({"type":5})", 100, "", 2, false},
        {R"([1,2,3,{"type":"x"}])", 100, "", 6, false},
        {R"({"type":"save_drawings","drawings":[1,2,3,4,5,6,7,8]})", 4, "save_drawings", 5, false},
        {R"({"type":"x",)", 100, "x", 2, true},
        {"", 100, "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Outline o = outline(c.text, c.max_values);
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.values, c.values);
        EXPECT_EQ(!o.error.empty(), c.malformed);
        if (c.malformed) {
            try {
                (void)ojson::parse(c.text);
            } catch (const std::exception& e) {
                // The reference text comes from parsing the same input, so the wording is not
                // fixed in the test itself.
                EXPECT_EQ(o.error, e.what());
            }
        }
    }
}

TEST(JsonTextOutline, MemberTextOfTheTopLevelObject) {
    // The member comes back as it stands in the source: "[ 1 , 2 ]" keeps its inner spaces and
    // loses the outer ones, and 12.5e3 is not reformatted. Quotes and brackets inside strings must
    // not end it early. A syntax error before the member or a value cut short gives nothing.
    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> member;
    };
    const Case cases[] = {
        {R"({"type":"backtest_load","data":{"a":[1,"}",{"b":"\"]"}]}})", "data", R"({"a":[1,"}",{"b":"\"]"}]})"},
        {R"( { "data" : [ 1 , 2 ] , "x" : 1 } )", "data", "[ 1 , 2 ]"},
        {R"({"data":"text"})", "data", R"("text")"},
        {R"({"data":12.5e3})", "data", "12.5e3"},
        {R"({"x":{"data":1}})", "data", std::nullopt},   // not at the top level
        {R"({"x":1})", "data", std::nullopt},
        {R"([{"data":1}])", "data", std::nullopt},
        {R"({"x":1 "data":2})", "data", std::nullopt},
        {R"({"data":[1,2)", "data", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto m = member_text(c.text, c.key);
        EXPECT_EQ(m ? std::optional<std::string>(std::string(*m)) : std::nullopt, c.member);
    }
}
