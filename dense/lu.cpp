// Dense LU factorisation with partial pivoting, its solves, and the general
// drivers, for double complex and double elements.
//
// The factorisation is column oriented: step k searches column k for the
// pivot, forms the negated multipliers with one reciprocal, and updates the
// trailing columns one at a time with axpy.  The interchange of step k is
// applied to columns k..n only, so the solves replay the steps in order.
// All inner loops are BLAS level-1 calls with increment 1.  Nothing is
// allocated; the factorisation overwrites a.
#include <complex>
#include <cstddef>

#include "dense/blas.h"
#include "dense/lapack.h"
#include "dense/stop.h"
#include "dense/zcomplex.h"
#include "tarnex/lu.h"

namespace tarnex::dense {
namespace {

// Element arithmetic that differs between the complex and the real routines.
template <class T>
struct Elem;

template <>
struct Elem<zcomplex> {
    // 1-based index of the first largest |re| + |im| in x(1..n).
    static int iamax(int n, const zcomplex* x) { return blas::izamax(n, x); }
    static bool is_zero(zcomplex x) { return zmag(x) == 0.0; }
    // -(1/p): Smith's division of 1 + 0i by p, both parts negated.
    static zcomplex neg_recip(zcomplex p) { return zneg(zdiv({1.0, 0.0}, p)); }
    static zcomplex neg(zcomplex x) { return zneg(x); }
    static zcomplex sub(zcomplex x, zcomplex y) { return zsub(x, y); }
    static zcomplex add(zcomplex x, zcomplex y) { return zadd(x, y); }
    static zcomplex div(zcomplex x, zcomplex d) { return zdiv(x, d); }
    // The transposed solve is the conjugate-transposed one.
    static zcomplex trans_diag(zcomplex d) { return zconj(d); }
    static zcomplex dot_trans(int n, const zcomplex* a, const zcomplex* b) {
        return blas::zdotc(n, a, b);
    }
    static void scal(int n, zcomplex s, zcomplex* x) { blas::zscal(n, s, x); }
    static void axpy(int n, zcomplex s, const zcomplex* x, zcomplex* y) {
        blas::zaxpy(n, s, x, y);
    }
};

template <>
struct Elem<double> {
    static int iamax(int n, const double* x) { return blas::idamax(n, x); }
    static bool is_zero(double x) { return x == 0.0; }
    static double neg_recip(double p) { return -(1.0 / p); }
    static double neg(double x) { return -x; }
    static double sub(double x, double y) { return x - y; }
    static double add(double x, double y) { return x + y; }
    static double div(double x, double d) { return x / d; }
    static double trans_diag(double d) { return d; }
    static double dot_trans(int n, const double* a, const double* b) {
        return blas::ddot(n, a, b);
    }
    static void scal(int n, double s, double* x) { blas::dscal(n, s, x); }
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

// Factorisation, O(n^3).  See the public header for the arguments.  An
// exactly zero pivot skips the rest of its step and sets info to that step,
// so info ends as the largest such step.  n < 1 sets info = 0 and touches
// nothing else.
template <class T>
void gefa(T* a, int lda, int n, int* ipvt, int* info) {
    using E = Elem<T>;
    *info = 0;
    if (n < 1) return;
    for (int k = 1; k <= n - 1; ++k) {
        T* colk = a + at(1, k, lda);
        const int l = E::iamax(n - k + 1, colk + (k - 1)) + k - 1;
        ipvt[k - 1] = l;
        if (E::is_zero(colk[l - 1])) {
            *info = k;
            continue;
        }
        if (l != k) swap_elems(colk[l - 1], colk[k - 1]);
        E::scal(n - k, E::neg_recip(colk[k - 1]), colk + k);
        for (int j = k + 1; j <= n; ++j) {
            T* colj = a + at(1, j, lda);
            const T s = colj[l - 1];
            if (l != k) {
                colj[l - 1] = colj[k - 1];
                colj[k - 1] = s;
            }
            E::axpy(n - k, s, colk + k, colj + k);
        }
    }
    ipvt[n - 1] = n;
    if (E::is_zero(a[at(n, n, lda)])) *info = n;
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

// Driver: factor once, stop on a zero pivot before b is touched, then solve
// each of the nrhs columns (stride ldb).  O(n^3 + nrhs n^2).
template <class T, std::size_t N>
void gesv(int n, int nrhs, T* a, int lda, int* ipiv, T* b, int ldb, int* info,
          const char (&message)[N]) {
    gefa(a, lda, n, ipiv, info);
    if (*info != 0) stop(message);
    if (n < 1) return;
    for (int j = 1; j <= nrhs; ++j) gesl(a, lda, n, ipiv, b + at(1, j, ldb), 0);
}

}  // namespace

void zgefa(zcomplex* a, int lda, int n, int* ipvt, int* info) { gefa(a, lda, n, ipvt, info); }
void dgefa(double* a, int lda, int n, int* ipvt, int* info) { gefa(a, lda, n, ipvt, info); }

void zgesl(const zcomplex* a, int lda, int n, const int* ipvt, zcomplex* b, int job) {
    gesl(a, lda, n, ipvt, b, job);
}
void dgesl(const double* a, int lda, int n, const int* ipvt, double* b, int job) {
    gesl(a, lda, n, ipvt, b, job);
}

void zgesv(int n, int nrhs, zcomplex* a, int lda, int* ipiv, zcomplex* b, int ldb, int* info) {
    gesv(n, nrhs, a, lda, ipiv, b, ldb, info, "Error in ZGESV (LU factorisation)");
}
void dgesv(int n, int nrhs, double* a, int lda, int* ipiv, double* b, int ldb, int* info) {
    gesv(n, nrhs, a, lda, ipiv, b, ldb, info, "Error in DGESV (LU factorisation)");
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
