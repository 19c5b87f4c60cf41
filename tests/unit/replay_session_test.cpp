// A replay's name, its end date, the start of a blind backtest, the file names of its saves
// and when it is saved on its own.
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "domain/replay_engine.h"
#include "replay_test_util.h"
#include "server/session_keeper.h"
#include "support/fsutil.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path = fs::temp_directory_path() /
               ("replay_session_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    fs::path path;
};

std::string read(const fs::path& p) { return fsutil::read_file(p).value_or("<missing>"); }

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t k2024_03_14 = 1710374400;

// The messages a keeper or handler hands to the page.
struct Sent {
    std::vector<ojson> messages;
    SafeSend send() {
        return SafeSend{[this](std::string text) { messages.push_back(ojson::parse(text)); }, {}};
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m["type"].get<std::string>());
        return out;
    }
};

TEST(ReplaySession, DefaultNames) {
    struct Case {
        std::string instrument, granularity, date;
        bool blind;
        std::string name;
    } cases[] = {
        {"EUR_USD", "H1", "2026-03-02", false, "EUR_USD H1 2026-03-02"},
        {"BTCUSDT", "M5", "", false, "BTCUSDT M5"},
        {"GBP_USD", "", "2023-01-01", false, "GBP_USD 2023-01-01"},   // a file without its timeframe
        {"EUR_USD", "H1", "2026-03-02", true, "EUR_USD H1 a ciegas"},   // the date is never told
    };
    for (const auto& c : cases)
        EXPECT_EQ(default_session_name(c.instrument, c.granularity, c.date, c.blind), c.name) << c.name;

    ReplayEngine e;
    e.start_session(testutil::flat_candles(3), instrument_record("EUR_USD"), "H1", 1000, {}, "2025-03-02");
    EXPECT_EQ(session_display_name(*e.session()), "EUR_USD H1 2025-03-02");   // no start date: the first day
    e.set_target_date("2026-03-02");
    EXPECT_EQ(session_display_name(*e.session()), "EUR_USD H1 2026-03-02");
    e.set_name("  Ruptura de Londres  ");
    EXPECT_EQ(session_display_name(*e.session()), "Ruptura de Londres");
    e.set_name(" ");
    EXPECT_FALSE(e.session()->name.has_value());   // an empty name gives the default back
}

