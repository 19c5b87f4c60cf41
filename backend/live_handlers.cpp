/*
 * Defines the live message dispatcher as a coroutine that completes as soon as it runs, sending
 * nothing and leaving state, config and clients untouched.
 */
#include "live_handlers.h"

namespace bv {

boost::asio::awaitable<void> handle_live_message(const ojson& data, Connection& websocket, ConnState& state,
                                                 const SafeSend& safe_send, Config& config,
                                                 std::shared_ptr<OandaClient> oanda,
                                                 std::shared_ptr<BinanceClient> binance, ReplayEngine& replay_engine) {
    co_return;
}

}  // namespace bv
