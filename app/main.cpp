// brivanta: the desktop app. Sets the server up, runs it on a background thread and
// shows the page.
#include <chrono>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "server_setup.h"
#include "support/log.h"

int main() {
    std::unique_ptr<bv::App> app;
    try {
        app = bv::setup_server();
    } catch (const std::exception& e) {
        std::cerr << "Brivanta: server set-up failed: " << e.what() << "\n";
        return 1;
    }
    boost::asio::io_context io(1);
    try {
        bv::start_listening(*app, io, 8765);
    } catch (const std::exception& e) {
        std::cerr << "Brivanta: cannot listen on 127.0.0.1:8765: " << e.what() << "\n";
    }
    std::cout << "Brivanta: open http://127.0.0.1:8765/frontend/index.html" << std::endl;
    io.run();
    return 0;
}
