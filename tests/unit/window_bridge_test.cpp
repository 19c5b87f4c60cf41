// The window bridge against a fake window, the start-failure rules and the icon thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "start_failure.h"
#include "window_bridge.h"
#include "window_icon.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

// A window that records what is done to it. `fail_*` make an operation throw.
class FakeWindow : public NativeWindow {
public:
    // The expected positions in the drag tests are offsets from this starting point of (500, 300).
    std::int64_t x = 500, y = 300;
    std::string title_text = "Brivanta";
    int minimized = 0, fullscreen_toggles = 0, destroyed = 0;
    bool fail_move = false, fail_minimize = false, fail_fullscreen = false, fail_destroy = false,
         fail_title = false, fail_position = false, fail_dialog = false;
    // Left empty, this is what a cancelled dialog returns.
    std::vector<std::string> dialog_result;
    // Has no value until the dialog is asked for, so a test can tell "never called" from an empty
    // suggestion.
    std::optional<std::string> dialog_name;
    std::vector<std::string> dialog_filters;

    std::string title() const override { return title_text; }
    void set_title(const std::string& t) override {
        // The failure comes before the change, so a refused operation leaves the recorded state as
        // it was. The other operations follow the same order.
        if (fail_title) throw std::runtime_error("title refused");
        title_text = t;
    }
    std::pair<std::int64_t, std::int64_t> position() override {
        if (fail_position) throw std::runtime_error("no position");
        return {x, y};
    }
    void move(std::int64_t nx, std::int64_t ny) override {
        if (fail_move) throw std::runtime_error("move refused");
        x = nx;
        y = ny;
    }
    void minimize() override {
        if (fail_minimize) throw std::runtime_error("minimize refused");
        ++minimized;
    }
    void toggle_fullscreen() override {
        if (fail_fullscreen) throw std::runtime_error("fullscreen refused");
        ++fullscreen_toggles;
    }
    void destroy() override {
        if (fail_destroy) throw std::runtime_error("destroy refused");
        ++destroyed;
    }
    std::vector<std::string> save_file_dialog(const std::string& suggested,
                                              const std::vector<std::string>& filters) override {
        // The request is recorded before a failure is raised, so the name and filters can be read
        // even after a dialog that throws.
        dialog_name = suggested;
        dialog_filters = filters;
        if (fail_dialog) throw std::runtime_error("no dialog today");
        return dialog_result;
    }
};

// close() must not return in the real program; the fake exit throws so that nothing
// after it runs in the test either.
struct ProcessEnded {
    int status;
};

// The exit callback captures this and the bridge is given the address of window, so a Bridge must
// stay where it was constructed.
struct Bridge {
    std::vector<int> exits;
    WindowAPI api{[this](int status) {
        // Recorded before the throw, so the status can still be checked once ProcessEnded has been
        // caught.
        exits.push_back(status);
        throw ProcessEnded{status};
    }};
    FakeWindow window;
    Bridge() { api.set_window(&window); }
};

// Going through array_t makes the arguments a JSON array for any list, including the empty one
// passed to functions without parameters.
ojson args(std::initializer_list<ojson> values) { return ojson(ojson::array_t(values)); }

// ---------------------------------------------------------------------------------------
// Dragging: the window follows the pointer relative to where the session started.

TEST(WindowBridgeDrag, FollowsThePointerFromTheSessionStart) {
    struct Case {
        const char* what;
        ojson start_x, start_y, to_x, to_y;
        std::int64_t want_x, want_y;
    };
    // The new position is the window's start plus the pointer's travel: 500 + (130 - 100) = 530
    // and 300 + (90 - 100) = 290. Each pointer value is made an integer before the subtraction, so
    // the third row gives 500 + (-20 - 100) = 380; rounding -20.9 down to -21 would give 379. In
    // the last row true is 1 and false is 0, hence 500 + (31 - 1) and 300 + (11 - 0).
    const Case cases[] = {
        {"integers", 100, 100, 130, 90, 530, 290},
        {"reals truncate toward zero", 100, 100, 130.9, 90.9, 530, 290},
        {"negative reals truncate toward zero", 100.7, 100.2, -20.9, 50, 380, 250},
        {"integer texts", "100", " 100 ", "130", "90", 530, 290},
        {"booleans count as 0 and 1", true, false, 31, 11, 530, 311},
    };
    for (const auto& c : cases) {
        // A fresh bridge per case puts the window back at (500, 300) and clears the stored
        // session.
        Bridge b;
        b.api.call("start_drag_session", args({c.start_x, c.start_y}));
        b.api.call("drag_to", args({c.to_x, c.to_y}));
        EXPECT_EQ(b.window.x, c.want_x) << c.what;
        EXPECT_EQ(b.window.y, c.want_y) << c.what;
    }
}

