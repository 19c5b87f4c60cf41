// The REST routes: configuration status, configuration save, instrument list.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "support/json_text.h"

namespace bv {

struct App;

ojson get_config_status(const App& app);
// `body` is a JSON object (the caller refuses anything else with 422).
ojson save_config(App& app, const ojson& body);
boost::asio::awaitable<ojson> get_instruments(App& app);

}  // namespace bv
