// Windows window shell without any SDK: the page opens in Microsoft Edge's app mode
// (a window without browser chrome) and the program ends when that window closes. Edge
// runs with a profile folder of its own, so its process lives exactly as long as the
// window. Without Edge the default browser shows the page and a message box keeps the
// program running until the user ends it. The page works without the window bridge here
// (title bar inert, CSV by download). A shell hosting the WebView2 control replaces this
// file behind the same interface (window_shell.h).
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "support/log.h"
#include "support/win_text.h"
#include "window_shell.h"

namespace bv {

namespace {

std::wstring env(const wchar_t* name) {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

bool is_file(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// msedge.exe as registered under App Paths, else in its usual install folders.
std::wstring find_edge() {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        wchar_t buf[MAX_PATH];
        DWORD size = sizeof buf;
        if (RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                         RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS &&
            is_file(buf))
            return buf;
    }
    for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
        const std::wstring base = env(var);
        if (base.empty()) continue;
        const std::wstring path = base + L"\\Microsoft\\Edge\\Application\\msedge.exe";
        if (is_file(path)) return path;
    }
    return {};
}

// The Edge window as the bridge and the icon thread see it: it belongs to another
// process, so only its title (to find it) and closing it are offered.
class EdgeWindow : public NativeWindow {
public:
    EdgeWindow(std::string title, HANDLE process) : title_(std::move(title)), process_(process) {}
    std::string title() const override { return title_; }
    void set_title(const std::string& title) override { title_ = title; }
    std::pair<std::int64_t, std::int64_t> position() override { return {0, 0}; }
    void move(std::int64_t, std::int64_t) override {}
    void minimize() override {}
    void toggle_fullscreen() override {}
    void destroy() override { TerminateProcess(process_, 0); }
    std::vector<std::string> save_file_dialog(const std::string&, const std::vector<std::string>&) override {
        return {};
    }

private:
    std::string title_;
    HANDLE process_;
};

class EdgeAppShell : public WindowShell {
public:
    void run(const WindowOptions& options, WindowAPI&, std::function<void(NativeWindow&)> on_init) override {
        const std::wstring edge = find_edge();
        if (edge.empty()) {
            run_in_default_browser(options);
            return;
        }
        const std::wstring profile = env(L"LOCALAPPDATA") + L"\\Brivanta\\EdgeProfile";
        std::wstring cmd = L"\"" + edge + L"\" --app=" + widen(options.url) + L" --window-size=" +
                           std::to_wstring(options.width) + L"," + std::to_wstring(options.height) +
                           L" --user-data-dir=\"" + profile + L"\" --no-first-run --no-default-browser-check";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(edge.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            log_error("[WINDOW] Microsoft Edge did not start (error " + std::to_string(GetLastError()) +
                      "); the page opens in the default browser");
            run_in_default_browser(options);
            return;
        }
        CloseHandle(pi.hThread);
        EdgeWindow window(options.title, pi.hProcess);
        if (on_init) on_init(window);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hProcess);
    }

private:
    static void run_in_default_browser(const WindowOptions& options) {
        const auto rc = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", widen(options.url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (rc <= 32) throw std::runtime_error("no browser could open " + options.url);
        const std::wstring text = L"Brivanta is running and its page is open in your browser:\n" +
                                  widen(options.url) + L"\n\nPress OK to end Brivanta.";
        MessageBoxW(nullptr, text.c_str(), widen(options.title).c_str(), MB_OK | MB_ICONINFORMATION);
    }
};

}  // namespace

std::unique_ptr<WindowShell> make_window_shell() { return std::make_unique<EdgeAppShell>(); }

}  // namespace bv

#endif  // _WIN32
