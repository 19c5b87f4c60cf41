// The candle store reading damaged data. The first byte picks the damage:
//  - even: bytes of a store file written by the store are flipped (pairs of a 16-bit
//    offset and a mask after it), and the store opens the file;
//  - odd: the rest of the input, cut at 0xff bytes, replaces the records of stored rows
//    (an empty piece deletes its row).
// Whatever the damage, the store opens (or sets the file aside), and every read either
// refuses the range or gives candles in order, inside the range and within the limit; a
// page read before a time gives exactly the count asked.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "providers/candle_store.h"

namespace {

namespace fs = std::filesystem;

const bv::SeriesKey kKey{"oanda@h", "EUR_USD", "M1"};
constexpr int kCandles = 300;

std::vector<bv::CandleData> candles() {
    std::vector<bv::CandleData> out;
    for (int i = 0; i < kCandles; ++i) {
        const double p = 1.1 + 0.0001 * (i % 17);
        out.push_back({60 * i, p, p + 0.0005, p - 0.0004, p + 0.0001, i, true});
    }
    out[7].open = 1.0 / 3.0;   // one record of raw doubles
    return out;
}

const fs::path& dir() {
    static const fs::path d = fs::temp_directory_path() / ("bv_store_fuzz_" + std::to_string(::getpid()));
    return d;
}

// A fresh store file holding the candles in two covered ranges.
void write_store(const fs::path& file) {
    bv::CandleStore store(file);
    const auto all = candles();
    store.put(kKey, {all.begin(), all.begin() + 200}, {0, 200 * 60});
    store.put(kKey, {all.begin() + 220, all.end()}, {220 * 60, kCandles * 60});
}

const std::string& template_bytes() {
    static const std::string bytes = [] {
        const fs::path file = dir() / "template.sqlite3";
        bv::remove_store_files(file);
        write_store(file);   // closing the last connection folds the log into the file
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

void check_reads(bv::CandleStore& store) {
    for (const bv::TimeRange r : {bv::TimeRange{0, 200 * 60}, bv::TimeRange{600, 9000}, bv::TimeRange{220 * 60, kCandles * 60}}) {
        std::vector<bv::CandleData> out;
        const std::size_t limit = 150;
        if (!store.read(kKey, r, limit, out)) {
            if (!out.empty()) std::abort();
            continue;
        }
        if (out.size() > limit) std::abort();
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i].time < r.from || out[i].time >= r.to || !out[i].complete) std::abort();
            if (i > 0 && out[i].time <= out[i - 1].time) std::abort();
        }
    }
    if (auto page = store.page_before(kKey, 200 * 60, 50); page && page->size() != 50) std::abort();
    store.coverage(kKey, 0);
}

void damage_file(const std::uint8_t* data, std::size_t size) {
    std::string bytes = template_bytes();
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        const std::size_t at = (static_cast<std::size_t>(data[i]) << 8 | data[i + 1]) % bytes.size();
        bytes[at] = static_cast<char>(bytes[at] ^ data[i + 2]);
    }
    for (const auto& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
    const fs::path file = dir() / "c.sqlite3";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bv::CandleStore store(file);
    check_reads(store);
}

void damage_rows(const std::uint8_t* data, std::size_t size) {
    for (const auto& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
    const fs::path file = dir() / "c.sqlite3";
    write_store(file);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_stmt* put = nullptr;
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(db, "UPDATE \"candles_1\" SET d = ?2 WHERE t = ?1", -1, &put, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM \"candles_1\" WHERE t = ?1", -1, &del, nullptr);
    std::size_t row = 0;
    for (std::size_t i = 0; i <= size && row < kCandles; ++row) {
        std::size_t j = i;
        while (j < size && data[j] != 0xff) ++j;
        sqlite3_stmt* s = j == i ? del : put;
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(row * 60));
        if (s == put) sqlite3_bind_blob(s, 2, data + i, static_cast<int>(j - i), SQLITE_TRANSIENT);
        sqlite3_step(s);
        sqlite3_reset(s);
        i = j + 1;
    }
    sqlite3_finalize(put);
    sqlite3_finalize(del);
    sqlite3_close(db);
    bv::CandleStore store(file);
    check_reads(store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = fs::create_directories(dir()) || true;
    (void)ready;
    if (size == 0) return 0;
    if (data[0] % 2 == 0)
        damage_file(data + 1, size - 1);
    else
        damage_rows(data + 1, size - 1);
    return 0;
}
