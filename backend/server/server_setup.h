// Server set-up and the process-wide objects it owns.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "providers/bulk_loader.h"
#include "server/config.h"
#include "domain/replay_engine.h"

namespace bv {

// Read-only resources: the folder beside the executable when the program runs in
// packaged form (a `frontend` folder stands there), else the working directory.
std::filesystem::path resource_path(const std::string& relative_path);

struct App {
    std::filesystem::path frontend_root;
    unsigned short port = 8765;   // the port actually listened on
    Config config;
    Providers providers;
    ReplayEngine engine;
};

// Set-up in the working directory: the `backtests` and `exports` folders, the replay
// engine, the configuration and the provider clients, the page folder. Nothing listens.
std::unique_ptr<App> setup_server();

// Builds the OANDA client from the configuration's `oanda` member.
std::shared_ptr<OandaClient> make_oanda_client(const Config& config, const Endpoints& endpoints);

// Binds 127.0.0.1:port (0: any free port), records the port in `app` and starts
// accepting on `io`. Throws when the address cannot be bound.
void start_listening(App& app, boost::asio::io_context& io, unsigned short port);

}  // namespace bv
