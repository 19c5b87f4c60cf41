// The window shell: one frameless web-view window showing the page, with the bridge
// exposed to the page's script. GTK + WebKitGTK on Linux (shell_gtk.cpp); without WebKit
// a console stand-in (shell_console.cpp). A Windows shell hosting the WebView2 control
// implements the same interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "native_window.h"
#include "window_bridge.h"

namespace bv {

struct WindowOptions {
    std::string title;
    std::string url;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    std::string background_color;   // "#rrggbb", shown until the page paints
    bool frameless = false;         // no native title bar and border
    bool easy_drag = false;         // the shell's own drag-anywhere for frameless windows
    bool debug = false;             // developer tools in the window
    std::string renderer;           // renderer requested where the shell offers several
};

class WindowShell {
public:
    virtual ~WindowShell() = default;

    // Creates the window with `bridge` exposed to the page and runs the event loop until
    // the window is gone. Once the loop runs, calls `on_init` with the window, once, on a
    // thread of its own. Throws when the shell cannot start.
    virtual void run(const WindowOptions& options, WindowAPI& bridge,
                     std::function<void(NativeWindow&)> on_init) = 0;
};

std::unique_ptr<WindowShell> make_window_shell();

}  // namespace bv
