#include "common/stop.h"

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

void check_driver_sizes(const char* routine, SizePositions at, int n, int nrhs, int lda, int ldb,
                        int* info) {
    const int least = n > 1 ? n : 1;
    int bad = 0;
    if (n < 0) bad = at.n;
    else if (nrhs < 0) bad = at.nrhs;
    else if (lda < least) bad = at.lda;
    else if (ldb < least) bad = at.ldb;
    if (bad == 0) return;
    *info = -bad;
    char message[80];
    const int length = std::snprintf(message, sizeof message,
                                     " ** On entry to %s parameter number %2d had an illegal value",
                                     routine, bad);
    stop(message, static_cast<std::size_t>(length));
}

}  // namespace tarnex
