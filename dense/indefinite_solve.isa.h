// The indefinite solve for a block of right-hand sides, vectorised across
// the right-hand-side columns.
//
// The columns of b are independent: each one goes through the same backward
// and forward sweep, and within a column the operations are sequential (the
// dot products are index-order sums).  So a group of up to 8R columns is
// copied, transposed, into a row-major tile whose row i holds element i of
// every column of the group; each vector lane then carries one column
// through exactly the operations of the one-column solve, in the same order,
// while one broadcast entry of a serves all lanes.  The divisors (pivots,
// 2x2 quantities) are shared by all lanes, so the branch of Smith's division
// is taken once for the vector.  A column whose axpy scalar is zero keeps
// its lanes untouched through a mask, as the one-column axpy skips.
//
// Real tile: row i is R vectors.  Complex tile: row i is R vectors of real
// parts followed by R vectors of imaginary parts (split, so the complex
// products need no shuffles).
//
// The backward sweep is blocked over up to four pivot columns.  Element i
// of a column receives b(c)*a(i,c) from the pivot columns c above it in
// descending order, b(c) taken after the interchange of its block and
// before its division; the interchanges only exchange whole rows.  So a
// panel of columns is first carried out step by step on its own rows and on
// the rows its interchanges reach, and then every other row below the panel
// receives the panel's terms in one pass, in the same column order: the same
// operations on every element, with one load and store of the row instead
// of one per column.
#pragma once

#include <cstddef>

#include "common/scalar.h"
#include "common/zcomplex.h"
#include "common/zvector.isa.h"
#include "dense/indefinite_simd.isa.h"

