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
#include "providers/market_data.h"
#include "providers/oanda_client.h"

namespace bv {

// The process-wide provider clients. The OANDA client is replaced by the save route;
// readers take the one current at the moment of use.
struct Providers : MarketData {
    Endpoints endpoints;
    std::shared_ptr<OandaClient> oanda;
    std::shared_ptr<BinanceClient> binance;

    // OANDA for a name with '_', Binance for any other.
    std::shared_ptr<Provider> provider(std::string_view instrument) const override;
};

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

// One bulk load's part asked of a provider, as Provider::load_pages fetches it: pages
// from `from` on are appended to `result`, the candles kept in the store as they come,
// progress reported; a provider failure ends it with `failure` set.
struct BulkLoad {
    Providers& providers;
    const std::string& instrument;
    Timeframe timeframe;
    const ProgressCb& progress_cb;
    const LoaderSettings& settings;
    std::int64_t start;   // Unix seconds: the load's start, for progress
    double now;           // Unix seconds
    std::vector<CandleData>& result;
    std::string& failure;   // what stopped the load, when a provider failure did
    // The part asked of the provider: from `from` up to `until` (a stored range starts
    // there; candles from it on are dropped), or up to the present.
    std::int64_t from;
    std::optional<std::int64_t> until;
    const std::optional<SeriesKey>& key;   // with the store: where fetched candles are kept
    // Where the candles not yet kept in the store begin: the pages fetched so far hold
    // every candle opening from `cover_from` on.
    std::size_t keep_from;
    std::int64_t cover_from;

    // Drops the candles of the page starting at `first` that open at or after `until`;
    // true when there were any (the page reached the stored range).
    bool trim_page(std::size_t first);
    // Keeps in the store the closed candles of the pages fetched so far. The last one
    // waits for the next page (or a stored range right after it) to show that it was no
    // forming candle: the provider's clock, not ours, says when its present is.
    void keep_pages(bool reached_stored);
};

// The pause between the pages of a load, and the age of a last candle that ends it.
inline constexpr double kPagePause = 0.01;
inline constexpr double kRecentSeconds = 600;

// Candles from `from_date` (year-month-day) up to now, in the order loaded. A provider
// error stops the load, which returns what it has; when that is nothing, the load fails
// with the provider's failure text, and cancellation ends it. A granularity outside the
// timeframe table fails at once (std::invalid_argument).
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
