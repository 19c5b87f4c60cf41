// Where the running program's executable file is; path arguments.
#pragma once

#include <filesystem>

namespace bv {

// The absolute path of the running executable, or an empty path when the system does not
// tell (/proc/self/exe on Linux, GetModuleFileNameW on Windows).
std::filesystem::path executable_path();

// Command-line argument i as a path. On Windows it is read again from the wide command
// line, so a folder name outside the ANSI code page arrives whole.
std::filesystem::path argument_path(int argc, char** argv, int i);

}  // namespace bv
