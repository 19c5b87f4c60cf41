// Backtest replay commands: loading and timeframe change, replay and trade commands,
// session files, CSV export and drawings.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "providers/binance_client.h"
#include "providers/bulk_loader.h"
#include "server/config.h"
#include "providers/oanda_client.h"
#include "domain/replay_engine.h"
#include "server/safe_send.h"
#include "server/websocket_server.h"

namespace bv {

// The backtest dispatcher: backtest_*, replay_*, trade_*, save_drawings, load_drawings.
boost::asio::awaitable<void> handle_backtest_message(const ojson& data, Connection& websocket, ConnState& state,
                                                     ReplayEngine& replay_engine, const SafeSend& safe_send,
                                                     Config& config, std::shared_ptr<OandaClient> oanda,
                                                     std::shared_ptr<BinanceClient> binance,
                                                     LoadAllCandles load_all_candles);

// The connection ended: the play loop it started pauses.
void backtest_connection_closed(Connection& websocket, ReplayEngine& replay_engine);

}  // namespace bv
