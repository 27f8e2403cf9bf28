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

#include "dense/indefinite_simd.h"
#include "dense/zcomplex.h"

namespace tarnex::dense::tile {

using simd::Mask;
using simd::Vec;
using simd::splat;

// Tile storage of the callers (on their stack): 256 KiB.
inline constexpr int tile_vectors = 4096;

// ---------------------------------------------------------------- real

// Row i (1-based) of a real tile with R vectors per row.
template <int R>
[[gnu::always_inline]] inline Vec* rrow(Vec* t, int i) {
    return t + static_cast<std::ptrdiff_t>(i - 1) * R;
}

template <int R>
[[gnu::always_inline]] inline void rswap(Vec* x, Vec* y) {
    for (int r = 0; r < R; ++r) {
        const Vec s = x[r];
        x[r] = y[r];
        y[r] = s;
    }
}

// Forward sweep of the solve on a real tile of n rows.
template <int R>
[[gnu::always_inline]] inline void rforward(const double* a, std::ptrdiff_t lda, int n,
                                            const int* kpvt, Vec* t) {
    const auto col = [a, lda](int j) { return a + (j - 1) * lda; };
    int k = 1;
    while (k <= n) {
        const int step = kpvt[k - 1] >= 0 ? 1 : 2;
        if (k > 1) {
            Vec* tk = rrow<R>(t, k);
            const double* ak = col(k);
            if (step == 1) {
                Vec s[R] = {};
                for (int i = 0; i < k - 1; ++i) {
                    const double ai = ak[i];
                    for (int r = 0; r < R; ++r) s[r] = s[r] + ai * t[i * R + r];
                }
                for (int r = 0; r < R; ++r) tk[r] = tk[r] + s[r];
            } else {
                // Both dots run over rows 1..k-1, which neither result changes.
                const double* ak1 = col(k + 1);
                Vec s[R] = {}, s1[R] = {};
                for (int i = 0; i < k - 1; ++i) {
                    const double ai = ak[i], ai1 = ak1[i];
                    for (int r = 0; r < R; ++r) {
                        s[r] = s[r] + ai * t[i * R + r];
                        s1[r] = s1[r] + ai1 * t[i * R + r];
                    }
                }
                Vec* tk1 = rrow<R>(t, k + 1);
                for (int r = 0; r < R; ++r) {
                    tk[r] = tk[r] + s[r];
                    tk1[r] = tk1[r] + s1[r];
                }
            }
            const int p = step == 1 ? kpvt[k - 1] : -kpvt[k - 1];
            if (p != k) rswap<R>(tk, rrow<R>(t, p));
        }
        k += step;
    }
}

// ---------------------------------------------------------------- complex

// A complex value spread over lanes: real parts and imaginary parts.
template <int R>
struct Lanes {
    Vec re[R];
    Vec im[R];
};

template <int R>
[[gnu::always_inline]] inline Vec* zrow(Vec* t, int i) {
    return t + static_cast<std::ptrdiff_t>(i - 1) * 2 * R;
}

template <int R>
[[gnu::always_inline]] inline void zswap(Vec* x, Vec* y) {
    rswap<2 * R>(x, y);
}

// (x + iy) / (c + id) per lane by Smith's division, the divisor shared.
[[gnu::always_inline]] inline void zdiv_lanes(Vec& x, Vec& y, zcomplex den) {
    const double c = den.re, d = den.im;
    const double ac = c < 0 ? -c : c;
    const double ad = d < 0 ? -d : d;
    if (ad > ac) {
        const double r = c / d;
        const double s = c * r + d;
        const Vec qr = (x * r + y) / s;
        const Vec qi = (y * r - x) / s;
        x = qr;
        y = qi;
    } else {
        const double r = d / c;
        const double s = d * r + c;
        const Vec qr = (y * r + x) / s;
        const Vec qi = (y - x * r) / s;
        x = qr;
        y = qi;
    }
}

// Forward sweep on a complex tile; Herm conjugates the matrix column in the
// dots.
template <int R, bool Herm>
[[gnu::always_inline]] inline void zforward(const zcomplex* a, std::ptrdiff_t lda, int n,
                                            const int* kpvt, Vec* t) {
    const auto col = [a, lda](int j) { return a + (j - 1) * lda; };
    const auto cj = [](zcomplex z) { return Herm ? zconj(z) : z; };
    int k = 1;
    while (k <= n) {
        const int step = kpvt[k - 1] >= 0 ? 1 : 2;
        if (k > 1) {
            // s += x(i)*b(i) with x = a(i,k) (conjugated for Hermitian):
            // re += x.re*b.re - x.im*b.im; im += x.re*b.im + x.im*b.re.
            const zcomplex* ak = col(k);
            const zcomplex* ak1 = step == 2 ? col(k + 1) : ak;
            Lanes<R> s{}, s1{};
            for (int i = 0; i < k - 1; ++i) {
                const zcomplex x = cj(ak[i]);
                const Vec* br = t + static_cast<std::ptrdiff_t>(i) * 2 * R;
                const Vec* bi = br + R;
                for (int r = 0; r < R; ++r) {
                    s.re[r] = s.re[r] + (x.re * br[r] - x.im * bi[r]);
                    s.im[r] = s.im[r] + (x.re * bi[r] + x.im * br[r]);
                }
                if (step == 2) {
                    const zcomplex x1 = cj(ak1[i]);
                    for (int r = 0; r < R; ++r) {
                        s1.re[r] = s1.re[r] + (x1.re * br[r] - x1.im * bi[r]);
                        s1.im[r] = s1.im[r] + (x1.re * bi[r] + x1.im * br[r]);
                    }
                }
            }
            Vec* tk = zrow<R>(t, k);
            for (int r = 0; r < R; ++r) {
                tk[r] = tk[r] + s.re[r];
                tk[R + r] = tk[R + r] + s.im[r];
            }
            if (step == 2) {
                Vec* tk1 = zrow<R>(t, k + 1);
                for (int r = 0; r < R; ++r) {
                    tk1[r] = tk1[r] + s1.re[r];
                    tk1[R + r] = tk1[R + r] + s1.im[r];
                }
            }
            const int p = step == 1 ? kpvt[k - 1] : -kpvt[k - 1];
            if (p != k) zswap<R>(tk, zrow<R>(t, p));
        }
        k += step;
    }
}

// ---------------------------------------------------------------- backward sweep

// What the blocked backward sweep needs of a tile kind: `width` vectors per
// row, the lanes whose scalar is nonzero, one term v += s*x of the axpy, and
// the divisions by a 1x1 or 2x2 block of D.

template <int R>
struct RealKind {
    using Elem = double;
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

template <int R, bool Herm>
struct ComplexKind {
    using Elem = zcomplex;
    static constexpr int width = 2 * R;
    static constexpr int masks = R;
    [[gnu::always_inline]] static void live(const Vec* s, Mask* m) {
        for (int r = 0; r < R; ++r) m[r] = (s[r] != Vec{}) | (s[R + r] != Vec{});
    }
    // re += s.re*x.re - s.im*x.im; im += s.re*x.im + s.im*x.re.
    [[gnu::always_inline]] static void term(Vec* v, const Vec* s, zcomplex x) {
        for (int r = 0; r < R; ++r) {
            v[r] = v[r] + (s[r] * x.re - s[R + r] * x.im);
            v[R + r] = v[R + r] + (s[r] * x.im + s[R + r] * x.re);
        }
    }
    [[gnu::always_inline]] static void term(Vec* v, const Vec* s, const Mask* m, zcomplex x) {
        for (int r = 0; r < R; ++r) {
            const Vec nr = v[r] + (s[r] * x.re - s[R + r] * x.im);
            const Vec ni = v[R + r] + (s[r] * x.im + s[R + r] * x.re);
            v[r] = m[r] ? nr : v[r];
            v[R + r] = m[r] ? ni : v[R + r];
        }
    }
    [[gnu::always_inline]] static void divide(Vec* v, zcomplex d) {
        for (int r = 0; r < R; ++r) zdiv_lanes(v[r], v[R + r], d);
    }
    // The Hermitian solve divides the column-k quantities by conj(e).
    [[gnu::always_inline]] static void divide2(Vec* vk, Vec* vk1, zcomplex e, zcomplex akk,
                                               zcomplex akk1) {
        const zcomplex ce = Herm ? zconj(e) : e;
        const zcomplex u = zdiv(akk, ce);
        const zcomplex v = zdiv(akk1, e);
        const zcomplex g = zsub(zmul(u, v), zcomplex{1.0, 0.0});
        for (int r = 0; r < R; ++r) {
            Vec xr = vk[r], xi = vk[R + r];
            Vec yr = vk1[r], yi = vk1[R + r];
            zdiv_lanes(xr, xi, ce);
            zdiv_lanes(yr, yi, e);
            // (v*x - y)/g and (u*y - x)/g, products in the scalar order.
            Vec br = (v.re * xr - v.im * xi) - yr;
            Vec bi = (v.re * xi + v.im * xr) - yi;
            Vec cr = (u.re * yr - u.im * yi) - xr;
            Vec ci = (u.re * yi + u.im * yr) - xi;
            zdiv_lanes(br, bi, g);
            zdiv_lanes(cr, ci, g);
            vk[r] = br;
            vk[R + r] = bi;
            vk1[r] = cr;
            vk1[R + r] = ci;
        }
    }
};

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
                    if (blk.p != 0) rswap<W>(row(c), row(blk.p));
                    pt.add(row(c), col(c));
                }
            } else if (c > 2) {
                if (blk.p != 0) rswap<W>(row(c - 1), row(blk.p));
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

// Columns j0 .. j0+cols-1 of b (cols <= 8R) into a real tile; unused lanes 0.
template <int R>
[[gnu::always_inline]] inline void rload(const double* b, std::ptrdiff_t ldb, int n, int cols, Vec* t) {
    for (int i = 0; i < n * R; ++i) t[i] = Vec{};
    for (int c = 0; c < cols; ++c) {
        const double* bc = b + c * ldb;
        for (int i = 0; i < n; ++i) t[i * R + c / simd::lanes][c % simd::lanes] = bc[i];
    }
}
template <int R>
[[gnu::always_inline]] inline void rstore(const Vec* t, int n, int cols, double* b, std::ptrdiff_t ldb) {
    for (int c = 0; c < cols; ++c) {
        double* bc = b + c * ldb;
        for (int i = 0; i < n; ++i) bc[i] = t[i * R + c / simd::lanes][c % simd::lanes];
    }
}
template <int R>
[[gnu::always_inline]] inline void zload(const zcomplex* b, std::ptrdiff_t ldb, int n, int cols, Vec* t) {
    for (int i = 0; i < n * 2 * R; ++i) t[i] = Vec{};
    for (int c = 0; c < cols; ++c) {
        const zcomplex* bc = b + c * ldb;
        for (int i = 0; i < n; ++i) {
            t[i * 2 * R + c / simd::lanes][c % simd::lanes] = bc[i].re;
            t[i * 2 * R + R + c / simd::lanes][c % simd::lanes] = bc[i].im;
        }
    }
}
template <int R>
[[gnu::always_inline]] inline void zstore(const Vec* t, int n, int cols, zcomplex* b, std::ptrdiff_t ldb) {
    for (int c = 0; c < cols; ++c) {
        zcomplex* bc = b + c * ldb;
        for (int i = 0; i < n; ++i)
            bc[i] = {t[i * 2 * R + c / simd::lanes][c % simd::lanes],
                     t[i * 2 * R + R + c / simd::lanes][c % simd::lanes]};
    }
}

}  // namespace tarnex::dense::tile
