/*
 * Defines a coroutine that finishes as soon as it runs, without sending a message or changing the
 * state, engine or config.
 */
#include "backtest_handlers.h"

namespace bv {

boost::asio::awaitable<void> handle_backtest_message(const ojson& data, Connection& websocket, ConnState& state,
                                                     ReplayEngine& replay_engine, const SafeSend& safe_send,
                                                     Config& config, std::shared_ptr<OandaClient> oanda,
                                                     std::shared_ptr<BinanceClient> binance,
                                                     LoadAllCandles load_all_candles) {
    // This keyword makes the function a coroutine, which is what produces the awaitable.
    co_return;
}

}  // namespace bv
