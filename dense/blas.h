// The BLAS routines the dense solvers and the exponential call, behind
// small typed functions.  Level 1 goes through the CBLAS interface, whose
// complex dot products return through an argument on every BLAS (the
// Fortran `zdotc_` return convention differs between implementations).
// Level 3 `zgemm` is the Fortran routine with the two hidden lengths of
// its character arguments.  Indices taken and returned here are 1-based.
#pragma once

#include <cstddef>

#include "zcomplex.h"

extern "C" {
#include <cblas.h>
void zgemm_(const char* transa, const char* transb, const int* m, const int* n,
            const int* k, const void* alpha, const void* a, const int* lda,
            const void* b, const int* ldb, const void* beta, void* c,
            const int* ldc, std::size_t transa_len, std::size_t transb_len);
}

namespace tarnex::blas {

// First index (1-based) of the largest |re| + |im| in x(1..n); 0 for n < 1.
inline int izamax(int n, const zcomplex* x) {
    return n < 1 ? 0 : static_cast<int>(cblas_izamax(n, x, 1)) + 1;
}
// First index (1-based) of the largest |x(i)|; 0 for n < 1.
inline int idamax(int n, const double* x) {
    return n < 1 ? 0 : static_cast<int>(cblas_idamax(n, x, 1)) + 1;
}

inline void zscal(int n, zcomplex a, zcomplex* x) { cblas_zscal(n, &a, x, 1); }
inline void dscal(int n, double a, double* x) { cblas_dscal(n, a, x, 1); }
inline void zdscal(int n, double a, zcomplex* x) { cblas_zdscal(n, a, x, 1); }

// y <- y + a*x
inline void zaxpy(int n, zcomplex a, const zcomplex* x, zcomplex* y) {
    cblas_zaxpy(n, &a, x, 1, y, 1);
}
inline void daxpy(int n, double a, const double* x, double* y) {
    cblas_daxpy(n, a, x, 1, y, 1);
}

inline void zswap(int n, zcomplex* x, zcomplex* y) { cblas_zswap(n, x, 1, y, 1); }
inline void dswap(int n, double* x, double* y) { cblas_dswap(n, x, 1, y, 1); }

// sum conj(x(i)) * y(i)
inline zcomplex zdotc(int n, const zcomplex* x, const zcomplex* y) {
    zcomplex r{0.0, 0.0};
    cblas_zdotc_sub(n, x, 1, y, 1, &r);
    return r;
}
// sum x(i) * y(i)
inline zcomplex zdotu(int n, const zcomplex* x, const zcomplex* y) {
    zcomplex r{0.0, 0.0};
    cblas_zdotu_sub(n, x, 1, y, 1, &r);
    return r;
}
inline double ddot(int n, const double* x, const double* y) {
    return cblas_ddot(n, x, 1, y, 1);
}

// c <- alpha * a * b for m x m column-major blocks (beta = 0: c not read).
inline void zgemm_nn(int m, zcomplex alpha, const zcomplex* a, int lda,
                     const zcomplex* b, int ldb, zcomplex* c, int ldc) {
    const zcomplex beta{0.0, 0.0};
    zgemm_("n", "n", &m, &m, &m, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

}  // namespace tarnex::blas