namespace tarnex::dense {
namespace {
namespace tile {

using simd::Mask;
using simd::Vec;
using simd::splat;

// Tile storage of the callers (on their stack): 256 KiB.
inline constexpr int tile_vectors = 4096;

// Exchanges rows x and y of W vectors.
template <int W>
[[gnu::always_inline]] inline void swap_rows(Vec* x, Vec* y) {
    for (int w = 0; w < W; ++w) {
        const Vec s = x[w];
        x[w] = y[w];
        y[w] = s;
    }
}

// ---------------------------------------------------------------- tile kinds

// What the sweeps need of a tile kind: `width` vectors per row (`vectors`
// per part), the lanes whose scalar is nonzero, one term v += s*x of the
// axpy (the scalars s in lanes), one term v += x*b of the dot products (the
// matrix entry x shared), and the divisions by a 1x1 or 2x2 block of D.

template <int R>
struct RealKind {
    using Elem = double;
    static constexpr int vectors = R;
    static constexpr int width = R;
    static constexpr int masks = R;
    [[gnu::always_inline]] static void live(const Vec* s, Mask* m) {
        for (int r = 0; r < R; ++r) m[r] = s[r] != Vec{};
    }
    // y + s*x, as the axpy forms it.
    [[gnu::always_inline]] static void term(Vec* v, const Vec* s, double x) {
        for (int r = 0; r < R; ++r) v[r] = v[r] + s[r] * x;
    }
    [[gnu::always_inline]] static void term(Vec* v, const Vec* s, const Mask* m, double x) {
        for (int r = 0; r < R; ++r) v[r] = m[r] ? v[r] + s[r] * x : v[r];
    }
    // v + x*b, as the dot product forms it.
    [[gnu::always_inline]] static void dot_term(Vec* v, double x, const Vec* b) {
        for (int r = 0; r < R; ++r) v[r] = v[r] + x * b[r];
    }
    // The matrix entry as the dot products take it.
    [[gnu::always_inline]] static double cj(double x) { return x; }
    [[gnu::always_inline]] static void divide(Vec* v, double d) {
        for (int r = 0; r < R; ++r) v[r] = v[r] / d;
    }
    // The 2x2 block [akk1 e; e akk] (a(k-1,k-1), a(k-1,k), a(k,k)) on rows
    // k-1 (vk1) and k (vk).
    [[gnu::always_inline]] static void divide2(Vec* vk, Vec* vk1, double e, double akk,
                                               double akk1) {
        const double u = akk / e;
        const double v = akk1 / e;
        const double g = u * v - 1.0;
        for (int r = 0; r < R; ++r) {
            const Vec x = vk[r] / e;
            const Vec y = vk1[r] / e;
            vk[r] = (v * x - y) / g;
            vk1[r] = (u * y - x) / g;
        }
    }
};

// Rows of R vectors of real parts followed by R vectors of imaginary parts
// (split, so the complex products need no shuffles).
template <int R, bool Herm>
struct ComplexKind {
    using Elem = zcomplex;
    static constexpr int vectors = R;
    static constexpr int width = 2 * R;
    static constexpr int masks = R;
    [[gnu::always_inline]] static void live(const Vec* s, Mask* m) {
        for (int r = 0; r < R; ++r) m[r] = (s[r] != Vec{}) | (s[R + r] != Vec{});
    }
    // v + s*x (s in lanes, x shared), as the axpy forms it.
    [[gnu::always_inline]] static void term(Vec* v, const Vec* s, zcomplex x) {
        for (int r = 0; r < R; ++r) zvec::zmuladd(v[r], v[R + r], s[r], s[R + r], x.re, x.im);
    }
    [[gnu::always_inline]] static void term(Vec* v, const Vec* s, const Mask* m, zcomplex x) {
        for (int r = 0; r < R; ++r) {
            Vec nr = v[r], ni = v[R + r];
            zvec::zmuladd(nr, ni, s[r], s[R + r], x.re, x.im);
            v[r] = m[r] ? nr : v[r];
            v[R + r] = m[r] ? ni : v[R + r];
        }
    }
    // v + x*b (x shared, b in lanes), as the dot product forms it.
    [[gnu::always_inline]] static void dot_term(Vec* v, zcomplex x, const Vec* b) {
        for (int r = 0; r < R; ++r) zvec::zmuladd(v[r], v[R + r], x.re, x.im, b[r], b[R + r]);
    }
    // The Hermitian dots conjugate the matrix column.
    [[gnu::always_inline]] static zcomplex cj(zcomplex x) { return Herm ? zconj(x) : x; }
    [[gnu::always_inline]] static void divide(Vec* v, zcomplex d) {
        const SmithDivisor by_d(d);
        for (int r = 0; r < R; ++r) by_d.divide(v[r], v[R + r]);
    }
    // The Hermitian solve divides the column-k quantities by conj(e).
    [[gnu::always_inline]] static void divide2(Vec* vk, Vec* vk1, zcomplex e, zcomplex akk,
                                               zcomplex akk1) {
        const zcomplex ce = Herm ? zconj(e) : e;
        const zcomplex u = zdiv(akk, ce);
        const zcomplex v = zdiv(akk1, e);
        const zcomplex g = zsub(zmul(u, v), zcomplex{1.0, 0.0});
        const SmithDivisor by_ce(ce), by_e(e), by_g(g);
        for (int r = 0; r < R; ++r) {
            Vec xr = vk[r], xi = vk[R + r];
            Vec yr = vk1[r], yi = vk1[R + r];
            by_ce.divide(xr, xi);
            by_e.divide(yr, yi);
            // (v*x - y)/g and (u*y - x)/g, products in the scalar order.
            Vec br, bi, cr, ci;
            zvec::zmul(br, bi, v.re, v.im, xr, xi);
            zvec::zmul(cr, ci, u.re, u.im, yr, yi);
            br = br - yr;
            bi = bi - yi;
            cr = cr - xr;
            ci = ci - xi;
            by_g.divide(br, bi);
            by_g.divide(cr, ci);
            vk[r] = br;
            vk[R + r] = bi;
            vk1[r] = cr;
            vk1[R + r] = ci;
        }
    }
};

// ---------------------------------------------------------------- forward sweep

// The forward sweep on a tile of n rows (kind K): row k (and k+1 after a
// 2x2 block) gains the dot of the matrix column with rows 1..k-1, which
// neither result changes, then the block's interchange.
template <class K>
[[gnu::always_inline]] inline void forward(const typename K::Elem* a, std::ptrdiff_t lda, int n,
                                           const int* kpvt, Vec* t) {
    constexpr int W = K::width;
    const auto col = [a, lda](int j) { return a + (j - 1) * lda; };
    const auto row = [t](int i) { return t + static_cast<std::ptrdiff_t>(i - 1) * W; };
    int k = 1;
    while (k <= n) {
        const int step = kpvt[k - 1] >= 0 ? 1 : 2;
        if (k > 1) {
            const typename K::Elem* ak = col(k);
            Vec* tk = row(k);
            Vec s[W] = {};
            if (step == 1) {
                for (int i = 0; i < k - 1; ++i) K::dot_term(s, K::cj(ak[i]), row(i + 1));
            } else {
                const typename K::Elem* ak1 = col(k + 1);
                Vec s1[W] = {};
                for (int i = 0; i < k - 1; ++i) {
                    K::dot_term(s, K::cj(ak[i]), row(i + 1));
                    K::dot_term(s1, K::cj(ak1[i]), row(i + 1));
                }
                Vec* tk1 = row(k + 1);
                for (int w = 0; w < W; ++w) tk1[w] = tk1[w] + s1[w];
            }
            for (int w = 0; w < W; ++w) tk[w] = tk[w] + s[w];
            const int p = step == 1 ? kpvt[k - 1] : -kpvt[k - 1];
            if (p != k) swap_rows<W>(tk, row(p));
        }
        k += step;
    }
}

// ---------------------------------------------------------------- backward sweep

inline constexpr int panel_columns = 4;

// The axpy terms of a panel: for term c, the scalars (row of the pivot
// column after its interchange, before its division), their live lanes and
// the matrix column.
template <class K>
struct PanelTerms {
    Vec s[panel_columns][K::width];
    Mask live[panel_columns][K::masks];
    const typename K::Elem* col[panel_columns];
    bool all_live = true;
    int count = 0;

