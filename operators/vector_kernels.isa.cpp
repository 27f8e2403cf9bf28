// The loops of the vector operations for one instruction set.
#include "operators/vector_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/zvector.isa.h"

namespace tarnex::tools::vec {

namespace {

using v8 = zvec::Vector<8>;
using i8 = zvec::Mask<8>;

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
inline double sum8(v8 a) { return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])); }
// a*v for four complex numbers interleaved in v: (ar*vr - ai*vi, ar*vi + ai*vr).
inline v8 times_complex(v8 v, double ar, double ai) {
    return v * broadcast(ar) + negate_even(swap_pairs(v) * broadcast(ai));
}

// ---------------------------------------------------------------- reductions

// Four interleaved accumulators of eight lanes over 32 doubles at a time:
// doubles 32q + 8j + l go to lane l of accumulator j.
zcomplex block_dot(Kinds kinds, const double* x, const double* y, int64_t len) {
    switch (kinds) {
        case Kinds::real: {
            v8 a0 = broadcast(0.0), a1 = a0, a2 = a0, a3 = a0;
            int64_t i = 0;
            for (; i + 32 <= len; i += 32) {
                a0 += load8(x + i) * load8(y + i);
                a1 += load8(x + i + 8) * load8(y + i + 8);
                a2 += load8(x + i + 16) * load8(y + i + 16);
                a3 += load8(x + i + 24) * load8(y + i + 24);
            }
            double tail = 0.0;
            for (; i < len; ++i) tail += x[i] * y[i];
            return {sum8((a0 + a1) + (a2 + a3)) + tail, 0.0};
        }
        case Kinds::complex: {
            // p: xr*yr, xi*yi; q: xr*yi, xi*yr.
            v8 p0 = broadcast(0.0), p1 = p0, q0 = p0, q1 = p0;
            const int64_t end = 2 * len;
            int64_t d = 0;
            for (; d + 16 <= end; d += 16) {
                const v8 x0 = load8(x + d), y0 = load8(y + d);
                const v8 x1 = load8(x + d + 8), y1 = load8(y + d + 8);
                p0 += x0 * y0;
                q0 += x0 * swap_pairs(y0);
                p1 += x1 * y1;
                q1 += x1 * swap_pairs(y1);
            }
            double tr = 0.0, ti = 0.0;
            for (; d < end; d += 2) {
                tr += x[d] * y[d] + x[d + 1] * y[d + 1];
                ti += x[d] * y[d + 1] - x[d + 1] * y[d];
            }
            const v8 q = q0 + q1;
            const double im = ((q[0] - q[1]) + (q[2] - q[3])) + ((q[4] - q[5]) + (q[6] - q[7]));
            return {sum8(p0 + p1) + tr, im + ti};
        }
        case Kinds::real_complex:
        case Kinds::complex_real:
            break;
    }
    // x real, y complex: x's eight elements against y's sixteen doubles.
    v8 re = broadcast(0.0), im = re;
    int64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const v8 xv = load8(x + i);
        const v8 lo = load8(y + 2 * i), hi = load8(y + 2 * i + 8);
        const v8 yr = __builtin_shuffle(lo, hi, i8{0, 2, 4, 6, 8, 10, 12, 14});
        const v8 yi = __builtin_shuffle(lo, hi, i8{1, 3, 5, 7, 9, 11, 13, 15});
        re += xv * yr;
        im += xv * yi;
    }
    double tr = 0.0, ti = 0.0;
    for (; i < len; ++i) {
        tr += x[i] * y[2 * i];
        ti += x[i] * y[2 * i + 1];
    }
    return {sum8(re) + tr, sum8(im) + ti};
}

// Moduli within this range square and sum without overflow or underflow
// that matters (2048 squares below 2^960).
constexpr double safe_low = 0x1p-480, safe_high = 0x1p+480;

