// config.json as the disk may hold it: reading never fails, always gives an object with
// `oanda` and `indicators`, and a read configuration can be written back.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "server/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    static const fs::path dir = fs::temp_directory_path() / ("bv_config_fuzz_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "config.json";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    bv::Config c = bv::Config::read(file);
    if (!c.data.is_object() || !c.data["oanda"].is_object() || !c.data["indicators"].is_object()) std::abort();
    try {
        c.write(file);
    } catch (const std::invalid_argument&) {
        // over the stored limits: refused, never written
    }
    return 0;
}
