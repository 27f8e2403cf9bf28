// The blocked LU routines (lu_blocked.isa.h) for one instruction set, with
// as many doubles per vector as its registers hold; with eight (AVX-512)
// the broadcast operands are folded into the multiplies.  The build compiles
// this file once per target (cmake/isa.cmake, common/isa.h).
#include "dense/lu_blocked.isa.h"
#include "dense/lu_kernels.h"

namespace tarnex::dense {
namespace {

using L = lu_blocked::Lu<vector_doubles, vector_doubles == 8>;

}  // namespace

template <>
LuKernels lu_kernels<this_isa>() {
    return {&L::gefa<zcomplex>, &L::gefa<double>, &L::solve<zcomplex>, &L::solve<double>};
}

}  // namespace tarnex::dense
