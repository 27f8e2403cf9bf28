// The loops of the vector operations for one instruction set.
#include "operators/vector_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/zvector.isa.h"

namespace tarnex::tools::vec {

namespace {

// GCC's generic vector of eight doubles, for the rare paths that shuffle
// across or compare lanes.
using g8 = zvec::Vector<8>;
using i8 = zvec::Mask<8>;

// Eight doubles as registers of the target's width, every operation lane
// by lane as on g8 (so every target rounds the same way).  Wrapped because
// GCC keeps a g8 that is wider than the registers in memory across a loop.
constexpr int lanes = vector_doubles < 8 ? vector_doubles : 8;
constexpr int parts = 8 / lanes;
using vn = zvec::Vector<lanes>;
using in = zvec::Mask<lanes>;

struct v8 {
    vn h[parts];
    v8() = default;
    // From eight doubles.
    v8(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7) {
        const double a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
        for (int k = 0; k < parts; ++k) h[k] = zvec::load<vn>(a + k * lanes);
    }
    double operator[](int l) const { return h[l / lanes][l % lanes]; }
};
[[gnu::always_inline]] inline v8 operator+(v8 a, const v8& b) {
    for (int k = 0; k < parts; ++k) a.h[k] = a.h[k] + b.h[k];
    return a;
}
[[gnu::always_inline]] inline v8 operator*(v8 a, const v8& b) {
    for (int k = 0; k < parts; ++k) a.h[k] = a.h[k] * b.h[k];
    return a;
}
[[gnu::always_inline]] inline v8& operator+=(v8& a, const v8& b) {
    for (int k = 0; k < parts; ++k) a.h[k] = a.h[k] + b.h[k];
    return a;
}

[[gnu::always_inline]] inline v8 load8(const double* p) {
    v8 v;
    for (int k = 0; k < parts; ++k) v.h[k] = zvec::load<vn>(p + k * lanes);
    return v;
}
[[gnu::always_inline]] inline void store8(double* p, const v8& v) {
    for (int k = 0; k < parts; ++k) zvec::store(p + k * lanes, v.h[k]);
}
[[gnu::always_inline]] inline v8 broadcast(double a) {
    v8 v;
    for (int k = 0; k < parts; ++k) v.h[k] = zvec::splat<lanes>(a);
    return v;
}
// Each pair's parts exchanged (within each register).
[[gnu::always_inline]] inline v8 swap_pairs(v8 v) {
    in m;
    for (int l = 0; l < lanes; ++l) m[l] = l ^ 1;
    for (int k = 0; k < parts; ++k) v.h[k] = __builtin_shuffle(v.h[k], m);
    return v;
}

inline g8 gload8(const double* p) {
    g8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline g8 gbroadcast(double a) { return g8{a, a, a, a, a, a, a, a}; }
template <class V>
inline double sum8(const V& a) { return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])); }
// The factors of a complex a for times_complex: ar in every lane, ai with
// the even lanes negated.
struct ComplexFactor {
    v8 re, im;
};
inline ComplexFactor factor(double ar, double ai) {
    return {broadcast(ar), v8{-ai, ai, -ai, ai, -ai, ai, -ai, ai}};
}
// a*v for four complex numbers interleaved in v: (ar*vr - ai*vi, ar*vi + ai*vr)
// ((-ai)*vi is exactly -(ai*vi), and x + -y is x - y).
inline v8 times_complex(v8 v, const ComplexFactor& a) { return v * a.re + swap_pairs(v) * a.im; }
inline v8 times_complex(v8 v, double ar, double ai) { return times_complex(v, factor(ar, ai)); }

// ---------------------------------------------------------------- reductions

// x[g]^H y for G columns x[g] at once, y read once for all of them.  Each
// column's sum is the same as alone: real, four interleaved accumulators
// of eight lanes over 32 doubles at a time (doubles 32q + 8j + l go to lane
// l of accumulator j), then the doubles past them; complex, two pairs over
// sixteen doubles.
// The sums of one column (named members, not arrays: GCC keeps arrays of
// vectors wider than the registers in memory).
struct RealSums {
    v8 a0, a1, a2, a3;
};
struct ComplexSums {
    v8 p0, p1, q0, q1;  // p: xr*yr, xi*yi; q: xr*yi, xi*yr
};

