/*
 * Asks the system for the program's own path and for path arguments, by the wide-character calls
 * on Windows and by plain ones elsewhere.
 */
#include "support/exe_path.h"

#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace bv {

std::filesystem::path executable_path() {
#ifdef _WIN32
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A result that fills the buffer was cut short, so the buffer doubles (260, 520, ...)
        // until the path fits.
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
#else
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
#endif
}

std::filesystem::path argument_path(int argc, char** argv, int i) {
#ifdef _WIN32
    int n = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
        std::filesystem::path p;
        // Index i fits the wide list only if both splittings found the same count; otherwise argv
        // is used.
        if (n == argc) p = wide[i];
        LocalFree(wide);
        if (!p.empty()) return p;
    }
#else
    (void)argc;
#endif
    return std::filesystem::path(argv[i]);
}

}  // namespace bv
