/*
 * Answers the configuration, instrument and candle store requests with JSON values, working on the
 * one SharedState handed in. The configuration getters read what is held in memory, not the file.
 * A save edits a copy, swaps it in, writes it and rebuilds the OANDA client, so later instrument
 * requests go out with the new account. The instrument list and the clearing of the store are
 * coroutines, which leaves the event loop free while a provider or the worker thread is busy.
 */
#include "server/rest_routes.h"

#include <algorithm>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "providers/provider_common.h"
#include "server/server_setup.h"
#include "support/fsutil.h"
#include "support/tasks.h"
#include "support/net.h"
#include "support/values.h"

namespace bv {

ojson get_config_status(const SharedState& shared) {
    const ojson& cfg = shared.config.data;
    const ojson* oanda = values::member(cfg, "oanda");
    bool configured = oanda && values::is_set(*oanda, "api_key") && values::is_set(*oanda, "account_id");
    ojson out = ojson::object();
    out["oanda_configured"] = configured;
    out["hide_wizard"] = values::get(cfg, "hide_wizard", false);
    // Without both an API key and an account id the answer is BTCUSDT, even when the configuration
    // names another default_instrument.
    out["default_instrument"] = configured ? values::get(cfg, "default_instrument", "GBP_USD") : ojson("BTCUSDT");
    // Only when on: the status of a configuration without the option keeps its form.
    if (values::truthy(values::get(cfg, "forex_ny_close", false))) out["forex_ny_close"] = true;
    return out;
}

ojson get_trading_costs(const SharedState& shared) {
    ojson out = ojson::object();
    out["trading_costs"] = values::get(shared.config.data, "trading_costs", nullptr);
    out["defaults"] = trading_cost_defaults();
    return out;
}

ojson save_config(SharedState& shared, const ojson& body) {
    try {
        // The change is checked against the stored limits on a copy: a refused value is
        // never set. Once set, the values stay in memory even when the write fails.
        Config next{shared.config.data};
        ojson& cfg = next.data;
        if (!cfg.is_object()) cfg = ojson::object();
        if (!cfg.contains("oanda") || !cfg["oanda"].is_object()) cfg["oanda"] = ojson::object();
        // A key the body leaves out keeps its stored value, so one credential can be changed
        // alone.
        for (const char* key : {"api_key", "account_id", "environment"})
            if (const ojson* v = values::member(body, key)) cfg["oanda"][key] = *v;
        if (const ojson* v = values::member(body, "hide_wizard")) cfg["hide_wizard"] = values::truthy(*v);
        if (const ojson* v = values::member(body, "candle_store")) cfg["candle_store"] = values::truthy(*v);
        if (const ojson* v = values::member(body, "forex_ny_close")) cfg["forex_ny_close"] = values::truthy(*v);
        // Three cases: an absent member leaves the stored costs alone, null removes them so that
        // get_trading_costs answers null again, and any other value has to pass
        // checked_trading_costs.
        if (const ojson* v = values::member(body, "trading_costs")) {
            if (v->is_null()) cfg.erase("trading_costs");
            else cfg["trading_costs"] = checked_trading_costs(*v);
        }
        // Taken before the move, which leaves `next` without usable content. A throw up to this
        // point leaves the configuration in use untouched.
        const std::string text = next.text();
        shared.config = std::move(next);
        // The file holds the API key, hence the octal mode 0600: read and write for the owner
        // alone.
        fsutil::atomic_write("config.json", text, 0600);
        // The client receives its credentials and the forex_ny_close setting when it is built, so
        // changed values reach it through a new client.
        shared.providers.oanda = make_oanda_client(shared.config, shared.providers.endpoints);
        if (values::member(body, "candle_store")) shared.apply_store_setting();
        return {{"status", "success"}};
    } catch (const std::exception& e) {
        ojson out = ojson::object();
        out["status"] = "error";
        out["message"] = e.what();
        return out;
    }
}

boost::asio::awaitable<ojson> get_instruments(SharedState& shared) {
    // The OANDA list only with an account configured; each provider's list in its order.
    const ojson* oanda_cfg = values::member(shared.config.data, "oanda");
    // Holds shared pointers, not references: save_config may replace the OANDA client while this
    // coroutine waits, and the old one must live until its list has arrived.
    std::vector<std::shared_ptr<Provider>> listed;
    if (oanda_cfg && values::is_set(*oanda_cfg, "api_key")) listed.push_back(shared.providers.oanda);
    listed.push_back(shared.providers.binance);
    ojson instruments = ojson::array();
    for (const std::shared_ptr<Provider>& provider : listed) {
        if (!provider) continue;
        const ojson list = co_await provider->instruments();
        for (const ojson& e : list) instruments.push_back(e);
    }
    ojson out = ojson::object();
    out["instruments"] = std::move(instruments);
    co_return out;
}

ojson get_store_status(SharedState& shared) {
    ojson out = ojson::object();
    out["enabled"] = shared.store != nullptr;
    // With the store switched off its files can still be on disk, so their size is measured
    // directly.
    out["size_bytes"] = shared.store ? shared.store->size_bytes() : store_file_bytes(SharedState::store_file);
    return out;
}

boost::asio::awaitable<ojson> clear_store(SharedState& shared) {
    // Space is given back on the worker thread: a large store takes a moment.
    const std::shared_ptr<CandleStore> store = shared.store;
    bool cleared = true;
    // `store` is captured by value, so it outlives a change of the setting during the work.
    // `cleared` is captured by reference: it lives in the coroutine frame and is read after the
    // wait.
    std::function<void()> work = [store, &cleared] {
        if (store)
            cleared = store->clear();
        else
            remove_store_files(SharedState::store_file);
    };
    co_await run_off_loop(std::move(work));
    ojson out = ojson::object();
    out["status"] = cleared ? "success" : "error";
    out["size_bytes"] = get_store_status(shared)["size_bytes"];
    if (!cleared) out["message"] = "No se pudieron borrar los datos locales";
    co_return out;
}

}  // namespace bv
