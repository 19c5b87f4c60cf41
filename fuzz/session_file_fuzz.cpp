// Session files as the disk may hold them: any text either loads or is refused with
// SessionDataError/std::exception, leaving the engine's session as it was.
#include <cstdint>
#include <string_view>

#include "replay_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bv::ReplayEngine engine;
    try {
        engine.load_session_text(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
    }
    return 0;
}
