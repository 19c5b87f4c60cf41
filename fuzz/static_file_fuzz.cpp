// Request targets as any local program may send them: a target maps to a regular file
// inside the page folder or to nothing, never to a file outside it (decoding tricks,
// "..", absolute paths, a link that leads out).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "server/http_server.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
    fs::path root, secret;
    Tree() {
        const fs::path dir = fs::temp_directory_path() / ("bv_static_fuzz_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        root = dir / "frontend";   // what /frontend/ names
        fs::create_directories(root / "js");
        std::ofstream(root / "index.html") << "<!doctype html>";
        std::ofstream(root / "js" / "main.js") << "export {};";
        secret = dir / "secret.txt";
        std::ofstream(secret) << "key";
        fs::create_symlink(secret, root / "link.txt");
        fs::create_directory_symlink(dir, root / "up");
        root = fs::canonical(root);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tree tree;
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const std::optional<fs::path> file = bv::static_file_for(tree.root, target);
    if (!file) return 0;
    std::error_code ec;
    const fs::path real = fs::canonical(*file, ec);
    if (ec || !fs::is_regular_file(real)) std::abort();
    const std::string inside = (tree.root / "").string();
    if (real.string().compare(0, inside.size(), inside) != 0) std::abort();
    return 0;
}
