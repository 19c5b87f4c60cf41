// market-sim's control API under /control: what tests use to steer the fakes (faults,
// fixed candles, pushed ticks and raw messages, dropped streams, the clock, the tick
// interval) and to read the request log and the current state.
#pragma once

#include <string>

#include "support/json_text.h"

#include "binance_fake.h"
#include "oanda_fake.h"
#include "sim_state.h"

namespace bv::sim {

class ControlApi {
public:
    ControlApi(SimState& state, BinanceFake& binance, OandaFake& oanda)
        : state_(state), binance_(binance), oanda_(oanda) {}

    // The answer to a request whose path is /control or below it.
    Response handle(const Request& req, const std::string& path, const Query& q);

private:
    ojson state_json() const;
    ojson requests_json(const Query& q) const;
    Response fault(const Request& req, const ojson& body);
    Response candles(const Request& req, const ojson& body);
    Response tick(const Request& req, const ojson& body);
    Response raw(const Request& req, const ojson& body);
    Response drop(const Request& req, const ojson& body);
    Response clock(const Request& req, const ojson& body);
    Response outage(const Request& req, const ojson& body);

    SimState& state_;
    BinanceFake& binance_;
    OandaFake& oanda_;
};

}  // namespace bv::sim
