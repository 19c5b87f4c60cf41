// Ending the process at once: no destructors, no atexit handlers, no waiting for the
// server thread. Console output is flushed first so no line is lost.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace bv {

[[noreturn]] inline void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace bv
