// WindowAPI: the native functions the page calls to move, minimize, switch to full screen
// and close its frameless window, and to save an exported CSV file.
//
// The bridge knows nothing of the window system: it works on a NativeWindow, which the
// shell hands over once its event loop runs (set_window). Until then every function
// behaves as with no window. The page reaches the bridge through WindowAPI::call, by
// function name with a JSON array of arguments; the result is a JSON value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "native_window.h"
#include "support/json_text.h"

namespace bv {

// A call the page made wrongly (unknown function, wrong number of arguments). The shell
// reports it to the page like any other failure of a call.
struct BridgeCallError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* SAVE_DIALOG_SUGGESTED_NAME = "backtest_results.csv";
inline const std::vector<std::string> SAVE_DIALOG_FILTERS = {"CSV Files (*.csv)", "All files (*.*)"};

class WindowAPI {
public:
    // How close() ends the process. The default ends it at once; tests pass a fake.
    using ExitProcess = std::function<void(int status)>;

    explicit WindowAPI(ExitProcess exit_process = {});

    void set_window(NativeWindow* w);

    void set_title(const ojson& title);
    void start_drag_session(const ojson& x, const ojson& y);
    void drag_to(const ojson& current_x, const ojson& current_y);
    void minimize();
    void toggle_maximize();
    void close();
    ojson get_position();
    bool save_csv_dialog(const ojson& content);

    // Calls the function `name` with the arguments of the array `args` and returns its
    // result as JSON (null for functions without result). Throws on a failure that the
    // function does not catch, and BridgeCallError on a malformed call.
    ojson call(std::string_view name, const ojson& args);

    // Written by the shell's initialisation thread, read by the page's calls.
    std::atomic<NativeWindow*> window{nullptr};
    std::int64_t drag_start_mouse_x = 0;
    std::int64_t drag_start_mouse_y = 0;
    std::int64_t drag_start_win_x = 0;
    std::int64_t drag_start_win_y = 0;

private:
    ExitProcess exit_process_;
};

// The names of the functions the page may call (set_window is not one of them).
const std::vector<std::string>& bridge_function_names();

}  // namespace bv
