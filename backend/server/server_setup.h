// Server set-up and the process-wide objects it owns.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "server/shared_state.h"

namespace bv {

// Read-only resources: the folder beside the executable when the program runs in
// packaged form (a `frontend` folder stands there), else the working directory at the
// first call.
std::filesystem::path resource_path(const std::string& relative_path);

// Set-up in the working directory (the data folder, see data_dir.h): the `backtests` and `exports` folders, the replay
// engine, the configuration and the provider clients, the candle store, the page folder.
// Nothing listens.
std::shared_ptr<SharedState> setup_server();

// Builds the OANDA client from the configuration's `oanda` member.
std::shared_ptr<OandaClient> make_oanda_client(const Config& config, const Endpoints& endpoints);

// Binds 127.0.0.1:port (0: any free port) and records the port in `shared`; accepting
// starts when `io` runs. Throws when the address cannot be bound. When it returns the
// address is bound: a connection attempt waits in the backlog until `io` runs.
void start_listening(const std::shared_ptr<SharedState>& shared, boost::asio::io_context& io, unsigned short port);

}  // namespace bv
