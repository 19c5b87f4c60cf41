// Where the running program's executable file is.
#pragma once

#include <filesystem>

namespace bv {

// The absolute path of the running executable, or an empty path when the system does not
// tell (/proc/self/exe on Linux, GetModuleFileNameW on Windows).
std::filesystem::path executable_path();

}  // namespace bv
