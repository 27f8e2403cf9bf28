// The compressed-row loop, generic over where the positions, indices and
// values come from: the store's products (sparse/products.isa.cpp) and the
// native operators' row kernels (operators/csr_kernels.isa.cpp) both run it.
// Included only by per-target sources (`*.isa.cpp`, see common/isa.h):
// everything here sits in an anonymous namespace, so no target's copy can
// stand in for another's.
//
// A complex value is a pair of doubles in one 128-bit vector (real part in
// the low lane).  The contribution of a stored complex entry is formed as
//     t1 = (ar*xr, ar*xi),  t2 = (ai*xi, ai*xr),  p = (t1r - t2r, t1i + t2i)
// and added as y + p: every operation rounds once, as in the scalar formula
// (pr = ar*xr - ai*xi, pi = ar*xi + ai*xr, then y + p).  A real entry gives
// p = (ar*xr, ar*xi), two multiplies.  The wider instruction sets gain
// three-operand encodings, broadcast loads and addsub; the operations, and
// so the bits, are the same on every target.
//
// A loop reads its operands through small sources:
//   Lines    (compressed layouts) begin(i), end(i): 0-based positions of
//            line i, the line empty when end <= begin; offset(k): the offset
//            in doubles, into x (rows) or y (columns), of position k
//   Values   times(k, x, xs): entry k times x (xs: x with its parts swapped)
// and, for the compressed-row loop, through Vectors<Values>, what one sum of
// y is: a complex pair in one vector (the default), or for a source that
// declares `real_vectors` a single double (real entries times real x, one
// multiply and one add per entry).
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/isa.h"
#include "common/zvector.isa.h"

