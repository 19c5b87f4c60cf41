// Session files as the disk may hold them: any text either loads or is refused with
// SessionDataError/std::exception, leaving the engine's session as it was.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "domain/replay_engine.h"

namespace {

constexpr std::string_view kSeedSession =
    R"({"instrument": "SEED", "granularity": "M5", "current_index": 0, "balance": 5, "initial_balance": 5,)"
    R"( "all_candles": [{"time": 1700000000, "open": 1, "high": 2, "low": 0.5, "close": 1.5}],)"
    R"( "all_indicators": {"rsi": []}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bv::ReplayEngine engine;
    engine.load_session_text(kSeedSession);
    try {
        engine.load_session_text(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        if (!engine.session() || engine.session()->instrument != "SEED" || engine.session()->all_candles.size() != 1) std::abort();
    }
    return 0;
}
