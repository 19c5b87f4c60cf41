// market-sim: a local, deterministic stand-in for both market-data providers, for tests
// and the offline demo. One loopback port serves the exchange's REST routes and kline
// WebSocket (/api/v3, /ws), the broker's REST routes and pricing stream (/v3) and a
// control API (/control) that steers faults, fixed candles, ticks and streams.
// Its data is simulated: see README.md beside this file. This file reads the command line
// and starts the server (server.h); the fakes and the control API have their own files.
//
//   market-sim --port N [--tick-ms 250] [--seed S]

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio.hpp>

#include "server.h"
#include "support/log.h"

namespace bv::sim {
namespace {

int usage(const char* msg) {
    if (msg) std::fprintf(stderr, "market-sim: %s\n", msg);
    std::fprintf(stderr, "usage: market-sim --port N [--tick-ms 250] [--seed S]\n");
    return 2;
}

bool parse_number(const char* s, unsigned long long max, unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, 10);
    return end && end != s && !*end && errno == 0 && out <= max && s[0] != '-';
}

}  // namespace
}  // namespace bv::sim

int main(int argc, char** argv) {
    using namespace bv::sim;
    unsigned long long port = 0, tick_ms = 250, seed = 1;
    bool have_port = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(nullptr);
            return 0;
        }
        if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
        const char* v = argv[++i];
        if (a == "--port") {
            if (!parse_number(v, 65535, port)) return usage("--port needs a number from 0 to 65535");
            have_port = true;
        } else if (a == "--tick-ms") {
            if (!parse_number(v, 3600000, tick_ms)) return usage("--tick-ms needs a number of milliseconds");
        } else if (a == "--seed") {
            if (!parse_number(v, UINT64_MAX, seed)) return usage("--seed needs a whole number");
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    if (!have_port) return usage("--port is required (0 picks a free port)");

    boost::asio::io_context io(1);
    boost::asio::ip::tcp::acceptor acceptor(io);
    try {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        acceptor.open(ep.protocol());
        acceptor.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "market-sim: cannot listen on 127.0.0.1:%llu: %s\n", port, e.what());
        return 1;
    }
    const unsigned short bound = acceptor.local_endpoint().port();
    Server server(io, seed, static_cast<int>(tick_ms));
    boost::asio::co_spawn(io, server.accept_loop(std::move(acceptor)), boost::asio::detached);
    boost::asio::co_spawn(io, server.tick_loop(), boost::asio::detached);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    bv::log_line("market-sim listening on 127.0.0.1:" + std::to_string(bound));
    io.run();
    // Open connections and their coroutines are simply left behind.
    std::fflush(stdout);
    std::_Exit(0);
}
