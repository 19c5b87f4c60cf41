/*
 * Copies the two endpoint addresses and builds the lookup from timeframe code to interval.
 */
#include "binance_client.h"

#include "candles.h"

namespace bv {

BinanceClient::BinanceClient(const Endpoints& ep) : base_url(ep.binance_rest), ws_url(ep.binance_ws) {
    for (const auto& t : timeframes()) interval_map[t.code] = t.binance_interval;
}

}  // namespace bv
