// Live charts: subscription, history paging with its cache, tick aggregation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/data_manager.h"
#include "providers/bulk_loader.h"
#include "providers/market_data.h"
#include "server/config.h"
#include "server/historical_cache.h"
#include "server/safe_send.h"

namespace bv {

class ClientSession;
class SharedState;

// The live dispatcher: subscribe and change_timeframe (a new subscription), load_more
// (older candles for the connection's buffer).
boost::asio::awaitable<void> handle_live_message(const ojson& data, ClientSession& client);
// Whether handle_live_message handles messages of this type.
bool is_live_command(std::string_view type);

// Seconds a subscription waits for the provider's history before it reports a time-out:
// 10, or the milliseconds in the environment variable BRIVANTA_TEST_SUBSCRIBE_TIMEOUT_MS
// when it holds a positive number (tests shorten the wait with it).
double subscribe_time_limit();

// The candle table of a fetched page: rows sorted by time (stable), with `complete`.
CandleTable sorted_candle_table(const std::vector<CandleData>& candles);

// ---- shared with the live feed (live_feed.cpp)

// The provider's newest `count` candles of the chart. A failure is a provider::Failure
// whose text names the provider and the instrument and whose reason is the trader's.
boost::asio::awaitable<std::vector<CandleData>> fetch_latest(std::shared_ptr<Provider> provider, std::string instrument,
                                                             Timeframe timeframe, int count);

// Keeps the closed candles of a provider's answer in the store: `candles` (oldest
// first) are every candle opening in [candles.front().time, cover_to). With
// `last_may_form`, the last one may be the forming candle and is not kept.
void keep_in_store(const std::shared_ptr<CandleStore>& store, const Provider& provider, const std::string& instrument,
                   Timeframe timeframe, const std::vector<CandleData>& candles, std::int64_t cover_to,
                   bool last_may_form);

// Sends `history` for the buffer (indicators computed over all of it), then the values of
// its studies (studies_data) when it has some.
void send_history(DataManager& dm, const Config& config, const SafeSend& safe_send);
// Sends `drawings_loaded` when the instrument's live drawings file holds JSON.
void send_live_drawings(const std::string& instrument, const SafeSend& safe_send);

// One tick: roll-over, fold, indicator update, candle_update. Never throws.
void local_price_callback(const Tick& tick, const std::string& instrument, DataManager* dm,
                          const SafeSend& safe_send, const Config& config);

// The candle_update text for the buffer's forming candle (exposed for measurement);
// `studies`, the forming candle's study values as JSON text, is its last member when set.
std::string candle_update_text(const std::string& instrument, const ojson& candle, const ojson& indicators_update,
                               const Tick& tick, std::string_view studies = {});

}  // namespace bv
