/*
 * Builds the process-wide state and opens the listening socket. setup_server prepares the folders,
 * reads the configuration, creates the provider clients from it and applies the store setting;
 * start_listening then binds the port and starts the accepting coroutine on the given loop. Data
 * paths are relative, so the working directory must be the data folder before setup_server runs.
 */
#include "server/server_setup.h"

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http_server.h"
#include "server/live_feed.h"
#include "support/exe_path.h"
#include "support/fsutil.h"
#include "support/log.h"
#include "support/loop_watch.h"
#include "support/values.h"
#include "support/tasks.h"
#include "support/values.h"

namespace bv {

namespace fs = std::filesystem;

namespace {

fs::path executable_dir() {
    return executable_path().parent_path();
}

// The empty test matters: without it "frontend" would be looked up in the working directory. With
// the error code, a folder that cannot be examined counts as not packaged instead of throwing.
bool packaged() {
    fs::path dir = executable_dir();
    std::error_code ec;
    return !dir.empty() && fs::is_directory(dir / "frontend", ec);
}

}  // namespace

fs::path resource_path(const std::string& relative_path) {
    // Fixed at the first call: the working directory may change afterwards.
    static const fs::path root = packaged() ? executable_dir() : fs::current_path();
    return root / relative_path;
}

std::shared_ptr<OandaClient> make_oanda_client(const Config& config, const Endpoints& endpoints) {
    // at() throws when `oanda` or one of its three members is missing; during a save, save_config
    // turns that into an error answer.
    const ojson& o = config.data.at("oanda");
    auto client = std::make_shared<OandaClient>(o.at("api_key"), o.at("account_id"), o.at("environment"), endpoints);
    client->pauses.scale = reconnect_scale();
    client->ny_close = values::truthy(values::get(config.data, "forex_ny_close", false));
    return client;
}

std::shared_ptr<SharedState> setup_server() {
    fs::create_directories("backtests");
    fs::create_directories("exports");
    // Temporaries of writes cut short by a crash (the files themselves are whole).
    for (const char* dir : {".", "backtests", "drawings"}) fsutil::remove_stale_temporaries(dir);
    auto shared = std::make_shared<SharedState>();
    shared->frontend_root = resource_path("frontend");
    // Comes before the steps below: the endpoints are derived from the configuration, and both
    // clients need the endpoints.
    shared->config = Config::read("config.json");
    shared->providers.endpoints = Endpoints::from_config(shared->config.data);
    shared->providers.oanda = make_oanda_client(shared->config, shared->providers.endpoints);
    shared->providers.binance = std::make_shared<BinanceClient>(shared->providers.endpoints);
    shared->providers.binance->pauses.scale = reconnect_scale();
    shared->apply_store_setting();
    return shared;
}

void start_listening(const std::shared_ptr<SharedState>& shared, boost::asio::io_context& io, unsigned short port) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io);
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol());
    // Takes effect only when set between open and bind.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
    // Read back from the socket, since a requested port of 0 becomes a real number only at the
    // bind.
    shared->port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(io, run_listener(shared, std::move(acceptor)), log_failure("Listener"));
    start_loop_watch(io.get_executor());
}

}  // namespace bv
