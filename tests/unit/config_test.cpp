/*
 * Exercises how config.json is read, completed, set aside and saved, and how trading costs are
 * worked out from it. The ConfigFile tests put text into a scratch folder, load it with
 * Config::read, and compare the parsed data, the files then in the folder and the captured console
 * output. Several of them save again with write and read the bytes back. The TradingCosts tests
 * work mainly on JSON parsed in memory and handed to trading_costs_for or checked_trading_costs;
 * one also goes through a file to see what a refused figure does there.
 */
#include "server/config.h"

#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "domain/candles.h"
#include "support/fsutil.h"

namespace fs = std::filesystem;
using bv::Config;
using bv::ojson;

// The process id in the folder name keeps test programs running side by side apart. Tests within
// one program share the path, so they rely on running one after another.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("bv_config_" + std::to_string(::getpid()));
        // Wiped first because some tests count the folder's entries, and a run that died before
        // TearDown could have left files under the same process id.
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "config.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    void put(const std::string& text) { bv::fsutil::atomic_write(file, text); }
    fs::path dir, file;
};

TEST_F(ConfigFile, AMissingFileGivesTheDefaultsAndWritesNothing) {
    Config c = Config::read(file);
    EXPECT_EQ(c.data, Config::defaults());
    EXPECT_FALSE(fs::exists(file));
}

// An unparsable file is moved aside before anything can write a new one, and a console
// line names it and the parse error.
TEST_F(ConfigFile, UnparsableFilesAreKeptAsideWithAConsoleLine) {
    const std::string cases[] = {
        "{not json",
        R"({"oanda": {"api_key": "k", "account_id": "a"}, "endpoints": {},})",   // trailing comma
        std::string(300, '[') + std::string(300, ']'),                            // nested too deep
    };
    for (const auto& text : cases) {
        // Thirty characters are enough to tell the cases apart; the nested one is 600 long.
        SCOPED_TRACE(text.substr(0, 30));
        put(text);
        // Capturing has to start before the read, since the read itself prints the line.
        testing::internal::CaptureStdout();
        Config c = Config::read(file);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.data, Config::defaults());
        EXPECT_FALSE(fs::exists(file));
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(dir)) aside.push_back(e.path());
        // Stops the test here on a wrong count, because aside[0] is indexed below.
        ASSERT_EQ(aside.size(), 1u);
        // rfind with position 0 tests for a prefix: the name must begin with config.json.bad-, and
        // what follows is left open.
        EXPECT_EQ(aside[0].filename().string().rfind("config.json.bad-", 0), 0u) << aside[0];
        EXPECT_EQ(bv::fsutil::read_file(aside[0]).value(), text);
        // The text in the brackets is the parse error and differs by case, so the line's head and
        // tail are checked separately.
        EXPECT_EQ(log.rfind("[SERVER] " + file.string() + " could not be parsed (", 0), 0u) << log;
        EXPECT_NE(log.find("kept as " + aside[0].string() + " and the defaults are used\n"), std::string::npos) << log;
        // A later save writes a new file beside the kept one.
        c.write(file);
        EXPECT_EQ(bv::fsutil::read_file(aside[0]).value(), text);
        // Without this the next case would find three entries: the kept file, the config.json just
        // saved and its own kept file.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

// JSON that is no object is no configuration either: kept aside like unparsable text, so
// the next save cannot overwrite it.
TEST_F(ConfigFile, JsonThatIsNoObjectIsKeptAside) {
    // These texts all parse, so they reach the check for an object rather than the parse error,
    // and get a different console line.
    for (const std::string text : {"[1, 2]", "\"oanda\"", "42", "null", "true"}) {
        SCOPED_TRACE(text);
        put(text);
        testing::internal::CaptureStdout();
        Config c = Config::read(file);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.data, Config::defaults());
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(dir)) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].filename().string().rfind("config.json.bad-", 0), 0u) << aside[0];
        // No parser message is part of this line, so it can be compared whole.
        EXPECT_EQ(log, "[SERVER] " + file.string() + " holds no JSON object; kept as " + aside[0].string() +
                           " and the defaults are used\n");
        c.write(file);
        EXPECT_EQ(bv::fsutil::read_file(aside[0]).value(), text);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

