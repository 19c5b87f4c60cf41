// brivanta: the desktop app. Sets the server up, runs it on a background thread, then
// shows the page in a frameless window until the window is gone. One command-line
// option: --data-dir DIR, the folder of the working files (see server/data_dir.h).
//
// On Windows the server's event loop is the select-style reactor rather than I/O
// completion ports: the build defines BOOST_ASIO_DISABLE_IOCP for every Asio user.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform.h"
#include "process_exit.h"
#include "server/data_dir.h"
#include "server/server_setup.h"
#include "start_failure.h"
#include "support/exe_path.h"
#include "support/log.h"
#include "window_bridge.h"
#include "window_icon.h"
#include "window_shell.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned short SERVER_PORT = 8765;
constexpr const char* PAGE_URL = "http://127.0.0.1:8765/frontend/index.html";

// Packaged form: the page folder stands beside the executable (resource_path then
// resolves there). Developer tools are offered only outside it.
bool running_packaged() {
    std::error_code ec;
    const fs::path exe = bv::executable_path();
    return !exe.empty() && fs::is_directory(exe.parent_path() / "frontend", ec);
}

// Binds 127.0.0.1:8765 for the server; false (with a console line) when the address
// cannot be bound.
bool bind_server(const std::shared_ptr<bv::SharedState>& shared, boost::asio::io_context& io) {
    try {
        bv::start_listening(shared, io, SERVER_PORT);
        return true;
    } catch (const std::exception& e) {
        bv::log_error("[SERVER] Cannot listen on 127.0.0.1:" + std::to_string(SERVER_PORT) + ": " + e.what());
        return false;
    }
}

// Body of the server thread: runs the server's event loop for as long as the process lives.
void run_server(boost::asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            bv::log_error(std::string("[SERVER] ") + e.what());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> data_dir;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--data-dir") data_dir = bv::argument_path(argc, argv, ++i);
    // Server set-up on this thread, before anything listens: the data folder, folders,
    // replay engine, configuration, provider clients. It lives as long as the process.
    std::shared_ptr<bv::SharedState> shared;
    try {
        bv::enter_data_dir(data_dir);
        shared = bv::setup_server();
    } catch (const std::exception& e) {
        bv::log_error(std::string("Brivanta: server set-up failed: ") + e.what());
        return 1;
    }
    std::error_code ec;
    if (!fs::is_directory(shared->frontend_root, ec)) {
        bv::log_error("Brivanta: the page folder is missing: " + shared->frontend_root.string());
        return 1;
    }

    const fs::path icon_path = bv::resource_path("Brivanta.ico");

    bv::platform::load_dotnet_assemblies();
    bv::platform::setup_app_identity();

    // The window opens once the address is bound: from then on the page's requests wait
    // in the listen backlog until the server thread accepts them. When it cannot be
    // bound the window shows a page that did not load.
    // The server thread never keeps the process alive: the process ends with the window.
    auto* io = new boost::asio::io_context(1);
    if (bind_server(shared, *io)) std::thread([io] { run_server(*io); }).detach();

    auto* bridge = new bv::WindowAPI();

    bv::WindowOptions options;
    options.title = "Brivanta";
    options.url = PAGE_URL;
    options.width = 1440;
    options.height = 900;
    options.min_width = 1024;
    options.min_height = 650;
    options.resizable = true;
    options.background_color = "#131722";
    options.frameless = true;
    options.easy_drag = false;
    options.debug = !running_packaged();
    options.renderer = "edgechromium";

    try {
        auto shell = bv::make_window_shell();
        shell->run(options, *bridge, [bridge, icon_path](bv::NativeWindow& window) {
            bridge->set_window(&window);
            std::thread([&window, icon_path] {
                bv::force_icon_aggressive(window, icon_path, bv::platform::apply_window_icon);
            }).detach();
        });
    } catch (const std::exception& e) {
        bv::end_process(bv::handle_start_failure(
            e.what(), {bv::platform::check_dotnet_runtime, bv::platform::show_webview2_dialog,
                       bv::platform::show_start_error_dialog}));
    }
    // The window is gone: the process ends, and the server thread with it.
    bv::end_process(0);
}