[[gnu::always_inline]] inline void add_real(RealSums& s, const double* x, v8 y0, v8 y1, v8 y2, v8 y3) {
    s.a0 += load8(x) * y0;
    s.a1 += load8(x + 8) * y1;
    s.a2 += load8(x + 16) * y2;
    s.a3 += load8(x + 24) * y3;
}
inline zcomplex real_sum(const RealSums& s, const double* x, const double* y, int64_t i, int64_t len) {
    double tail = 0.0;
    for (; i < len; ++i) tail += x[i] * y[i];
    return {sum8((s.a0 + s.a1) + (s.a2 + s.a3)) + tail, 0.0};
}
[[gnu::always_inline]] inline void add_complex(ComplexSums& s, const double* x, v8 y0, v8 y1, v8 s0, v8 s1) {
    const v8 x0 = load8(x), x1 = load8(x + 8);
    s.p0 += x0 * y0;
    s.q0 += x0 * s0;
    s.p1 += x1 * y1;
    s.q1 += x1 * s1;
}
inline zcomplex complex_sum(const ComplexSums& s, const double* x, const double* y, int64_t d, int64_t end) {
    double tr = 0.0, ti = 0.0;
    for (; d < end; d += 2) {
        tr += x[d] * y[d] + x[d + 1] * y[d + 1];
        ti += x[d] * y[d + 1] - x[d + 1] * y[d];
    }
    const v8 q = s.q0 + s.q1;
    const double im = ((q[0] - q[1]) + (q[2] - q[3])) + ((q[4] - q[5]) + (q[6] - q[7]));
    return {sum8(s.p0 + s.p1) + tr, im + ti};
}

// x[g]^H y for G <= 4 columns x[g] at once, y read once for all of them.
// Each column's sum is the same as alone: real, four interleaved
// accumulators of eight lanes over 32 doubles at a time (doubles
// 32q + 8j + l go to lane l of accumulator j), then the doubles past them;
// complex, two pairs over sixteen doubles.
template <int G>
void dots_real(const double* const* x, const double* y, int64_t len, zcomplex* r) {
    const v8 z = broadcast(0.0);
    RealSums s0{z, z, z, z}, s1 = s0, s2 = s0, s3 = s0;
    int64_t i = 0;
    for (; i + 32 <= len; i += 32) {
        const v8 y0 = load8(y + i), y1 = load8(y + i + 8), y2 = load8(y + i + 16), y3 = load8(y + i + 24);
        add_real(s0, x[0] + i, y0, y1, y2, y3);
        if constexpr (G > 1) add_real(s1, x[1] + i, y0, y1, y2, y3);
        if constexpr (G > 2) add_real(s2, x[2] + i, y0, y1, y2, y3);
        if constexpr (G > 3) add_real(s3, x[3] + i, y0, y1, y2, y3);
    }
    r[0] = real_sum(s0, x[0], y, i, len);
    if constexpr (G > 1) r[1] = real_sum(s1, x[1], y, i, len);
    if constexpr (G > 2) r[2] = real_sum(s2, x[2], y, i, len);
    if constexpr (G > 3) r[3] = real_sum(s3, x[3], y, i, len);
}

template <int G>
void dots_complex(const double* const* x, const double* y, int64_t len, zcomplex* r) {
    const v8 z = broadcast(0.0);
    ComplexSums s0{z, z, z, z}, s1 = s0, s2 = s0, s3 = s0;
    const int64_t end = 2 * len;
    int64_t d = 0;
    for (; d + 16 <= end; d += 16) {
        const v8 y0 = load8(y + d), y1 = load8(y + d + 8);
        const v8 w0 = swap_pairs(y0), w1 = swap_pairs(y1);
        add_complex(s0, x[0] + d, y0, y1, w0, w1);
        if constexpr (G > 1) add_complex(s1, x[1] + d, y0, y1, w0, w1);
        if constexpr (G > 2) add_complex(s2, x[2] + d, y0, y1, w0, w1);
        if constexpr (G > 3) add_complex(s3, x[3] + d, y0, y1, w0, w1);
    }
    r[0] = complex_sum(s0, x[0], y, d, end);
    if constexpr (G > 1) r[1] = complex_sum(s1, x[1], y, d, end);
    if constexpr (G > 2) r[2] = complex_sum(s2, x[2], y, d, end);
    if constexpr (G > 3) r[3] = complex_sum(s3, x[3], y, d, end);
}

