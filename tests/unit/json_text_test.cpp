#include "support/json_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using bv::ojson;
using namespace bv::json_text;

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
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.v);
    }
}

TEST(JsonTextNumbers, NonFiniteRealsAreNullInJsonButReadableOnConsole) {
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
    ojson doc = ojson::parse(R"({"a":10000,"b":10000.0,"c":-3,"d":18446744073709551615})");
    EXPECT_EQ(dump(doc), R"({"a":10000,"b":10000.0,"c":-3,"d":18446744073709551615})");
}

TEST(JsonTextStrings, EverythingOutsideAsciiIsEscapedLowerCase) {
    struct Case {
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
    EXPECT_EQ(dump(doc, Style::indented),
              "{\n  \"k\": \"v\",\n  \"n\": [\n    1,\n    2.5,\n    {\n      \"x\": null\n    }\n  ],\n"
              "  \"e\": {},\n  \"a\": [],\n  \"t\": true\n}");
}

TEST(JsonTextWriter, StreamsTheSameTextAsTheTreeWriter) {
    ojson tree = ojson::parse(R"({"type":"x","list":[{"time":1,"value":2.0},{"time":2,"value":null}],"e":[],"s":"\u00e9"})");
    for (Style st : {Style::compact, Style::line}) {
        Writer w(st);
        w.begin_object().field("type", "x").key("list").begin_array();
        w.begin_object().field("time", std::int64_t{1}).field("value", 2.0).end_object();
        w.begin_object().field("time", std::int64_t{2}).key("value").null().end_object();
        w.end_array().key("e").begin_array().end_array().field("s", std::string("\xC3\xA9")).end_object();
        EXPECT_EQ(w.str(), dump(tree, st));
    }
}
