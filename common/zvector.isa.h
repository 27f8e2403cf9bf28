// Complex arithmetic on vectors of doubles, for the per-target kernels
// (`*.isa.cpp` and the `*.isa.h` they include): the plain complex product
// and multiply-add on complex numbers held split (real parts in one vector,
// imaginary parts in another) or interleaved (re, im, re, im, ... in one).
//
// Vector<W> is GCC's generic vector of W doubles; the compiler maps it onto
// the target's registers (one register, or several when W is wider than the
// target's, common/isa.h gives the target's width as vector_doubles).  The
// split operations take doubles and vectors alike, so every lane does
// exactly the scalar formula of common/zcomplex.h:
//     pr = ar*xr - ai*xi,  pi = ar*xi + ai*xr,  then y + p,
// each operation rounded once: the library is compiled with
// -ffp-contract=off and the kernels with GCC's vectorisers off, so nothing
// is fused, and nothing here is reassociated.
//
// Everything is always inlined and has internal linkage: compiled once per
// instruction set, no target's copy may stand in for another's.
#pragma once

#include <cstring>

// Vectors wider than the target's registers never cross a call (everything
// here is inlined), so GCC's note that their calling convention differs
// between instruction sets does not apply; it is silenced for the including
// file, since GCC issues it at the end of the translation unit.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tarnex {
namespace {
namespace zvec {

// W doubles, and W lane masks (each lane all ones or zero).
template <int W>
struct VectorOf;
template <>
struct VectorOf<2> {
    typedef double V __attribute__((vector_size(16)));
    typedef long long M __attribute__((vector_size(16)));
};
template <>
struct VectorOf<4> {
    typedef double V __attribute__((vector_size(32)));
    typedef long long M __attribute__((vector_size(32)));
};
template <>
struct VectorOf<8> {
    typedef double V __attribute__((vector_size(64)));
    typedef long long M __attribute__((vector_size(64)));
};
template <int W>
using Vector = typename VectorOf<W>::V;
template <int W>
using Mask = typename VectorOf<W>::M;

// ---------------------------------------------------------------- moves

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Every lane x (no arithmetic, so -0.0 and NaN payloads are kept).
template <int W>
[[gnu::always_inline]] inline Vector<W> splat(double x) {
    if constexpr (W == 2) return Vector<W>{x, x};
    if constexpr (W == 4) return Vector<W>{x, x, x, x};
    if constexpr (W == 8) return Vector<W>{x, x, x, x, x, x, x, x};
}

template <int W>
[[gnu::always_inline]] inline bool any_lane(Mask<W> m) {
    bool any = false;
    for (int l = 0; l < W; ++l) any = any || m[l] != 0;
    return any;
}
template <int W>
[[gnu::always_inline]] inline bool all_lanes(Mask<W> m) {
    bool all = true;
    for (int l = 0; l < W; ++l) all = all && m[l] != 0;
    return all;
}

// Interleaved to split: the real parts (even lanes) and the imaginary parts
// (odd lanes) of the W complex numbers held in lo, hi.
template <int W>
[[gnu::always_inline]] inline Vector<W> real_parts(Vector<W> lo, Vector<W> hi) {
    using M = Mask<W>;
    if constexpr (W == 2) return __builtin_shuffle(lo, hi, M{0, 2});
    if constexpr (W == 4) return __builtin_shuffle(lo, hi, M{0, 2, 4, 6});
    if constexpr (W == 8) return __builtin_shuffle(lo, hi, M{0, 2, 4, 6, 8, 10, 12, 14});
}
template <int W>
[[gnu::always_inline]] inline Vector<W> imag_parts(Vector<W> lo, Vector<W> hi) {
    using M = Mask<W>;
    if constexpr (W == 2) return __builtin_shuffle(lo, hi, M{1, 3});
    if constexpr (W == 4) return __builtin_shuffle(lo, hi, M{1, 3, 5, 7});
    if constexpr (W == 8) return __builtin_shuffle(lo, hi, M{1, 3, 5, 7, 9, 11, 13, 15});
}
// Split to interleaved: the first and the second W/2 complex numbers of
// re, im.
template <int W>
[[gnu::always_inline]] inline Vector<W> interleave_lo(Vector<W> re, Vector<W> im) {
    using M = Mask<W>;
    if constexpr (W == 2) return __builtin_shuffle(re, im, M{0, 2});
    if constexpr (W == 4) return __builtin_shuffle(re, im, M{0, 4, 1, 5});
    if constexpr (W == 8) return __builtin_shuffle(re, im, M{0, 8, 1, 9, 2, 10, 3, 11});
}
template <int W>
[[gnu::always_inline]] inline Vector<W> interleave_hi(Vector<W> re, Vector<W> im) {
    using M = Mask<W>;
    if constexpr (W == 2) return __builtin_shuffle(re, im, M{1, 3});
    if constexpr (W == 4) return __builtin_shuffle(re, im, M{2, 6, 3, 7});
    if constexpr (W == 8) return __builtin_shuffle(re, im, M{4, 12, 5, 13, 6, 14, 7, 15});
}

// ---------------------------------------------------------------- split

// The product of a part of a and a part of x, a * x by default.  A kernel
// passes its own to form the same product another way (a broadcast operand
// folded into the multiply, say); it must round as a * x does.
struct Times {
    template <class A, class X>
    [[gnu::always_inline]] auto operator()(A a, X x) const {
        return a * x;
    }
};

// p = a*x, split: pr = ar*xr - ai*xi, pi = ar*xi + ai*xr.  The parts of a
// and of x are doubles or vectors (a double meets every lane); those of p
// are vectors, or doubles when all four are.
template <class P, class A, class X, class Mul = Times>
[[gnu::always_inline]] inline void zmul(P& pr, P& pi, A ar, A ai, X xr, X xi, Mul mul = {}) {
    pr = mul(ar, xr) - mul(ai, xi);
    pi = mul(ar, xi) + mul(ai, xr);
}

// y <- y + a*x, split, the product formed in full before it is added.
template <class Y, class A, class X, class Mul = Times>
[[gnu::always_inline]] inline void zmuladd(Y& yr, Y& yi, A ar, A ai, X xr, X xi, Mul mul = {}) {
    Y pr, pi;
    zmul(pr, pi, ar, ai, xr, xi, mul);
    yr = yr + pr;
    yi = yi + pi;
}

// ---------------------------------------------------------------- interleaved

// a*x for the W/2 complex numbers interleaved in x, a given split (each
// part in every lane, or one value per complex number in both its lanes):
// even lanes ar*xr - ai*xi, odd lanes ar*xi + ai*xr.
template <int W>
[[gnu::always_inline]] inline Vector<W> zmul_interleaved(Vector<W> ar, Vector<W> ai, Vector<W> x) {
    using M = Mask<W>;
    Vector<W> xs;  // x with the parts of each number swapped
    if constexpr (W == 2) xs = __builtin_shuffle(x, M{1, 0});
    if constexpr (W == 4) xs = __builtin_shuffle(x, M{1, 0, 3, 2});
    if constexpr (W == 8) xs = __builtin_shuffle(x, M{1, 0, 3, 2, 5, 4, 7, 6});
    const Vector<W> p1 = ar * x, p2 = ai * xs;  // (ar*xr, ar*xi), (ai*xi, ai*xr)
    const Vector<W> dif = p1 - p2, sum = p1 + p2;
    if constexpr (W == 2) return __builtin_shuffle(dif, sum, M{0, 3});
    if constexpr (W == 4) return __builtin_shuffle(dif, sum, M{0, 5, 2, 7});
    if constexpr (W == 8) return __builtin_shuffle(dif, sum, M{0, 9, 2, 11, 4, 13, 6, 15});
}

}  // namespace zvec
}  // namespace
}  // namespace tarnex