TEST(ReplaySession, EndDateLimit) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> limit;
    } cases[] = {
        {"2024-03-14", k2024_03_14 + kDay},   // the whole day is replayed
        {"2024-02-29", k2024_03_14 - 13 * kDay},
        {"", std::nullopt},
        {"14/03/2024", std::nullopt},
        {"2024-13-01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(end_date_limit(c.text), c.limit) << c.text;
}

// The replay stops at the end of its end date: play and steps find no candle after it, and
// the page is told once, in Spanish, until a rewind leaves the end.
TEST(ReplaySession, ReplayStopsAtTheEndDate) {
    auto candles = testutil::flat_candles(24 * 5, k2024_03_14);   // H1, 2024-03-14 to 03-18
    cut_at_end_date(candles, std::optional<std::string>("2024-03-15"));
    ASSERT_EQ(candles.size(), 48u);
    EXPECT_EQ(candles.back().time, k2024_03_14 + kDay + 23 * 3600);
    auto untouched = testutil::flat_candles(5);
    cut_at_end_date(untouched, std::nullopt);
    EXPECT_EQ(untouched.size(), 5u);

    TempDir dir;
    ReplayEngine e(dir.path);
    e.start_session(candles, instrument_record("EUR_USD"), "H1", 1000, {}, "2024-03-14");
    e.set_end_date("2024-03-15");
    SessionKeeper keeper;
    Sent sent;
    keeper.watch(e, sent.send());
    e.step_forward(40);
    keeper.watch(e, sent.send());
    EXPECT_TRUE(sent.messages.empty());
    e.set_playing(true);
    EXPECT_EQ(e.step_forward(100).first.size(), 7u);   // to the last candle of the end date only
    EXPECT_TRUE(e.step_forward(1).first.empty());
    keeper.watch(e, sent.send());
    keeper.watch(e, sent.send());
    ASSERT_EQ(sent.types(), std::vector<std::string>{"replay_ended"});
    EXPECT_EQ(sent.messages[0]["reason"], "end_date");
    EXPECT_EQ(sent.messages[0]["end_date"], "2024-03-15");
    EXPECT_EQ(sent.messages[0]["message"],
              "El backtest ha llegado a su fecha final (2024-03-15): no se puede avanzar m\xC3\xA1s.");
    e.step_backward(3);
    keeper.watch(e, sent.send());
    e.step_forward(3);
    keeper.watch(e, sent.send());
    EXPECT_EQ(sent.types(), (std::vector<std::string>{"replay_ended", "replay_ended"}));
}

TEST(ReplaySession, BlindStartLeavesRoomForWarmUpAndReplay) {
    // H1 over two years: the warm-up is the timeframe's date buffer (365 days).
    const auto candles = testutil::flat_candles(24 * 730, k2024_03_14);
    const std::int64_t warm = 24 * 365, last = 24 * 730 - 1;
    struct Case {
        std::size_t n;
        double u;
        std::int64_t index;
    } cases[] = {
        {candles.size(), 0.0, warm},
        {candles.size(), 0.999999999, last - 500},
        {candles.size(), 0.5, warm + (last - 500 - warm + 1) / 2},
        {candles.size(), std::nan(""), warm},
        {24 * 365 + 100, 0.999999999, 24 * 365 + 100 - 1 - 50},   // short: half of what follows the warm-up
        {100, 0.999999999, 74},    // shorter than the warm-up: from the middle, half of the rest after
        {1, 0.7, 0},
        {0, 0.7, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blind_start_index(std::span(candles).first(c.n), "H1", c.u), c.index) << c.n << " " << c.u;
    }
}

ReplayEngine& saved_session(ReplayEngine& e, const std::string& created_at) {
    e.start_session(testutil::flat_candles(10), instrument_record("EUR_USD"), "H1", 1000, {}, "2024-03-14");
    testutil::state(e).created_at = created_at;
    return e;
}

// An automatic save never replaces another backtest's file: it takes the next free name,
// and keeps it for the following saves.
TEST(ReplaySession, AutomaticSavesNeverOverwriteAnotherBacktest) {
    const std::string base = "EUR_USD_H1_20240314.json";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;   // name, content
        std::string written;
    } cases[] = {
        {"no file yet", {}, base},
        {"another backtest's", {{base, R"({"created_at": "other"})"}}, "EUR_USD_H1_20240314_2.json"},
        {"two others", {{base, R"({"created_at": "other"})"}, {"EUR_USD_H1_20240314_2.json", R"({"created_at": "b"})"}},
         "EUR_USD_H1_20240314_3.json"},
        {"unreadable", {{base, "{broken"}}, "EUR_USD_H1_20240314_2.json"},
        {"its own, second name", {{base, R"({"created_at": "other"})"}, {"EUR_USD_H1_20240314_2.json", R"({"created_at": "mine"})"}},
         "EUR_USD_H1_20240314_2.json"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& [name, content] : c.files) std::ofstream(dir.path / name) << content;
        ReplayEngine e(dir.path);
        saved_session(e, "mine");
        EXPECT_EQ(e.autosave_session(), c.written) << c.what;
        for (const auto& [name, content] : c.files)
            if (name != c.written) {
                EXPECT_EQ(read(dir.path / name), content) << c.what;
            }
        EXPECT_NE(read(dir.path / c.written).find(R"("created_at": "mine")"), std::string::npos) << c.what;
        // The session stays in its file.
        EXPECT_EQ(e.session()->file_name, c.written) << c.what;
        EXPECT_EQ(e.autosave_session(), c.written) << c.what;
    }
}

// A file another backtest wrote over after this replay's last save is seen as that
// backtest's, however it was written.
TEST(ReplaySession, AFileReplacedSinceTheLastSaveIsNotOverwritten) {
    TempDir dir;
    ReplayEngine e(dir.path);
    saved_session(e, "mine");
    const std::string name = e.autosave_session();
    const std::string theirs = R"({"created_at": "theirs"})";
    std::ofstream(dir.path / name) << theirs;
    EXPECT_EQ(e.autosave_session(), "EUR_USD_H1_20240314_2.json");
    EXPECT_EQ(read(dir.path / name), theirs);
}

TEST(ReplaySession, BlindAndLoadedSessionsKeepTheirFileNames) {
    TempDir dir;
    ReplayEngine e(dir.path);
    saved_session(e, "mine");
    e.set_blind(BlindState::hidden);
    const std::string blind_name = e.session_file_name();
    EXPECT_EQ(blind_name, "EUR_USD_H1_blind_" + e.session()->session_id.substr(0, 8) + ".json");
    e.save_session();
    // Loaded again, it saves to the file it came from, with its name, end date and blind state.
    e.set_name("Mi sesi\xC3\xB3n");
    e.set_end_date("2024-03-20");
    e.save_session();
    ReplayEngine back(dir.path);
    back.load_session_file(dir.path / blind_name);
    back.set_file_name(blind_name);
    EXPECT_EQ(back.session()->name, "Mi sesi\xC3\xB3n");
    EXPECT_EQ(back.session()->end_date, "2024-03-20");
    EXPECT_EQ(back.session()->blind, BlindState::hidden);
    EXPECT_EQ(back.autosave_session(), blind_name);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(ReplaySession, ListingShowsNamesAndBlindState) {
    TempDir dir;
    struct Case {
        std::string file, content, name;
        ojson blind;
    } cases[] = {
        {"old.json", R"({"instrument": "EUR_USD", "granularity": "H1", "from_date": "2025-01-01", "target_date": "2026-03-02"})",
         "EUR_USD H1 2026-03-02", nullptr},
        {"older.json", R"({"instrument": "GBP_USD", "granularity": "M5", "from_date": "2023-10-03"})", "GBP_USD M5 2023-10-03",
         nullptr},
        {"named.json", R"({"instrument": "EUR_USD", "granularity": "H1", "name": "Mi plan"})", "Mi plan", nullptr},
        {"blind.json", R"({"instrument": "EUR_USD", "granularity": "H1", "target_date": "2026-03-02", "blind": "hidden"})",
         "EUR_USD H1 a ciegas", "hidden"},
    };
    for (const auto& c : cases) std::ofstream(dir.path / c.file) << c.content;
    ReplayEngine e(dir.path);
    const auto list = e.list_sessions();
    ASSERT_EQ(list.size(), std::size(cases));
    for (const auto& c : cases) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.filename == c.file; });
        ASSERT_NE(it, list.end()) << c.file;
        EXPECT_EQ(it->name, c.name) << c.file;
        EXPECT_EQ(it->blind, c.blind) << c.file;
    }
}

