#include "server/minute_feed.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "server/shared_state.h"
#include "support/log.h"
#include "support/tasks.h"

namespace bv {

namespace {

// Rounds of asking the engine: each round settles at least one period per trade, and a
// period that leaves a trade open can make a later one matter.
constexpr int kMaxRounds = 64;

bool same_session(const ReplayState* st, const std::string& created_at, const std::string& granularity) {
    return st && st->created_at == created_at && st->granularity == granularity;
}

}  // namespace

boost::asio::awaitable<void> provide_minute_candles(SharedState& shared, std::int64_t bars) {
    for (int round = 0; round < kMaxRounds; ++round) {
        ReplayEngine& engine = shared.engine;
        if (!engine.session()) co_return;
        const std::vector<std::int64_t> periods = engine.minute_periods_needed(bars);
        if (periods.empty()) co_return;
        const std::string instrument = engine.session()->instrument, granularity = engine.session()->granularity,
                          created_at = engine.session()->created_at;
        const std::int64_t len = timeframe_seconds(granularity);
        // One request for the periods of the first one's day (a longer period alone).
        const std::int64_t day_end = (periods.front() / 86400 + 1) * 86400;
        std::vector<std::int64_t> group;
        for (std::int64_t p : periods)
            if (group.empty() || p + len <= day_end) group.push_back(p);
        std::vector<Candle> minutes;
        try {
            LoaderSettings settings;
            settings.store = shared.store;   // minutes kept before are read locally
            std::vector<CandleData> loaded = co_await load_candle_range(shared.providers, instrument, "M1",
                                                                        group.front(), group.back() + len, settings);
            minutes.reserve(loaded.size());
            for (const auto& c : loaded) minutes.push_back(to_candle(c));
            log_line("[REPLAY] Minute candles for " + std::to_string(group.size()) + " period(s) of " + instrument +
                     " " + granularity + ": " + std::to_string(minutes.size()));
        } catch (const std::exception& e) {
            if (is_cancellation(std::current_exception())) throw;
            log_line(std::string("[REPLAY] Minute candles unavailable, the fixed rule decides: ") + e.what());
            minutes.clear();
        }
        if (!same_session(engine.session(), created_at, granularity)) co_return;
        for (std::int64_t p : group) engine.add_minute_candles(p, minutes);
    }
}

}  // namespace bv
