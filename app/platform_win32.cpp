// Windows: application identity, the .NET runtime check, the start-up message boxes and
// the window icon through Win32.
#ifdef _WIN32

#include "platform.h"

#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <string>
#include <string_view>

#include "dialog_texts.h"
#include "process_exit.h"
#include "support/win_text.h"

namespace bv::platform {

namespace {

constexpr const wchar_t* APP_USER_MODEL_ID = L"Brivanta.Lumiscope.Clone.v1.0";

// The window shell of this build hosts the WebView2 control natively (through the
// WebView2 loader), not on .NET: nothing of .NET is loaded into the process, so the .NET
// Desktop Runtime is not needed and the check passes without looking for it. Demanding a
// runtime that nothing uses would only keep users from starting the program. A shell
// hosted on .NET sets this to true, and the probe below then decides.
constexpr bool SHELL_HOSTED_ON_DOTNET = false;

// A message box without owner window; returns its answer (IDYES, IDNO, IDOK...).
int message_box(std::string_view title, std::string_view text, UINT type) {
    return MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), type);
}

void open_in_browser(std::string_view url) {
    ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// The .NET 6 Desktop Runtime is installed when its shared framework folder holds a 6.x
// version beside the dotnet host.
bool desktop_runtime_installed() {
    wchar_t program_files[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ProgramFiles", program_files, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    const std::wstring pattern = std::wstring(program_files) + L"\\dotnet\\shared\\Microsoft.WindowsDesktop.App\\6.*";
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool any = false;
    do {
        any = any || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } while (!any && FindNextFileW(h, &found));
    FindClose(h);
    return any;
}

}  // namespace

void load_dotnet_assemblies() {
    // Nothing to load: see SHELL_HOSTED_ON_DOTNET.
}

void setup_app_identity() {
    // Windows then shows the process as an application of its own (taskbar button, icon,
    // pinning). A failure changes nothing else.
    (void)SetCurrentProcessExplicitAppUserModelID(APP_USER_MODEL_ID);
    check_dotnet_runtime();
}

void check_dotnet_runtime() {
    if (!SHELL_HOSTED_ON_DOTNET) return;
    if (desktop_runtime_installed()) return;
    if (message_box(DOTNET_DIALOG_TITLE, DOTNET_DIALOG_TEXT, MB_YESNO | MB_ICONEXCLAMATION) == IDYES)
        open_in_browser(DOTNET_DOWNLOAD_URL);
    end_process(1);
}

void show_webview2_dialog() {
    if (message_box(WEBVIEW2_DIALOG_TITLE, WEBVIEW2_DIALOG_TEXT, MB_YESNO | MB_ICONEXCLAMATION) == IDYES)
        open_in_browser(WEBVIEW2_DOWNLOAD_URL);
}

void show_start_error_dialog(const std::string& text) {
    message_box(START_ERROR_TITLE, text, MB_OK | MB_ICONERROR);
}

bool apply_window_icon(NativeWindow& window, const std::filesystem::path& icon_file) {
    HWND hwnd = reinterpret_cast<HWND>(window.native_handle());
    if (!hwnd) hwnd = FindWindowW(nullptr, widen(window.title()).c_str());
    if (!hwnd) return false;
    // Loaded at the file's own size; the handle lives as long as the process.
    HANDLE icon = LoadImageW(nullptr, icon_file.wstring().c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE);
    if (!icon) return false;
    const auto icon_param = reinterpret_cast<LPARAM>(icon);
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, icon_param);
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, icon_param);
    SetClassLongPtrW(hwnd, GCLP_HICON, static_cast<LONG_PTR>(icon_param));
    SetClassLongPtrW(hwnd, GCLP_HICONSM, static_cast<LONG_PTR>(icon_param));
    UpdateWindow(hwnd);
    return true;
}

}  // namespace bv::platform

#endif  // _WIN32
