// Small builders shared by the replay engine tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "domain/replay_engine.h"

namespace bv {
// Sessions prepared by hand: the engine's state as tests and benchmarks set it up.
struct ReplayEngineAccess {
    static ReplayState& state(ReplayEngine& e) { return *e.state; }
    static std::unique_ptr<ReplayState>& slot(ReplayEngine& e) { return e.state; }
};
}  // namespace bv

namespace bv::testutil {

inline ReplayState& state(ReplayEngine& e) { return ReplayEngineAccess::state(e); }
inline const ReplayState& state(const ReplayEngine& e) { return *e.session(); }

// `n` candles `step` seconds apart from `t0`, prices around 1.1000 that never touch
// the levels the tests use (high 1.1010, low 1.0990) unless a test rewrites them.
inline std::vector<Candle> flat_candles(std::size_t n, std::int64_t t0 = 1710374400, std::int64_t step = 3600) {
    std::vector<Candle> v;
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        v.push_back({t0 + static_cast<std::int64_t>(i) * step, 1.1, 1.101, 1.099, 1.1, 100 + static_cast<std::int64_t>(i)});
    return v;
}

// Indicator set whose lists hold one point per candle (value = 10 + index) and whose
// raw arrays line up with the candles.
inline IndicatorSet full_indicators(const std::vector<Candle>& candles) {
    IndicatorSet s;
    s.has_raw = true;
    for (std::size_t i = 0; i < candles.size(); ++i) {
        double v = 10.0 + static_cast<double>(i);
        s.points[RSI].push_back({candles[i].time, v});
        s.points[STOCH_K].push_back({candles[i].time, v + 0.5});
        s.points[STOCH_D].push_back({candles[i].time, v + 0.25});
        s.raw[RSI].push_back(v);
        s.raw[STOCH_K].push_back(v + 0.5);
        s.raw[STOCH_D].push_back(v + 0.25);
    }
    return s;
}

inline void start(ReplayEngine& e, std::vector<Candle> candles, const std::string& instrument = "EUR_USD",
                  double balance = 10000.0, bool with_indicators = false) {
    IndicatorSet ind = with_indicators ? full_indicators(candles) : IndicatorSet{};
    e.start_session(std::move(candles), instrument_record(instrument), "H1", balance, std::move(ind), "2024-03-14");
}

inline Trade closed_trade(double pnl_usd, double pnl_pips = 0.0) {
    Trade t;
    t.id = "t";
    t.instrument = "EUR_USD";
    t.direction = Side::buy;
    t.entry_time = 1;
    t.entry_price = 1.1;
    t.lot_size = 0.1;
    t.exit_time = 2;
    t.exit_price = 1.1;
    t.pnl_pips = pnl_pips;
    t.pnl_usd = pnl_usd;
    t.status = TradeStatus::closed;
    t.result = ExitReason::manual;
    return t;
}

}  // namespace bv::testutil
