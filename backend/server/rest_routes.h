// The REST routes: configuration status, configuration save, instrument list.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "support/json_text.h"

namespace bv {

class SharedState;

ojson get_config_status(const SharedState& shared);
// {trading_costs: the stored member or null, defaults: the built-in values per kind}
ojson get_trading_costs(const SharedState& shared);
// `body` is a JSON object (the caller refuses anything else with 422).
ojson save_config(SharedState& shared, const ojson& body);
boost::asio::awaitable<ojson> get_instruments(SharedState& shared);

// The candle store: {"enabled", "size_bytes"}; clearing answers {"status", "size_bytes"}.
ojson get_store_status(SharedState& shared);
boost::asio::awaitable<ojson> clear_store(SharedState& shared);

}  // namespace bv
