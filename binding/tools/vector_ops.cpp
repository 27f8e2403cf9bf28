/*
 * Computes dot products, 2-norms, scaled updates and column combinations over double vectors, with
 * complex elements stored as adjacent real and imaginary doubles. The public functions cut their
 * work into units and hand them to split, which runs them on the calling thread or spreads them
 * over the pool. Reductions store one partial result per fixed-size block and add these in index
 * order after the pool is done, so the grouping of the sum depends on the length and not on the
 * number of workers. Updates write disjoint ranges of the output, so they need no locks. The
 * matrix routines take columns ldv elements apart and work through a small group of rows at a
 * time.
 */
#include "binding/tools/vector_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "binding/tools/worker_pool.h"

namespace tarnex::tools::vec {

namespace {

// Eight doubles, one operation for all lanes (two, four or one instruction
// by target; the lanes never mix, so the bits are the same).
using v8 = double __attribute__((vector_size(64)));
using i8 = std::int64_t __attribute__((vector_size(64)));

// Copying through memcpy lets p have just the alignment of a double, where dereferencing a v8
// pointer would demand that of the whole vector.
inline v8 load8(const double* p) {
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store8(double* p, v8 v) { std::memcpy(p, &v, sizeof v); }
inline v8 broadcast(double a) { return v8{a, a, a, a, a, a, a, a}; }
// Each pair's parts exchanged.
inline v8 swap_pairs(v8 v) { return __builtin_shuffle(v, i8{1, 0, 3, 2, 5, 4, 7, 6}); }
// The even lanes negated (exact).
inline v8 negate_even(v8 v) { return v * v8{-1, 1, -1, 1, -1, 1, -1, 1}; }

// The bracketing is part of the result: floating-point addition is not associative, so another
// order could change the last bits of the reductions.
inline double sum8(v8 a) { return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])); }

// Work below which the calling thread does everything alone.
constexpr int64_t parallel_elements = 1 << 16;

// Rounds up, so a short last block counts as one; n == 0 gives no blocks, and the reductions then
// return zero.
int64_t blocks_of(int64_t n) { return (n + block - 1) / block; }

// Runs body(b0, b1) over contiguous ranges of the `count` units (blocks or
// elements) on the pool; a unit is never split.
template <class Body>
void split(int64_t count, int64_t elements, WorkerPool* pool, const Body& body) {
    // The worker count is an upper limit. A null pool or fewer than 65536 elements of work keeps
    // everything on the caller, and capping by count leaves no part without a unit.
    int parts = pool ? pool->workers() : 1;
    if (elements < parallel_elements) parts = 1;
    parts = static_cast<int>(std::min<int64_t>(parts, count));
    if (parts <= 1) {
        if (count > 0) body(int64_t{0}, count);
        return;
    }
    // The lambda holds body and the bounds by reference, so run has to finish all parts before it
    // returns.
    pool->run(parts, [&](int p) {
        // Neighbouring parts compute their shared bound by the same formula, so the ranges meet
        // without gap or overlap. Ten units in four parts give [0,2), [2,5), [5,7) and [7,10).
        const int64_t b0 = count * p / parts, b1 = count * (p + 1) / parts;
        if (b1 > b0) body(b0, b1);
    });
}

// ---------------------------------------------------------------- block sums

