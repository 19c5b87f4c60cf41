// Live charts: subscription, history paging with its cache, tick aggregation.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/binance_client.h"
#include "server/config.h"
#include "providers/oanda_client.h"
#include "domain/replay_engine.h"
#include "server/safe_send.h"
#include "server/websocket_server.h"

namespace bv {

// Pages of older candles already fetched, shared by every connection: first in, first
// out, hits do not refresh an entry, only non-empty pages are stored.
inline constexpr std::size_t _CACHE_MAX_ENTRIES = 20;

class HistoricalCache {
public:
    const std::vector<CandleData>* find(const std::string& key) const;
    void store(const std::string& key, std::vector<CandleData> page);
    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    std::deque<std::pair<std::string, std::vector<CandleData>>> entries_;
};

// The process-wide cache.
HistoricalCache& _historical_cache();

// The live dispatcher: subscribe, change_timeframe, load_more.
boost::asio::awaitable<void> handle_live_message(const ojson& data, Connection& websocket, ConnState& state,
                                                 const SafeSend& safe_send, Config& config,
                                                 std::shared_ptr<OandaClient> oanda,
                                                 std::shared_ptr<BinanceClient> binance, ReplayEngine& replay_engine);

boost::asio::awaitable<void> handle_subscribe(const ojson& data, ConnState& state, const SafeSend& safe_send,
                                              Config& config, std::shared_ptr<OandaClient> oanda,
                                              std::shared_ptr<BinanceClient> binance);

boost::asio::awaitable<void> handle_load_more(Connection& websocket, const ojson& data,
                                              std::shared_ptr<DataManager> dm, const SafeSend& safe_send,
                                              Config& config, std::shared_ptr<OandaClient> oanda,
                                              std::shared_ptr<BinanceClient> binance);

// Seconds a subscription waits for the provider's history before it reports a time-out:
// 10, or the milliseconds in the environment variable BRIVANTA_TEST_SUBSCRIBE_TIMEOUT_MS
// when it holds a positive number (tests shorten the wait with it).
double subscribe_time_limit();

// The candle table of a fetched page: rows sorted by time (stable), with `complete`.
CandleTable candle_table_of(const std::vector<CandleData>& candles);

// The body of a connection's stream task: follows the instrument's price stream until
// cancelled, folding every tick into `dm`.
boost::asio::awaitable<void> start_local_stream(std::string instrument, std::string timeframe,
                                                std::shared_ptr<DataManager> dm, SafeSend safe_send,
                                                Config& config, std::shared_ptr<OandaClient> oanda,
                                                std::shared_ptr<BinanceClient> binance);

// One tick: roll-over, fold, indicator update, candle_update. Never throws.
void local_price_callback(const ojson& tick, const std::string& instrument, DataManager* dm,
                          const SafeSend& safe_send, const Config& config);

// The candle_update text for the buffer's forming candle (exposed for measurement).
std::string candle_update_text(const std::string& instrument, const ojson& candle, const ojson& indicators_update,
                               const ojson& tick);

}  // namespace bv