namespace tarnex::row_loops {

namespace {

using v2 = __m128d;

// ---------------------------------------------------------------- arithmetic

inline v2 load(const double* p) { return _mm_loadu_pd(p); }
inline void store(double* p, v2 v) { _mm_storeu_pd(p, v); }
inline v2 swapped(v2 x) { return _mm_shuffle_pd(x, x, 1); }

// a*x in the plain formula, with ar and ai each in both lanes; xs is x with
// its parts swapped.
inline v2 complex_times(v2 ar, v2 ai, v2 x, v2 xs) {
#if defined(__SSE3__)
    // The common interleaved product; the compiler forms it as two
    // multiplies and an addsub, the code an explicit addsub gives.
    (void)xs;
    using V = zvec::Vector<2>;
    return reinterpret_cast<v2>(zvec::zmul_interleaved<2>(
        reinterpret_cast<V>(ar), reinterpret_cast<V>(ai), reinterpret_cast<V>(x)));
#else
    // The baseline has no addsub, and the common form costs it a subtract,
    // an add and a blend; t1 + (-t2r, t2i) rounds the same as t1r - t2r
    // (the negation is exact) in two operations.
    const v2 t1 = _mm_mul_pd(ar, x);   // ar*xr, ar*xi
    const v2 t2 = _mm_mul_pd(ai, xs);  // ai*xi, ai*xr
    return _mm_add_pd(t1, _mm_xor_pd(t2, _mm_set_pd(0.0, -0.0)));
#endif
}

// Complex values as pairs of doubles, entry k at a[2k], a[2k+1].
struct ComplexValues {
    const double* a;
    v2 times(std::int64_t k, v2 x, v2 xs) const {
        return complex_times(_mm_load1_pd(a + 2 * k), _mm_load1_pd(a + 2 * k + 1), x, xs);
    }
};

// Real values, entry k at a[k]: ar*x, two multiplies.
struct RealValues {
    const double* a;
    v2 times(std::int64_t k, v2 x, v2) const { return _mm_mul_pd(_mm_load1_pd(a + k), x); }
};

// ---------------------------------------------------------------- vectors

// True for a source of real entries over real vectors.
template <class Values>
constexpr bool real_vectors = requires { requires Values::real_vectors; };

// The sums of the compressed-row loop for complex x and y: one pair per
// element, y(i) at y[2i].
template <class Values, bool real = real_vectors<Values>>
struct Vectors {
    using Sum = v2;
    static constexpr std::int64_t width = 2;  // doubles an element
    static constexpr int together = 2;  // rows side by side (see compressed_row)
    static v2 zero() { return _mm_setzero_pd(); }
    static v2 add(v2 sum, const Values& A, std::int64_t k, const double* xk) {
        const v2 x = load(xk);
        return _mm_add_pd(sum, A.times(k, x, swapped(x)));
    }
    static void put(double* y, std::int64_t i, v2 sum) { store(y + 2 * i, sum); }
};

// Real x and y: one double per element, sum + a(k)*x(j).
template <class Values>
struct Vectors<Values, true> {
    using Sum = double;
    static constexpr std::int64_t width = 1;
    // A term is one multiply and one add, so a single row runs at the
    // latency of its add chain (see together() below).
    static constexpr int together = 1;
    static double zero() { return 0.0; }
    static double add(double sum, const Values& A, std::int64_t k, const double* xk) {
        return sum + A.times(k, *xk);
    }
    static void put(double* y, std::int64_t i, double sum) { y[i] = sum; }
};

// ---------------------------------------------------------------- compressed row

// sum + a(k)*x at the offset of position k.
template <class Lines, class Values>
inline typename Vectors<Values>::Sum step(typename Vectors<Values>::Sum sum, std::int64_t k,
                                          const Lines& L, const Values& A, const double* x) {
    return Vectors<Values>::add(sum, A, k, x + L.offset(k));
}

// The sum of positions k .. end-1 onto `sum`, in increasing k.
template <class Lines, class Values>
inline typename Vectors<Values>::Sum finish(typename Vectors<Values>::Sum sum, std::int64_t k,
                                            std::int64_t end, const Lines& L, const Values& A,
                                            const double* x) {
    for (; k < end; ++k) sum = step(sum, k, L, A, x);
    return sum;
}

// max(v, 0) without a branch: a row's length is as unpredictable as its data.
inline std::int64_t nonnegative(std::int64_t v) { return std::max(v, std::int64_t{0}); }

// The origin of row i in x, in doubles, for lines that store offsets
// relative to their row (those with origin(i)); 0 for the others.
template <class Lines>
inline std::int64_t origin(const Lines& L, std::int64_t i) {
    if constexpr (requires { L.origin(i); })
        return L.origin(i);
    else
        return 0;
}

// How far row i + g's origin lies past row i's: g elements of `width`
// doubles for lines with origin(i), none for the others.
template <class Lines>
constexpr std::int64_t origin_step(int g, std::int64_t width) {
    if constexpr (requires(const Lines& L) { L.origin(0); })
        return g * width;
    else
        return 0;
}

// Rows side by side: the sums' own choice, except that real sums over
// lines that declare their columns near the diagonal (`near_diagonal`) go
// two at a time.  Those read x almost in order, so a row's add chain is
// the limit (two measured faster than four on rows of 5 and as fast on
// rows of 20); rows scattered over x are limited by x's misses, and there
// interleaved rows measured slower (up to a third on random patterns).
// (bench/bench_operator.py, real values, banded and random, beside a build
// with other counts here.)
template <class Lines, class Values>
constexpr int together() {
    if constexpr (real_vectors<Values>) {
        if constexpr (requires { requires Lines::near_diagonal; }) return 2;
        return 1;
    } else {
        return Vectors<Values>::together;
    }
}

// y(i) = sum over row i of a(k)*x(ja(k)), in increasing k; y(1..n) only.
//   L   in   the rows, and the offset in doubles of x for each position
//            (from row i's origin in x for lines with origin(i))
//   n   in   number of rows; nothing happens when n <= 0
//   A   in   the values
//   x   in   read at the offsets of the rows' positions
//   y   out  y(1..n)
// Rows go G = together<Lines, Values>() at a time: the group advances
// together, G independent add chains in flight, as far as its shortest row
// reaches.  Each row is still summed from zero in increasing k, so the bits
// do not depend on the grouping.  (Complex groups of four measured faster on
// lattices and bands, where rows have one length, but slower on random
// patterns, whose row ends are unpredictable branches: bench/bench_products.cpp,
// layout csr, beside a build with four.)  What is left of
// the group goes on as the target's row loop says (common/isa_targets.h):
//   lockstep_pairs     each row finishes in a loop of its own, entered when
//                      the row is the longer one
//   branch_free_pairs  (complex pairs) both sums are stored, and the longer
//                      row is selected (its position, end, origin in x and
//                      place in y, by arithmetic, not jumps) and finished in
//                      one loop from its stored sum: the loop exits are the
//                      only branches that depend on the lengths
// Time O(n + entries read).
template <class Lines, class Values>
void compressed_row(const Lines& L, std::int64_t n, const Values& A, const double* x, double* y) {
    using V = Vectors<Values>;
    constexpr int G = together<Lines, Values>();
    constexpr bool branch_free =
        target(this_isa).rows == RowLoop::branch_free_pairs && G == 2 && !real_vectors<Values>;
    std::int64_t i = 0;
    if constexpr (G > 1)
    for (; i + G <= n; i += G) {
        // x from the first row's origin: the others' are a fixed step on.
        const double* xi = x + origin(L, i);
        constexpr std::int64_t width = V::width;
        std::int64_t k[G], l[G];
        typename V::Sum s[G];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            k[g] = L.begin(i + g);
            l[g] = nonnegative(L.end(i + g) - k[g]);
            s[g] = V::zero();
        }
        std::int64_t common = l[0];
#pragma GCC unroll 4
        for (int g = 1; g < G; ++g) common = std::min(common, l[g]);
        for (std::int64_t t = 0; t < common; ++t) {
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) s[g] = step(s[g], k[g] + t, L, A, xi + origin_step<Lines>(g, width));
        }
        if constexpr (branch_free) {
            // Both sums stored; the longer row's is read back from y and
            // finished (rounding the same: a stored double is exact).  The
            // test of `rest` is the loop's own entry test, taken before the
            // selection so that rows of one length skip it.
            V::put(y, i, s[0]);
            V::put(y, i + 1, s[1]);
            const std::int64_t rest = l[0] + l[1] - 2 * common;
            if (rest > 0) {
                const std::int64_t longer = -static_cast<std::int64_t>(l[1] > l[0]);
                const std::int64_t kl = k[0] + common + ((k[1] - k[0]) & longer);
                const double* xl = xi + (origin_step<Lines>(1, width) & longer);
                double* yl = y + 2 * i + (2 & longer);
                store(yl, finish(load(yl), kl, kl + rest, L, A, xl));
            }
        } else {
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                if (l[g] > common)
                    s[g] = finish(s[g], k[g] + common, k[g] + l[g], L, A,
                                  xi + origin_step<Lines>(g, width));
                V::put(y, i + g, s[g]);
            }
        }
    }
    for (; i < n; ++i) V::put(y, i, finish(V::zero(), L.begin(i), L.end(i), L, A, x + origin(L, i)));
}

