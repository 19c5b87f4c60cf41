// Provider base addresses. config.json may hold an object `endpoints` whose members
// replace the real providers' public addresses (tests and the offline demo point the
// app at market-sim this way). Read once at set-up.
#pragma once

#include <string>

#include "support/json_text.h"

namespace bv {

struct Endpoints {
    std::string binance_rest = "https://api.binance.com/api/v3";
    std::string binance_ws = "wss://stream.binance.com:9443/ws";
    std::string oanda_practice_rest = "https://api-fxpractice.oanda.com/v3";
    std::string oanda_practice_stream = "https://stream-fxpractice.oanda.com/v3";
    std::string oanda_live_rest = "https://api-fxtrade.oanda.com/v3";
    std::string oanda_live_stream = "https://stream-fxtrade.oanda.com/v3";

    // Members of config["endpoints"] that are non-empty texts replace the defaults.
    static Endpoints from_config(const ojson& config);
};

}  // namespace bv
