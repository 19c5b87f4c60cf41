// The Win32 integration file against real Win32 windows (run under Wine in the tests).
#include <windows.h>
#include <shobjidl.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"
#include "support/exe_path.h"

namespace {

namespace fs = std::filesystem;

// A window of this process, found by its title like the shell's windows are.
class TestWindow : public bv::NativeWindow {
public:
    // The title is the only thing that links this object to a real window, so it must equal the
    // one given to create_window.
    explicit TestWindow(std::string title) : title_(std::move(title)) {}
    std::string title() const override { return title_; }
    void set_title(const std::string& t) override { title_ = t; }
    std::pair<std::int64_t, std::int64_t> position() override { return {0, 0}; }
    void move(std::int64_t, std::int64_t) override {}
    void minimize() override {}
    void toggle_fullscreen() override {}
    void destroy() override {}
    std::vector<std::string> save_file_dialog(const std::string&, const std::vector<std::string>&) override {
        return {};
    }

private:
    std::string title_;
};

HWND create_window(const wchar_t* title) {
    // The static runs the registration once per process; registering the same class name a second
    // time would fail and return 0.
    static const ATOM cls = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"BrivantaPlatformTest";
        return RegisterClassW(&wc);
    }();
    EXPECT_NE(cls, 0);
    // Without WS_VISIBLE the window exists and can be found by title but is not shown. The result
    // is null when creation fails, for example without a display.
    return CreateWindowExW(0, L"BrivantaPlatformTest", title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

// The icon is expected in the same folder as the test executable.
fs::path icon_file() { return bv::executable_path().parent_path() / "Brivanta.ico"; }

TEST(PlatformWin32, IconGoesOnTheWindowFoundByTitleAndOnItsClass) {
    HWND hwnd = create_window(L"Brivanta icon test");
    if (!hwnd) GTEST_SKIP() << "no window can be created here (Wine without a display)";
    TestWindow window("Brivanta icon test");
    ASSERT_TRUE(fs::exists(icon_file())) << icon_file();

    EXPECT_TRUE(bv::platform::apply_window_icon(window, icon_file()));
    // WM_GETICON asks for the icons of this one window, GetClassLongPtrW for the icon of its
    // class; both places must have been filled.
    EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_NE(GetClassLongPtrW(hwnd, GCLP_HICON), 0);
    DestroyWindow(hwnd);
}

TEST(PlatformWin32, IconIsNotSetWithoutWindowOrIconFile) {
    struct Case {
        const char* name;
        bool window;
        fs::path icon;
    };
    // Each case takes away one precondition. The last uses the running executable: a file that
    // exists but is not in icon format.
    const Case cases[] = {
        {"no window of that title", false, icon_file()},
        {"icon file missing", true, icon_file().parent_path() / "missing.ico"},
        {"file is no icon", true, bv::executable_path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND hwnd = c.window ? create_window(L"Brivanta icon case") : nullptr;
        TestWindow window(c.window ? "Brivanta icon case" : "No such window title");
        EXPECT_FALSE(bv::platform::apply_window_icon(window, c.icon));
        if (hwnd) {
            // Only the window's own icon is checked, because the class is shared and may still
            // carry the icon set by the previous test.
            EXPECT_EQ(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), 0);
            // Destroyed in each round, so that the next search for the same title cannot find an
            // old window.
            DestroyWindow(hwnd);
        }
    }
}

TEST(PlatformWin32, AppIdentityIsSetAndTheRuntimeCheckPassesWithoutDialog) {
    // Returns (no message box, no exit): this shell does not need .NET.
    bv::platform::setup_app_identity();
    PWSTR id = nullptr;
    // On success the system allocates the string, and the caller has to release it with
    // CoTaskMemFree.
    const HRESULT hr = GetCurrentProcessExplicitAppUserModelID(&id);
    if (hr == E_NOTIMPL) GTEST_SKIP() << "the system does not report the application identity (Wine)";
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(std::wstring(id).rfind(L"Brivanta.", 0), 0u);
    CoTaskMemFree(id);
}

}  // namespace
