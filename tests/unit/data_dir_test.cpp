/*
 * Checks the move of working files from the program's folder to a separate data folder. Each test
 * lays out files under a scratch root, calls move_working_files and looks at both the returned
 * names and the files on either side. The rule under test is that an entry moves when the data
 * folder has none of that name.
 */
#include "server/data_dir.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fsutil.h"

namespace fs = std::filesystem;

namespace {

// Both folders sit under one root, so removing the root clears everything a test made.
class MoveWorkingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("bv_data_dir_" + std::to_string(::getpid()));
        program = root / "program";
        data = root / "data";
        fs::remove_all(root);
        fs::create_directories(program);
        fs::create_directories(data);
    }
    void TearDown() override { fs::remove_all(root); }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // The placeholder makes an absent file show up as a failed comparison instead of an exception
    // from value().
    static std::string read(const fs::path& p) { return bv::fsutil::read_file(p).value_or("<missing>"); }
    fs::path root;
    fs::path program;
    fs::path data;
};

// What an earlier version left beside the program moves; what the data folder already
// holds stays as it is, and so does everything that is no working file.
TEST_F(MoveWorkingFiles, MovesWhatTheDataFolderLacks) {
    write(program / "config.json", "old config");
    write(program / "session.json", "old session");
    write(program / "backtests" / "a.json", "a");
    write(program / "candles.sqlite3", "db");
    write(program / "candles.sqlite3-wal", "wal");
    write(program / "drawings" / "old.json", "old drawing");
    write(program / "brivanta.exe", "program");
    write(program / "notes.txt", "user file");
    write(data / "session.json", "new session");
    write(data / "drawings" / "new.json", "new drawing");

    const auto moved = bv::move_working_files(program, data);

    // The vector is compared in order. The folder backtests counts as one entry, and the -wal file
    // must go along with its database, since SQLite may keep committed changes there.
    EXPECT_EQ(moved, (std::vector<std::string>{"config.json", "backtests", "candles.sqlite3", "candles.sqlite3-wal"}));
    EXPECT_EQ(read(data / "config.json"), "old config");
    EXPECT_EQ(read(data / "backtests" / "a.json"), "a");
    EXPECT_EQ(read(data / "candles.sqlite3-wal"), "wal");
    EXPECT_EQ(read(data / "session.json"), "new session");
    // A folder present on both sides is not merged: old.json stays behind although data/drawings
    // has no file of that name.
    EXPECT_FALSE(fs::exists(data / "drawings" / "old.json"));
    EXPECT_FALSE(fs::exists(program / "config.json"));
    EXPECT_FALSE(fs::exists(program / "backtests"));
    EXPECT_EQ(read(program / "session.json"), "old session");
    EXPECT_EQ(read(program / "drawings" / "old.json"), "old drawing");
    EXPECT_EQ(read(program / "notes.txt"), "user file");
    EXPECT_FALSE(fs::exists(data / "brivanta.exe"));

    // A second start finds nothing more to move.
    EXPECT_TRUE(bv::move_working_files(program, data).empty());
}

// The second path is spelled differently but names the same folder, so comparing the path texts
// would not be enough to notice it.
TEST_F(MoveWorkingFiles, TheSameFolderMovesNothing) {
    write(program / "config.json", "config");
    EXPECT_TRUE(bv::move_working_files(program, program / ".").empty());
    EXPECT_EQ(read(program / "config.json"), "config");
}

}  // namespace