TEST(WindowBridgeDrag, EachStepIsRelativeToTheStartNotToTheLastMove) {
    Bridge b;
    b.api.start_drag_session(100, 100);
    b.api.drag_to(130, 90);
    // Measured from the session start this is 500 + (140 - 100) = 540 and 300 + (120 - 100) = 320.
    // Adding the same travel to the position left by the previous move would give 570 and 310.
    b.api.drag_to(140, 120);
    EXPECT_EQ(b.window.x, 540);
    EXPECT_EQ(b.window.y, 320);
    // A new session starts from where the window now stands.
    b.api.start_drag_session(0, 0);
    // The session began with the window at (540, 320) and the pointer at 0, so x becomes 540 - 40
    // = 500 and y stays.
    b.api.drag_to(-40, 0);
    EXPECT_EQ(b.window.x, 500);
    EXPECT_EQ(b.window.y, 320);
}

TEST(WindowBridgeDrag, DragWithoutSessionUsesTheZeros) {
    Bridge b;
    // With no session the stored window and pointer starts are all 0, so the pointer position
    // itself becomes the window position and the window jumps away from (500, 300).
    b.api.drag_to(15, 25);
    EXPECT_EQ(b.window.x, 15);
    EXPECT_EQ(b.window.y, 25);
}

TEST(WindowBridgeDrag, BadValuesFailStartButAreSwallowedByDragTo) {
    // Covers null, texts that are not whole numbers, containers, and a number that no integer can
    // represent.
    const ojson bad_values[] = {nullptr, "1.5", "abc", "", ojson::array(), ojson::object(),
                                std::numeric_limits<double>::infinity()};
    for (const ojson& bad : bad_values) {
        Bridge b;
        EXPECT_ANY_THROW(b.api.call("start_drag_session", args({bad, 100}))) << bad.dump();
        // The bad value is also tried as the second argument: a valid first coordinate must not be
        // stored before the second has been converted.
        EXPECT_ANY_THROW(b.api.call("start_drag_session", args({100, bad}))) << bad.dump();
        // The failed session stored nothing.
        EXPECT_EQ(b.api.drag_start_win_x, 0);
        EXPECT_EQ(b.api.drag_start_mouse_x, 0);

        b.api.start_drag_session(100, 100);
        // drag_to answers null as it does on success, so the page cannot tell that the step was
        // dropped. One bad coordinate cancels the whole step: the valid one does not move the
        // window either.
        EXPECT_EQ(b.api.call("drag_to", args({bad, 90})), ojson()) << bad.dump();
        EXPECT_EQ(b.api.call("drag_to", args({130, bad})), ojson()) << bad.dump();
        EXPECT_EQ(b.window.x, 500) << bad.dump();
        EXPECT_EQ(b.window.y, 300) << bad.dump();
    }
}

TEST(WindowBridgeDrag, OffsetsBeyondTheIntegerRangeAreSkipped) {
    Bridge b;
    b.api.start_drag_session(-9'000'000'000'000'000'000LL, 0);
    // The travel would be 9e18 - (-9e18) = 1.8e19, above the 64-bit signed maximum of about
    // 9.22e18. The step is dropped as a whole: y stays at 300 although its own travel of 10 would
    // fit.
    b.api.drag_to(9'000'000'000'000'000'000LL, 10);
    EXPECT_EQ(b.window.x, 500);
    EXPECT_EQ(b.window.y, 300);
}

TEST(WindowBridgeDrag, FailuresOfTheWindow) {
    Bridge b;
    b.window.fail_move = true;
    b.api.start_drag_session(100, 100);
    // A move that fails is swallowed, whereas a session cannot start without the window's
    // position, so that error is passed on.
    EXPECT_NO_THROW(b.api.drag_to(130, 90));
    b.window.fail_position = true;
    EXPECT_ANY_THROW(b.api.start_drag_session(1, 1));
}