// A value can break a limit by depth or by size. Both must throw before config.json appears, so
// that a refused save leaves nothing behind.
TEST_F(ConfigFile, WritesPastTheStoredLimitsAreRefused) {
    Config c{Config::defaults()};
    ojson deep = "k";
    // Wraps the value in a one-element array 40 times. With the root and oanda objects around it,
    // the text sits 42 levels deep.
    for (int i = 0; i < 40; ++i) deep = ojson::array({std::move(deep)});
    // The second key is one flat string of 2 << 20 = 2,097,152 characters, so it fails for its
    // size and not for its nesting.
    for (ojson key : {deep, ojson(std::string(2u << 20, 'k'))}) {
        c.data["oanda"]["api_key"] = key;
        EXPECT_THROW(c.write(file), std::invalid_argument);
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(ConfigFile, DefaultsInTheirDocumentedOrder) {
    std::string keys;
    const ojson defaults = Config::defaults();
    // Joining the keys into one string checks their names, their number and their order in a
    // single comparison.
    for (auto& [k, v] : defaults.items()) keys += k + ",";
    EXPECT_EQ(keys, "oanda,hide_wizard,default_instrument,default_timeframe,indicators,");
}

TEST_F(ConfigFile, AFileIsTakenAsItIsAndUnknownMembersSurviveAWrite) {
    put(R"({"zeta": 1, "oanda": {"api_key": "k", "account_id": "a", "environment": "live", "x": [1]},
            "indicators": {"rsi": {"period": 21}}, "alpha": {"nested": "\u00e9"}})");
    Config c = Config::read(file);
    EXPECT_EQ(c.data["indicators"], ojson::parse(R"({"rsi":{"period":21}})"));
    // A missing default_instrument is left missing, unlike oanda and indicators, which the read
    // fills in when they are absent.
    EXPECT_FALSE(c.data.contains("default_instrument"));
    c.data["hide_wizard"] = true;  // a member added by a save goes last
    c.write(file);
    // Compared byte for byte: two-space indentation, members in the file's own order (zeta before
    // alpha), non-ASCII text written back as an escape, and no newline at the end.
    EXPECT_EQ(bv::fsutil::read_file(file).value(),
              "{\n  \"zeta\": 1,\n  \"oanda\": {\n    \"api_key\": \"k\",\n    \"account_id\": \"a\",\n"
              "    \"environment\": \"live\",\n    \"x\": [\n      1\n    ]\n  },\n  \"indicators\": {\n"
              "    \"rsi\": {\n      \"period\": 21\n    }\n  },\n  \"alpha\": {\n    \"nested\": \"\\u00e9\"\n  },\n"
              "  \"hide_wizard\": true\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds the API key, so nobody but its owner may
    // read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Config::read(file).data, c.data);
}

// Covers four ways to be incomplete: no object at all, an oanda object lacking two members, no
// indicators member, and an oanda of the wrong type. A partly filled oanda keeps its own api_key
// and gains just what it lacks, while one that is a string is replaced whole.
TEST_F(ConfigFile, IncompleteFilesAreCompletedFromTheDefaults) {
    struct Case {
        const char* text;
        const char* member;
        ojson want;
    } cases[] = {
        {R"([1, 2])", "oanda", Config::defaults()["oanda"]},
        {R"({"oanda": {"api_key": "k"}, "indicators": {}})", "oanda",
         ojson::parse(R"({"api_key":"k","account_id":"","environment":"practice"})")},
        {R"({"oanda": {"api_key": "k", "account_id": "a", "environment": "live"}})", "indicators",
         Config::defaults()["indicators"]},
        {R"({"oanda": "nope", "indicators": {}})", "oanda", Config::defaults()["oanda"]},
    };
    for (const auto& c : cases) {
        put(c.text);
        EXPECT_EQ(Config::read(file).data[c.member], c.want) << c.text;
    }
}

// Trading costs: the instrument's own entry, then its kind's, then the built-in value of
// the kind; nothing at all without the member.
TEST(TradingCosts, ByInstrumentAndKind) {
    const ojson config = ojson::parse(R"({"trading_costs": {
        "spread_pips": {"forex_major": 0.8, "crypto": 3},
        "commission_per_lot": {"forex_major": 3.5, "index": 1},
        "instruments": {"GBP_USD": {"spread_pips": 1.4}, "XAU_USD": {"commission_per_lot": 2}}}})");
    struct Case {
        const char* instrument;
        const char* kind;
        double spread, commission;
    };
    // Spread and commission are looked up separately. XAU_USD takes its commission 2 from its own
    // entry, but neither it nor metal has a spread in the config, so the built-in 0.5 applies. A
    // commission found at no level is 0.
    const std::vector<Case> cases = {
        {"EUR_USD", "forex_major", 0.8, 3.5},
        {"EUR/USD", "forex_major", 0.8, 3.5},
        {"GBP_USD", "forex_major", 1.4, 3.5},     // its own spread, its kind's commission
        {"EUR_GBP", "forex_other", 2.0, 0.0},     // built-in spread of the kind
        {"USD_MXN", "forex_other", 2.0, 0.0},
        {"XAU_USD", "metal", 0.5, 2.0},
        {"XAG_EUR", "metal", 0.5, 0.0},
        {"SPX500_USD", "index", 1.0, 1.0},
        {"DE30_EUR", "index", 1.0, 1.0},
        {"BTCUSDT", "crypto", 3.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instrument);
        // Checking the kind as well tells a wrong classification from a wrong figure.
        EXPECT_EQ(bv::instrument_kind(c.instrument), c.kind);
        const auto costs = bv::trading_costs_for(config, c.instrument);
        EXPECT_EQ(costs.spread_pips, c.spread);
        EXPECT_EQ(costs.commission_per_lot, c.commission);
        // The defaults have no trading_costs member, so even the built-in spreads stay out and
        // both figures are 0.
        const auto none = bv::trading_costs_for(Config::defaults(), c.instrument);
        EXPECT_EQ(none.spread_pips, 0.0);
        EXPECT_EQ(none.commission_per_lot, 0.0);
    }
}

