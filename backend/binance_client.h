// Binance public spot market data client (no key needed): latest candles, older pages,
// the USDT pairs in trading, and the kline stream with reconnection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "candles.h"
#include "endpoints.h"
#include "support/json_text.h"

namespace bv {

// Called with every tick record of a live stream. A throw counts as a stream failure.
using TickCallback = std::function<void(const ojson& tick)>;

class BinanceClient {
public:
    explicit BinanceClient(const Endpoints& endpoints = {});

    std::string base_url;
    std::string ws_url;
    std::map<std::string, std::string> interval_map;

    // The latest `count` candles, oldest first; the last one is the forming candle.
    boost::asio::awaitable<std::vector<CandleData>> get_candles(std::string symbol, std::string timeframe,
                                                                int count = 500);
    // Up to `count` complete candles opening before `before_time_unix`, oldest first.
    boost::asio::awaitable<std::vector<CandleData>> get_candles_before(std::string symbol, std::string timeframe,
                                                                       double before_time_unix, int count = 300);
    // Instrument entries (symbol, display, type, pip) of the USDT pairs in trading.
    boost::asio::awaitable<ojson> get_exchange_info();
    // Follows the kline stream until cancelled.
    boost::asio::awaitable<void> stream_klines(std::string symbol, std::string timeframe, TickCallback callback);
};

}  // namespace bv
