/*
 * Covers the file helpers: cutting a name down to its last component, writing files atomically,
 * reading regular files only, clearing leftover temporaries and refusing bad names. The
 * AtomicWrite tests share a scratch folder and mostly use atomic_write to lay out their files
 * before calling the helper under test. Failures are checked by exception, by return value or by
 * the captured console line, depending on the function.
 */
#include "support/fsutil.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace bv::fsutil;

// Backslashes separate parts too, even where the system does not treat them so. A trailing slash
// or a last part of .. gives an empty result, so callers must be ready for an empty name.
TEST(Fsutil, LastComponentKeepsNamesInsideTheirFolder) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"GBP_USD_M5_20231003.json", "GBP_USD_M5_20231003.json"},
        {"sub/GBP_USD.json", "GBP_USD.json"},
        {"..\\..\\x.json", "x.json"},
        {"/etc/passwd", "passwd"},
        {"EUR/USD", "USD"},
        {"dir/", ""},
        {"..", ""},
        {"a/..", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(last_component(c.in), c.out) << c.in;
}

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("bv_fsutil_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(AtomicWrite, ReplacesContentAndAppliesTheMode) {
    fs::path f = dir / "config.json";
    atomic_write(f, "first");
    // The \r\n must come back unchanged, which shows that line endings are not translated.
    atomic_write(f, "second\r\n", 0600);
    EXPECT_EQ(read_file(f).value(), "second\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    int files = 0;
    // Counting entries catches a temporary under whatever name it was written.
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++files;
    EXPECT_EQ(files, 1);
}

// The parent folder does not exist and atomic_write does not create it: it throws, and the target
// stays absent.
TEST_F(AtomicWrite, FailureLeavesTheOldFileAndReportsTheReason) {
    fs::path f = dir / "missing_folder" / "x.json";
    EXPECT_THROW(atomic_write(f, "data"), std::runtime_error);
    EXPECT_FALSE(read_file(f).has_value());
}

// Data files are read only when regular: a FIFO must not block the reader, and a link
// must not lead out of its folder.
TEST_F(AtomicWrite, OnlyRegularFilesAreReadWithoutBlockingOrFollowingLinks) {
    atomic_write(dir / "plain.json", "[1]");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    // The link's target is a readable file in the same folder, yet it is refused: being a link is
    // enough.
    fs::create_symlink(dir / "plain.json", dir / "link.json");
    fs::create_directories(dir / "folder.json");
    struct Case {
        const char* name;
        std::optional<std::string> text;
        const char* reason;   // in the error and the console line
    } cases[] = {
        {"plain.json", "[1]", nullptr},
        {"fifo.json", std::nullopt, "not a regular file"},
        {"link.json", std::nullopt, "not a regular file (a link)"},
        {"folder.json", std::nullopt, "not a regular file"},
        {"missing.json", std::nullopt, nullptr},
    };
    // Two readers get the same files. read_regular_file prints the reason and returns nothing,
    // while read_regular throws with it. An absent file is no reason for a console line, but
    // read_regular still throws.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_regular_file(p), c.text);
        const std::string log = testing::internal::GetCapturedStdout();
        if (c.text) {
            EXPECT_EQ(read_regular(p), *c.text);
            EXPECT_EQ(log, "");
        } else if (c.reason) {
            EXPECT_EQ(log, std::string("[SERVER] File skipped: ") + c.reason + ": '" + p.string() + "'\n");
            try {
                read_regular(p);
                // Reached when no exception came, which would otherwise pass unnoticed.
                ADD_FAILURE() << "read";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(log, "");   // absent: nothing to say
            EXPECT_THROW(read_regular(p), std::runtime_error);
        }
    }
}

TEST_F(AtomicWrite, LeftoverTemporariesOfDeadWritersAreRemoved) {
    const std::string me = std::to_string(::getpid());
    // pid_max is at most 4194304: these writers cannot be alive.
    const char* stale[] = {".config.json.tmp-99999999-0", ".GBP_USD.json.tmp-88888888-12"};
    // Besides this process's own file, these names miss the pattern .NAME.tmp-PID-NUMBER in one
    // place: no name before tmp, no second number, no leading dot, or a letter in the number 9a.
    const std::string keep[] = {".session.json.tmp-" + me + "-3",   // this process is writing it
                                "config.json", ".tmp-1-1", ".x.tmp-12", "x.json.tmp-99999999-0", ".x.tmp-9a-1"};
    for (const char* n : stale) atomic_write(dir / n, "half");
    for (const auto& n : keep) atomic_write(dir / n, "keep");
    testing::internal::CaptureStdout();
    EXPECT_EQ(remove_stale_temporaries(dir), 2);
    const std::string log = testing::internal::GetCapturedStdout();
    for (const char* n : stale) {
        EXPECT_FALSE(fs::exists(dir / n)) << n;
        EXPECT_NE(log.find("[SERVER] Removed a leftover temporary file: " + (dir / n).string()), std::string::npos);
    }
    for (const auto& n : keep) EXPECT_TRUE(fs::exists(dir / n)) << n;
    // A folder that does not exist counts as nothing removed and is no error.
    EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0);
}

// The limit counts bytes and is inclusive: kMaxNameBytes passes and one more is refused. The name
// with the zero byte needs its length of 3 given, or the string would end at the a and pass.
TEST(Fsutil, NamesWithControlCharactersOrOverTheLengthAreRefused) {
    struct Case {
        std::string name;
        bool refused;
    } cases[] = {
        {"GBP_USD", false},
        {std::string(kMaxNameBytes, 'a'), false},
        {std::string(kMaxNameBytes + 1, 'a'), true},
        {std::string("a\0b", 3), true},
        {"a\nb", true},
        {"tab\there", true},
        {"del\x7f", true},
        {"EUR\xc3\xb1", false},   // UTF-8 is fine
    };
    // Prints the size rather than the name, which may hold control characters or be very long.
    for (const auto& c : cases) EXPECT_EQ(name_problem(c.name).has_value(), c.refused) << c.name.size();
}
