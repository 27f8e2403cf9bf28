#include "stop.h"

#include <cstdio>
#include <cstdlib>

namespace tarnex {

void stop(const char* message, std::size_t length) {
    // Flush what the caller has buffered so the message comes last and the
    // process output is not lost, then leave at once: no destructors or
    // exit handlers of the host process run on a fatal numerical error.
    std::fflush(nullptr);
    std::fwrite(message, 1, length, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace tarnex
