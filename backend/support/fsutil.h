// File helpers: whole-file reads, crash-safe writes, safe names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bv::fsutil {

namespace fs = std::filesystem;

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& p);

// Writes `data` to a temporary file in the same folder and renames it over `p`, so a
// crash never leaves a half-written file. `mode` (e.g. 0600) is applied to the new
// file before the rename; without it the process's default permissions apply.
// Throws std::runtime_error with the system's text on failure.
void atomic_write(const fs::path& p, std::string_view data, std::optional<unsigned> mode = std::nullopt);

// The text after the last '/' or '\\': file names built from message text never
// leave their folder. "." and ".." become empty.
std::string last_component(std::string_view name);

}  // namespace bv::fsutil
