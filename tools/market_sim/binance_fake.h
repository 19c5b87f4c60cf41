// The exchange's side of market-sim: the klines and exchangeInfo routes and the kline
// WebSocket, with the exchange's paging rules and error answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim_state.h"

namespace bv::sim {

class BinanceFake {
public:
    explicit BinanceFake(SimState& state) : state_(state) {}

    // Answer bodies of the REST routes; a refused request throws BadRequest.
    std::string klines(const Query& q);
    std::string exchange_info() const;

    // /ws/<symbol in lower case>@kline_<interval>: upgrades and streams kline events
    // until either side closes. `seq` is the request's entry in the log.
    asio::awaitable<void> kline_socket(beast::tcp_stream stream, Request req, std::string path, std::int64_t seq);

    // The periodic tick of one kline stream: the kline that has just ended, if any, in its
    // final form, then the forming one.
    void tick(Stream& s, std::int64_t ms);

    // A pushed trade price at `ms` on every kline stream of the instrument (of one level
    // when only_level >= 0); `adjust` may override the bar's members. The number of
    // streams reached.
    int push_price(const Instrument& inst, std::int64_t ms, double price, int only_level, bool closed,
                   const std::function<void(Bar&)>& adjust);

private:
    SimState& state_;
};

}  // namespace bv::sim