    [[gnu::always_inline]] void add(const Vec* row, const typename K::Elem* column) {
        for (int w = 0; w < K::width; ++w) s[count][w] = row[w];
        K::live(s[count], live[count]);
        for (int m = 0; m < K::masks; ++m) all_live = all_live && simd::all_lanes(live[count][m]);
        col[count] = column;
        ++count;
    }
    // Terms first .. first+n-1 on row i (1-based) at v.
    [[gnu::always_inline]] void apply(Vec* v, int i, int first, int n) const {
        for (int c = first; c < first + n; ++c) {
            if (all_live) K::term(v, s[c], col[c][i - 1]);
            else K::term(v, s[c], live[c], col[c][i - 1]);
        }
    }
};

// Rows 1..m except the listed ones (sorted) receive all NT terms, in order,
// with the scalars held in registers.  Lanes with a zero scalar (rare) take
// the general path, one term at a time.
template <class K, int NT>
[[gnu::always_inline]] inline void panel_rest(const PanelTerms<K>& pt, int m, const int* skip,
                                              int nskip, Vec* t) {
    constexpr int W = K::width;
    int from = 1;
    for (int q = 0; q <= nskip; ++q) {
        const int to = q < nskip ? skip[q] : m + 1;
        if (!pt.all_live) {
            for (int i = from; i < to; ++i) pt.apply(t + static_cast<std::ptrdiff_t>(i - 1) * W, i, 0, NT);
        } else {
            Vec s[NT][W];
            for (int c = 0; c < NT; ++c)
                for (int w = 0; w < W; ++w) s[c][w] = pt.s[c][w];
            for (int i = from; i < to; ++i) {
                Vec* v = t + static_cast<std::ptrdiff_t>(i - 1) * W;
                Vec x[W];
                for (int w = 0; w < W; ++w) x[w] = v[w];
                for (int c = 0; c < NT; ++c) K::term(x, s[c], pt.col[c][i - 1]);
                for (int w = 0; w < W; ++w) v[w] = x[w];
            }
        }
        from = to + 1;
    }
}

// The backward sweep on a tile of n rows (kind K), a panel of up to four
// pivot columns at a time.
template <class K>
[[gnu::always_inline]] inline void backward(const typename K::Elem* a, std::ptrdiff_t lda, int n,
                                            const int* kpvt, Vec* t) {
    constexpr int W = K::width;
    const auto A = [a, lda](int i, int j) { return a[(i - 1) + (j - 1) * lda]; };
    const auto col = [a, lda](int j) { return a + (j - 1) * lda; };
    const auto row = [t](int i) { return t + static_cast<std::ptrdiff_t>(i - 1) * W; };

    struct Block {
        int k, size, p;  // last column, 1 or 2 columns, row exchanged (0: none)
    };
    int k = n;
    while (k > 0) {
        // The panel: blocks from column k down, at most panel_columns columns.
        Block blocks[panel_columns];
        int nblocks = 0, columns = 0, kk = k;
        while (kk > 0) {
            const int size = kpvt[kk - 1] >= 0 ? 1 : 2;
            if (columns + size > panel_columns) break;
            const int p = size == 1 ? kpvt[kk - 1] : -kpvt[kk - 1];
            const int first = kk - size + 1;
            blocks[nblocks++] = {kk, size, p != first && kk > size ? p : 0};
            columns += size;
            kk -= size;
        }
        const int lo = kk + 1;  // the panel is rows lo..k

        // Rows below the panel that its interchanges reach, sorted, distinct.
        int reach[panel_columns];
        int nreach = 0;
        for (int b = 0; b < nblocks; ++b) {
            const int p = blocks[b].p;
            if (p == 0 || p >= lo) continue;
            int q = nreach;
            bool dup = false;
            for (int r = 0; r < nreach; ++r) dup = dup || reach[r] == p;
            if (dup) continue;
            while (q > 0 && reach[q - 1] > p) {
                reach[q] = reach[q - 1];
                --q;
            }
            reach[q] = p;
            ++nreach;
        }

        // Step by step on the panel's rows and the rows it reaches.
        PanelTerms<K> pt;
        for (int b = 0; b < nblocks; ++b) {
            const Block& blk = blocks[b];
            const int c = blk.k;
            const int first = pt.count;
            if (blk.size == 1) {
                if (c > 1) {
                    if (blk.p != 0) swap_rows<W>(row(c), row(blk.p));
                    pt.add(row(c), col(c));
                }
            } else if (c > 2) {
                if (blk.p != 0) swap_rows<W>(row(c - 1), row(blk.p));
                pt.add(row(c), col(c));
                pt.add(row(c - 1), col(c - 1));
            }
            const int nterms = pt.count - first;
            if (nterms > 0) {
                for (int i = lo; i <= c - blk.size; ++i) pt.apply(row(i), i, first, nterms);
                for (int r = 0; r < nreach; ++r) pt.apply(row(reach[r]), reach[r], first, nterms);
            }
            if (blk.size == 1) K::divide(row(c), A(c, c));
            else K::divide2(row(c), row(c - 1), A(c - 1, c), A(c, c), A(c - 1, c - 1));
        }

        // Every other row below the panel: all its terms in one pass.
        if (lo > 1) {
            switch (pt.count) {
                case 1: panel_rest<K, 1>(pt, lo - 1, reach, nreach, t); break;
                case 2: panel_rest<K, 2>(pt, lo - 1, reach, nreach, t); break;
                case 3: panel_rest<K, 3>(pt, lo - 1, reach, nreach, t); break;
                case 4: panel_rest<K, 4>(pt, lo - 1, reach, nreach, t); break;
                default: break;
            }
        }
        k = lo - 1;
    }
}

// ---------------------------------------------------------------- copies

// Columns 0 .. cols-1 of b (cols <= 8R, stride ldb) into a tile of kind K:
// element i of column c in lane c of row i, real and imaginary parts in
// their halves of the row; unused lanes 0.
template <class K>
[[gnu::always_inline]] inline void load(const typename K::Elem* b, std::ptrdiff_t ldb, int n,
                                        int cols, Vec* t) {
    using S = Scalar<typename K::Elem>;
    constexpr int W = K::width, R = K::vectors;
    for (int i = 0; i < n * W; ++i) t[i] = Vec{};
    for (int c = 0; c < cols; ++c) {
        const typename K::Elem* bc = b + c * ldb;
        for (int i = 0; i < n; ++i) {
            Vec* v = t + i * W + c / simd::lanes;
            v[0][c % simd::lanes] = S::re(bc[i]);
            if constexpr (S::is_complex) v[R][c % simd::lanes] = S::im(bc[i]);
        }
    }
}

// The inverse of load: the tile's lanes back into columns 0 .. cols-1 of b.
template <class K>
[[gnu::always_inline]] inline void store(const Vec* t, int n, int cols, typename K::Elem* b,
                                         std::ptrdiff_t ldb) {
    using S = Scalar<typename K::Elem>;
    constexpr int W = K::width, R = K::vectors;
    for (int c = 0; c < cols; ++c) {
        typename K::Elem* bc = b + c * ldb;
        for (int i = 0; i < n; ++i) {
            const Vec* v = t + i * W + c / simd::lanes;
            if constexpr (S::is_complex)
                bc[i] = {v[0][c % simd::lanes], v[R][c % simd::lanes]};
            else
                bc[i] = v[0][c % simd::lanes];
        }
    }
}

}  // namespace tile
}  // namespace
}  // namespace tarnex::dense
