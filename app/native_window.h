// The window as the bridge and the icon code see it. Each window system (GTK here, a
// WebView2 host on Windows) implements it; the tests use a fake. Standard headers only,
// so the Win32 file can include it when compiled on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bv {

class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    virtual std::string title() const = 0;
    virtual void set_title(const std::string& title) = 0;

    // Screen position of the window's top-left corner, in pixels.
    virtual std::pair<std::int64_t, std::int64_t> position() = 0;
    virtual void move(std::int64_t x, std::int64_t y) = 0;

    virtual void minimize() = 0;
    // Full screen on, or back to the size and place the window had before.
    virtual void toggle_fullscreen() = 0;
    virtual void destroy() = 0;

    // A native save-file dialog. `filters` are labels such as "CSV Files (*.csv)": the
    // patterns stand in the parentheses. Returns the chosen paths; none when cancelled.
    virtual std::vector<std::string> save_file_dialog(const std::string& suggested_name,
                                                      const std::vector<std::string>& filters) = 0;

    // The native window handle (an HWND on Windows) when the window system exposes one,
    // else 0.
    virtual std::uintptr_t native_handle() const { return 0; }

    // Sets the window's icon, and the default icon of the application's windows, from an
    // icon file. Returns false when there is nothing to set it on; throws on failure.
    virtual bool set_icon(const std::filesystem::path& /*icon_file*/) { return false; }
};

}  // namespace bv
