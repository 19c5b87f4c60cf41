// Bulk history loader: every candle of an instrument and timeframe from a start date
// up to now, page by page, from the provider the instrument's name selects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "binance_client.h"
#include "candles.h"
#include "endpoints.h"
#include "oanda_client.h"

namespace bv {

// The process-wide provider clients. The OANDA client is replaced by the save route;
// readers take the one current at the moment of use.
struct Providers {
    Endpoints endpoints;
    std::shared_ptr<OandaClient> oanda;
    std::shared_ptr<BinanceClient> binance;
};

using ProgressCb = std::function<boost::asio::awaitable<void>(int percent, std::int64_t count)>;
using LoadAllCandles = std::function<boost::asio::awaitable<std::vector<CandleData>>(
    std::string instrument, std::string granularity, std::string from_date, ProgressCb progress_cb)>;

inline constexpr std::int64_t MAX_TOTAL = 500000;

boost::asio::awaitable<std::vector<CandleData>> load_all_candles(Providers& providers, std::string instrument,
                                                                 std::string granularity, std::string from_date,
                                                                 ProgressCb progress_cb);

// load_all_candles bound to the process-wide providers.
LoadAllCandles bind_loader(Providers& providers);

}  // namespace bv
