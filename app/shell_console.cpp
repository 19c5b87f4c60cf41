// Stand-in for the window shell in builds without WebKitGTK (headless machines): the
// server runs and the page can be opened in a browser. The window functions are then
// unavailable, as a browser has no bridge.
#if !BRIVANTA_HAVE_WEBKIT && !defined(_WIN32)

#include <unistd.h>

#include "support/log.h"
#include "window_shell.h"

namespace bv {

namespace {

class ConsoleShell : public WindowShell {
public:
    void run(const WindowOptions& options, WindowAPI&, std::function<void(NativeWindow&)>) override {
        log_line("Brivanta was built without WebKitGTK: open " + options.url + " in a browser.");
        // Serves until the process is interrupted.
        for (;;) pause();
    }
};

}  // namespace

std::unique_ptr<WindowShell> make_window_shell() { return std::make_unique<ConsoleShell>(); }

}  // namespace bv

#endif
