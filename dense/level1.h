// Vector kernels of BLAS level 1, with the reference BLAS's arithmetic.
//
// Optimized BLAS libraries contract these operations into fused
// multiply-adds and reorder the sums of the dot products (OpenBLAS does
// both), so their results change with the library and the processor.  These
// kernels fix the rounding instead: each complex product is the plain real
// formula, each sum is accumulated in index order, and every operation rounds
// once (the library is compiled with -ffp-contract=off).  Element-wise loops
// may be vectorised by the compiler, since each lane does the same operations.
//
// All vectors have increment 1; indices returned are 1-based; n <= 0 does
// nothing or returns zero.
#pragma once

#include "zcomplex.h"

namespace tarnex::level1 {

// First index of the largest |re| + |im| in x(1..n) (a NaN is never larger).
// Time O(n).
inline int izamax(int n, const zcomplex* x) {
    if (n < 1) return 0;
    int best = 1;
    double max = zmag(x[0]);
    for (int i = 1; i < n; ++i) {
        const double m = zmag(x[i]);
        if (m > max) {
            best = i + 1;
            max = m;
        }
    }
    return best;
}

// First index of the largest |x(i)|.  Time O(n).
inline int idamax(int n, const double* x) {
    if (n < 1) return 0;
    int best = 1;
    double max = x[0] < 0 ? -x[0] : x[0];
    for (int i = 1; i < n; ++i) {
        const double m = x[i] < 0 ? -x[i] : x[i];
        if (m > max) {
            best = i + 1;
            max = m;
        }
    }
    return best;
}

// x <- a*x, complex scalar.  Time O(n).
inline void zscal(int n, zcomplex a, zcomplex* x) {
    for (int i = 0; i < n; ++i) x[i] = zmul(a, x[i]);
}

// x <- a*x, real scalar, applied to both parts.  Time O(n).
inline void zdscal(int n, double a, zcomplex* x) {
    for (int i = 0; i < n; ++i) x[i] = {a * x[i].re, a * x[i].im};
}

inline void dscal(int n, double a, double* x) {
    for (int i = 0; i < n; ++i) x[i] = a * x[i];
}

// y <- y + a*x; y is left untouched when |re a| + |im a| = 0.  Time O(n).
inline void zaxpy(int n, zcomplex a, const zcomplex* x, zcomplex* y) {
    if (n <= 0 || zmag(a) == 0.0) return;
    for (int i = 0; i < n; ++i) zmuladd(y[i], a, x[i]);
}

// y <- y + a*x; y is left untouched when a = 0.  Time O(n).
inline void daxpy(int n, double a, const double* x, double* y) {
    if (n <= 0 || a == 0.0) return;
    for (int i = 0; i < n; ++i) y[i] = y[i] + a * x[i];
}

template <typename T>
inline void swap(int n, T* x, T* y) {
    for (int i = 0; i < n; ++i) {
        const T t = x[i];
        x[i] = y[i];
        y[i] = t;
    }
}

// sum over i of conj(x(i))*y(i), accumulated in index order.  Time O(n).
inline zcomplex zdotc(int n, const zcomplex* x, const zcomplex* y) {
    zcomplex s{0.0, 0.0};
    for (int i = 0; i < n; ++i) zmuladd(s, zconj(x[i]), y[i]);
    return s;
}

// sum over i of x(i)*y(i), accumulated in index order.  Time O(n).
inline zcomplex zdotu(int n, const zcomplex* x, const zcomplex* y) {
    zcomplex s{0.0, 0.0};
    for (int i = 0; i < n; ++i) zmuladd(s, x[i], y[i]);
    return s;
}

inline double ddot(int n, const double* x, const double* y) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = s + x[i] * y[i];
    return s;
}

}  // namespace tarnex::level1