zcomplex block_dot_mixed(const double* x, const double* y, int64_t len);

zcomplex block_dot(Kinds kinds, const double* x, const double* y, int64_t len) {
    zcomplex r;
    switch (kinds) {
        case Kinds::real:
            dots_real<1>(&x, y, len, &r);
            return r;
        case Kinds::complex:
            dots_complex<1>(&x, y, len, &r);
            return r;
        case Kinds::real_complex:
        case Kinds::complex_real:
            break;
    }
    return block_dot_mixed(x, y, len);
}

// Columns one pass of block_dots takes: four columns' accumulators take
// half of AVX-512's 32 registers; narrower targets hold two.
constexpr int dots_at_once = vector_doubles >= 8 ? 4 : 2;

template <int G>
void dots_group(Kinds kinds, const double* const* x, const double* y, int64_t len, zcomplex* r) {
    if (kinds == Kinds::real)
        dots_real<G>(x, y, len, r);
    else
        dots_complex<G>(x, y, len, r);
}

// r[j] = block_dot(kinds, v + j * stride, y, len) for j < count, in groups of
// columns that read y once.
void block_dots(Kinds kinds, int64_t count, const double* v, int64_t stride, const double* y, int64_t len,
                zcomplex* r) {
    int64_t j = 0;
    if (kinds == Kinds::real || kinds == Kinds::complex) {
        for (; j + dots_at_once <= count; j += dots_at_once) {
            const double* x[dots_at_once];
            for (int g = 0; g < dots_at_once; ++g) x[g] = v + (j + g) * stride;
            dots_group<dots_at_once>(kinds, x, y, len, r + j);
        }
    }
    for (; j < count; ++j) r[j] = block_dot(kinds, v + j * stride, y, len);
}

