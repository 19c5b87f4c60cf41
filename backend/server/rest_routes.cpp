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
    out["default_instrument"] = configured ? values::get(cfg, "default_instrument", "GBP_USD") : ojson("BTCUSDT");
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
        for (const char* key : {"api_key", "account_id", "environment"})
            if (const ojson* v = values::member(body, key)) cfg["oanda"][key] = *v;
        if (const ojson* v = values::member(body, "hide_wizard")) cfg["hide_wizard"] = values::truthy(*v);
        if (const ojson* v = values::member(body, "candle_store")) cfg["candle_store"] = values::truthy(*v);
        if (const ojson* v = values::member(body, "trading_costs")) {
            if (v->is_null()) cfg.erase("trading_costs");
            else cfg["trading_costs"] = checked_trading_costs(*v);
        }
        const std::string text = next.text();
        shared.config = std::move(next);
        fsutil::atomic_write("config.json", text, 0600);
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

namespace {

// OANDA entries sort by type (currencies, metals, the rest), then by symbol.
int type_rank(const ojson& entry) {
    const ojson& type = entry["type"];
    if (type == "CURRENCY") return 0;
    if (type == "METAL") return 1;
    return 2;
}

// Symbols compare by character code. A symbol that is not a text sorts after the texts,
// by its JSON text, so a malformed answer can never make the route fail.
bool symbol_less(const ojson& a, const ojson& b) {
    const bool as = a.is_string(), bs = b.is_string();
    if (as && bs) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    if (as != bs) return as;
    return a.dump() < b.dump();
}

}  // namespace

boost::asio::awaitable<ojson> get_instruments(SharedState& shared) {
    const boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    ojson oanda_list = ojson::array();
    const ojson* oanda_cfg = values::member(shared.config.data, "oanda");
    if (oanda_cfg && values::is_set(*oanda_cfg, "api_key") && shared.providers.oanda) {
        const std::shared_ptr<OandaClient> client = shared.providers.oanda;
        try {
            net::HttpClient http(net::Timeouts::all(10));
            net::Response r = co_await http.get(
                net::url_with_path(client->base_url, "/accounts/" + client->account_id + "/instruments"), net::Fields(),
                client->headers());
            if (r.status == 200) {
                const ojson data = ojson::parse(r.body);
                if (!data.is_object()) throw std::runtime_error("instruments answer is not an object");
                auto list = data.find("instruments");
                if (list != data.end()) {
                    if (!list->is_array()) throw std::runtime_error("'instruments' is not an array");
                    for (const ojson& inst : *list) {
                        if (!inst.is_object()) throw std::runtime_error("instrument is not an object");
                        ojson entry = ojson::object();
                        entry["symbol"] = values::get(inst, "name", "");
                        entry["display"] = values::get(inst, "displayName", "");
                        entry["type"] = values::get(inst, "type", "CFD");
                        entry["pip"] = values::get(inst, "pipLocation", -4);
                        entry["provider"] = "OANDA";
                        oanda_list.push_back(std::move(entry));
                    }
                }
            }
        } catch (...) {
            // Whatever was listed before the failure stays.
            if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
        }
    }

    ojson binance_list = ojson::array();
    if (shared.providers.binance) {
        try {
            const ojson pairs = co_await shared.providers.binance->get_exchange_info();
            for (const ojson& pair : pairs) {
                ojson entry = pair;
                entry["provider"] = "BINANCE";
                binance_list.push_back(std::move(entry));
            }
        } catch (...) {
            if (provider::is_cancelled(cs, std::current_exception())) provider::throw_cancelled();
            binance_list = ojson::array();
        }
    }

    std::vector<ojson> sorted(oanda_list.begin(), oanda_list.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const ojson& a, const ojson& b) {
        const int ra = type_rank(a), rb = type_rank(b);
        if (ra != rb) return ra < rb;
        return symbol_less(a["symbol"], b["symbol"]);
    });
    ojson instruments = ojson::array();
    for (ojson& e : sorted) instruments.push_back(std::move(e));
    for (ojson& e : binance_list) instruments.push_back(std::move(e));
    ojson out = ojson::object();
    out["instruments"] = std::move(instruments);
    co_return out;
}

ojson get_store_status(SharedState& shared) {
    ojson out = ojson::object();
    out["enabled"] = shared.store != nullptr;
    out["size_bytes"] = shared.store ? shared.store->size_bytes() : store_file_bytes(SharedState::store_file);
    return out;
}

boost::asio::awaitable<ojson> clear_store(SharedState& shared) {
    // Space is given back on the worker thread: a large store takes a moment.
    const std::shared_ptr<CandleStore> store = shared.store;
    bool cleared = true;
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
