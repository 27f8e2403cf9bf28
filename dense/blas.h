// The BLAS routines the dense solvers and the exponential call, behind
// small typed functions.  Level 1 is served by the library's own kernels
// (level1.h), whose rounding is fixed; level 3 `zgemm` goes to the system's
// optimized BLAS, through the Fortran routine with the two hidden lengths
// of its character arguments.  Indices taken and returned here are 1-based.
#pragma once

#include <cstddef>

#include "level1.h"
#include "zcomplex.h"

extern "C" void zgemm_(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const void* alpha, const void* a, const int* lda,
                       const void* b, const int* ldb, const void* beta, void* c,
                       const int* ldc, std::size_t transa_len, std::size_t transb_len);

namespace tarnex::blas {

using level1::izamax;
using level1::idamax;
using level1::zscal;
using level1::dscal;
using level1::zdscal;
using level1::zaxpy;
using level1::daxpy;
using level1::zdotc;
using level1::zdotu;
using level1::ddot;
inline void zswap(int n, zcomplex* x, zcomplex* y) { level1::swap(n, x, y); }
inline void dswap(int n, double* x, double* y) { level1::swap(n, x, y); }

// c <- alpha * a * b for m x m column-major blocks (beta = 0: c not read).
inline void zgemm_nn(int m, zcomplex alpha, const zcomplex* a, int lda,
                     const zcomplex* b, int ldb, zcomplex* c, int ldc) {
    const zcomplex beta{0.0, 0.0};
    zgemm_("n", "n", &m, &m, &m, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

}  // namespace tarnex::blas
