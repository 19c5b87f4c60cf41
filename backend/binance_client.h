// Binance public spot market data client (no key needed).
#pragma once

#include <map>
#include <string>

#include "endpoints.h"

namespace bv {

class BinanceClient {
public:
    explicit BinanceClient(const Endpoints& endpoints = {});

    std::string base_url;
    std::string ws_url;
    std::map<std::string, std::string> interval_map;
};

}  // namespace bv
