// Vector kernels of BLAS level 1, with the reference BLAS's arithmetic, for
// double and double-complex elements alike (common/scalar.h).
//
// Optimized BLAS libraries contract these operations into fused
// multiply-adds and reorder the sums of the dot products (OpenBLAS does
// both), so their results change with the library and the processor.  These
// kernels fix the rounding instead: each complex product is the plain real
// formula, each sum is accumulated in index order, and every operation rounds
// once (the library is compiled with -ffp-contract=off).
//
// All vectors have increment 1; indices returned are 1-based; n <= 0 does
// nothing or returns zero.  Always inlined, as common/zcomplex.h is, for the
// per-instruction-set kernels.
#pragma once

#include "common/scalar.h"
#include "common/zcomplex.h"

namespace tarnex::level1 {

// First index of the largest |x(i)| (|re| + |im| for complex) in x(1..n); a
// NaN is never larger.  Time O(n).
template <class T>
[[gnu::always_inline]] inline int iamax(int n, const T* x) {
    using S = Scalar<T>;
    if (n < 1) return 0;
    int best = 1;
    double max = S::mag(x[0]);
    for (int i = 1; i < n; ++i) {
        const double m = S::mag(x[i]);
        if (m > max) {
            best = i + 1;
            max = m;
        }
    }
    return best;
}

// x <- a*x.  Time O(n).
template <class T>
[[gnu::always_inline]] inline void scal(int n, T a, T* x) {
    for (int i = 0; i < n; ++i) x[i] = Scalar<T>::mul(a, x[i]);
}

// x <- a*x, real scalar, applied to both parts of complex elements.  Time O(n).
[[gnu::always_inline]] inline void zdscal(int n, double a, zcomplex* x) {
    for (int i = 0; i < n; ++i) x[i] = {a * x[i].re, a * x[i].im};
}

// y <- y + a*x, the product formed in full before it is added; y is left
// untouched when a is zero (|re a| + |im a| = 0 for complex).  Time O(n).
template <class T>
[[gnu::always_inline]] inline void axpy(int n, T a, const T* x, T* y) {
    using S = Scalar<T>;
    if (n <= 0 || S::is_zero(a)) return;
    for (int i = 0; i < n; ++i) y[i] = S::add(y[i], S::mul(a, x[i]));
}

template <class T>
[[gnu::always_inline]] inline void swap(int n, T* x, T* y) {
    for (int i = 0; i < n; ++i) {
        const T t = x[i];
        x[i] = y[i];
        y[i] = t;
    }
}

// Sum over i of conj(x(i))*y(i) (x(i)*y(i) for real), accumulated in index
// order from zero.  Time O(n).
template <class T>
[[gnu::always_inline]] inline T dotc(int n, const T* x, const T* y) {
    using S = Scalar<T>;
    T s{};
    for (int i = 0; i < n; ++i) s = S::add(s, S::mul(S::conj(x[i]), y[i]));
    return s;
}

// Sum over i of x(i)*y(i), accumulated in index order from zero.  Time O(n).
template <class T>
[[gnu::always_inline]] inline T dotu(int n, const T* x, const T* y) {
    using S = Scalar<T>;
    T s{};
    for (int i = 0; i < n; ++i) s = S::add(s, S::mul(x[i], y[i]));
    return s;
}

}  // namespace tarnex::level1
