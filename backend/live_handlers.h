// Live charts: subscription, history paging with its cache, tick aggregation.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "binance_client.h"
#include "config.h"
#include "oanda_client.h"
#include "replay_engine.h"
#include "safe_send.h"
#include "websocket_server.h"

namespace bv {

// The live dispatcher: subscribe, change_timeframe, load_more.
boost::asio::awaitable<void> handle_live_message(const ojson& data, Connection& websocket, ConnState& state,
                                                 const SafeSend& safe_send, Config& config,
                                                 std::shared_ptr<OandaClient> oanda,
                                                 std::shared_ptr<BinanceClient> binance, ReplayEngine& replay_engine);

}  // namespace bv
