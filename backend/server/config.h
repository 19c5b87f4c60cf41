// The configuration: config.json in the working directory, read once at set-up into
// one process-wide object. Only the save route changes it, in place, and writes it
// back whole (two-space indented, pure ASCII, no final line break, mode 0600).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/json_text.h"

namespace bv {

// Trading costs of the replay: a spread in pips and a commission in money per lot and
// side. config.json may hold
//   "trading_costs": {"spread_pips": {kind: pips, ...}, "commission_per_lot": {kind: money, ...},
//                     "instruments": {name: {"spread_pips": pips, "commission_per_lot": money}}}
// with the kinds of instrument_kind(); an instrument's own entry comes first, then its
// kind's, then the built-in default of the kind. Without the member every cost is 0.
struct TradingCosts {
    double spread_pips = 0.0;
    double commission_per_lot = 0.0;
};
// {"spread_pips": {...}, "commission_per_lot": {...}}: the built-in values per kind.
ojson trading_cost_defaults();
// The costs of `instrument`: its own figure, its kind's, then the built-in one. A figure
// that checked_trading_costs would refuse is passed over like an absent one.
TradingCosts trading_costs_for(const ojson& config, std::string_view instrument);
// The `trading_costs` member as the page sends it, checked (objects of finite numbers
// from 0 to 1,000,000; instrument names of at most 64 characters); throws
// std::invalid_argument naming what is wrong.
ojson checked_trading_costs(const ojson& v);

// Whether the daily and weekly candles of `instrument` close at 17:00 New York time: the
// configuration's "forex_ny_close" (false when absent) for an OANDA instrument; crypto
// days stay UTC.
bool ny_close_days(const ojson& config, std::string_view instrument);

class Config {
public:
    // The built-in defaults, in their documented order.
    static ojson defaults();

    // Reads `file`. A missing or unreadable file gives the defaults, silently; an
    // unparsable one (or one nested too deep) gives them too, after it is renamed to
    // "<file>.bad-<UTC time>" and a console line names it and the parse error. A file
    // that parses is taken as it is; when it is no object, or lacks `oanda`, one of its
    // three members, or `indicators`, the missing members are completed from the
    // defaults in memory and one console line says so.
    static Config read(const std::filesystem::path& file);

    // The file text of `data`; throws std::invalid_argument when it would pass
    // limits::kConfig (size or nesting).
    std::string text() const;

    // Replaces the file's content with text() (atomically). Throws on failure.
    void write(const std::filesystem::path& file) const;

    // The `indicators` member; throws std::out_of_range when the object lacks it.
    const ojson& indicators() const;

    ojson data;
};

}  // namespace bv
