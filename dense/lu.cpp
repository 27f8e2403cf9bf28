// Dense LU factorisation with partial pivoting, its solves, and the general
// drivers, for double complex and double elements.
//
// The factorisation is that of column-oriented Gaussian elimination: step k
// searches column k for the pivot, forms the negated multipliers with one
// reciprocal, and updates each trailing column with an axpy.  The
// interchange of step k is applied to columns k..n only, so the solves replay
// the steps in order.  Those steps are written once, in lu_columns.isa.h;
// the factorisation and the drivers' many-column solves run blocked
// (lu_blocked.isa.h, the steps of lu_columns.isa.h at its leaves), visiting
// the elements in cache-sized blocks while every element goes through the
// column-oriented routine's operations in its order, so the bits are those
// of the column-at-a-time loops.  The one-column solves are here, as loops
// of BLAS level 1 calls with increment 1.  Nothing is allocated; the
// factorisation overwrites a.
#include <cstddef>

#include "common/interface.h"
#include "common/export.h"
#include "common/level1.h"
#include "common/scalar.h"
#include "common/stop.h"
#include "common/zcomplex.h"
#include "dense/lapack.h"
#include "dense/lu_kernels.h"
#include "tarnex/lu.h"

namespace tarnex::dense {
namespace {

// Offset of element (i, j), 1-based, in a column-major array with leading
// dimension ld.
constexpr std::ptrdiff_t at(int i, int j, int ld) {
    return (i - 1) + static_cast<std::ptrdiff_t>(j - 1) * ld;
}

template <class T>
void swap_elems(T& x, T& y) {
    const T t = x;
    x = y;
    y = t;
}

// A x = b: replay the interchanges and eliminations, then back-substitute
// with U.  O(n^2).
template <class T>
void gesl_plain(const T* a, int lda, int n, const int* ipvt, T* b) {
    using S = Scalar<T>;
    for (int k = 1; k <= n - 1; ++k) {
        const int l = ipvt[k - 1];
        const T s = b[l - 1];
        if (l != k) {
            b[l - 1] = b[k - 1];
            b[k - 1] = s;
        }
        level1::axpy(n - k, s, a + at(k + 1, k, lda), b + k);
    }
    for (int k = n; k >= 1; --k) {
        b[k - 1] = S::div(b[k - 1], a[at(k, k, lda)]);
        level1::axpy(k - 1, S::neg(b[k - 1]), a + at(1, k, lda), b);
    }
}

// A' x = b (conjugate transpose for complex): solve with U', then apply the
// eliminations' transposes and the interchanges in reverse.  O(n^2).
template <class T>
void gesl_trans(const T* a, int lda, int n, const int* ipvt, T* b) {
    using S = Scalar<T>;
    for (int k = 1; k <= n; ++k) {
        const T s = level1::dotc(k - 1, a + at(1, k, lda), b);
        b[k - 1] = S::div(S::sub(b[k - 1], s), S::conj(a[at(k, k, lda)]));
    }
    for (int k = n - 1; k >= 1; --k) {
        b[k - 1] = S::add(b[k - 1], level1::dotc(n - k, a + at(k + 1, k, lda), b + k));
        const int l = ipvt[k - 1];
        if (l != k) swap_elems(b[l - 1], b[k - 1]);
    }
}

template <class T>
void gesl(const T* a, int lda, int n, const int* ipvt, T* b, int job) {
    if (job == 0)
        gesl_plain(a, lda, n, ipvt, b);
    else
        gesl_trans(a, lda, n, ipvt, b);
}

// Positions of n, nrhs, lda and ldb in the drivers' argument lists.
constexpr SizePositions gesv_sizes{1, 2, 4, 7};

// Driver: check the sizes, factor once, stop on a zero pivot before b is
// touched, then solve the nrhs columns (stride ldb), all of them together.
// O(n^3 + nrhs n^2).
template <class T, class Factor, class Solve, std::size_t N>
void gesv(const char* name, int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb, int* info,
          Factor factor, Solve solve, const char (&message)[N]) {
    check_driver_sizes(name, gesv_sizes, n, nrhs, lda, ldb, info);
    factor(a, lda, n, ipiv, info);
    if (*info != 0) stop(message);
    if (n < 1 || nrhs < 1) return;
    solve(a, lda, n, ipiv, b, ldb, nrhs);
}

}  // namespace

const LuKernels& host_lu_kernels() {
    return for_host([]<Isa isa> { return lu_kernels<isa>; });
}

void zgefa(zcomplex* a, int lda, int n, int* ipvt, int* info) {
    host_lu_kernels().zgefa(a, lda, n, ipvt, info);
}
void dgefa(double* a, int lda, int n, int* ipvt, int* info) {
    host_lu_kernels().dgefa(a, lda, n, ipvt, info);
}

void zgesl(const zcomplex* a, int lda, int n, const int* ipvt, zcomplex* b, int job) {
    gesl(a, lda, n, ipvt, b, job);
}
void dgesl(const double* a, int lda, int n, const int* ipvt, double* b, int job) {
    gesl(a, lda, n, ipvt, b, job);
}

void zgesv(int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb, int* info) {
    const LuKernels& k = host_lu_kernels();
    gesv("ZGESV", n, nrhs, a, lda, ipiv, b, ldb, info, k.zgefa, k.zsolve,
         "Error in ZGESV (LU factorisation)");
}
void dgesv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int* info) {
    const LuKernels& k = host_lu_kernels();
    gesv("DGESV", n, nrhs, a, lda, ipiv, b, ldb, info, k.dgefa, k.dsolve,
         "Error in DGESV (LU factorisation)");
}

}  // namespace tarnex::dense

// ---------------------------------------------------------------- exports
// By-address entry points; the public header documents the arguments.

using tarnex::zptr;

extern "C" {

TARNEX_EXPORT void zgefa_(tarnex_zcomplex* a, const int* lda,
                                                   const int* n, int* ipvt, int* info) {
    tarnex::dense::zgefa(zptr(a), *lda, *n, ipvt, info);
}

TARNEX_EXPORT void dgefa_(double* a, const int* lda, const int* n,
                                                   int* ipvt, int* info) {
    tarnex::dense::dgefa(a, *lda, *n, ipvt, info);
}

TARNEX_EXPORT void zgesl_(const tarnex_zcomplex* a, const int* lda,
                                                   const int* n, const int* ipvt,
                                                   tarnex_zcomplex* b, const int* job) {
    tarnex::dense::zgesl(zptr(a), *lda, *n, ipvt, zptr(b), *job);
}

TARNEX_EXPORT void dgesl_(const double* a, const int* lda,
                                                   const int* n, const int* ipvt, double* b,
                                                   const int* job) {
    tarnex::dense::dgesl(a, *lda, *n, ipvt, b, *job);
}

TARNEX_EXPORT void zgesv_(const int* n, const int* nrhs,
                                                   tarnex_zcomplex* a, const int* lda,
                                                   int* ipiv, tarnex_zcomplex* b,
                                                   const int* ldb, int* info) {
    tarnex::dense::zgesv(*n, *nrhs, zptr(a), *lda, ipiv, zptr(b), *ldb, info);
}

TARNEX_EXPORT void dgesv_(const int* n, const int* nrhs, double* a,
                                                   const int* lda, int* ipiv, double* b,
                                                   const int* ldb, int* info) {
    tarnex::dense::dgesv(*n, *nrhs, a, *lda, ipiv, b, *ldb, info);
}

}  // extern "C"
