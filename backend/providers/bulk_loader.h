// Bulk history loader: every candle of an instrument and timeframe from a start date
// up to now, page by page, from the provider the instrument's name selects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/binance_client.h"
#include "providers/candle_store.h"
#include "domain/candles.h"
#include "providers/endpoints.h"
#include "providers/oanda_client.h"

namespace bv {

// The process-wide provider clients. The OANDA client is replaced by the save route;
// readers take the one current at the moment of use.
struct Providers {
    Endpoints endpoints;
    std::shared_ptr<OandaClient> oanda;
    std::shared_ptr<BinanceClient> binance;
};

// The store's series of an instrument and timeframe at the provider its name selects,
// or nothing when the store cannot keep it.
std::optional<SeriesKey> provider_series(const Providers& providers, const std::string& instrument,
                                         const std::string& timeframe);

using ProgressCb = std::function<boost::asio::awaitable<void>(int percent, std::int64_t count)>;
using LoadAllCandles = std::function<boost::asio::awaitable<std::vector<CandleData>>(
    std::string instrument, std::string granularity, std::string from_date, ProgressCb progress_cb)>;

inline constexpr std::int64_t MAX_TOTAL = 500000;

// What a load may be told besides its arguments. The product uses the defaults; tests
// shorten the pauses, lower the bound and fix the present moment.
struct LoaderSettings {
    Pauses pauses;
    std::int64_t max_total = MAX_TOTAL;
    double timeout = 60.0;          // each phase of every request of the load
    std::optional<double> now;      // Unix seconds; the clock when empty
    // Where closed candles are kept and read again; none: every candle from the provider.
    std::shared_ptr<CandleStore> store;
    // Unix seconds: the load ends with the page that reaches a candle opening at or
    // after it, and keeps only the candles that open before it.
    std::optional<std::int64_t> until;
};

// Candles from `from_date` (year-month-day) up to now, in the order loaded. A provider
// error stops the load, which returns what it has; when that is nothing, the load fails
// with the provider's failure text, and cancellation ends it.
// With a store, ranges it covers are read from it and only the gaps between them and the
// part up to the present are asked of the provider (pauses and progress reports for
// those pages alone); the closed candles of every page fetched are kept in it.
boost::asio::awaitable<std::vector<CandleData>> load_all_candles(Providers& providers, std::string instrument,
                                                                 std::string granularity, std::string from_date,
                                                                 ProgressCb progress_cb, LoaderSettings settings = {});

// The candles opening in [from, until) (Unix seconds): load_all_candles from the day of
// `from`, ended at `until`. Fails as load_all_candles does.
boost::asio::awaitable<std::vector<CandleData>> load_candle_range(Providers& providers, std::string instrument,
                                                                  std::string granularity, std::int64_t from,
                                                                  std::int64_t until, LoaderSettings settings = {});

// load_all_candles bound to the process-wide providers and the candle store (or none).
LoadAllCandles bind_loader(Providers& providers, std::shared_ptr<CandleStore> store = nullptr);

}  // namespace bv
