#include "config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fsutil.h"

namespace fs = std::filesystem;
using bv::Config;
using bv::ojson;

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("bv_config_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "config.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    void put(const std::string& text) { bv::fsutil::atomic_write(file, text); }
    fs::path dir, file;
};

TEST_F(ConfigFile, MissingOrUnparsableFilesGiveTheDefaultsAndWriteNothing) {
    Config c = Config::read(file);
    EXPECT_EQ(c.data, Config::defaults());
    EXPECT_FALSE(fs::exists(file));
    put("{not json");
    c = Config::read(file);
    EXPECT_EQ(c.data, Config::defaults());
    EXPECT_EQ(bv::fsutil::read_file(file).value(), "{not json");
}

TEST_F(ConfigFile, DefaultsInTheirDocumentedOrder) {
    std::string keys;
    const ojson defaults = Config::defaults();
    for (auto& [k, v] : defaults.items()) keys += k + ",";
    EXPECT_EQ(keys, "oanda,hide_wizard,default_instrument,default_timeframe,indicators,");
}

TEST_F(ConfigFile, AFileIsTakenAsItIsAndUnknownMembersSurviveAWrite) {
    put(R"({"zeta": 1, "oanda": {"api_key": "k", "account_id": "a", "environment": "live", "x": [1]},
            "indicators": {"rsi": {"period": 21}}, "alpha": {"nested": "\u00e9"}})");
    Config c = Config::read(file);
    EXPECT_EQ(c.data["indicators"], ojson::parse(R"({"rsi":{"period":21}})"));
    EXPECT_FALSE(c.data.contains("default_instrument"));
    c.data["hide_wizard"] = true;  // a member added by a save goes last
    c.write(file);
    EXPECT_EQ(bv::fsutil::read_file(file).value(),
              "{\n  \"zeta\": 1,\n  \"oanda\": {\n    \"api_key\": \"k\",\n    \"account_id\": \"a\",\n"
              "    \"environment\": \"live\",\n    \"x\": [\n      1\n    ]\n  },\n  \"indicators\": {\n"
              "    \"rsi\": {\n      \"period\": 21\n    }\n  },\n  \"alpha\": {\n    \"nested\": \"\\u00e9\"\n  },\n"
              "  \"hide_wizard\": true\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Config::read(file).data, c.data);
}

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
