// Live charts: subscription, history paging with its cache, tick aggregation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/data_manager.h"
#include "server/config.h"
#include "server/historical_cache.h"
#include "server/safe_send.h"

namespace bv {

class ClientSession;
class SharedState;

// The live dispatcher: subscribe and change_timeframe (a new subscription), load_more
// (older candles for the connection's buffer).
boost::asio::awaitable<void> handle_live_message(const ojson& data, ClientSession& client);

// Seconds a subscription waits for the provider's history before it reports a time-out:
// 10, or the milliseconds in the environment variable BRIVANTA_TEST_SUBSCRIBE_TIMEOUT_MS
// when it holds a positive number (tests shorten the wait with it).
double subscribe_time_limit();

// The candle table of a fetched page: rows sorted by time (stable), with `complete`.
CandleTable sorted_candle_table(const std::vector<CandleData>& candles);

// One tick: roll-over, fold, indicator update, candle_update. Never throws.
void local_price_callback(const ojson& tick, const std::string& instrument, DataManager* dm,
                          const SafeSend& safe_send, const Config& config);

// The candle_update text for the buffer's forming candle (exposed for measurement).
std::string candle_update_text(const std::string& instrument, const ojson& candle, const ojson& indicators_update,
                               const ojson& tick);

}  // namespace bv
