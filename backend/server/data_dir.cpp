#include "server/data_dir.h"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#endif

#include "server/server_setup.h"
#include "support/exe_path.h"
#include "support/log.h"

namespace bv {

namespace fs = std::filesystem;

namespace {

// What the server writes into its data folder (the store with its WAL companions).
constexpr const char* kWorkingItems[] = {"config.json", "session.json", "backtests", "drawings", "exports",
                                         "candles.sqlite3", "candles.sqlite3-wal", "candles.sqlite3-shm"};

#ifdef _WIN32
fs::path local_app_data() {
    if (const wchar_t* env = _wgetenv(L"LOCALAPPDATA"); env && *env) return fs::path(env);
    PWSTR known = nullptr;
    fs::path dir;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) dir = known;
    CoTaskMemFree(known);
    if (dir.empty()) throw std::runtime_error("the local application data folder is unknown");
    return dir;
}
#endif

// UTF-8 text of a path for the console (the user's name in it may be any text).
std::string shown(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

}  // namespace

fs::path default_data_dir() {
#ifdef _WIN32
    return local_app_data() / "Brivanta";
#else
    return fs::current_path();
#endif
}

std::optional<fs::path> earlier_data_dir() {
#ifdef _WIN32
    fs::path dir = executable_path().parent_path();
    if (!dir.empty()) return dir;
#endif
    return std::nullopt;
}

std::vector<std::string> move_working_files(const fs::path& from, const fs::path& to) {
    std::vector<std::string> moved;
    if (same_folder(from, to)) return moved;
    for (const char* name : kWorkingItems) {
        const fs::path src = from / name, dst = to / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(src, ec)) || fs::exists(fs::symlink_status(dst, ec))) continue;
        fs::rename(src, dst, ec);
        if (ec) {
            // Another volume, or a folder that only allows reading: copy, then try to remove.
            ec.clear();
            fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
            if (ec) {
                std::error_code ignored;
                fs::remove_all(dst, ignored);
                log_error("[SERVER] Cannot move " + shown(src) + " to " + shown(to) + ": " + ec.message());
                continue;
            }
            fs::remove_all(src, ec);
        }
        log_line("[SERVER] Moved " + shown(src) + " to " + shown(to));
        moved.emplace_back(name);
    }
    return moved;
}

void enter_data_dir(const std::optional<fs::path>& chosen) {
    resource_path("");   // resources stay where they resolve before the working directory changes
    const fs::path dir = chosen ? *chosen : default_data_dir();
    fs::create_directories(dir);
    if (!chosen)
        if (auto earlier = earlier_data_dir()) move_working_files(*earlier, dir);
    fs::current_path(dir);
}

}  // namespace bv
