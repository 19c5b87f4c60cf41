#include "server/server_setup.h"

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http_server.h"
#include "support/exe_path.h"
#include "support/fsutil.h"
#include "support/log.h"
#include "support/loop_watch.h"
#include "support/values.h"

namespace bv {

namespace fs = std::filesystem;

namespace {

fs::path executable_dir() {
    return executable_path().parent_path();
}

bool packaged() {
    fs::path dir = executable_dir();
    std::error_code ec;
    return !dir.empty() && fs::is_directory(dir / "frontend", ec);
}

}  // namespace

fs::path resource_path(const std::string& relative_path) {
    fs::path root = packaged() ? executable_dir() : fs::current_path();
    return root / relative_path;
}

std::shared_ptr<OandaClient> make_oanda_client(const Config& config, const Endpoints& endpoints) {
    const ojson& o = config.data.at("oanda");
    return std::make_shared<OandaClient>(o.at("api_key"), o.at("account_id"), o.at("environment"), endpoints);
}

std::unique_ptr<App> setup_server() {
    fs::create_directories("backtests");
    fs::create_directories("exports");
    // Temporaries of writes cut short by a crash (the files themselves are whole).
    for (const char* dir : {".", "backtests", "drawings"}) fsutil::remove_stale_temporaries(dir);
    auto app = std::make_unique<App>();
    app->frontend_root = resource_path("frontend");
    app->config = Config::read("config.json");
    app->providers.endpoints = Endpoints::from_config(app->config.data);
    app->providers.oanda = make_oanda_client(app->config, app->providers.endpoints);
    app->providers.binance = std::make_shared<BinanceClient>(app->providers.endpoints);
    return app;
}

void start_listening(App& app, boost::asio::io_context& io, unsigned short port) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io);
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
    app.port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(io, run_listener(app, std::move(acceptor)), boost::asio::detached);
    start_loop_watch(io.get_executor());
}

}  // namespace bv
