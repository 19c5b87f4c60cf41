/*
 * Turns calls from the page, given as a name and a JSON array, into operations on the current
 * NativeWindow. WindowAPI::call looks the name up in a table, checks the arguments and runs the
 * entry. Each window operation loads the atomic pointer once and works on that copy, so a
 * concurrent set_window cannot switch windows halfway. Dragging takes two steps:
 * start_drag_session stores the pointer and window positions, and drag_to moves the window
 * relative to them.
 */
#include "window_bridge.h"

#include <array>
#include <limits>

#include "process_exit.h"
#include "support/fsutil.h"
#include "support/log.h"
#include "support/values.h"

namespace bv {

namespace {

// a + b and a - b without overflow; an overflow is a failure like a bad argument.
std::int64_t checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // The builtin returns true on overflow; r then holds the wrapped value and must not be used.
    if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("window position out of range");
    return r;
}

std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) throw std::overflow_error("pointer offset out of range");
    return r;
}

// The kind of a JSON value, for failure texts.
const char* json_kind(const ojson& v) {
    switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return "a boolean";
    case ojson::value_t::string: return "text";
    case ojson::value_t::array: return "an array";
    case ojson::value_t::object: return "an object";
    // Signed, unsigned and floating-point numbers are separate types in the library and all land
    // here.
    default: return "a number";
    }
}

}  // namespace

// Calling an empty std::function throws, so an empty argument is replaced by one that calls
// end_process.
WindowAPI::WindowAPI(ExitProcess exit_process)
    : exit_process_(exit_process ? std::move(exit_process) : ExitProcess([](int status) { end_process(status); })) {}

void WindowAPI::set_window(NativeWindow* w) { window.store(w); }

void WindowAPI::set_title(const ojson& title) {
    NativeWindow* w = window.load();
    if (!w) return;
    // Checked after the window, so without a window even a wrong type is ignored.
    if (!title.is_string())
        throw std::invalid_argument(std::string("the title must be text, not ") + json_kind(title));
    w->set_title(title.get_ref<const std::string&>());
}

void WindowAPI::start_drag_session(const ojson& x, const ojson& y) {
    NativeWindow* w = window.load();
    if (!w) return;
    // Both values are converted before either is stored, so an argument that fails to convert
    // leaves the previous start values as they were.
    std::int64_t mx = values::to_int(x);
    std::int64_t my = values::to_int(y);
    drag_start_mouse_x = mx;
    drag_start_mouse_y = my;
    auto [wx, wy] = w->position();
    drag_start_win_x = wx;
    drag_start_win_y = wy;
}

void WindowAPI::drag_to(const ojson& current_x, const ojson& current_y) {
    NativeWindow* w = window.load();
    if (!w) return;
    try {
        // The offset is taken from the session's start, not from the last step, so a skipped step
        // adds no error. With the pointer started at 100 and the window at 40, a pointer at 130
        // gives 30 and moves the window to 70.
        std::int64_t dx = checked_sub(values::to_int(current_x), drag_start_mouse_x);
        std::int64_t dy = checked_sub(values::to_int(current_y), drag_start_mouse_y);
        w->move(checked_add(drag_start_win_x, dx), checked_add(drag_start_win_y, dy));
    } catch (...) {
        // A drag step that cannot be made is skipped; the next pointer position follows.
    }
}

void WindowAPI::minimize() {
    NativeWindow* w = window.load();
    if (!w) return;
    try {
        w->minimize();
    } catch (...) {
    }
}

void WindowAPI::toggle_maximize() {
    NativeWindow* w = window.load();
    if (!w) return;
    try {
        w->toggle_fullscreen();
    } catch (...) {
    }
}

void WindowAPI::close() {
    if (NativeWindow* w = window.load()) {
        try {
            w->destroy();
        } catch (...) {
        }
    }
    // Runs also without a window and after a destroy that threw, so the exit is requested either
    // way.
    exit_process_(0);
}

ojson WindowAPI::get_position() {
    NativeWindow* w = window.load();
    if (!w) return ojson::array({0, 0});
    auto [x, y] = w->position();
    return ojson::array({x, y});
}

bool WindowAPI::save_csv_dialog(const ojson& content) {
    NativeWindow* w = window.load();
    if (!w) return false;
    try {
        std::vector<std::string> paths = w->save_file_dialog(SAVE_DIALOG_SUGGESTED_NAME, SAVE_DIALOG_FILTERS);
        // With no path chosen the call ends before the content is looked at, and nothing is
        // logged.
        if (paths.empty()) return false;
        if (!content.is_string())
            throw std::invalid_argument(std::string("the content must be text, not ") + json_kind(content));
        // The text's UTF-8 bytes as they are: row ends are never translated.
        fsutil::atomic_write(paths.front(), content.get_ref<const std::string&>());
        return true;
    } catch (const std::exception& e) {
        log_line(std::string("Error saving CSV: ") + e.what());
        return false;
    }
}

namespace {

struct BridgeFunction {
    const char* name;
    std::size_t arity;
    ojson (*invoke)(WindowAPI&, const ojson& args);
};

// The entries index p without checking, so they rely on call having compared the array's size with
// arity. Functions without a result return a default ojson, which is null.
const std::array<BridgeFunction, 8> BRIDGE_FUNCTIONS = {{
    {"set_title", 1, [](WindowAPI& a, const ojson& p) { a.set_title(p[0]); return ojson(); }},
    {"start_drag_session", 2, [](WindowAPI& a, const ojson& p) { a.start_drag_session(p[0], p[1]); return ojson(); }},
    {"drag_to", 2, [](WindowAPI& a, const ojson& p) { a.drag_to(p[0], p[1]); return ojson(); }},
    {"minimize", 0, [](WindowAPI& a, const ojson&) { a.minimize(); return ojson(); }},
    {"toggle_maximize", 0, [](WindowAPI& a, const ojson&) { a.toggle_maximize(); return ojson(); }},
    {"close", 0, [](WindowAPI& a, const ojson&) { a.close(); return ojson(); }},
    {"get_position", 0, [](WindowAPI& a, const ojson&) { return a.get_position(); }},
    {"save_csv_dialog", 1, [](WindowAPI& a, const ojson& p) { return ojson(a.save_csv_dialog(p[0])); }},
}};

}  // namespace

// Built from the table on first use, so an entry added there appears here too.
const std::vector<std::string>& bridge_function_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& f : BRIDGE_FUNCTIONS) v.emplace_back(f.name);
        return v;
    }();
    return names;
}

// The name is checked first, then the list type, then the count: drag_to with one argument fails
// with "drag_to() takes 2 arguments (1 given)".
ojson WindowAPI::call(std::string_view name, const ojson& args) {
    for (const auto& f : BRIDGE_FUNCTIONS) {
        if (name != f.name) continue;
        if (!args.is_array()) throw BridgeCallError(std::string(f.name) + "(): the arguments must be a list");
        if (args.size() != f.arity)
            throw BridgeCallError(std::string(f.name) + "() takes " + std::to_string(f.arity) + " argument" +
                                  (f.arity == 1 ? "" : "s") + " (" + std::to_string(args.size()) + " given)");
        return f.invoke(*this, args);
    }
    throw BridgeCallError("no window function named '" + std::string(name) + "'");
}

}  // namespace bv