zdouble block_dot(Kinds kinds, const double* x, const double* y, int64_t len) {
    switch (kinds) {
        case Kinds::real: {
            v8 acc = broadcast(0.0);
            int64_t i = 0;
            // Eight running sums, one per lane; the up to seven leftover products gather in tail
            // and are added last.
            for (; i + 8 <= len; i += 8) acc += load8(x + i) * load8(y + i);
            double tail = 0.0;
            for (; i < len; ++i) tail += x[i] * y[i];
            return {sum8(acc) + tail, 0.0};
        }
        case Kinds::complex: {
            // p: xr*yr, xi*yi; q: xr*yi, xi*yr.
            v8 p = broadcast(0.0), q = p;
            const int64_t d_end = 2 * len;
            int64_t d = 0;
            // One vector holds four complex elements. The product is conj(x) * y: the real part
            // adds all lanes of p, while the imaginary part is the even lanes of q minus the odd
            // ones. For x = 1+2i and y = 3+4i, p gets 3 and 8, q gets 4 and 6, and the result is
            // 11-2i.
            for (; d + 8 <= d_end; d += 8) {
                const v8 xv = load8(x + d), yv = load8(y + d);
                p += xv * yv;
                q += xv * swap_pairs(yv);
            }
            double tr = 0.0, ti = 0.0;
            // Steps by whole pairs; at most three complex elements are left here.
            for (; d < d_end; d += 2) {
                tr += x[d] * y[d] + x[d + 1] * y[d + 1];
                ti += x[d] * y[d + 1] - x[d + 1] * y[d];
            }
            const double im = ((q[0] - q[1]) + (q[2] - q[3])) + ((q[4] - q[5]) + (q[6] - q[7]));
            return {sum8(p) + tr, im + ti};
        }
        case Kinds::real_complex:
        case Kinds::complex_real:
            break;
    }
    // x real, y complex: four partial sums of each part.
    double re[4] = {0, 0, 0, 0}, im[4] = {0, 0, 0, 0};
    int64_t i = 0;
    // len counts elements, so y advances two doubles for each one of x.
    for (; i + 4 <= len; i += 4)
        for (int l = 0; l < 4; ++l) {
            re[l] += x[i + l] * y[2 * (i + l)];
            im[l] += x[i + l] * y[2 * (i + l) + 1];
        }
    double tr = 0.0, ti = 0.0;
    for (; i < len; ++i) {
        tr += x[i] * y[2 * i];
        ti += x[i] * y[2 * i + 1];
    }
    return {((re[0] + re[1]) + (re[2] + re[3])) + tr, ((im[0] + im[1]) + (im[2] + im[3])) + ti};
}

// Doubles per element of the first and second operand. Callers multiply element offsets by these
// before adding them to a double pointer.
int width_x(Kinds k) { return k == Kinds::complex || k == Kinds::complex_real ? 2 : 1; }
int width_y(Kinds k) { return k == Kinds::real || k == Kinds::complex_real ? 1 : 2; }

// A block's share of a norm: its largest modulus as frexp's exponent e (the
// block scaled by 2^-e has its largest part in [0.5, 1)) and the scaled
// sum of squares; `special` is a NaN or infinity met, else 0.
struct NormPart {
    int e = std::numeric_limits<int>::min();  // all zero
    double ssq = 0.0;
    double special = 0.0;
};

// Takes two passes: the first finds the largest modulus, the second sums squares scaled by it, so
// that squaring neither overflows for huge values nor loses tiny ones that make up the whole
// block. For {3, 4}, big = 4 gives e = 3, the scaled values are 0.375 and 0.5, and ssq is
// 0.390625.
NormPart block_norm(const double* x, int64_t len) {
    NormPart r;
    double big = 0.0;
    for (int64_t i = 0; i < len; ++i) {
        const double a = std::fabs(x[i]);
        // Written as a negated comparison because a NaN compares false with everything. A NaN
        // replaces a recorded infinity, but an infinity never replaces a NaN.
        if (!(a <= std::numeric_limits<double>::max())) {  // NaN or infinity
            if (std::isnan(a) || r.special == 0.0) r.special = a;
            continue;
        }
        big = std::max(big, a);
    }
    // Leaves e at its lowest value for a zero block, which also keeps the negation of e below from
    // overflowing.
    if (r.special != 0.0 || big == 0.0) return r;
    std::frexp(big, &r.e);
    // 2^-e in two exact factors, each within the normal range.
    const int k1 = std::clamp(-r.e, -1000, 1000), k2 = -r.e - k1;
    // The factors are applied one after the other, never multiplied together first: for the
    // smallest subnormal, e = -1073 needs 2^1073, which is past the double range, while 2^1000 and
    // then 2^73 are both fine.
    const double s1 = std::ldexp(1.0, k1), s2 = std::ldexp(1.0, k2);
    v8 acc = broadcast(0.0);
    int64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const v8 v = load8(x + i) * s1 * s2;
        acc += v * v;
    }
    double tail = 0.0;
    for (; i < len; ++i) {
        const double v = x[i] * s1 * s2;
        tail += v * v;
    }
    r.ssq = sum8(acc) + tail;
    return r;
}

}  // namespace