// Figures read from config.json follow the route's rule: one it would refuse (negative,
// over 1,000,000, not finite, not a number) is passed over for the next level's.
TEST(TradingCosts, FiguresTheRouteWouldRefuseAreNotUsed) {
    const ojson config = ojson::parse(R"({"trading_costs": {
        "spread_pips": {"forex_major": -50, "crypto": 1e7, "metal": "3"},
        "commission_per_lot": {"forex_major": 1e308, "crypto": 4},
        "instruments": {"GBP_USD": {"spread_pips": -1, "commission_per_lot": 2.5},
                        "EUR_USD": {"commission_per_lot": 1e300}}}})");
    struct Case {
        const char* instrument;
        double spread, commission;
    };
    // For GBP_USD the spread -1 is refused, then its kind's -50, which leaves the built-in 1.0.
    // For EUR_USD the commissions 1e300 and 1e308 are finite but over the limit, which leaves 0.
    // For BTCUSDT the spread 1e7 falls, yet the commission 4 in the same config still counts.
    const Case cases[] = {
        {"EUR_USD", 1.0, 0.0},    // built-in spread of the kind; no usable commission anywhere
        {"GBP_USD", 1.0, 2.5},    // its own commission stands
        {"BTCUSDT", 1.0, 4.0},
        {"XAU_USD", 0.5, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instrument);
        const auto costs = bv::trading_costs_for(config, c.instrument);
        EXPECT_EQ(costs.spread_pips, c.spread);
        EXPECT_EQ(costs.commission_per_lot, c.commission);
    }
    // Read from a file, the refused member is named on the console and kept as it is.
    const fs::path dir = fs::temp_directory_path() / ("bv_config_costs_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    bv::fsutil::atomic_write(dir / "config.json", config.dump());
    testing::internal::CaptureStdout();
    const Config read = Config::read(dir / "config.json");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("config.json: trading_costs refused (spread_pips.forex_major"), std::string::npos) << log;
    // Refused figures are skipped at lookup and not removed from the data, so what the user typed
    // is still there to correct.
    EXPECT_EQ(read.data["trading_costs"], config["trading_costs"]);
    fs::remove_all(dir);
}

TEST(TradingCosts, WhatThePageSendsIsChecked) {
    // Both bounds are allowed values, 0 as well as 1,000,000, and an empty object is valid.
    for (const char* ok : {R"({})", R"({"spread_pips": {"metal": 0}, "commission_per_lot": {"crypto": 1000000}})",
                           R"({"instruments": {"EUR_USD": {"spread_pips": 0.2}}})"})
        EXPECT_NO_THROW(bv::checked_trading_costs(ojson::parse(ok))) << ok;
    // Unlike the lookup, which passes over a bad figure, this check throws for the whole object.
    // It also refuses unknown kinds (moon), unknown members (fees, swap), numbers written as
    // strings and an empty instrument name.
    for (const char* bad : {R"([])", R"({"spread_pips": []})", R"({"spread_pips": {"moon": 1}})",
                            R"({"spread_pips": {"metal": -0.1}})", R"({"spread_pips": {"metal": 1e7}})",
                            R"({"spread_pips": {"metal": "1"}})", R"({"fees": {}})",
                            R"({"instruments": {"EUR_USD": {"swap": 1}}})", R"({"instruments": {"": {}}})"})
        EXPECT_THROW(bv::checked_trading_costs(ojson::parse(bad)), std::invalid_argument) << bad;
}
