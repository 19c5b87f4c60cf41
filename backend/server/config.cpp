/*
 * Reads, completes and writes the JSON configuration, and works out from it the trading costs and
 * the forex day rule of an instrument. Reading falls back to the defaults when there is no usable
 * JSON object, and otherwise fills in gaps in the `oanda` and `indicators` sections. Cost figures
 * pass one shared rule on two paths: the strict check throws at the first bad entry, while the
 * lookup skips a bad figure and takes the next level's.
 */
#include "server/config.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "domain/candles.h"
#include "support/fsutil.h"
#include "support/limits.h"
#include "support/log.h"
#include "support/values.h"

namespace bv {

// Both conditions must hold: the setting has no effect on an instrument that is not OANDA's, and
// an absent `forex_ny_close` counts as false.
bool ny_close_days(const ojson& config, std::string_view instrument) {
    return is_oanda_instrument(instrument) && values::truthy(values::get(config, "forex_ny_close", false));
}

// Holds no `trading_costs` or `forex_ny_close`: code that reads those must cope with their
// absence.
ojson Config::defaults() {
    ojson d = ojson::object();
    d["oanda"] = ojson::object();
    d["oanda"]["api_key"] = "";
    d["oanda"]["account_id"] = "";
    d["oanda"]["environment"] = "practice";
    d["hide_wizard"] = false;
    d["default_instrument"] = "GBP_USD";
    d["default_timeframe"] = "M5";
    d["indicators"] = ojson::object();
    // The nested braces make an object, {"period": 14}, because the inner pair starts with a
    // string.
    d["indicators"]["RSI"] = {{"period", 14}};
    d["indicators"]["STOCH"] = ojson::object();
    d["indicators"]["STOCH"]["k"] = 14;
    d["indicators"]["STOCH"]["d"] = 3;
    d["indicators"]["STOCH"]["smooth_k"] = 3;
    return d;
}


// Nothing is written back here: what is completed or replaced lives in the returned Config until
// `write` is called. A file that yields no text gives the defaults, with nothing logged or moved
// aside.
Config Config::read(const std::filesystem::path& file) {
    Config c;
    auto text = fsutil::read_regular_file(file);
    if (!text) {
        c.data = defaults();
        return c;
    }
    // A file that is no JSON, or JSON that is no object, is kept aside: the next save
    // writes a whole configuration and must not replace what the user had in it.
    std::string problem;
    try {
        c.data = json_text::parse(*text);
        if (!c.data.is_object()) problem = "holds no JSON object";
    } catch (const std::exception& e) {
        problem = std::string("could not be parsed (") + e.what() + ")";
    }
    if (!problem.empty()) {
        const auto aside = fsutil::keep_aside(file);
        log_line("[SERVER] " + file.string() + " " + problem + "; " +
                 (aside ? "kept as " + aside->string() : std::string("it could not be moved aside")) +
                 " and the defaults are used");
        c.data = defaults();
        return c;
    }
    const ojson def = defaults();
    std::vector<std::string> completed;
    {
        // A section of the wrong type is replaced whole. Inside a valid `oanda` object only absent
        // members are added, so a present member keeps its value, whatever its type.
        if (!c.data.contains("oanda") || !c.data["oanda"].is_object()) {
            c.data["oanda"] = def["oanda"];
            completed.push_back("oanda");
        } else {
            for (const char* m : {"api_key", "account_id", "environment"}) {
                if (!c.data["oanda"].contains(m)) {
                    c.data["oanda"][m] = def["oanda"][m];
                    completed.push_back(std::string("oanda.") + m);
                }
            }
        }
        // Filled only as a whole: an `indicators` object that holds just RSI is left without
        // STOCH.
        if (!c.data.contains("indicators") || !c.data["indicators"].is_object()) {
            c.data["indicators"] = def["indicators"];
            completed.push_back("indicators");
        }
    }
    // The check serves only to log the first problem. The section stays in `data` as it was read,
    // since `trading_costs_for` passes over refused figures one by one.
    if (const ojson* costs = values::member(c.data, "trading_costs")) {
        try {
            checked_trading_costs(*costs);
        } catch (const std::exception& e) {
            log_line("[SERVER] " + file.string() + ": trading_costs refused (" + e.what() +
                     "); figures outside the rule are not used");
        }
    }
    if (!completed.empty()) {
        std::string list;
        for (const auto& m : completed) list += (list.empty() ? "" : ", ") + m;
        log_line("[SERVER] config.json is incomplete; taken from the defaults: " + list);
    }
    return c;
}

// Last level of the lookup in `trading_costs_for`, keyed by instrument kind. Commission is zero
// for every kind in `kInstrumentKinds`.
ojson trading_cost_defaults() {
    ojson spread = ojson::object();
    spread["forex_major"] = 1.0;
    spread["forex_other"] = 2.0;
    spread["metal"] = 0.5;
    spread["index"] = 1.0;
    spread["crypto"] = 1.0;
    ojson commission = ojson::object();
    for (auto kind : kInstrumentKinds) commission[std::string(kind)] = 0.0;
    ojson d = ojson::object();
    d["spread_pips"] = std::move(spread);
    d["commission_per_lot"] = std::move(commission);
    return d;
}

namespace {

// The member of `*obj`, or nullptr when there is no object or it lacks the member.
const ojson* member_of(const ojson* obj, std::string_view key) { return obj ? values::member(*obj, key) : nullptr; }

// The one rule for a cost figure, whether the page sends it or config.json holds it:
// a finite number from 0 to 1,000,000.
bool valid_cost(const ojson& v) {
    // The type test comes first because `get<double>` throws on a string or an object. Numeric
    // text such as "1.5" is therefore refused, while 0 and 1,000,000 themselves pass.
    if (!v.is_number()) return false;
    const double x = v.get<double>();
    return std::isfinite(x) && x >= 0 && x <= 1e6;
}

// A cost figure of `obj[key]` when it is one; a figure the rule refuses is not used (the
// next level's figure applies, as when it is absent).
std::optional<double> cost_of(const ojson* obj, std::string_view key) {
    const ojson* v = member_of(obj, key);
    if (!v || !valid_cost(*v)) return std::nullopt;
    return v->get<double>();
}

// `what` is the path of the figure, so the error message names the entry to correct.
void check_cost(const ojson& v, const std::string& what) {
    if (!valid_cost(v)) throw std::invalid_argument(what + " debe ser un n\xC3\xBAmero entre 0 y 1000000");
}

// With `kinds_only`, a key outside `kInstrumentKinds` is refused too. An empty object passes, as
// no kind has to be present.
void check_figures(const ojson& v, const std::string& what, bool kinds_only) {
    if (!v.is_object()) throw std::invalid_argument(what + " debe ser un objeto");
    for (const auto& [k, x] : v.items()) {
        if (kinds_only && std::find(std::begin(kInstrumentKinds), std::end(kInstrumentKinds), k) == std::end(kInstrumentKinds))
            throw std::invalid_argument(what + ": tipo de instrumento desconocido '" + k + "'");
        check_cost(x, what + "." + k);
    }
}

}  // namespace

// Spread and commission are looked up separately, each from the instrument's own entry, then its
// kind's figure, then the default. With an own spread of -5 and a kind spread of 1.5, the -5 is
// refused and 1.5 is used.
TradingCosts trading_costs_for(const ojson& config, std::string_view instrument) {
    TradingCosts out;
    const ojson* costs = member_of(&config, "trading_costs");
    // Without a `trading_costs` object the result is a TradingCosts as constructed; the default
    // table below is not consulted.
    if (!costs || !costs->is_object()) return out;
    const std::string kind(instrument_kind(instrument));
    const ojson defaults = trading_cost_defaults();
    // Entries under `instruments` are found by the underscore spelling, so EUR/USD is looked up as
    // EUR_USD. A missing level gives a null pointer, which `member_of` and `cost_of` pass on as
    // "no figure".
    const ojson* own = member_of(member_of(costs, "instruments"), slash_to_underscore(instrument));
    auto pick = [&](const char* member) {
        if (auto v = cost_of(own, member)) return *v;
        if (auto v = cost_of(member_of(costs, member), kind)) return *v;
        // Zero applies when the default table has no figure for the kind either.
        return cost_of(member_of(&defaults, member), kind).value_or(0.0);
    };
    out.spread_pips = pick("spread_pips");
    out.commission_per_lot = pick("commission_per_lot");
    return out;
}

// Returns a copy of `v` unchanged, or throws std::invalid_argument. Every member is optional, but
// an unknown one is refused, so a misspelt key is reported instead of being silently without
// effect.
ojson checked_trading_costs(const ojson& v) {
    if (!v.is_object()) throw std::invalid_argument("trading_costs debe ser un objeto");
    for (const auto& [k, x] : v.items()) {
        if (k == "spread_pips" || k == "commission_per_lot") {
            check_figures(x, k, true);
        } else if (k == "instruments") {
            if (!x.is_object()) throw std::invalid_argument("trading_costs.instruments debe ser un objeto");
            for (const auto& [name, entry] : x.items()) {
                // Only the length in bytes is checked, not whether such an instrument exists.
                if (name.empty() || name.size() > 64) throw std::invalid_argument("nombre de instrumento no v\xC3\xA1lido");
                if (!entry.is_object()) throw std::invalid_argument("trading_costs.instruments." + name + " debe ser un objeto");
                for (const auto& [m, f] : entry.items()) {
                    if (m != "spread_pips" && m != "commission_per_lot")
                        throw std::invalid_argument("miembro desconocido '" + m + "' en " + name);
                    check_cost(f, name + "." + m);
                }
            }
        } else {
            throw std::invalid_argument("miembro desconocido '" + k + "' en trading_costs");
        }
    }
    return v;
}

// The test is needed because `operator[]` on a const object cannot add a missing key. The
// reference returned points into `data` and is valid only as long as that member stays in place.
const ojson& Config::indicators() const {
    if (!data.is_object() || !data.contains("indicators")) throw std::out_of_range("'indicators'");
    return data["indicators"];
}

std::string Config::text() const {
    return limits::stored_text(data, json_text::Style::indented, limits::kConfig,
                               "Configuraci\xC3\xB3n demasiado grande");
}

// The text is built before `atomic_write` is entered, so an exception from `text()` leaves the
// existing file untouched. Mode 0600 limits access to the owner, as the file holds the OANDA API
// key.
void Config::write(const std::filesystem::path& file) const { fsutil::atomic_write(file, text(), 0600); }

}  // namespace bv