zdouble dot(Kinds kinds, int64_t n, const double* x, const double* y, WorkerPool* pool) {
    const int64_t nb = blocks_of(n);
    const int wx = width_x(kinds), wy = width_y(kinds);
    std::vector<zdouble> part(static_cast<std::size_t>(nb));
    // Each block writes its own entry of part, so the workers share no running sum.
    split(nb, n, pool, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            const int64_t i = b * block, len = std::min(block, n - i);
            part[b] = block_dot(kinds, x + wx * i, y + wy * i, len);
        }
    });
    double re = 0.0, im = 0.0;
    for (const zdouble& p : part) {
        re += p.real();
        im += p.imag();
    }
    return {re, im};
}

double norm(bool complex, int64_t n, const double* x, WorkerPool* pool) {
    // Blocks of `block` doubles.
    const int64_t d = complex ? 2 * n : n;
    const int64_t nb = blocks_of(d);
    std::vector<NormPart> part(static_cast<std::size_t>(nb));
    split(nb, d, pool, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) part[b] = block_norm(x + b * block, std::min(block, d - b * block));
    });
    double special = 0.0;
    int e = std::numeric_limits<int>::min();
    for (const NormPart& p : part) {
        // Same precedence as within a block: a NaN wins over an infinity, whichever block comes
        // first.
        if (std::isnan(p.special) || (p.special != 0.0 && special == 0.0)) special = p.special;
        e = std::max(e, p.e);
    }
    if (std::isnan(special)) return special;
    if (special != 0.0) return std::numeric_limits<double>::infinity();
    // No block held a nonzero value.
    if (e == std::numeric_limits<int>::min()) return 0.0;
    double total = 0.0;
    // Brings each block to the largest exponent before adding; the shift is zero or negative, so
    // it can't overflow. Zero blocks must be skipped, as subtracting e from their marker could
    // overflow int. With the one block {3, 4}, the root of 0.390625 is 0.625, and 0.625 * 2^3 = 5.
    for (const NormPart& p : part)
        if (p.e != std::numeric_limits<int>::min()) total += std::ldexp(p.ssq, 2 * (p.e - e));
    return std::ldexp(std::sqrt(total), e);
}

void axpy(Kinds kinds, zdouble a, bool a_real, int64_t n, const double* x, double* y,
          WorkerPool* pool) {
    const double ar = a.real(), ai = a.imag();
    // Leaving out the imaginary product is more than a saving: a zero ai times an infinite x[i]
    // would put a NaN into the imaginary part of y.
    if (a_real && kinds == Kinds::real_complex) {
        // Real a, real x: the real parts of y alone.
        split(n, n, pool, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) y[2 * i] += ar * x[i];
        });
        return;
    }
    // With a_real set, ai is never read. Kinds::real has to come through here, since the last loop
    // of the function reads x and y as pairs.
    if (a_real) {
        // Real a: y += a x over the doubles (2n when complex).
        const int64_t d = kinds == Kinds::real ? n : 2 * n;
        split(d, d, pool, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) y[i] += ar * x[i];
        });
        return;
    }
    if (kinds == Kinds::real_complex) {
        split(n, n, pool, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) {
                y[2 * i] += ar * x[i];
                y[2 * i + 1] += ai * x[i];
            }
        });
        return;
    }
    split(n, n, pool, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
            // Both parts of x are read before y is written, so the result also holds when x and y
            // are the same array.
            const double xr = x[2 * i], xi = x[2 * i + 1];
            const double pr = ar * xr - ai * xi, pi = ar * xi + ai * xr;
            y[2 * i] += pr;
            y[2 * i + 1] += pi;
        }
    });
}