TEST(ReplaySession, AutoSaveRule) {
    const TradeMark none{};
    TradeMark opened = none;
    opened.open = 1;
    TradeMark edited = none;
    edited.edits = 1;
    struct Case {
        TradeMark saved, now;
        bool playing;
        double seconds;
        bool due;
    } cases[] = {
        {none, none, false, 3600, false},     // nothing happened, not playing: never
        {none, opened, false, 0, true},       // a trade event: at once
        {none, edited, false, 0, true},       // a level moved, an order cancelled
        {none, none, true, 59.9, false},      // playing: once a minute
        {none, none, true, 60, true},
        {opened, opened, true, 10, false},
    };
    for (const auto& c : cases) EXPECT_EQ(autosave_due(c.saved, c.now, c.playing, c.seconds), c.due);
}

// The keeper saves on a trade event and every minute of play, says so, tells a failure once
// and goes on.
TEST(ReplaySession, KeeperSavesOnTradeEventsAndOnceAMinuteWhilePlaying) {
    TempDir dir;
    ReplayEngine e(dir.path / "backtests");
    saved_session(e, "mine");
    SessionKeeper keeper;
    Sent sent;
    const auto t0 = SessionKeeper::Clock::now();
    const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
    keeper.watch(e, sent.send(), at(0));   // first seen: where it starts from
    e.step_forward(1);
    keeper.watch(e, sent.send(), at(1));
    EXPECT_TRUE(sent.messages.empty());

    e.open_trade(Side::buy, 0.1);
    keeper.watch(e, sent.send(), at(2));
    ASSERT_EQ(sent.types(), std::vector<std::string>{"backtest_autosaved"});
    EXPECT_EQ(sent.messages[0]["filename"], "EUR_USD_H1_20240314.json");
    ReplayEngine back(dir.path / "backtests");
    back.load_session_file(dir.path / "backtests" / "EUR_USD_H1_20240314.json");
    EXPECT_EQ(back.session()->open_trades.size(), 1u);

    e.set_playing(true);
    e.step_forward(1);
    keeper.watch(e, sent.send(), at(61));
    EXPECT_EQ(sent.messages.size(), 1u);
    keeper.watch(e, sent.send(), at(62));
    EXPECT_EQ(sent.messages.size(), 2u);

    // The folder cannot be written: one error, the replay goes on, and a later save works.
    fs::remove_all(dir.path / "backtests");
    std::ofstream(dir.path / "backtests") << "a file where the folder was";
    e.open_trade(Side::sell, 0.1);
    keeper.watch(e, sent.send(), at(63));
    e.open_trade(Side::sell, 0.2);
    keeper.watch(e, sent.send(), at(64));
    EXPECT_EQ(sent.types(), (std::vector<std::string>{"backtest_autosaved", "backtest_autosaved", "error"}));
    EXPECT_EQ(sent.messages[2]["code"], "backtest_autosave_failed");
    fs::remove(dir.path / "backtests");
    e.open_trade(Side::sell, 0.3);
    keeper.watch(e, sent.send(), at(65));
    EXPECT_EQ(sent.types().back(), "backtest_autosaved");
}

// A blind backtest shows its dates once its last candle is reached.
TEST(ReplaySession, BlindBacktestIsRevealedAtItsEnd) {
    TempDir dir;
    ReplayEngine e(dir.path);
    saved_session(e, "mine");
    e.set_target_date("2024-03-14");
    e.set_blind(BlindState::hidden);
    SessionKeeper keeper;
    Sent sent;
    keeper.watch(e, sent.send());
    e.step_forward(100);
    keeper.watch(e, sent.send());
    EXPECT_EQ(sent.types(), (std::vector<std::string>{"replay_ended", "backtest_revealed", "backtest_autosaved"}));
    EXPECT_EQ(sent.messages[1]["target_date"], "2024-03-14");
    EXPECT_EQ(sent.messages[1]["blind"], "revealed");
    EXPECT_EQ(e.session()->blind, BlindState::revealed);
    EXPECT_NE(read(dir.path / e.session()->file_name).find(R"("blind": "revealed")"), std::string::npos);
}

}  // namespace
}  // namespace bv
