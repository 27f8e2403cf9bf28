// The blocked LU routines (lu_blocked.h) with 8 doubles per vector and
// broadcast operands folded into the multiplies, compiled for avx512f.
// Every header is included before the target switch, so only the routines
// of lu_blocked.h are compiled for it; the caller checks the processor
// (lu_kernels in lu.cpp).
#if defined(__x86_64__)
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/level1.h"
#include "dense/lu_columns.h"
#include "dense/lu_isa.h"
#include "common/zcomplex.h"

#pragma GCC push_options
#pragma GCC target("avx512f")
#include "dense/lu_blocked.h"
#pragma GCC pop_options

namespace tarnex::dense {

LuKernels lu_kernels_avx512() {
    using L = lu_blocked::Lu<8, true>;
    return {&L::gefa<zcomplex>, &L::gefa<double>, &L::solve<zcomplex>, &L::solve<double>};
}

}  // namespace tarnex::dense
#endif