void scale(bool complex, zdouble a, bool a_real, int64_t n, double* x, WorkerPool* pool) {
    const double ar = a.real(), ai = a.imag();
    // A real x is scaled by the real part of a alone, whatever a_real says.
    if (a_real || !complex) {
        const int64_t d = complex ? 2 * n : n;
        split(d, d, pool, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) x[i] *= ar;
        });
        return;
    }
    split(n, n, pool, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
            // The update is in place, so the old real part must be kept for the second line.
            const double xr = x[2 * i], xi = x[2 * i + 1];
            x[2 * i] = ar * xr - ai * xi;
            x[2 * i + 1] = ar * xi + ai * xr;
        }
    });
}

namespace {

// Rows of V taken together by combine and maxpy (in cache across the columns).
constexpr int64_t rows_at_once = 256;

// t = c * V(i, j) for the pairs of 4 complex elements at p (c = cr + i ci):
// (cr*vr - ci*vi, cr*vi + ci*vr).
inline v8 times_complex(v8 v, double cr, double ci) {
    // Traced for v = 1+2i and c = 3+4i: v * cr is (3, 6), the swapped pair times ci is (8, 4),
    // negating the even lane gives (-8, 4), and the sum is (-5, 10).
    return v * broadcast(cr) + negate_even(swap_pairs(v) * broadcast(ci));
}

}  // namespace

void combine(Kinds kinds, int64_t n, int64_t k, const double* v, int64_t ldv, const double* c,
             double* out, WorkerPool* pool) {
    // Rounded up: n = 600 gives three groups, with rows 0 to 255, 256 to 511 and 512 to 599.
    const int64_t groups = (n + rows_at_once - 1) / rows_at_once;
    split(groups, n * k, pool, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1; ++g) {
            const int64_t i0 = g * rows_at_once, i1 = std::min(n, i0 + rows_at_once);
            if (kinds == Kinds::real) {
                for (int64_t j = 0; j < k; ++j) {
                    const double* col = v + j * ldv;
                    const double cj = c[j];
                    // The first column assigns and later ones add, so out needs no clearing
                    // beforehand; with k == 0 it is left untouched. Since out is overwritten
                    // before the later columns are read, it must not overlap them.
                    if (j == 0)
                        for (int64_t i = i0; i < i1; ++i) out[i] = col[i] * cj;
                    else
                        for (int64_t i = i0; i < i1; ++i) out[i] += col[i] * cj;
                }
            } else if (kinds == Kinds::real_complex) {
                for (int64_t j = 0; j < k; ++j) {
                    const double* col = v + j * ldv;
                    const double cr = c[2 * j], ci = c[2 * j + 1];
                    for (int64_t i = i0; i < i1; ++i) {
                        const double pr = col[i] * cr, pi = col[i] * ci;
                        if (j == 0) {
                            out[2 * i] = pr;
                            out[2 * i + 1] = pi;
                        } else {
                            out[2 * i] += pr;
                            out[2 * i + 1] += pi;
                        }
                    }
                }
            } else {
                for (int64_t j = 0; j < k; ++j) {
                    const double* col = v + 2 * j * ldv;
                    const double cr = c[2 * j], ci = c[2 * j + 1];
                    int64_t i = i0;
                    // Groups start at multiples of 256, so the scalar loop after this one has work
                    // only at the very end, when n is not a multiple of 4.
                    for (; i + 4 <= i1; i += 4) {
                        const v8 p = times_complex(load8(col + 2 * i), cr, ci);
                        store8(out + 2 * i, j == 0 ? p : load8(out + 2 * i) + p);
                    }
                    for (; i < i1; ++i) {
                        const double vr = col[2 * i], vi = col[2 * i + 1];
                        // Keeps the form of times_complex, a product plus a negated product, so
                        // the last rows go through the same operations as the vector ones.
                        const double pr = vr * cr + -(vi * ci), pi = vi * cr + vr * ci;
                        if (j == 0) {
                            out[2 * i] = pr;
                            out[2 * i + 1] = pi;
                        } else {
                            out[2 * i] += pr;
                            out[2 * i + 1] += pi;
                        }
                    }
                }
            }
        }
    });
}

