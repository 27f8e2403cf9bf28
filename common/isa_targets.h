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
// A row may also name the cores it is for, and the loops that run fastest
// there: the host's variant is the last row whose features the processor
// has and whose cores it is, so the host class is chosen by the same list
// and the same dispatch as the instruction set.  Every row whose features
// the processor has still runs (the tests run them all).
//
// The kernels keep GCC from contracting into fused multiply-add (-mno-fma;
// AVX-512 has the instructions without -mfma, and the build keeps the
// vectorisers off), so every target gives the same bits.
#pragma once

#include <string_view>

namespace tarnex {

// The compressed-row product's loop (common/row_loops.isa.h).  Both
// take rows in pairs, in lockstep as far as the shorter row reaches:
//   lockstep_pairs     then finishes each row that is longer with its own
//                      loop (a branch on each row's remainder); fastest on
//                      AMD Zen, whose predictor learns the row ends better
//   branch_free_pairs  then finishes the longer row alone, chosen without a
//                      branch (selects, not jumps): one unpredictable loop
//                      exit fewer per pair, which pays where a mispredicted
//                      row end costs most (Intel's AVX-512 server cores)
enum class RowLoop { lockstep_pairs, branch_free_pairs };

// The cores a row is for, beyond the features its flags enable.
enum class Cores { any, intel };

struct IsaTarget {
    std::string_view name;
    int doubles;             // doubles per vector register
    std::string_view flags;  // compiler flags of the target's kernels
    RowLoop rows = RowLoop::lockstep_pairs;
    Cores cores = Cores::any;
};

inline constexpr IsaTarget isa_targets[] = {
    {"sse2", 2, ""},
    {"avx2", 4, "-mavx2 -mno-fma"},
    {"avx512", 8, "-mavx512f -mavx512dq -mavx512vl -mavx512bw -mno-fma"},
    {"avx512_intel", 8, "-mavx512f -mavx512dq -mavx512vl -mavx512bw -mno-fma",
     RowLoop::branch_free_pairs, Cores::intel},
};

}  // namespace tarnex