NormPart block_norm(const double* x, int64_t len) {
    NormPart r;
    // Largest modulus; NaN and infinity counted apart.
    const v8 sign = broadcast(-0.0);
    v8 big = broadcast(0.0);
    i8 nan = i8{}, inf = i8{};
    const v8 top = broadcast(std::numeric_limits<double>::max());
    int64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const v8 a = reinterpret_cast<v8>(reinterpret_cast<i8>(load8(x + i)) & ~reinterpret_cast<i8>(sign));
        nan |= a != a;
        inf |= a > top;
        big = a > big ? a : big;
    }
    double b = 0.0;
    bool any_nan = false, any_inf = false;
    for (int l = 0; l < 8; ++l) {
        b = std::max(b, big[l]);
        any_nan |= nan[l] != 0;
        any_inf |= inf[l] != 0;
    }
    for (; i < len; ++i) {
        const double a = std::fabs(x[i]);
        any_nan |= a != a;
        any_inf |= a > std::numeric_limits<double>::max();
        if (a <= std::numeric_limits<double>::max()) b = std::max(b, a);
    }
    if (any_nan || any_inf) {
        r.special = any_nan ? std::numeric_limits<double>::quiet_NaN()
                            : std::numeric_limits<double>::infinity();
        return r;
    }
    if (b == 0.0) return r;
    r.empty = false;
    // Scaled by 2^-e (two exact factors within the normal range) unless
    // the squares are safe as they are.
    double s1 = 1.0, s2 = 1.0;
    if (b < safe_low || b > safe_high) {
        std::frexp(b, &r.e);
        const int k1 = std::clamp(-r.e, -1000, 1000), k2 = -r.e - k1;
        s1 = std::ldexp(1.0, k1);
        s2 = std::ldexp(1.0, k2);
    }
    v8 a0 = broadcast(0.0), a1 = a0;
    i = 0;
    if (r.e == 0) {
        for (; i + 16 <= len; i += 16) {
            const v8 u = load8(x + i), w = load8(x + i + 8);
            a0 += u * u;
            a1 += w * w;
        }
    } else {
        const v8 f1 = broadcast(s1), f2 = broadcast(s2);
        for (; i + 16 <= len; i += 16) {
            const v8 u = load8(x + i) * f1 * f2, w = load8(x + i + 8) * f1 * f2;
            a0 += u * u;
            a1 += w * w;
        }
    }
    double tail = 0.0;
    for (; i < len; ++i) {
        const double v = r.e == 0 ? x[i] : x[i] * s1 * s2;
        tail += v * v;
    }
    r.ssq = sum8(a0 + a1) + tail;
    return r;
}

// ---------------------------------------------------------------- element-wise

void axpy_real(double a, const double* x, double* y, int64_t i0, int64_t i1) {
    const v8 av = broadcast(a);
    int64_t i = i0;
    for (; i + 8 <= i1; i += 8) store8(y + i, load8(y + i) + av * load8(x + i));
    for (; i < i1; ++i) y[i] += a * x[i];
}

void axpy_real_parts(double a, const double* x, double* y, int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) y[2 * i] += a * x[i];
}

void axpy_complex(Kinds kinds, zcomplex a, const double* x, double* y, int64_t i0, int64_t i1) {
    const double ar = a.re, ai = a.im;
    int64_t i = i0;
    if (kinds == Kinds::real_complex) {
        // (ar*x, ai*x) for four elements: x duplicated into pairs.
        for (; i + 4 <= i1; i += 4) {
            const v8 xs = v8{x[i], x[i], x[i + 1], x[i + 1], x[i + 2], x[i + 2], x[i + 3], x[i + 3]};
            const v8 av = v8{ar, ai, ar, ai, ar, ai, ar, ai};
            store8(y + 2 * i, load8(y + 2 * i) + av * xs);
        }
        for (; i < i1; ++i) {
            y[2 * i] += ar * x[i];
            y[2 * i + 1] += ai * x[i];
        }
        return;
    }
    for (; i + 4 <= i1; i += 4) store8(y + 2 * i, load8(y + 2 * i) + times_complex(load8(x + 2 * i), ar, ai));
    for (; i < i1; ++i) {
        const double xr = x[2 * i], xi = x[2 * i + 1];
        const double pr = ar * xr - ai * xi, pi = ar * xi + ai * xr;
        y[2 * i] += pr;
        y[2 * i + 1] += pi;
    }
}

void scale_real(double a, double* x, int64_t i0, int64_t i1) {
    const v8 av = broadcast(a);
    int64_t i = i0;
    for (; i + 8 <= i1; i += 8) store8(x + i, load8(x + i) * av);
    for (; i < i1; ++i) x[i] *= a;
}

void scale_complex(zcomplex a, double* x, int64_t i0, int64_t i1) {
    const double ar = a.re, ai = a.im;
    int64_t i = i0;
    for (; i + 4 <= i1; i += 4) store8(x + 2 * i, times_complex(load8(x + 2 * i), ar, ai));
    for (; i < i1; ++i) {
        const double xr = x[2 * i], xi = x[2 * i + 1];
        x[2 * i] = ar * xr - ai * xi;
        x[2 * i + 1] = ar * xi + ai * xr;
    }
}

// ---------------------------------------------------------------- bases

