// WebSocket messages as a hostile or broken page may send them, against the running server
// with a replay session: whatever arrives, the server answers and goes on (a crash, a hang
// or a sanitizer report is a finding).
//
// The server runs on its own thread in a scratch working directory whose configuration
// points every provider at a closed local port; the fuzzer talks to it over one
// WebSocket connection. After each input it asks for the drawings of a numbered marker
// and reads up to that answer, so the input has been processed before the next one.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "server/server_setup.h"
#include "server/shared_state.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;

namespace {

std::vector<bv::Candle> synthetic_candles() {
    std::vector<bv::Candle> out;
    double price = 1.1;
    for (int i = 0; i < 600; ++i) {
        const double next = price + ((i * 7919) % 13 - 6) * 1e-4;
        out.push_back({1700000000 + i * 300LL, price, std::max(price, next) + 2e-4, std::min(price, next) - 2e-4, next,
                       100});
        price = next;
    }
    return out;
}

struct Harness {
    asio::io_context io{1};
    std::shared_ptr<bv::SharedState> shared;
    std::thread loop;
    asio::io_context client_io;
    std::unique_ptr<beast::websocket::stream<asio::ip::tcp::socket>> ws;
    int inputs = 0;

    Harness() {
        const fs::path dir = fs::temp_directory_path() / ("bv_dispatch_fuzz_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
        std::ofstream(dir / "config.json") << R"({"endpoints": {"binance_rest": "http://127.0.0.1:9/api/v3",)"
                                              R"( "binance_ws": "ws://127.0.0.1:9/ws",)"
                                              R"( "oanda_practice_rest": "http://127.0.0.1:9/v3",)"
                                              R"( "oanda_practice_stream": "http://127.0.0.1:9/v3",)"
                                              R"( "oanda_live_rest": "http://127.0.0.1:9/v3",)"
                                              R"( "oanda_live_stream": "http://127.0.0.1:9/v3"}})";
        shared = bv::setup_server();
        bv::start_listening(shared, io, 0);
        loop = std::thread([this] { io.run(); });
    }

    // A session on the server's thread, when the last input ended it.
    void ensure_session() {
        std::promise<void> done;
        asio::post(io, [&] {
            if (!shared->engine.session())
                shared->engine.start_session(synthetic_candles(), bv::instrument_record("EUR_USD"), "M5", 10000, {}, "", 1700060000);
            done.set_value();
        });
        done.get_future().wait();
    }

    void connect() {
        ws = std::make_unique<beast::websocket::stream<asio::ip::tcp::socket>>(client_io);
        ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), shared->port});
        const std::string origin = "http://127.0.0.1:" + std::to_string(shared->port);
        ws->set_option(beast::websocket::stream_base::decorator(
            [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
        ws->handshake("127.0.0.1:" + std::to_string(shared->port), "/ws");
        ws->text(true);
    }

    // Sends the input, then the marker, and reads until the marker's answer.
    void run(std::string_view input) {
        if (++inputs % 500 == 0) fs::remove_all("backtests"), fs::remove_all("drawings"), fs::remove_all("exports");
        ensure_session();
        if (!ws) connect();
        boost::system::error_code ec;
        ws->write(asio::buffer(input.data(), input.size()), ec);
        const std::string tag = "fuzz_marker_" + std::to_string(inputs);
        const std::string marker = R"({"type": "load_drawings", "instrument": ")" + tag + "\"}";
        if (!ec) ws->write(asio::buffer(marker), ec);
        beast::flat_buffer buf;
        while (!ec) {
            buf.clear();
            ws->read(buf, ec);
            if (!ec && beast::buffers_to_string(buf.data()).find(tag) != std::string::npos) return;
        }
        // The server closed the connection (an oversized message, say): it must still
        // take a new one.
        ws.reset();
        connect();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* h = new Harness();   // lives until the process ends
    h->run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
