// market-sim's HTTP layer: accepts connections on the loopback port, reads requests,
// logs them, applies the faults set for their route and hands each to the exchange
// fake, the broker fake or the control API; ticks the open streams.
#pragma once

#include <cstdint>
#include <string>

#include "binance_fake.h"
#include "control_api.h"
#include "oanda_fake.h"
#include "sim_state.h"

namespace bv::sim {

class Server {
public:
    Server(asio::io_context& io, std::uint64_t seed, int tick_ms)
        : state_(io, seed, tick_ms), binance_(state_), oanda_(state_), control_(state_, binance_, oanda_) {}

    asio::awaitable<void> accept_loop(tcp::acceptor acceptor);
    // The live ticks of every open stream, every tick interval.
    asio::awaitable<void> tick_loop();

private:
    asio::awaitable<void> connection(tcp::socket socket);
    // The answer of a provider REST route (not a stream).
    Response provider_route(const Request& req, const std::string& route, const std::string& path, const Query& q);
    Response fault_response(const Request& req, const std::string& route, const Fault& f);

    SimState state_;
    BinanceFake binance_;
    OandaFake oanda_;
    ControlApi control_;
};

}  // namespace bv::sim