// ---------------------------------------------------------------------------------------
// Before the shell hands the window over, every function behaves as with no window.

TEST(WindowBridgeNoWindow, EveryFunctionBehavesAsWithoutWindow) {
    struct Case {
        const char* name;
        ojson arguments;
        ojson want;
    };
    // The answers match what each function gives otherwise: null for the commands, a pair of zeros
    // for the position and false for a save that did not happen. The drag session with "abc" and
    // null shows that arguments are not converted while there is no window, since the conversion
    // would throw.
    const Case cases[] = {
        {"set_title", args({"Otro"}), nullptr},
        {"set_title", args({42}), nullptr},   // not even looked at
        {"start_drag_session", args({100, 100}), nullptr},
        {"start_drag_session", args({"abc", nullptr}), nullptr},
        {"drag_to", args({130, 90}), nullptr},
        {"minimize", args({}), nullptr},
        {"toggle_maximize", args({}), nullptr},
        {"get_position", args({}), ojson::array({0, 0})},
        {"save_csv_dialog", args({"a,b\r\n"}), false},
    };
    for (const auto& c : cases) {
        std::vector<int> exits;
        // This exit only records and returns, so an unexpected call to it shows up in the list
        // rather than as an exception.
        WindowAPI api([&](int s) { exits.push_back(s); });
        EXPECT_EQ(api.call(c.name, c.arguments), c.want) << c.name << c.arguments.dump();
        // Holds even for the session started with valid coordinates: without a window nothing is
        // stored.
        EXPECT_EQ(api.drag_start_mouse_x, 0) << c.name;
        EXPECT_EQ(api.drag_start_win_x, 0) << c.name;
        EXPECT_TRUE(exits.empty()) << c.name;
    }
}

TEST(WindowBridgeNoWindow, CloseStillEndsTheProcess) {
    std::vector<int> exits;
    WindowAPI api([&](int s) { exits.push_back(s); });
    api.call("close", args({}));
    // The missing window only removes the destroy step; the exit is still requested once, with
    // status 0.
    EXPECT_EQ(exits, std::vector<int>{0});
}

// ---------------------------------------------------------------------------------------
// The other functions with a window.

TEST(WindowBridgeWindow, TitleMinimizeFullScreenAndPosition) {
    Bridge b;
    EXPECT_EQ(b.api.call("set_title", args({"Brivanta · EUR_USD"})), ojson());
    EXPECT_EQ(b.window.title_text, "Brivanta · EUR_USD");
    b.api.call("minimize", args({}));
    b.api.call("toggle_maximize", args({}));
    b.api.call("toggle_maximize", args({}));
    EXPECT_EQ(b.window.minimized, 1);
    // toggle_maximize acts through the window's full-screen toggle, so two calls are two toggles
    // and no maximized state is involved.
    EXPECT_EQ(b.window.fullscreen_toggles, 2);
    EXPECT_EQ(b.api.call("get_position", args({})), ojson::array({500, 300}));
}

TEST(WindowBridgeWindow, WhichFailuresReachThePage) {
    Bridge b;
    b.window.fail_minimize = b.window.fail_fullscreen = true;
    // Failures of minimize and toggle_maximize stay inside the bridge, while those of set_title
    // and get_position reach the caller.
    EXPECT_NO_THROW(b.api.call("minimize", args({})));
    EXPECT_NO_THROW(b.api.call("toggle_maximize", args({})));
    b.window.fail_title = true;
    EXPECT_THROW(b.api.call("set_title", args({"x"})), std::runtime_error);
    // Cleared so that the next failure can only come from the argument: 42 is not text, and with a
    // window present it is checked.
    b.window.fail_title = false;
    EXPECT_ANY_THROW(b.api.call("set_title", args({42})));
    b.window.fail_position = true;
    EXPECT_ANY_THROW(b.api.call("get_position", args({})));
}

TEST(WindowBridgeWindow, CloseDestroysThenEndsWithStatusZeroEvenWhenDestroyFails) {
    for (bool fail : {false, true}) {
        Bridge b;
        b.window.fail_destroy = fail;
        // ProcessEnded must be what comes out in both rounds; a failure in destroy is swallowed so
        // that the exit is still reached.
        EXPECT_THROW(b.api.call("close", args({})), ProcessEnded);
        // The fake throws before it counts, so a failed destroy leaves the counter at 0.
        EXPECT_EQ(b.window.destroyed, fail ? 0 : 1);
        EXPECT_EQ(b.exits, std::vector<int>{0});
    }
}

