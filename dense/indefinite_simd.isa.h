// Vector building blocks of the indefinite factor and solves.
//
// `Vec` is eight doubles (common/zvector.isa.h) on every target: compiled
// for AVX-512 it is one zmm register, for AVX2 two ymm, and four xmm
// otherwise, so one source, and one tile layout of eight columns a row,
// serves every instruction set.  The header is compiled once per target with
// dense/indefinite.isa.cpp (common/isa.h), in an anonymous namespace.  Every
// lane does exactly the rounded operations a scalar loop would do on its
// element: the complex products are those of common/zvector.isa.h, in the
// order of the scalar formulas; nothing is fused (the library is compiled
// with -ffp-contract=off) and nothing is reassociated.
//
// All helpers are always inlined, so 64-byte vectors are never passed
// across a call.
#pragma once

#include <cstdint>

#include "common/zcomplex.h"
#include "common/zvector.isa.h"

namespace tarnex::dense {
namespace {
namespace simd {

inline constexpr int lanes = 8;
using Vec = zvec::Vector<lanes>;
using Mask = zvec::Mask<lanes>;  // lanes all ones or zero

[[gnu::always_inline]] inline Vec load(const double* p) { return zvec::load<Vec>(p); }
[[gnu::always_inline]] inline void store(double* p, Vec v) { zvec::store(p, v); }

// Elements (of `bytes` each) before p reaches a 64-byte boundary, at most n.
[[gnu::always_inline]] inline int head(const void* p, int bytes, int n) {
    const auto misalign = reinterpret_cast<std::uintptr_t>(p) % sizeof(Vec);
    const int h = misalign % bytes ? n : static_cast<int>((sizeof(Vec) - misalign) % sizeof(Vec)) / bytes;
    return h < n ? h : n;
}

// Every lane x (no arithmetic, so -0.0 and NaN payloads are kept).
[[gnu::always_inline]] inline Vec splat(double x) { return zvec::splat<lanes>(x); }

[[gnu::always_inline]] inline bool all_lanes(Mask m) { return zvec::all_lanes<lanes>(m); }
[[gnu::always_inline]] inline bool any_lane(Mask m) { return zvec::any_lane<lanes>(m); }

// y(1..n) <- y + s*x, untouched when s = 0 (the zero-scalar rule of axpy).
[[gnu::always_inline]] inline void daxpy(int n, double s, const double* x, double* y) {
    if (n <= 0 || s == 0.0) return;
    int i = 0;
    for (const int h = head(y, sizeof(double), n); i < h; ++i) y[i] = y[i] + s * x[i];
    for (; i + lanes <= n; i += lanes) store(y + i, load(y + i) + splat(s) * load(x + i));
    for (; i < n; ++i) y[i] = y[i] + s * x[i];
}

// The product s*x of four interleaved complex elements, as the axpy forms it: (s.re*x.re - s.im*x.im,
// s.re*x.im + s.im*x.re).
[[gnu::always_inline]] inline Vec zprod(Vec sr, Vec si, Vec xv) {
    return zvec::zmul_interleaved<lanes>(sr, si, xv);
}

// y(1..n) <- y + s*x for complex vectors (four elements per vector, real and
// imaginary parts interleaved); untouched when |Re s| + |Im s| = 0.  Each
// element gets (y.re + (s.re*x.re - s.im*x.im), y.im + (s.re*x.im + s.im*x.re)).
[[gnu::always_inline]] inline void zaxpy(int n, zcomplex s, const zcomplex* x, zcomplex* y) {
    if (n <= 0 || zmag(s) == 0.0) return;
    const double* xd = &x[0].re;
    double* yd = &y[0].re;
    const Vec sr = splat(s.re), si = splat(s.im);
    int i = 0;
    for (const int h = head(y, sizeof(zcomplex), n); i < h; ++i) zmuladd(y[i], s, x[i]);
    for (; i + lanes / 2 <= n; i += lanes / 2) {
        store(yd + 2 * i, load(yd + 2 * i) + zprod(sr, si, load(xd + 2 * i)));
    }
    for (; i < n; ++i) zmuladd(y[i], s, x[i]);
}

// y <- (y + s*x) + s1*x1 element by element, each term left out when its
// scalar is zero: the two axpys of a 2x2 elimination step in one pass.
[[gnu::always_inline]] inline void daxpy2(int n, double s, const double* x, double s1,
                                          const double* x1, double* y) {
    if (n <= 0) return;
    if (s == 0.0 || s1 == 0.0) {
        daxpy(n, s, x, y);
        daxpy(n, s1, x1, y);
        return;
    }
    int i = 0;
    for (const int h = head(y, sizeof(double), n); i < h; ++i) y[i] = (y[i] + s * x[i]) + s1 * x1[i];
    for (; i + lanes <= n; i += lanes)
        store(y + i, (load(y + i) + splat(s) * load(x + i)) + splat(s1) * load(x1 + i));
    for (; i < n; ++i) y[i] = (y[i] + s * x[i]) + s1 * x1[i];
}

// The complex counterpart of daxpy2.
[[gnu::always_inline]] inline void zaxpy2(int n, zcomplex s, const zcomplex* x, zcomplex s1,
                                          const zcomplex* x1, zcomplex* y) {
    if (n <= 0) return;
    if (zmag(s) == 0.0 || zmag(s1) == 0.0) {
        zaxpy(n, s, x, y);
        zaxpy(n, s1, x1, y);
        return;
    }
    const double* xd = &x[0].re;
    const double* x1d = &x1[0].re;
    double* yd = &y[0].re;
    const Vec sr = splat(s.re), si = splat(s.im), s1r = splat(s1.re), s1i = splat(s1.im);
    int i = 0;
    for (const int h = head(y, sizeof(zcomplex), n); i < h; ++i) {
        zmuladd(y[i], s, x[i]);
        zmuladd(y[i], s1, x1[i]);
    }
    for (; i + lanes / 2 <= n; i += lanes / 2) {
        const Vec y1 = load(yd + 2 * i) + zprod(sr, si, load(xd + 2 * i));
        store(yd + 2 * i, y1 + zprod(s1r, s1i, load(x1d + 2 * i)));
    }
    for (; i < n; ++i) {
        zmuladd(y[i], s, x[i]);
        zmuladd(y[i], s1, x1[i]);
    }
}

}  // namespace simd
}  // namespace
}  // namespace tarnex::dense
