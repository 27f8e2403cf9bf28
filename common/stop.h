// Fatal stops shared by the drivers and the matrix exponential.
#pragma once
#include <cstddef>

namespace tarnex {

// Writes `message` (exactly `length` characters) on a line of its own on
// standard error and ends the process with a non-zero exit status.  Never
// returns.
[[noreturn]] void stop(const char* message, std::size_t length);

// The same for a string literal, whose length is known at compile time.
template <std::size_t N>
[[noreturn]] void stop(const char (&message)[N]) {
    stop(message, N - 1);
}

// Positions of the size arguments in a driver's argument list (1-based).
struct SizePositions {
    int n, nrhs, lda, ldb;
};

// The argument check of the drivers, before anything is touched: the first
// of n >= 0, nrhs >= 0, lda >= max(1, n), ldb >= max(1, n) that fails sets
// *info to minus its position and ends the process (exit status 1) with
//     " ** On entry to ROUTINE parameter number  P had an illegal value"
// P in two columns.  Returns when all four hold.
void check_driver_sizes(const char* routine, SizePositions at, int n, int nrhs, int lda, int ldb,
                        int* info);

}  // namespace tarnex