// out (rows i0 .. i1-1) = first ? p : out + p, with p = a * column for the
// kinds: real (a real), real_complex (a complex, column real), complex.
template <bool first>
void add_column(Kinds kinds, const double* col, const double* a, double* out, int64_t i0, int64_t i1) {
    int64_t i = i0;
    switch (kinds) {
        case Kinds::real: {
            const double c = a[0];
            const v8 cv = broadcast(c);
            for (; i + 8 <= i1; i += 8) {
                const v8 p = load8(col + i) * cv;
                store8(out + i, first ? p : load8(out + i) + p);
            }
            for (; i < i1; ++i) out[i] = first ? col[i] * c : out[i] + col[i] * c;
            return;
        }
        case Kinds::real_complex: {
            const double cr = a[0], ci = a[1];
            const v8 cv = v8{cr, ci, cr, ci, cr, ci, cr, ci};
            for (; i + 4 <= i1; i += 4) {
                const v8 vs = v8{col[i], col[i], col[i + 1], col[i + 1], col[i + 2], col[i + 2], col[i + 3], col[i + 3]};
                const v8 p = vs * cv;
                store8(out + 2 * i, first ? p : load8(out + 2 * i) + p);
            }
            for (; i < i1; ++i) {
                const double pr = col[i] * cr, pi = col[i] * ci;
                out[2 * i] = first ? pr : out[2 * i] + pr;
                out[2 * i + 1] = first ? pi : out[2 * i + 1] + pi;
            }
            return;
        }
        case Kinds::complex:
        case Kinds::complex_real:
            break;
    }
    const double cr = a[0], ci = a[1];
    for (; i + 4 <= i1; i += 4) {
        const v8 p = times_complex(load8(col + 2 * i), cr, ci);
        store8(out + 2 * i, first ? p : load8(out + 2 * i) + p);
    }
    for (; i < i1; ++i) {
        const double vr = col[2 * i], vi = col[2 * i + 1];
        const double pr = cr * vr - ci * vi, pi = cr * vi + ci * vr;
        out[2 * i] = first ? pr : out[2 * i] + pr;
        out[2 * i + 1] = first ? pi : out[2 * i + 1] + pi;
    }
}

int width_v(Kinds k) { return k == Kinds::complex || k == Kinds::complex_real ? 2 : 1; }
int width_c(Kinds k) { return k == Kinds::real || k == Kinds::complex_real ? 1 : 2; }

// out(i) = V(i,0) c0 + V(i,1) c1 + ... over doubles d0 .. d1-1 of the rows,
// in registers: 32 doubles at a time across every column, then the rest
// (the same operations in the same order as column by column).
// p(k, v) is the product of coefficient k with the v8 of V's doubles at v.
template <class Product, class Tail>
void sweep(int64_t k, int64_t col_stride, const double* v, double* out, int64_t d0, int64_t d1,
           const Product& p, const Tail& tail) {
    int64_t d = d0;
    for (; d + 32 <= d1; d += 32) {
        const double* base = v + d;
        v8 a0 = p(0, base), a1 = p(0, base + 8), a2 = p(0, base + 16), a3 = p(0, base + 24);
        for (int64_t j = 1; j < k; ++j) {
            const double* col = base + j * col_stride;
            a0 += p(j, col);
            a1 += p(j, col + 8);
            a2 += p(j, col + 16);
            a3 += p(j, col + 24);
        }
        store8(out + d, a0);
        store8(out + d + 8, a1);
        store8(out + d + 16, a2);
        store8(out + d + 24, a3);
    }
    if (d < d1) tail(d, d1);
}

void combine_rows(Kinds kinds, int64_t k, const double* v, int64_t ldv, const double* c, double* out,
                  int64_t i0, int64_t i1) {
    const int wv = width_v(kinds), wc = width_c(kinds);
    auto rest = [&](int64_t e0, int64_t e1) {  // elements e0 .. e1-1, column by column
        add_column<true>(kinds, v, c, out, e0, e1);
        for (int64_t j = 1; j < k; ++j) add_column<false>(kinds, v + wv * j * ldv, c + wc * j, out, e0, e1);
    };
    switch (kinds) {
        case Kinds::real:
            sweep(k, ldv, v, out, i0, i1, [&](int64_t j, const double* q) { return load8(q) * broadcast(c[j]); },
                  rest);
            return;
        case Kinds::complex:  // column by column measured faster beyond 10^5 rows
        case Kinds::real_complex:
        case Kinds::complex_real:
            break;
    }
    rest(i0, i1);
}

void maxpy_rows(Kinds kinds, int64_t m, double* u, const double* c, const double* v, int64_t ldv,
                int64_t i0, int64_t i1) {
    const int wv = width_v(kinds), wc = width_c(kinds);
    for (int64_t j = 0; j < m; ++j) {
        const double* col = v + wv * j * ldv;
        if (kinds == Kinds::complex_real)
            axpy_real(c[j], col, u, 2 * i0, 2 * i1);  // a real c[j] on the doubles
        else
            add_column<false>(kinds, col, c + wc * j, u, i0, i1);
    }
}

}  // namespace

template <>
VectorKernels vector_kernels<this_isa>() {
    return {&block_dot,     &block_norm,    &axpy_real,    &axpy_real_parts, &axpy_complex,
            &scale_real,    &scale_complex, &combine_rows, &maxpy_rows};
}

}  // namespace tarnex::tools::vec
