// Backtest replay commands: loading and timeframe change, replay and trade commands,
// session files, CSV export and drawings.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/json_text.h"

namespace bv {

class ClientSession;

// The backtest dispatcher: backtest_*, replay_*, trade_*, save_drawings, load_drawings.
// A type it does not know is ignored, and so are the commands that need a replay
// session while there is none. Commands that step forward first fetch the one-minute
// candles their steps need to order events inside a candle (see minute_feed.h).
boost::asio::awaitable<void> handle_backtest_message(const ojson& data, ClientSession& client);
// Whether handle_backtest_message handles messages of this type.
bool is_backtest_command(std::string_view type);

// backtest_load whose `data` member arrives as its JSON text (`envelope` holds the other
// members): the session is read from the text without a JSON tree of the whole.
void backtest_load_text(const ojson& envelope, std::string_view data_text, ClientSession& client);

}  // namespace bv
