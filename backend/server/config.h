// The configuration: config.json in the working directory, read once at set-up into
// one process-wide object. Only the save route changes it, in place, and writes it
// back whole (two-space indented, pure ASCII, no final line break, mode 0600).
#pragma once

#include <filesystem>
#include <string>

#include "support/json_text.h"

namespace bv {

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