zcomplex block_dot_mixed(const double* x, const double* y, int64_t len) {
    // x real, y complex: x's eight elements against y's sixteen doubles.
    g8 re = gbroadcast(0.0), im = re;
    int64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const g8 xv = gload8(x + i);
        const g8 lo = gload8(y + 2 * i), hi = gload8(y + 2 * i + 8);
        const g8 yr = __builtin_shuffle(lo, hi, i8{0, 2, 4, 6, 8, 10, 12, 14});
        const g8 yi = __builtin_shuffle(lo, hi, i8{1, 3, 5, 7, 9, 11, 13, 15});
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
    const g8 sign = gbroadcast(-0.0);
    g8 big = gbroadcast(0.0);
    i8 nan = i8{}, inf = i8{};
    const g8 top = gbroadcast(std::numeric_limits<double>::max());
    int64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const g8 a = reinterpret_cast<g8>(reinterpret_cast<i8>(gload8(x + i)) & ~reinterpret_cast<i8>(sign));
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
    g8 a0 = gbroadcast(0.0), a1 = a0;
    i = 0;
    if (r.e == 0) {
        for (; i + 16 <= len; i += 16) {
            const g8 u = gload8(x + i), w = gload8(x + i + 8);
            a0 += u * u;
            a1 += w * w;
        }
    } else {
        const g8 f1 = gbroadcast(s1), f2 = gbroadcast(s2);
        for (; i + 16 <= len; i += 16) {
            const g8 u = gload8(x + i) * f1 * f2, w = gload8(x + i + 8) * f1 * f2;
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

// The first index from i0 (at most i1) where p + w * index lies on a
// 64-byte line: element-wise loops take the elements before it one at a
// time so that their stores never straddle two lines (the same operations
// on every element either way).
inline int64_t line_start(const double* p, int w, int64_t i0, int64_t i1) {
    const auto at = reinterpret_cast<std::uintptr_t>(p + w * i0);
    if (at % 8 != 0) return i0;
    const int64_t doubles = static_cast<int64_t>((64 - at % 64) % 64 / 8);
    if (doubles % w != 0) return i0;
    return std::min(i1, i0 + doubles / w);
}

void axpy_real(double a, const double* x, double* y, int64_t i0, int64_t i1) {
    const v8 av = broadcast(a);
    int64_t i = i0;
    for (const int64_t s = line_start(y, 1, i0, i1); i < s; ++i) y[i] += a * x[i];
    for (; i + 8 <= i1; i += 8) store8(y + i, load8(y + i) + av * load8(x + i));
    for (; i < i1; ++i) y[i] += a * x[i];
}

void axpy_real_parts(double a, const double* x, double* y, int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) y[2 * i] += a * x[i];
}

void axpy_complex(Kinds kinds, zcomplex a, const double* x, double* y, int64_t i0, int64_t i1) {
    const double ar = a.re, ai = a.im;
    const ComplexFactor af = factor(ar, ai);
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
    auto one = [&](int64_t e) {
        const double xr = x[2 * e], xi = x[2 * e + 1];
        const double pr = ar * xr - ai * xi, pi = ar * xi + ai * xr;
        y[2 * e] += pr;
        y[2 * e + 1] += pi;
    };
    for (const int64_t s = line_start(y, 2, i0, i1); i < s; ++i) one(i);
    for (; i + 4 <= i1; i += 4) store8(y + 2 * i, load8(y + 2 * i) + times_complex(load8(x + 2 * i), af));
    for (; i < i1; ++i) one(i);
}

void scale_real(double a, double* x, int64_t i0, int64_t i1) {
    const v8 av = broadcast(a);
    int64_t i = i0;
    for (; i + 8 <= i1; i += 8) store8(x + i, load8(x + i) * av);
    for (; i < i1; ++i) x[i] *= a;
}

void scale_complex(zcomplex a, double* x, int64_t i0, int64_t i1) {
    const double ar = a.re, ai = a.im;
    const ComplexFactor af = factor(ar, ai);
    int64_t i = i0;
    for (; i + 4 <= i1; i += 4) store8(x + 2 * i, times_complex(load8(x + 2 * i), af));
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
    const ComplexFactor cf = factor(cr, ci);
    for (; i + 4 <= i1; i += 4) {
        const v8 p = times_complex(load8(col + 2 * i), cf);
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

// Rows a pass over a group of columns covers at a time: the output's piece
// (16 to 32 KB) stays in cache while the group's columns stream past.
constexpr int64_t chunk_rows = 2048;
// Columns added into the output's piece in one pass: the piece is read
// and written once for every so many columns, and no more streams are read
// at once than the prefetchers follow.
constexpr int64_t group_columns = 8;

// The doubles d0 .. d1-1 of out (d1 - d0 a multiple of 32):
//   out = (from_out ? out : p(j0)) + p(j0 + 1) + ... + p(j1 - 1),
// the sum from the left, where p(j, d) is the v8 of column j's products at
// out's doubles d .. d+7: for every element the operations and the order
// of column by column, four registers of eight doubles at a time.
template <class Product>
inline void pass(bool from_out, int64_t j0, int64_t j1, double* out, int64_t d0, int64_t d1,
                 const Product& p) {
    for (int64_t d = d0; d < d1; d += 32) {
        v8 a0, a1, a2, a3;
        int64_t j = j0;
        if (from_out) {
            a0 = load8(out + d), a1 = load8(out + d + 8), a2 = load8(out + d + 16), a3 = load8(out + d + 24);
        } else {
            a0 = p(j, d), a1 = p(j, d + 8), a2 = p(j, d + 16), a3 = p(j, d + 24);
            ++j;
        }
        for (; j < j1; ++j) {
            a0 += p(j, d);
            a1 += p(j, d + 8);
            a2 += p(j, d + 16);
            a3 += p(j, d + 24);
        }
        store8(out + d, a0);
        store8(out + d + 8, a1);
        store8(out + d + 16, a2);
        store8(out + d + 24, a3);
    }
}

// out's elements i0 .. i1-1 as sum_{j < k} (column j's products), added
// into out (accumulate) or from the first product, in increasing column:
// by chunks of rows, each in passes over groups of columns, the elements
// past the last 32 doubles column by column (add_column: the same
// operations).  `wo`: out's doubles per element.
template <class Product, class Rest>
void over_columns(bool accumulate, int64_t k, int wo, double* out, int64_t i0, int64_t i1,
                  const Product& p, const Rest& rest) {
    const int64_t step = 32 / wo;  // elements of one pass step
    for (int64_t c0 = i0; c0 < i1; c0 += chunk_rows) {
        const int64_t c1 = std::min(i1, c0 + chunk_rows);
        const int64_t m1 = c0 + (c1 - c0) / step * step;
        if (m1 > c0)
            for (int64_t j0 = 0; j0 < k; j0 += group_columns)
                pass(accumulate || j0 > 0, j0, std::min(k, j0 + group_columns), out, wo * c0, wo * m1, p);
        if (m1 < c1) rest(m1, c1);
    }
}

// Four real elements from x, each twice (as a complex number's two parts
// take the same real factor).
inline v8 pairs_of(const double* x) { return v8{x[0], x[0], x[1], x[1], x[2], x[2], x[3], x[3]}; }

// u (accumulate) or out (from the first column) plus V[:, :k] c, elements
// i0 .. i1-1, for the kinds of (V, c).
void columns_times(Kinds kinds, bool accumulate, int64_t k, const double* v, int64_t ldv, const double* c,
                   double* out, int64_t i0, int64_t i1) {
    const int wv = width_v(kinds), wc = width_c(kinds);
    auto rest = [&](int64_t e0, int64_t e1) {  // column by column
        int64_t j = 0;
        if (!accumulate) add_column<true>(kinds, v, c, out, e0, e1), j = 1;
        for (; j < k; ++j) {
            const double* col = v + wv * j * ldv;
            if (kinds == Kinds::complex_real)
                axpy_real(c[j], col, out, 2 * e0, 2 * e1);  // a real c[j] on the doubles
            else
                add_column<false>(kinds, col, c + wc * j, out, e0, e1);
        }
    };
    // The coefficients as registers, made once (narrower targets build a
    // vector from doubles through memory).
    std::vector<ComplexFactor> f(static_cast<std::size_t>(k));
    for (int64_t j = 0; j < k; ++j) {
        if (wc == 1)
            f[j].re = broadcast(c[j]);
        else if (kinds == Kinds::complex)
            f[j] = factor(c[2 * j], c[2 * j + 1]);
        else
            f[j].re = v8{c[2 * j], c[2 * j + 1], c[2 * j], c[2 * j + 1], c[2 * j], c[2 * j + 1], c[2 * j], c[2 * j + 1]};
    }
    switch (kinds) {
        case Kinds::real:
            over_columns(accumulate, k, 1, out, i0, i1,
                         [&](int64_t j, int64_t d) { return load8(v + j * ldv + d) * f[j].re; }, rest);
            return;
        case Kinds::complex_real:
            over_columns(accumulate, k, 2, out, i0, i1,
                         [&](int64_t j, int64_t d) { return load8(v + 2 * j * ldv + d) * f[j].re; }, rest);
            return;
        case Kinds::complex:
            over_columns(accumulate, k, 2, out, i0, i1,
                         [&](int64_t j, int64_t d) { return times_complex(load8(v + 2 * j * ldv + d), f[j]); },
                         rest);
            return;
        case Kinds::real_complex:
            over_columns(accumulate, k, 2, out, i0, i1,
                         [&](int64_t j, int64_t d) { return pairs_of(v + j * ldv + d / 2) * f[j].re; }, rest);
            return;
    }
}

void combine_rows(Kinds kinds, int64_t k, const double* v, int64_t ldv, const double* c, double* out,
                  int64_t i0, int64_t i1) {
    columns_times(kinds, false, k, v, ldv, c, out, i0, i1);
}

void maxpy_rows(Kinds kinds, int64_t m, double* u, const double* c, const double* v, int64_t ldv,
                int64_t i0, int64_t i1) {
    columns_times(kinds, true, m, v, ldv, c, u, i0, i1);
}

// Output rows combine_many makes together: each double of V is loaded once
// for all of them.
constexpr int rows_together = 4;

// Rows r < R of out, doubles d0 .. d1-1 (d1 - d0 a multiple of 16):
// out[r] = f(r, 0) V0 + f(r, 1) V1 + ..., from the first product, in
// increasing column; real V and c (complex false), or complex V and c with
// the factors of times_complex.
template <int R, bool complex>
void pass_rows(int64_t k, const double* v, int64_t col_stride, const v8* re, const v8* im, double* const* out,
               int64_t d0, int64_t d1) {
    // The products of column j's sixteen doubles at d with row r's factor.
    auto products = [&](int64_t j, int64_t d, v8 (&p)[R][2]) {
        const v8 x0 = load8(v + j * col_stride + d), x1 = load8(v + j * col_stride + d + 8);
        if constexpr (complex) {
            const v8 s0 = swap_pairs(x0), s1 = swap_pairs(x1);
            for (int r = 0; r < R; ++r) {
                p[r][0] = x0 * re[j * R + r] + s0 * im[j * R + r];
                p[r][1] = x1 * re[j * R + r] + s1 * im[j * R + r];
            }
        } else {
            for (int r = 0; r < R; ++r) p[r][0] = x0 * re[j * R + r], p[r][1] = x1 * re[j * R + r];
        }
    };
    for (int64_t d = d0; d < d1; d += 16) {
        v8 a[R][2], p[R][2];
        products(0, d, a);
        for (int64_t j = 1; j < k; ++j) {
            products(j, d, p);
            for (int r = 0; r < R; ++r) a[r][0] += p[r][0], a[r][1] += p[r][1];
        }
        for (int r = 0; r < R; ++r) {
            store8(out[r] + d, a[r][0]);
            store8(out[r] + d + 8, a[r][1]);
        }
    }
}

// out row r (at out + r * ldo doubles) = V[:, :k] c_r over elements
// i0 .. i1-1, for r < q (c_r at c + r * k * width): each row bit for bit
// combine_rows', several rows from one load of V.
void combine_many(Kinds kinds, int64_t k, int64_t q, const double* v, int64_t ldv, const double* c,
                  double* out, int64_t ldo, int64_t i0, int64_t i1) {
    const int wc = width_c(kinds);
    int64_t r0 = 0;
    if (kinds == Kinds::real || kinds == Kinds::complex) {
        const bool complex = kinds == Kinds::complex;
        const int wo = complex ? 2 : 1;
        const int64_t step = 16 / wo;  // elements of one pass step
        const int64_t m1 = i0 + (i1 - i0) / step * step;
        std::vector<v8> re(static_cast<std::size_t>(k * rows_together)), im(complex ? re.size() : 0);
        for (; r0 + rows_together <= q; r0 += rows_together) {
            double* rows[rows_together];
            for (int r = 0; r < rows_together; ++r) {
                const double* cr = c + (r0 + r) * k * wc;
                rows[r] = out + (r0 + r) * ldo;
                for (int64_t j = 0; j < k; ++j) {
                    if (complex) {
                        const ComplexFactor f = factor(cr[2 * j], cr[2 * j + 1]);
                        re[j * rows_together + r] = f.re;
                        im[j * rows_together + r] = f.im;
                    } else {
                        re[j * rows_together + r] = broadcast(cr[j]);
                    }
                }
            }
            if (complex)
                pass_rows<rows_together, true>(k, v, 2 * ldv, re.data(), im.data(), rows, 2 * i0, 2 * m1);
            else
                pass_rows<rows_together, false>(k, v, ldv, re.data(), nullptr, rows, i0, m1);
            if (m1 < i1)
                for (int r = 0; r < rows_together; ++r)
                    combine_rows(kinds, k, v, ldv, c + (r0 + r) * k * wc, rows[r], m1, i1);
        }
    }
    for (; r0 < q; ++r0) combine_rows(kinds, k, v, ldv, c + r0 * k * wc, out + r0 * ldo, i0, i1);
}

}  // namespace

template <>
VectorKernels vector_kernels<this_isa>() {
    return {&block_dot,     &block_dots,    &block_norm,   &axpy_real,  &axpy_real_parts,
            &axpy_complex,  &scale_real,    &scale_complex, &combine_rows, &combine_many,
            &maxpy_rows};
}

}  // namespace tarnex::tools::vec
