// The BLAS routines the dense solvers and the exponential call, under their
// BLAS names.  Level 1 is served by the library's own kernels
// (common/level1.h), whose rounding is fixed; level 3 `zgemm` goes to the
// system's optimized BLAS, through the Fortran routine with the two hidden
// lengths of its character arguments.  Indices taken and returned here are
// 1-based.  Always inlined, as common/level1.h is.
#pragma once

#include <cstddef>

#include "common/level1.h"
#include "common/zcomplex.h"

extern "C" void zgemm_(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const void* alpha, const void* a, const int* lda,
                       const void* b, const int* ldb, const void* beta, void* c,
                       const int* ldc, std::size_t transa_len, std::size_t transb_len);

namespace tarnex::blas {

[[gnu::always_inline]] inline int izamax(int n, const zcomplex* x) { return level1::iamax(n, x); }
[[gnu::always_inline]] inline int idamax(int n, const double* x) { return level1::iamax(n, x); }
[[gnu::always_inline]] inline void zscal(int n, zcomplex a, zcomplex* x) { level1::scal(n, a, x); }
[[gnu::always_inline]] inline void dscal(int n, double a, double* x) { level1::scal(n, a, x); }
[[gnu::always_inline]] inline void zdscal(int n, double a, zcomplex* x) {
    level1::zdscal(n, a, x);
}
[[gnu::always_inline]] inline void zaxpy(int n, zcomplex a, const zcomplex* x, zcomplex* y) {
    level1::axpy(n, a, x, y);
}
[[gnu::always_inline]] inline void daxpy(int n, double a, const double* x, double* y) {
    level1::axpy(n, a, x, y);
}
[[gnu::always_inline]] inline void zswap(int n, zcomplex* x, zcomplex* y) { level1::swap(n, x, y); }
[[gnu::always_inline]] inline void dswap(int n, double* x, double* y) { level1::swap(n, x, y); }
[[gnu::always_inline]] inline zcomplex zdotc(int n, const zcomplex* x, const zcomplex* y) {
    return level1::dotc(n, x, y);
}
[[gnu::always_inline]] inline zcomplex zdotu(int n, const zcomplex* x, const zcomplex* y) {
    return level1::dotu(n, x, y);
}
[[gnu::always_inline]] inline double ddot(int n, const double* x, const double* y) {
    return level1::dotu(n, x, y);
}

// c <- alpha * a * b for m x m column-major blocks (beta = 0: c not read).
inline void zgemm_nn(int m, zcomplex alpha, const zcomplex* a, int lda, const zcomplex* b,
                     int ldb, zcomplex* c, int ldc) {
    const zcomplex beta{0.0, 0.0};
    zgemm_("n", "n", &m, &m, &m, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

}  // namespace tarnex::blas
