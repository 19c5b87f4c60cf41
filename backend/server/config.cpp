#include "server/config.h"

#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/fsutil.h"
#include "support/limits.h"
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

namespace {

// Moves an unreadable configuration file aside as "<name>.bad-<UTC time>", so the next
// save cannot overwrite what the user had in it. Returns the new path, or nothing.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& file) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::filesystem::path aside = file;
    aside += std::string(".bad-") + stamp;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++n) {
        aside = file;
        aside += std::string(".bad-") + stamp + "-" + std::to_string(n);
    }
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) return std::nullopt;
    return aside;
}

}  // namespace

Config Config::read(const std::filesystem::path& file) {
    Config c;
    auto text = fsutil::read_regular_file(file);
    if (!text) {
        c.data = defaults();
        return c;
    }
    try {
        c.data = json_text::parse(*text);
    } catch (const std::exception& e) {
        const auto aside = keep_aside(file);
        log_line("[SERVER] " + file.string() + " could not be parsed (" + e.what() + "); " +
                 (aside ? "kept as " + aside->string() : std::string("it could not be moved aside")) +
                 " and the defaults are used");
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
    if (!data.is_object() || !data.contains("indicators")) throw std::out_of_range("'indicators'");
    return data["indicators"];
}

std::string Config::text() const {
    return limits::stored_text(data, json_text::Style::indented, limits::kConfig,
                               "Configuraci\xC3\xB3n demasiado grande");
}

void Config::write(const std::filesystem::path& file) const { fsutil::atomic_write(file, text(), 0600); }

}  // namespace bv
