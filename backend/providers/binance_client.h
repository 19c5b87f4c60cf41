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
#include "providers/market_data.h"
#include "support/json_text.h"

namespace bv {

// One kline array of the REST answer as a candle (elements 0 to 5; throws when one is
// missing or unreadable).
CandleData kline_to_candle(const ojson& kline, bool complete);
// Reads a klines answer of the usual form (an array of arrays whose elements 0 to 5
// are an integer and five plain decimal texts, the rest numbers or plain texts)
// straight into complete candles appended to `out`, and `last_open_ms` from the last
// kline. Answers false, with `out` unchanged, on anything else: the caller then reads
// the body with the general JSON path, which gives the same candles or the failure.
bool read_kline_page(std::string_view body, std::vector<CandleData>& out, std::int64_t& last_open_ms);
// The tick of one kline stream message (throws when a member is missing).
Tick kline_tick(const ojson& message);

class BinanceClient : public Provider {
public:
    explicit BinanceClient(const Endpoints& endpoints = {});

    std::string base_url;
    std::string ws_url;
    Pauses pauses;

    const char* name() const override { return "Binance"; }
    // The latest `count` candles, oldest first; the last one is the forming candle.
    boost::asio::awaitable<std::vector<CandleData>> get_candles(std::string symbol, Timeframe tf,
                                                                int count = 500) override;
    // Up to `count` complete candles opening before `before_time_unix`, oldest first.
    boost::asio::awaitable<std::vector<CandleData>> get_candles_before(std::string symbol, Timeframe tf,
                                                                       double before_time_unix,
                                                                       int count = 300) override;
    // Instrument entries (symbol, display, type, pip) of the USDT pairs in trading.
    boost::asio::awaitable<ojson> get_exchange_info();
    // get_exchange_info's entries with provider "BINANCE"; none when it fails.
    boost::asio::awaitable<ojson> instruments() override;
    // Follows the kline stream until cancelled, reconnecting after pauses of 1, 2, 4 ... 30
    // seconds (jittered).
    boost::asio::awaitable<void> stream_ticks(std::string symbol, Timeframe tf, TickCallback callback,
                                              StreamEvents events = {}) override;
    // Pages of klines by start time, 1000 a page.
    boost::asio::awaitable<void> load_pages(BulkLoad& load) override;
    // binance@{host}, the symbol in upper case.
    std::optional<SeriesKey> series(const std::string& symbol, Timeframe tf) const override;
};

}  // namespace bv
