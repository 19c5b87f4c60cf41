// File helpers: whole-file reads, crash-safe writes, safe names.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace bv::fsutil {

namespace fs = std::filesystem;

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& p);

// Opens a data file for reading without blocking (a FIFO never hangs the caller) and
// without following a link in its last component; only a regular file is accepted.
// Returns the descriptor, or throws std::runtime_error naming the file and the reason.
int open_regular(const fs::path& p);

// The whole content of a regular file opened as open_regular does; throws
// std::runtime_error naming the file and the reason when it cannot be read.
std::string read_regular(const fs::path& p);

// The same, but nothing when the
// file does not exist; a console line and nothing when it is no regular file (a FIFO,
// a device, a link) or cannot be read.
std::optional<std::string> read_regular_file(const fs::path& p);

// Throws std::runtime_error "cannot {what} '{p}': {the system's text for err}".
[[noreturn]] void throw_file_error(std::string_view what, const fs::path& p, int err);

// Writes `data` to a temporary file in the same folder and renames it over `p`, so a
// crash never leaves a half-written file. `mode` (e.g. 0600) is applied to the new
// file before the rename; without it the process's default permissions apply.
// The file and then its folder are synced after the rename, so the new content
// survives a power loss once this returns.
// Throws std::runtime_error with the system's text on failure.
void atomic_write(const fs::path& p, std::string_view data, std::optional<unsigned> mode = std::nullopt);

// Removes the temporary files that atomic_write left in `dir` when a process died
// mid-write (those of running processes stay). Returns how many were removed.
int remove_stale_temporaries(const fs::path& dir);

// Moves a file that cannot be used (an unreadable configuration, a damaged database)
// aside as "<name>.bad-<UTC time>" (with "-2", "-3", ... when that name is taken), so
// nothing written later replaces what it held; `companions` (suffixes such as "-wal")
// name files that go along, renamed with the same suffix added. Returns the new path,
// or nothing when the file could not be moved.
std::optional<fs::path> keep_aside(const fs::path& file, std::initializer_list<const char*> companions = {});

// Longest name, in bytes, accepted for a file named from message text.
inline constexpr std::size_t kMaxNameBytes = 200;

// Why `name` cannot name a file (a control character, or more than kMaxNameBytes
// bytes), or nothing when it can.
std::optional<std::string> name_problem(std::string_view name);

// The text after the last '/' or '\\': file names built from message text never
// leave their folder. "." and ".." become empty.
std::string last_component(std::string_view name);

}  // namespace bv::fsutil
