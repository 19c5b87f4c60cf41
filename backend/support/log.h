// Console lines. Each line goes to standard output whole and is flushed at once,
// since people and tests read them as they come. Stack traces go to standard error.
#pragma once

#include <string_view>

namespace bv {

void log_line(std::string_view line);
void log_error(std::string_view text);   // standard error, flushed

}  // namespace bv
