// The instruction-set targets of the vector kernels, narrowest first: the
// one list that the build and the code both read.
//
// cmake/isa.cmake reads the rows below (one per line, each line starting
// with `{"`) and compiles every `*.isa.cpp` once per row with the row's
// flags and TARNEX_ISA set to the row's index; common/isa.h takes the
// number of targets, their names and vector widths from here, and
// common/isa.cpp asks the processor for every feature a row's flags enable
// (-m<feature>; -mno-<feature> disables one).  A new target is one more row.
//
// The kernels keep GCC from contracting into fused multiply-add (-mno-fma;
// AVX-512 has the instructions without -mfma, and the build keeps the
// vectorisers off), so every target gives the same bits.
#pragma once

#include <string_view>

namespace tarnex {

struct IsaTarget {
    std::string_view name;
    int doubles;             // doubles per vector register
    std::string_view flags;  // compiler flags of the target's kernels
};

inline constexpr IsaTarget isa_targets[] = {
    {"sse2", 2, ""},
    {"avx2", 4, "-mavx2 -mno-fma"},
    {"avx512", 8, "-mavx512f -mavx512dq -mavx512vl -mavx512bw -mno-fma"},
};

}  // namespace tarnex
