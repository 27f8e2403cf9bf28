// Fatal stop shared by the drivers and the matrix exponential.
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

}  // namespace tarnex
