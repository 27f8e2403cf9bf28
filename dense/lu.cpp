// Dense LU factorisation with partial pivoting, its solves, and the general
// drivers, for double complex and double elements.
//
// The factorisation is that of column-oriented Gaussian elimination: step k
// searches column k for the pivot, forms the negated multipliers with one
// reciprocal, and updates each trailing column with an axpy.  The
// interchange of step k is applied to columns k..n only, so the solves replay
// the steps in order.  The factorisation and the drivers' many-column solves
// run blocked (lu_blocked.h), visiting the elements in cache-sized blocks
// while every element goes through the column-oriented routine's operations
// in its order, so the bits are those of the column-at-a-time loops.  The
// one-column solve runs those loops directly (BLAS level 1, increment 1).
// Nothing is allocated; the factorisation overwrites a.
#include <complex>
#include <cstddef>

#include "dense/blas.h"
#include "dense/lapack.h"
#include "dense/lu_isa.h"
#include "dense/stop.h"
#include "dense/zcomplex.h"
#include "tarnex/lu.h"

namespace tarnex::dense {
namespace {

// Element arithmetic of the one-column solves that differs between the
// complex and the real routines.
template <class T>
struct Elem;

template <>
struct Elem<zcomplex> {
    static zcomplex neg(zcomplex x) { return zneg(x); }
    static zcomplex sub(zcomplex x, zcomplex y) { return zsub(x, y); }
    static zcomplex add(zcomplex x, zcomplex y) { return zadd(x, y); }
    static zcomplex div(zcomplex x, zcomplex d) { return zdiv(x, d); }
    // The transposed solve is the conjugate-transposed one.
    static zcomplex trans_diag(zcomplex d) { return zconj(d); }
    static zcomplex dot_trans(int n, const zcomplex* a, const zcomplex* b) {
        return blas::zdotc(n, a, b);
    }
    static void axpy(int n, zcomplex s, const zcomplex* x, zcomplex* y) {
        blas::zaxpy(n, s, x, y);
    }
};

template <>
struct Elem<double> {
    static double neg(double x) { return -x; }
    static double sub(double x, double y) { return x - y; }
    static double add(double x, double y) { return x + y; }
    static double div(double x, double d) { return x / d; }
    static double trans_diag(double d) { return d; }
    static double dot_trans(int n, const double* a, const double* b) {
        return blas::ddot(n, a, b);
    }
    static void axpy(int n, double s, const double* x, double* y) { blas::daxpy(n, s, x, y); }
};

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
    using E = Elem<T>;
    for (int k = 1; k <= n - 1; ++k) {
        const int l = ipvt[k - 1];
        const T s = b[l - 1];
        if (l != k) {
            b[l - 1] = b[k - 1];
            b[k - 1] = s;
        }
        E::axpy(n - k, s, a + at(k + 1, k, lda), b + k);
    }
    for (int k = n; k >= 1; --k) {
        b[k - 1] = E::div(b[k - 1], a[at(k, k, lda)]);
        E::axpy(k - 1, E::neg(b[k - 1]), a + at(1, k, lda), b);
    }
}

// A' x = b (conjugate transpose for complex): solve with U', then apply the
// eliminations' transposes and the interchanges in reverse.  O(n^2).
template <class T>
void gesl_trans(const T* a, int lda, int n, const int* ipvt, T* b) {
    using E = Elem<T>;
    for (int k = 1; k <= n; ++k) {
        const T s = E::dot_trans(k - 1, a + at(1, k, lda), b);
        b[k - 1] = E::div(E::sub(b[k - 1], s), E::trans_diag(a[at(k, k, lda)]));
    }
    for (int k = n - 1; k >= 1; --k) {
        b[k - 1] = E::add(b[k - 1], E::dot_trans(n - k, a + at(k + 1, k, lda), b + k));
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

LuKernels lu_kernels() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return lu_kernels_avx512();
    if (__builtin_cpu_supports("avx2")) return lu_kernels_avx2();
#endif
    return lu_kernels_generic();
}

void zgefa(zcomplex* a, int lda, int n, int* ipvt, int* info) {
    lu_kernels().zgefa(a, lda, n, ipvt, info);
}
void dgefa(double* a, int lda, int n, int* ipvt, int* info) {
    lu_kernels().dgefa(a, lda, n, ipvt, info);
}

void zgesl(const zcomplex* a, int lda, int n, const int* ipvt, zcomplex* b, int job) {
    gesl(a, lda, n, ipvt, b, job);
}
void dgesl(const double* a, int lda, int n, const int* ipvt, double* b, int job) {
    gesl(a, lda, n, ipvt, b, job);
}

void zgesv(int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb, int* info) {
    const LuKernels k = lu_kernels();
    gesv("ZGESV", n, nrhs, a, lda, ipiv, b, ldb, info, k.zgefa, k.zsolve, "Error in ZGESV (LU factorisation)");
}
void dgesv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int* info) {
    const LuKernels k = lu_kernels();
    gesv("DGESV", n, nrhs, a, lda, ipiv, b, ldb, info, k.dgefa, k.dsolve, "Error in DGESV (LU factorisation)");
}

}  // namespace tarnex::dense

// ---------------------------------------------------------------- exports
// By-address entry points; the public header documents the arguments.

namespace {
static_assert(sizeof(tarnex_zcomplex) == sizeof(tarnex::zcomplex));

tarnex::zcomplex* zptr(tarnex_zcomplex* p) { return reinterpret_cast<tarnex::zcomplex*>(p); }
const tarnex::zcomplex* zptr(const tarnex_zcomplex* p) {
    return reinterpret_cast<const tarnex::zcomplex*>(p);
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void zgefa_(tarnex_zcomplex* a, const int* lda,
                                                   const int* n, int* ipvt, int* info) {
    tarnex::dense::zgefa(zptr(a), *lda, *n, ipvt, info);
}

__attribute__((visibility("default"))) void dgefa_(double* a, const int* lda, const int* n,
                                                   int* ipvt, int* info) {
    tarnex::dense::dgefa(a, *lda, *n, ipvt, info);
}

__attribute__((visibility("default"))) void zgesl_(const tarnex_zcomplex* a, const int* lda,
                                                   const int* n, const int* ipvt,
                                                   tarnex_zcomplex* b, const int* job) {
    tarnex::dense::zgesl(zptr(a), *lda, *n, ipvt, zptr(b), *job);
}

__attribute__((visibility("default"))) void dgesl_(const double* a, const int* lda,
                                                   const int* n, const int* ipvt, double* b,
                                                   const int* job) {
    tarnex::dense::dgesl(a, *lda, *n, ipvt, b, *job);
}

__attribute__((visibility("default"))) void zgesv_(const int* n, const int* nrhs,
                                                   tarnex_zcomplex* a, const int* lda,
                                                   int* ipiv, tarnex_zcomplex* b,
                                                   const int* ldb, int* info) {
    tarnex::dense::zgesv(*n, *nrhs, zptr(a), *lda, ipiv, zptr(b), *ldb, info);
}

__attribute__((visibility("default"))) void dgesv_(const int* n, const int* nrhs, double* a,
                                                   const int* lda, int* ipiv, double* b,
                                                   const int* ldb, int* info) {
    tarnex::dense::dgesv(*n, *nrhs, a, *lda, ipiv, b, *ldb, info);
}

}  // extern "C"
