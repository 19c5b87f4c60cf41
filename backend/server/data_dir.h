// Where the working files live: config.json, session.json, backtests/, drawings/,
// exports/ and the candle store. Both programs enter that folder at start, so every
// working file is named relative to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bv {

// The folder used without --data-dir: on Windows the user's local application data
// (%LOCALAPPDATA%\Brivanta), since the program's own folder may not be writable;
// elsewhere the current working directory.
std::filesystem::path default_data_dir();

// The folder where an earlier version kept the working files, when it differs from the
// default: the program's folder on Windows; nothing elsewhere.
std::optional<std::filesystem::path> earlier_data_dir();

// Moves every working file and folder of `from` that `to` lacks into `to` (a copy when a
// rename cannot cross volumes; the original stays when it cannot be removed). Returns
// the names moved; failures are logged and leave the item where it was.
std::vector<std::string> move_working_files(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the data folder (`chosen`, else the default one, into which the files of an
// earlier version are moved first) and makes it the working directory. Read-only
// resources keep resolving where they did before. Throws when the folder cannot be
// created or entered.
void enter_data_dir(const std::optional<std::filesystem::path>& chosen);

}  // namespace bv
