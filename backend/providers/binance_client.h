// Binance public spot market data client (no key needed): latest candles, older pages,
// the USDT pairs in trading, and the kline stream with reconnection.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/candles.h"
#include "providers/endpoints.h"
#include "support/json_text.h"

namespace bv {

// Called with every tick record of a live stream. A throw counts as a stream failure.
using TickCallback = std::function<void(const ojson& tick)>;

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

// One kline array of the REST answer as a candle (elements 0 to 5; throws when one is
// missing or unreadable).
CandleData kline_to_candle(const ojson& kline, bool complete);
// Reads a klines answer of the usual form (an array of arrays whose elements 0 to 5
// are an integer and five plain decimal texts, the rest numbers or plain texts)
// straight into complete candles appended to `out`, and `last_open_ms` from the last
// kline. Answers false, with `out` unchanged, on anything else: the caller then reads
// the body with the general JSON path, which gives the same candles or the failure.
bool read_kline_page(std::string_view body, std::vector<CandleData>& out, std::int64_t& last_open_ms);
// The tick record of one kline stream message (throws when a member is missing).
ojson kline_tick(const ojson& message);

class BinanceClient {
public:
    explicit BinanceClient(const Endpoints& endpoints = {});

    std::string base_url;
    std::string ws_url;
    std::map<std::string, std::string> interval_map;
    Pauses pauses;

    // The Binance interval of a timeframe code ("5m" for a code outside the map).
    std::string interval(const std::string& timeframe) const;

    // The latest `count` candles, oldest first; the last one is the forming candle.
    boost::asio::awaitable<std::vector<CandleData>> get_candles(std::string symbol, std::string timeframe,
                                                                int count = 500);
    // Up to `count` complete candles opening before `before_time_unix`, oldest first.
    boost::asio::awaitable<std::vector<CandleData>> get_candles_before(std::string symbol, std::string timeframe,
                                                                       double before_time_unix, int count = 300);
    // Instrument entries (symbol, display, type, pip) of the USDT pairs in trading.
    boost::asio::awaitable<ojson> get_exchange_info();
    // Follows the kline stream until cancelled, reconnecting after pauses of 1, 2, 4 ... 30
    // seconds (jittered).
    boost::asio::awaitable<void> stream_klines(std::string symbol, std::string timeframe, TickCallback callback,
                                               StreamEvents events = {});
};

}  // namespace bv