TEST(WindowBridgeWindow, MalformedCallsFail) {
    Bridge b;
    // Only the functions meant for the page can be called by name; set_window is a public method
    // but is refused here like an unknown name.
    EXPECT_THROW(b.api.call("set_window", args({})), BridgeCallError);
    EXPECT_THROW(b.api.call("eval", args({"1"})), BridgeCallError);
    // The number of arguments must match exactly, so one too few and one too many both fail, and
    // the arguments must come as an array.
    EXPECT_THROW(b.api.call("drag_to", args({1})), BridgeCallError);
    EXPECT_THROW(b.api.call("minimize", args({1})), BridgeCallError);
    EXPECT_THROW(b.api.call("get_position", ojson::object()), BridgeCallError);
    // The calls were rejected before they touched the window.
    EXPECT_EQ(b.window.x, 500);
    EXPECT_EQ(b.window.minimized, 0);
}

// ---------------------------------------------------------------------------------------
// Saving the CSV export.

class SaveCsv : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        // The test's own name is part of the folder name, so tests of this fixture do not share
        // files.
        dir = fs::temp_directory_path() /
              ("bv_save_csv_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted earlier run may have left, which would upset the checks for
        // an empty folder.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string bytes_of(const fs::path& p) {
        // Binary mode keeps "\r\n" as two bytes on Windows, where a text stream would turn it into
        // "\n" and hide a difference.
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(SaveCsv, WritesTheExactBytesWithTheirRowEnds) {
    Bridge b;
    const fs::path target = dir / "mine.csv";
    b.window.dialog_result = {target.string()};
    // Mixes CRLF row ends, a lone "\n" inside a quoted field and multi-byte UTF-8, so any newline
    // translation or re-encoding changes the bytes.
    const std::string content = "Ticket,Símbolo\r\n1,EUR_USD \xE2\x82\xAC\r\n2,\"a\nb\"\r\n";
    EXPECT_EQ(b.api.call("save_csv_dialog", args({content})), true);
    EXPECT_EQ(bytes_of(target), content);
    EXPECT_EQ(b.window.dialog_name, "backtest_results.csv");
    EXPECT_EQ(b.window.dialog_filters, (std::vector<std::string>{"CSV Files (*.csv)", "All files (*.*)"}));
}

TEST_F(SaveCsv, ReplacesAnExistingFileAndTakesTheFirstOfSeveralPaths) {
    Bridge b;
    const fs::path first = dir / "first.csv", second = dir / "second.csv";
    // The old content is longer than the new, so a write that did not truncate the file would
    // leave a visible tail.
    std::ofstream(first) << "an older and longer content\n";
    b.window.dialog_result = {first.string(), second.string()};
    EXPECT_TRUE(b.api.save_csv_dialog("x\r\n"));
    EXPECT_EQ(bytes_of(first), "x\r\n");
    EXPECT_FALSE(fs::exists(second));
}

TEST_F(SaveCsv, CancelAnswersFalseAndWritesNothing) {
    Bridge b;
    testing::internal::CaptureStdout();
    // dialog_result is still empty, which means cancelled. That is an ordinary outcome, so unlike
    // the failures below it prints nothing.
    EXPECT_EQ(b.api.call("save_csv_dialog", args({"a\r\n"})), false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SaveCsv, FailuresAreLoggedAndAnswerFalse) {
    struct Case {
        const char* what;
        bool dialog_fails;
        std::string path;
        ojson content;
        std::string log_contains;
    };
    const Case cases[] = {
        {"dialog fails", true, "", "a", "no dialog today"},
        {"folder missing", false, (dir / "missing" / "x.csv").string(), "a", "No such file or directory"},
        {"content is no text", false, (dir / "n.csv").string(), 12, "must be text"},
    };
    for (const auto& c : cases) {
        Bridge b;
        b.window.fail_dialog = c.dialog_fails;
        // The path is left unset for the failing dialog, which throws before it would return one.
        if (!c.path.empty()) b.window.dialog_result = {c.path};
        testing::internal::CaptureStdout();
        EXPECT_EQ(b.api.call("save_csv_dialog", args({c.content})), false) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(out.rfind("Error saving CSV: ", 0), 0u) << c.what << ": " << out;
        EXPECT_NE(out.find(c.log_contains), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(out.back(), '\n');
    }
    // Content that is not text must be refused before the target is opened; otherwise an empty
    // n.csv would remain here.
    EXPECT_TRUE(fs::is_empty(dir));
}

// ---------------------------------------------------------------------------------------
// Failure to start the window shell.

TEST(StartFailure, ClassificationOnTheLowerCasedText) {
    struct Case {
        const char* text;
        StartFailure want;
    };
    // The order of the checks matters: the second text contains both "coreclr" and "edge", and the
    // .NET test has to come first. The generic class is what remains when no marker is found,
    // including for an empty text.
    const Case cases[] = {
        {"Failed to load HOSTFXR", StartFailure::dotnet_interop},
        {"coreclr initialisation failed (edge)", StartFailure::dotnet_interop},   // first test wins
        {"WebView2 runtime not found", StartFailure::webview2},
        {"Microsoft EDGE is not installed", StartFailure::webview2},
        {"knowledge base outdated", StartFailure::webview2},   // "edge" inside a word counts
        {"GTK cannot open a display for the window", StartFailure::generic},
        {"", StartFailure::generic},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_start_failure(c.text), c.want) << c.text;
}

TEST(StartFailure, WhatEachClassLeadsTo) {
    struct Case {
        const char* text;
        int want_status;
        std::vector<std::string> want_calls;
    };
    // The .NET class runs its check and ends with status 0, the other two report and end with 1.
    // The generic message carries the original text: "GONE" keeps its capitals although
    // classification works on a lower-cased form.
    const Case cases[] = {
        {"hostfxr missing", 0, {"check"}},
        {"WebView2 Loader failed", 1, {"webview2"}},
        {"Display :0 GONE", 1, {"error:Error crítico al iniciar: Display :0 GONE"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> calls;
        // The callbacks are given by position: runtime check, WebView2 report, general error. Each
        // one leaves a mark, so the comparison also proves that the other two were not run.
        StartFailureActions actions{[&] { calls.push_back("check"); }, [&] { calls.push_back("webview2"); },
                                    [&](const std::string& text) { calls.push_back("error:" + text); }};
        EXPECT_EQ(handle_start_failure(c.text, actions), c.want_status) << c.text;
        EXPECT_EQ(calls, c.want_calls) << c.text;
    }
}

// ---------------------------------------------------------------------------------------
// The icon thread.

TEST(WindowIcon, OutcomesAndTheirLines) {
    const fs::path icon = fs::temp_directory_path() / "bv_window_icon_test.ico";
    // The content need not be a real icon: the file only has to exist, since the step that would
    // load it is replaced below.
    std::ofstream(icon) << "icon";
    struct Case {
        const char* what;
        fs::path file;
        int apply_result;   // 1 set, 0 nothing to set it on, -1 throws
        std::string want_line;
        int want_apply_calls;
    };
    const fs::path missing = fs::temp_directory_path() / "bv_no_such_dir" / "Brivanta.ico";
    // A missing file is reported without calling the apply step, hence 0 calls. When the step
    // finds nothing to set the icon on, no line is printed, and an exception from it becomes a
    // warning line instead of leaving the function.
    const Case cases[] = {
        {"missing file", missing, 1, "\u274C Icono no encontrado: " + missing.string() + "\n", 0},
        {"set", icon, 1, "\u2705 Icono inyectado exitosamente (Instancia + Clase).\n", 1},
        {"no window", icon, 0, "", 1},
        {"failure", icon, -1, "\u26A0\uFE0F Error al forzar icono: bad icon\n", 1},
    };
    for (const auto& c : cases) {
        FakeWindow window;
        int calls = 0;
        testing::internal::CaptureStdout();
        force_icon_aggressive(window, c.file, [&](NativeWindow& w, const fs::path& f) {
            ++calls;
            // The window and the path must be handed on unchanged; the address comparison rules
            // out a copy.
            EXPECT_EQ(&w, &window);
            EXPECT_EQ(f, c.file);
            if (c.apply_result < 0) throw std::runtime_error("bad icon");
            return c.apply_result == 1;
        });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want_line) << c.what;
        EXPECT_EQ(calls, c.want_apply_calls) << c.what;
    }
    fs::remove(icon);
}

}  // namespace
}  // namespace bv
