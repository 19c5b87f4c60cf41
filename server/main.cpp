// brivanta-server: the local server without a window. Serves 127.0.0.1:PORT with its
// working files in the data folder until SIGINT or SIGTERM, then exits 0.
//
//   brivanta-server [--port N] [--data-dir DIR]
//     --port      default 8765; 0 picks a free port
//     --data-dir  default: %LOCALAPPDATA%\Brivanta on Windows, the working directory elsewhere

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "server/data_dir.h"
#include "server/server_setup.h"
#include "support/exe_path.h"
#include "support/log.h"

int main(int argc, char** argv) {
#ifdef _WIN32
    // Console lines end in "\n" as on Linux, not "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    unsigned long port = 8765;
    std::optional<std::filesystem::path> data_dir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (!end || *end || port > 65535) {
                std::cerr << "brivanta-server: --port needs a number from 0 to 65535\n";
                return 2;
            }
        } else if (a == "--data-dir" && i + 1 < argc) {
            data_dir = bv::argument_path(argc, argv, ++i);
        } else if (a == "-h" || a == "--help") {
            std::cout << "usage: brivanta-server [--port N] [--data-dir DIR]\n";
            return 0;
        } else {
            std::cerr << "brivanta-server: unknown argument '" << a << "'\n";
            return 2;
        }
    }
    std::shared_ptr<bv::SharedState> shared;
    try {
        bv::enter_data_dir(data_dir);
        shared = bv::setup_server();
    } catch (const std::exception& e) {
        std::cerr << "brivanta-server: set-up failed: " << e.what() << "\n";
        return 1;
    }
    boost::asio::io_context io(1);
    try {
        bv::start_listening(shared, io, static_cast<unsigned short>(port));
    } catch (const std::exception& e) {
        std::cerr << "brivanta-server: cannot listen on 127.0.0.1:" << port << ": " << e.what() << "\n";
        return 1;
    }
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    bv::log_line("[SERVER] Listening on http://127.0.0.1:" + std::to_string(shared->port) + "/frontend/index.html");
    io.run();
    // The provider clients keep idle connections of this io_context: they are closed
    // while it still exists.
    shared->providers.oanda.reset();
    shared->providers.binance.reset();
    // The candle store's queued writes end before the process does.
    shared->store.reset();
    return 0;
}
