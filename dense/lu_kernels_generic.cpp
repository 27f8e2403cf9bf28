// The blocked LU routines (lu_blocked.h) with 2 doubles per vector.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/level1.h"
#include "dense/lu_columns.h"
#include "dense/lu_isa.h"
#include "common/zcomplex.h"
#include "dense/lu_blocked.h"

namespace tarnex::dense {

LuKernels lu_kernels_generic() {
    using L = lu_blocked::Lu<2>;
    return {&L::gefa<zcomplex>, &L::gefa<double>, &L::solve<zcomplex>, &L::solve<double>};
}

}  // namespace tarnex::dense
