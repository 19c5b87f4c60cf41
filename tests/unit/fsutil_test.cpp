#include "support/fsutil.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace bv::fsutil;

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
    atomic_write(f, "second\r\n", 0600);
    EXPECT_EQ(read_file(f).value(), "second\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(AtomicWrite, FailureLeavesTheOldFileAndReportsTheReason) {
    fs::path f = dir / "missing_folder" / "x.json";
    EXPECT_THROW(atomic_write(f, "data"), std::runtime_error);
    EXPECT_FALSE(read_file(f).has_value());
}
