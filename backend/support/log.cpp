/*
 * Each call joins its text and the closing line feed into one string, so a single fwrite puts out
 * the whole line before the flush.
 */
#include "support/log.h"

#include <cstdio>
#include <string>

namespace bv {

void log_line(std::string_view line) {
    std::string s(line);
    s.push_back('\n');
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

void log_error(std::string_view text) {
    std::string s(text);
    if (s.empty() || s.back() != '\n') s.push_back('\n');
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

}  // namespace bv
