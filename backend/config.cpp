/*
 * Reads the settings file into a JSON document, fills gaps from built-in defaults and writes the
 * document back. A file that is absent or does not parse is no error for read, and what read fills
 * in exists only in memory until write is called.
 */
#include "config.h"

#include <string>
#include <vector>

#include "support/fsutil.h"
#include "support/log.h"

namespace bv {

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
    d["indicators"]["RSI"] = {{"period", 14}};
    d["indicators"]["STOCH"] = ojson::object();
    d["indicators"]["STOCH"]["k"] = 14;
    d["indicators"]["STOCH"]["d"] = 3;
    d["indicators"]["STOCH"]["smooth_k"] = 3;
    return d;
}

Config Config::read(const std::filesystem::path& file) {
    Config c;
    auto text = fsutil::read_file(file);
    // A file that gives no text, like one that does not parse, leads to the full defaults without
    // a log line.
    if (!text) {
        c.data = defaults();
        return c;
    }
    try {
        c.data = ojson::parse(*text);
    } catch (const std::exception&) {
        c.data = defaults();
        return c;
    }
    const ojson def = defaults();
    std::vector<std::string> completed;
    if (!c.data.is_object()) {
        c.data = def;
        completed.push_back("(the whole file: it holds no JSON object)");
    } else {
        if (!c.data.contains("oanda") || !c.data["oanda"].is_object()) {
            c.data["oanda"] = def["oanda"];
            completed.push_back("oanda");
        } else {
            // Only presence is tested, so an existing member keeps its value whatever its type. A
            // file with just {"oanda": {"api_key": "k"}} gets oanda.account_id, oanda.environment
            // and indicators, and the log names these three.
            for (const char* m : {"api_key", "account_id", "environment"}) {
                if (!c.data["oanda"].contains(m)) {
                    c.data["oanda"][m] = def["oanda"][m];
                    completed.push_back(std::string("oanda.") + m);
                }
            }
        }
        if (!c.data.contains("indicators") || !c.data["indicators"].is_object()) {
            c.data["indicators"] = def["indicators"];
            completed.push_back("indicators");
        }
    }
    if (!completed.empty()) {
        std::string list;
        for (const auto& m : completed) list += (list.empty() ? "" : ", ") + m;
        log_line("[SERVER] config.json is incomplete; taken from the defaults: " + list);
    }
    return c;
}

const ojson& Config::indicators() const {
    // operator[] on a const object requires the key to exist, so a missing one is turned into an
    // exception first.
    if (!data.is_object() || !data.contains("indicators")) throw std::out_of_range("'indicators'");
    return data["indicators"];
}

void Config::write(const std::filesystem::path& file) const {
    // Mode 0600 limits the file to its owner, since it holds the API key.
    fsutil::atomic_write(file, json_text::dump(data, json_text::Style::indented), 0600);
}

}  // namespace bv
