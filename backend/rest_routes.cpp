/*
 * Answers configuration requests from the App's shared settings. Reading the status changes
 * nothing, while saving merges the request into the settings in memory, writes them to config.json
 * and then rebuilds the OANDA client from them.
 */
#include "rest_routes.h"

#include "server_setup.h"
#include "support/values.h"

namespace bv {

ojson get_config_status(const App& app) {
    const ojson& cfg = app.config.data;
    const ojson* oanda = values::member(cfg, "oanda");
    bool configured = oanda && values::is_set(*oanda, "api_key") && values::is_set(*oanda, "account_id");
    ojson out = ojson::object();
    out["oanda_configured"] = configured;
    out["hide_wizard"] = values::get(cfg, "hide_wizard", false);
    // The configured instrument counts only when both the key and the account id are set;
    // otherwise BTCUSDT is returned.
    out["default_instrument"] = configured ? values::get(cfg, "default_instrument", "GBP_USD") : ojson("BTCUSDT");
    return out;
}

ojson save_config(App& app, const ojson& body) {
    ojson& cfg = app.config.data;
    try {
        if (!cfg.is_object()) cfg = ojson::object();
        if (!cfg.contains("oanda") || !cfg["oanda"].is_object()) cfg["oanda"] = ojson::object();
        // Members absent from the body keep their stored value, so a partial request is enough.
        for (const char* key : {"api_key", "account_id", "environment"})
            if (const ojson* v = values::member(body, key)) cfg["oanda"][key] = *v;
        if (const ojson* v = values::member(body, "hide_wizard")) cfg["hide_wizard"] = values::truthy(*v);
        app.config.write("config.json");
        // Must follow the merge, since the client is built from the updated settings.
        app.providers.oanda = make_oanda_client(app.config, app.providers.endpoints);
        return {{"status", "success"}};
    } catch (const std::exception& e) {
        ojson out = ojson::object();
        out["status"] = "error";
        out["message"] = e.what();
        return out;
    }
}

boost::asio::awaitable<ojson> get_instruments(App& app) {
    ojson out = ojson::object();
    out["instruments"] = ojson::array();
    co_return out;
}

}  // namespace bv
