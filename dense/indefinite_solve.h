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

// Rows 1..m: t(i) += s * x(i) per lane, a lane left as it is where its s is 0.
template <int R>
[[gnu::always_inline]] inline void raxpy(int m, const double* x, const Vec* s, Vec* t) {
    Mask live[R];
    bool all = true, any = false;
    for (int r = 0; r < R; ++r) {
        live[r] = s[r] != Vec{};
        all = all && simd::all_lanes(live[r]);
        any = any || simd::any_lane(live[r]);
    }
    if (!any) return;
    if (all) {
        for (int i = 0; i < m; ++i) {
            const double xi = x[i];
            for (int r = 0; r < R; ++r) t[i * R + r] = t[i * R + r] + s[r] * xi;
        }
    } else {
        for (int i = 0; i < m; ++i) {
            const double xi = x[i];
            for (int r = 0; r < R; ++r)
                t[i * R + r] = live[r] ? t[i * R + r] + s[r] * xi : t[i * R + r];
        }
    }
}

// Backward then forward sweep of the solve on a real tile of n rows.
template <int R>
[[gnu::always_inline]] inline void rsolve(const double* a, std::ptrdiff_t lda, int n, const int* kpvt,
                                          Vec* t) {
    const auto A = [a, lda](int i, int j) { return a[(i - 1) + (j - 1) * lda]; };
    const auto col = [a, lda](int j) { return a + (j - 1) * lda; };

    int k = n;
    while (k != 0) {
        Vec* tk = rrow<R>(t, k);
        if (kpvt[k - 1] >= 0) {
            if (k > 1) {
                const int p = kpvt[k - 1];
                if (p != k) rswap<R>(tk, rrow<R>(t, p));
                raxpy<R>(k - 1, col(k), tk, t);
            }
            const double d = A(k, k);
            for (int r = 0; r < R; ++r) tk[r] = tk[r] / d;
            k -= 1;
        } else {
            Vec* tk1 = rrow<R>(t, k - 1);
            if (k > 2) {
                const int p = -kpvt[k - 1];
                if (p != k - 1) rswap<R>(tk1, rrow<R>(t, p));
                raxpy<R>(k - 2, col(k), tk, t);
                raxpy<R>(k - 2, col(k - 1), tk1, t);
            }
            const double e = A(k - 1, k);
            const double u = A(k, k) / e;
            const double v = A(k - 1, k - 1) / e;
            const double g = u * v - 1.0;
            for (int r = 0; r < R; ++r) {
                const Vec x = tk[r] / e;
                const Vec y = tk1[r] / e;
                tk[r] = (v * x - y) / g;
                tk1[r] = (u * y - x) / g;
            }
            k -= 2;
        }
    }

    k = 1;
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

// Rows 1..m: t(i) += s * x(i) per lane (s the lanes of row srow), a lane left
// as it is where |Re s| + |Im s| = 0.  Per element: re += s.re*x.re -
// s.im*x.im; im += s.re*x.im + s.im*x.re.
template <int R>
[[gnu::always_inline]] inline void zaxpy(int m, const zcomplex* x, const Vec* srow, Vec* t) {
    const Vec* sr = srow;
    const Vec* si = srow + R;
    Mask live[R];
    bool all = true, any = false;
    for (int r = 0; r < R; ++r) {
        live[r] = (sr[r] != Vec{}) | (si[r] != Vec{});
        all = all && simd::all_lanes(live[r]);
        any = any || simd::any_lane(live[r]);
    }
    if (!any) return;
    for (int i = 0; i < m; ++i) {
        const double xr = x[i].re, xi = x[i].im;
        Vec* tr = t + static_cast<std::ptrdiff_t>(i) * 2 * R;
        Vec* ti = tr + R;
        for (int r = 0; r < R; ++r) {
            const Vec nr = tr[r] + (sr[r] * xr - si[r] * xi);
            const Vec ni = ti[r] + (sr[r] * xi + si[r] * xr);
            if (all) {
                tr[r] = nr;
                ti[r] = ni;
            } else {
                tr[r] = live[r] ? nr : tr[r];
                ti[r] = live[r] ? ni : ti[r];
            }
        }
    }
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

// Backward then forward sweep on a complex tile; Herm selects the
// Hermitian solve (conj(e) for the column-k quotients, conjugated dots).
template <int R, bool Herm>
[[gnu::always_inline]] inline void zsolve(const zcomplex* a, std::ptrdiff_t lda, int n,
                                          const int* kpvt, Vec* t) {
    const auto A = [a, lda](int i, int j) { return a[(i - 1) + (j - 1) * lda]; };
    const auto col = [a, lda](int j) { return a + (j - 1) * lda; };
    const auto cj = [](zcomplex z) { return Herm ? zconj(z) : z; };

    int k = n;
    while (k != 0) {
        Vec* tk = zrow<R>(t, k);
        if (kpvt[k - 1] >= 0) {
            if (k > 1) {
                const int p = kpvt[k - 1];
                if (p != k) zswap<R>(tk, zrow<R>(t, p));
                zaxpy<R>(k - 1, col(k), tk, t);
            }
            for (int r = 0; r < R; ++r) zdiv_lanes(tk[r], tk[R + r], A(k, k));
            k -= 1;
        } else {
            Vec* tk1 = zrow<R>(t, k - 1);
            if (k > 2) {
                const int p = -kpvt[k - 1];
                if (p != k - 1) zswap<R>(tk1, zrow<R>(t, p));
                zaxpy<R>(k - 2, col(k), tk, t);
                zaxpy<R>(k - 2, col(k - 1), tk1, t);
            }
            const zcomplex e = A(k - 1, k);
            const zcomplex ce = cj(e);
            const zcomplex u = zdiv(A(k, k), ce);
            const zcomplex v = zdiv(A(k - 1, k - 1), e);
            const zcomplex g = zsub(zmul(u, v), zcomplex{1.0, 0.0});
            for (int r = 0; r < R; ++r) {
                Vec xr = tk[r], xi = tk[R + r];
                Vec yr = tk1[r], yi = tk1[R + r];
                zdiv_lanes(xr, xi, ce);
                zdiv_lanes(yr, yi, e);
                // (v*x - y)/g and (u*y - x)/g, products in the scalar order.
                Vec br = (v.re * xr - v.im * xi) - yr;
                Vec bi = (v.re * xi + v.im * xr) - yi;
                Vec cr = (u.re * yr - u.im * yi) - xr;
                Vec ci = (u.re * yi + u.im * yr) - xi;
                zdiv_lanes(br, bi, g);
                zdiv_lanes(cr, ci, g);
                tk[r] = br;
                tk[R + r] = bi;
                tk1[r] = cr;
                tk1[R + r] = ci;
            }
            k -= 2;
        }
    }

    k = 1;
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
