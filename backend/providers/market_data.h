// The market data the server uses, behind one interface: a Provider gives the candles,
// ticks and instruments of its market; MarketData chooses the provider of an instrument.
// The handlers and the live feed take these interfaces, so tests can hand in fakes.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/candles.h"
#include "providers/candle_store.h"
#include "support/json_text.h"

namespace bv {

// Called with every tick of a live stream. A throw counts as a stream failure.
using TickCallback = std::function<void(const Tick& tick)>;

// What a live stream tells besides its ticks (either may be empty).
struct StreamEvents {
    // A connection is open, the first or a new one after a failure or an end.
    std::function<void()> connected;
    // Attempt `attempt` (1 for the first failure since the last connection) failed with
    // `failure`; the next one starts after `pause` seconds.
    std::function<void(int attempt, double pause, std::exception_ptr failure)> retrying;
};

// Scale of the pauses of the provider clients and the bulk loader (back-offs, retry
// pauses, the pause between pages). The product runs at 1; tests shorten the waits.
// Console lines always show the unscaled figures.
struct Pauses {
    double scale = 1.0;
    double operator()(double seconds) const { return seconds * scale; }
};

struct BulkLoad;

class Provider {
public:
    virtual ~Provider() = default;

    // The provider's name for the trader ("OANDA", "Binance").
    virtual const char* name() const = 0;
    // The latest `count` candles, oldest first; the last one may be forming. Fails when
    // the provider does (see provider::reason_text for what a failure means).
    virtual boost::asio::awaitable<std::vector<CandleData>> get_candles(std::string instrument, Timeframe tf,
                                                                        int count = 500) = 0;
    // Up to `count` complete candles opening before `before_time_unix`, oldest first.
    virtual boost::asio::awaitable<std::vector<CandleData>> get_candles_before(std::string instrument, Timeframe tf,
                                                                               double before_time_unix,
                                                                               int count = 300) = 0;
    // Follows the instrument's live prices until cancelled, reconnecting with back-off.
    virtual boost::asio::awaitable<void> stream_ticks(std::string instrument, Timeframe tf, TickCallback callback,
                                                      StreamEvents events = {}) = 0;
    // The instrument entries (symbol, display, type, pip, provider) in the order the
    // instrument list shows them; a failure keeps what was gathered before it.
    virtual boost::asio::awaitable<ojson> instruments() = 0;
    // Fetches the pages of a bulk load from its `from` on (see bulk_loader.h).
    virtual boost::asio::awaitable<void> load_pages(BulkLoad& load) = 0;
    // The store's series of the instrument and timeframe, or nothing when the store
    // cannot keep it.
    virtual std::optional<SeriesKey> series(const std::string& instrument, Timeframe tf) const = 0;
    // How the provider's candles of `tf` are aligned when not as usual (midnight UTC):
    // a short name that cached candles are kept apart by ("ny17"), else "".
    virtual std::string_view alignment(Timeframe) const { return {}; }
};

class MarketData {
public:
    virtual ~MarketData() = default;
    // The provider of an instrument as it is now (work already begun keeps the one it
    // took); none when that provider is not set up.
    virtual std::shared_ptr<Provider> provider(std::string_view instrument) const = 0;
};

// The store's series of an instrument through its provider (nothing without one).
std::optional<SeriesKey> series_of(const MarketData& market, const std::string& instrument, Timeframe tf);

}  // namespace bv