// Y = A*X for m vectors at once: y_c(i) = sum over row i of a(k)*x_c(ja(k)),
// in increasing k, for c = 1..m.
//   L, n, A  as for compressed_row
//   x    in   vector c from x + c*xs (xs in doubles)
//   m    in   number of vectors
//   y    out  y_c(i) at y + c*ys + (i-1)*yr (ys, yr in doubles), i = 1..n
// Each row's positions and values come from memory once for all m vectors:
// the row is summed for four vectors at a time, and its later passes read
// it from the cache.  Every y_c(i) is summed from zero in increasing k, as
// compressed_row sums it, so the bits are those of m separate products.
// Time O(m*(n + entries read)).
template <class Lines, class Values>
void compressed_row_block(const Lines& L, std::int64_t n, const Values& A, const double* x,
                          std::int64_t xs, std::int64_t m, double* y, std::int64_t ys,
                          std::int64_t yr) {
    using V = Vectors<Values>;
    constexpr int C = 4;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t b = L.begin(i), e = L.end(i);
        const double* xi = x + origin(L, i);
        std::int64_t c = 0;
        for (; c + C <= m; c += C) {
            typename V::Sum s[C];
#pragma GCC unroll 4
            for (int g = 0; g < C; ++g) s[g] = V::zero();
            for (std::int64_t k = b; k < e; ++k) {
                const double* xk = xi + L.offset(k) + c * xs;
#pragma GCC unroll 4
                for (int g = 0; g < C; ++g) s[g] = V::add(s[g], A, k, xk + g * xs);
            }
#pragma GCC unroll 4
            for (int g = 0; g < C; ++g) V::put(y + i * yr + (c + g) * ys, 0, s[g]);
        }
        for (; c < m; ++c) V::put(y + i * yr + c * ys, 0, finish(V::zero(), b, e, L, A, xi + c * xs));
    }
}

}  // namespace

}  // namespace tarnex::row_loops