void mdot(Kinds kinds, int64_t n, int64_t m, const double* v, int64_t ldv, const double* u,
          zdouble* r, WorkerPool* pool) {
    const int64_t nb = blocks_of(n);
    const int wv = width_x(kinds), wu = width_y(kinds);
    std::vector<zdouble> part(static_cast<std::size_t>(nb * m));
    // Every column is taken against one block of u before moving on, so that stretch of u is
    // reused while still in cache. Results lie by block, then by column.
    split(nb, n * m, pool, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            const int64_t i = b * block, len = std::min(block, n - i);
            for (int64_t j = 0; j < m; ++j)
                part[b * m + j] = block_dot(kinds, v + wv * (j * ldv + i), u + wu * i, len);
        }
    });
    // Adds the blocks of a column in the same order as dot does, giving r[j] the same grouping as
    // a separate dot with that column.
    for (int64_t j = 0; j < m; ++j) {
        double re = 0.0, im = 0.0;
        for (int64_t b = 0; b < nb; ++b) {
            re += part[b * m + j].real();
            im += part[b * m + j].imag();
        }
        r[j] = {re, im};
    }
}

void maxpy(Kinds kinds, int64_t n, int64_t m, double* u, const double* c, const double* v,
           int64_t ldv, WorkerPool* pool) {
    const int64_t groups = (n + rows_at_once - 1) / rows_at_once;
    split(groups, n * m, pool, [&](int64_t g0, int64_t g1) {
        for (int64_t g = g0; g < g1; ++g) {
            const int64_t i0 = g * rows_at_once, i1 = std::min(n, i0 + rows_at_once);
            // Unlike combine, this adds to what u already holds, so u must be initialised, and m
            // == 0 leaves it unchanged.
            for (int64_t j = 0; j < m; ++j) {
                switch (kinds) {
                    case Kinds::real: {
                        const double* col = v + j * ldv;
                        const double a = c[j];
                        for (int64_t i = i0; i < i1; ++i) u[i] += a * col[i];
                        break;
                    }
                    case Kinds::complex_real: {
                        const double* col = v + 2 * j * ldv;
                        const double a = c[j];
                        // A real coefficient treats both parts alike, so the loop runs over plain
                        // doubles: rows 256 to 511 are doubles 512 to 1023.
                        for (int64_t i = 2 * i0; i < 2 * i1; ++i) u[i] += a * col[i];
                        break;
                    }
                    case Kinds::real_complex: {
                        const double* col = v + j * ldv;
                        // Coefficients are pairs here although the columns are real, so u is
                        // complex.
                        const double ar = c[2 * j], ai = c[2 * j + 1];
                        for (int64_t i = i0; i < i1; ++i) {
                            u[2 * i] += ar * col[i];
                            u[2 * i + 1] += ai * col[i];
                        }
                        break;
                    }
                    case Kinds::complex: {
                        const double* col = v + 2 * j * ldv;
                        const double ar = c[2 * j], ai = c[2 * j + 1];
                        for (int64_t i = i0; i < i1; ++i) {
                            const double xr = col[2 * i], xi = col[2 * i + 1];
                            const double pr = ar * xr - ai * xi, pi = ar * xi + ai * xr;
                            u[2 * i] += pr;
                            u[2 * i + 1] += pi;
                        }
                        break;
                    }
                }
            }
        }
    });
}

}  // namespace tarnex::tools::vec
