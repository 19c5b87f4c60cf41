/*
 * Overlays the configured texts on the built-in defaults, slot by slot, so a configuration may
 * replace a single address and keep the rest.
 */
#include "providers/endpoints.h"

#include "support/values.h"

namespace bv {

Endpoints Endpoints::from_config(const ojson& config) {
    Endpoints e;
    const ojson* ep = values::member(config, "endpoints");
    if (!ep || !ep->is_object()) return e;
    auto take = [&](const char* key, std::string& slot) {
        const ojson* m = values::member(*ep, key);
        if (m && m->is_string() && !m->get_ref<const std::string&>().empty()) {
            // Trailing slashes are cut, so "host/v3//" becomes "host/v3"; the size test leaves a
            // lone "/" as it is.
            slot = m->get<std::string>();
            while (slot.size() > 1 && slot.back() == '/') slot.pop_back();
        }
    };
    take("binance_rest", e.binance_rest);
    take("binance_ws", e.binance_ws);
    take("oanda_practice_rest", e.oanda_practice_rest);
    take("oanda_practice_stream", e.oanda_practice_stream);
    take("oanda_live_rest", e.oanda_live_rest);
    take("oanda_live_stream", e.oanda_live_stream);
    return e;
}

}  // namespace bv
