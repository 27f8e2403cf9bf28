// The loops of the three sparse products and the index copy of the Python
// path, for one instruction set.  The build compiles this file once per
// target (cmake/isa.cmake, common/isa.h); everything but the table at the
// end has internal linkage, so no target's code can stand in for another's.
//
// A complex value is a pair of doubles in one 128-bit vector (real part in
// the low lane).  The contribution of a stored entry is formed as
//     t1 = (ar*xr, ar*xi),  t2 = (ai*xi, ai*xr),  p = (t1r - t2r, t1i + t2i)
// and added as y + p: every operation rounds once, as in the scalar formula
// (pr = ar*xr - ai*xi, pi = ar*xi + ai*xr, then y + p).  The wider
// instruction sets gain three-operand encodings, broadcast loads and addsub;
// the operations, and so the bits, are the same on every target.
#include <emmintrin.h>
#if defined(__SSE3__)
#include <pmmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sparse/products.h"

namespace tarnex::sparse {

namespace {

using std::int64_t;
using std::uint32_t;
using v2 = __m128d;

// ---------------------------------------------------------------- arithmetic

// Stored entry k of a: its real and its imaginary part, each in both lanes.
struct Entry {
    v2 re;
    v2 im;
};
inline Entry entry(const double* a, int64_t k) {
    return {_mm_load1_pd(a + 2 * k), _mm_load1_pd(a + 2 * k + 1)};
}

inline v2 load(const double* p) { return _mm_loadu_pd(p); }
inline void store(double* p, v2 v) { _mm_storeu_pd(p, v); }
inline v2 swapped(v2 x) { return _mm_shuffle_pd(x, x, 1); }

// a*x in the plain formula; xs is x with its parts swapped.
inline v2 term(Entry a, v2 x, v2 xs) {
    const v2 t1 = _mm_mul_pd(a.re, x);   // ar*xr, ar*xi
    const v2 t2 = _mm_mul_pd(a.im, xs);  // ai*xi, ai*xr
#if defined(__SSE3__)
    return _mm_addsub_pd(t1, t2);
#else
    // t1 + (-t2r, t2i): the negation is exact, so t1r - t2r rounds the same.
    return _mm_add_pd(t1, _mm_xor_pd(t2, _mm_set_pd(0.0, -0.0)));
#endif
}
inline v2 term(Entry a, v2 x) { return term(a, x, swapped(x)); }

// ---------------------------------------------------------------- index sources

// Lines (rows or columns) as the store holds them: 1-based start positions
// and 1-based inner indices.  Positions are 64-bit, since an empty line may
// start anywhere, INT_MIN included.
struct StoreLines {
    const int* starts;
    const int* inner;
    int64_t begin(int i) const { return int64_t{starts[i]} - 1; }
    int64_t end(int i) const { return int64_t{starts[i + 1]} - 1; }
    int64_t offset(int64_t k) const { return 2 * (int64_t{inner[k]} - 1); }
};

// Lines from a checked plan (1-based positions, checked offsets of 16 or
// 32 bits).
template <class Offset>
struct PlanLines {
    const int* first;
    const int* last;
    const Offset* inner;
    int64_t begin(int i) const { return int64_t{first[i]} - 1; }
    int64_t end(int i) const { return int64_t{last[i]} - 1; }
    int64_t offset(int64_t k) const { return inner[k]; }
};

struct StoreEntries {
    const int* ia;
    const int* ja;
    int64_t row(int64_t k) const { return 2 * (int64_t{ia[k]} - 1); }
    int64_t col(int64_t k) const { return 2 * (int64_t{ja[k]} - 1); }
};

template <class Offset>
struct PlanEntries {
    const Offset* rows;
    const Offset* cols;
    int64_t row(int64_t k) const { return rows[k]; }
    int64_t col(int64_t k) const { return cols[k]; }
};

// ---------------------------------------------------------------- compressed row

// sum + a(k)*x at the offset of position k.
template <class Lines>
inline v2 step(v2 sum, int64_t k, const Lines& L, const double* a, const double* x) {
    return _mm_add_pd(sum, term(entry(a, k), load(x + L.offset(k))));
}

// The sum of positions k .. end-1 onto `sum`, in increasing k.
template <class Lines>
inline v2 finish(v2 sum, int64_t k, int64_t end, const Lines& L, const double* a,
                 const double* x) {
    for (; k < end; ++k) sum = step(sum, k, L, a, x);
    return sum;
}

// max(v, 0) without a branch: a row's length is as unpredictable as its data.
inline int64_t nonnegative(int64_t v) { return v & ~(v >> 63); }

// y(i) = sum over row i of a(k)*x(ja(k)), in increasing k; y(1..n) only.
//   L   in   the rows: begin(i) .. end(i)-1 (empty when end <= begin), and
//            the offset in doubles of x for each position
//   n   in   number of rows; nothing happens when n <= 0
//   a   in   the store's values, as pairs of doubles
//   x   in   read at the offsets of the rows' positions
//   y   out  y(1..n)
// Rows go two at a time: the pair advances together, two independent add
// chains in flight, as far as the shorter row reaches, and the longer one
// then finishes on its own.  (Groups of four measured faster on lattices
// and bands, where rows have one length, but slower on random patterns,
// whose row ends are unpredictable branches; pairs do well on both.)
// Time O(n + entries read).
template <class Lines>
void compressed_row(const Lines& L, int n, const double* a, const double* x, double* y) {
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const int64_t k0 = L.begin(i), k1 = L.begin(i + 1);
        const int64_t l0 = nonnegative(L.end(i) - k0), l1 = nonnegative(L.end(i + 1) - k1);
        const int64_t common = std::min(l0, l1);
        v2 s0 = _mm_setzero_pd(), s1 = s0;
        for (int64_t t = 0; t < common; ++t) {
            s0 = step(s0, k0 + t, L, a, x);
            s1 = step(s1, k1 + t, L, a, x);
        }
        if (l0 > common) s0 = finish(s0, k0 + common, k0 + l0, L, a, x);
        if (l1 > common) s1 = finish(s1, k1 + common, k1 + l1, L, a, x);
        store(y + 2 * i, s0);
        store(y + 2 * i + 2, s1);
    }
    for (; i < n; ++i) store(y + 2 * i, finish(_mm_setzero_pd(), L.begin(i), L.end(i), L, a, x));
}

// ---------------------------------------------------------------- compressed column

// y = A*x column by column.
//   L   in   the columns: begin(j) .. end(j)-1, and the offset in doubles
//            of y for each position
//   n   in   number of columns; y untouched when n <= 0
//   a   in   the store's values
//   x   in   x(1..n), each read once
//   y   out  cleared over 1..n, then y(ia(k)) += a(k)*x(j), j = 1..n and k
//            increasing within a column
// Time O(n + entries read).
template <class Lines>
void compressed_column(const Lines& L, int n, const double* a, const double* x, double* y) {
    if (n <= 0) return;
    std::memset(y, 0, sizeof(double) * 2 * static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        const v2 xj = load(x + 2 * j);
        const v2 xs = swapped(xj);
        const int64_t end = L.end(j);
        // Unrolled, the scatter spends less on the loop (measured: about a
        // tenth less time); the entries still go in order.
#pragma GCC unroll 4
        for (int64_t k = L.begin(j); k < end; ++k) {
            double* yk = y + L.offset(k);
            store(yk, _mm_add_pd(load(yk), term(entry(a, k), xj, xs)));
        }
    }
}

// ---------------------------------------------------------------- coordinate

// y = A*x from entries in any order.
//   E   in   offsets in doubles of y (row) and of x (column) of entry k
//   n   in   y(1..n) cleared first when n > 0
//   nz  in   number of entries; none added when nz <= 0
//   a   in   the store's values
//   x, y     y(ia(k)) += a(k)*x(ja(k)) for k = 1..nz in increasing k
// A run of consecutive entries of the same row is summed in a register and
// stored when the row changes: y_r + p1 + p2 ... rounds exactly as the
// element-by-element updates do.  Time O(n + nz).
template <class Entries>
void coordinate(const Entries& E, int n, int nz, const double* a, const double* x, double* y) {
    if (n > 0) std::memset(y, 0, sizeof(double) * 2 * static_cast<std::size_t>(n));
    if (nz <= 0) return;
    int64_t row = E.row(0);
    v2 sum = load(y + row);
    for (int64_t k = 0; k < nz; ++k) {
        const int64_t r = E.row(k);
        if (r != row) {
            store(y + row, sum);
            row = r;
            sum = load(y + row);
        }
        sum = _mm_add_pd(sum, term(entry(a, k), load(x + E.col(k))));
    }
    store(y + row, sum);
}

// ---------------------------------------------------------------- index copy

// Integers per vector: the target's vector width.
constexpr int lanes = vector_bytes / 4;
using uvec = uint32_t __attribute__((vector_size(4 * lanes)));
using ivec = int __attribute__((vector_size(4 * lanes)));

inline uvec load_u(const int* p) {
    uvec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// out[k] = 2*(index[k]-1), checking 1 <= index[k] <= length as one unsigned
// comparison (index[k]-1 wraps for index[k] < 1); Out is uint32_t, or
// uint16_t for length <= narrow_length.  Time O(count).
using u16vec = std::uint16_t __attribute__((vector_size(2 * lanes)));

inline void store_offsets(uint32_t* out, uvec o) { std::memcpy(out, &o, sizeof o); }
inline void store_offsets(std::uint16_t* out, uvec o) {
    const u16vec narrow = __builtin_convertvector(o, u16vec);
    std::memcpy(out, &narrow, sizeof narrow);
}

template <class Out>
bool copy_offsets(const int* index, int count, int64_t length, Out* out) {
    // Indices are at most 2^31 - 1; 16-bit offsets reach narrow_length only
    // (a longer length still refuses what they cannot hold).
    constexpr int64_t most = sizeof(Out) == 2 ? narrow_length : int64_t{1} << 31;
    const uint32_t limit = static_cast<uint32_t>(std::min(length, most));
    uvec bad{};
    int k = 0;
    for (; k + lanes <= count; k += lanes) {
        const uvec v = load_u(index + k) - 1u;
        bad |= reinterpret_cast<uvec>(v >= limit);
        store_offsets(out + k, v << 1);
    }
    uint32_t tail = 0;
    for (; k < count; ++k) {
        const uint32_t v = static_cast<uint32_t>(index[k]) - 1u;
        tail |= v >= limit;
        out[k] = static_cast<Out>(v << 1);
    }
    for (int r = 0; r < lanes; ++r) tail |= bad[r];
    return tail == 0;
}

// v[i] <= v[i+1] for i < count.  Time O(count).
bool nondecreasing(const int* v, int count) {
    ivec down{};
    int i = 0;
    for (; i + lanes <= count; i += lanes) {
        ivec lo, hi;
        std::memcpy(&lo, v + i, sizeof lo);
        std::memcpy(&hi, v + i + 1, sizeof hi);
        down |= hi < lo;
    }
    int tail = 0;
    for (; i < count; ++i) tail |= v[i + 1] < v[i];
    for (int r = 0; r < lanes; ++r) tail |= down[r];
    return tail == 0;
}

// ---------------------------------------------------------------- entry points

const double* values(const tarnex_cmat& s) { return reinterpret_cast<const double*>(s.a); }

void coordinate_store(const tarnex_cmat& s, const double* x, double* y) {
    coordinate(StoreEntries{s.ia, s.ja}, s.n, s.nz, values(s), x, y);
}
void compressed_row_store(const tarnex_cmat& s, const double* x, double* y) {
    compressed_row(StoreLines{s.ia, s.ja}, s.n, values(s), x, y);
}
void compressed_column_store(const tarnex_cmat& s, const double* x, double* y) {
    compressed_column(StoreLines{s.ja, s.ia}, s.n, values(s), x, y);
}

void coordinate_plan(const Plan& p, const double* a, const double* x, double* y) {
    if (p.narrow)
        coordinate(PlanEntries<std::uint16_t>{p.rows16, p.cols16}, p.n, p.nz, a, x, y);
    else
        coordinate(PlanEntries<uint32_t>{p.rows, p.cols}, p.n, p.nz, a, x, y);
}
void compressed_row_plan(const Plan& p, const double* a, const double* x, double* y) {
    if (p.narrow)
        compressed_row(PlanLines<std::uint16_t>{p.begin, p.end, p.inner16}, p.n, a, x, y);
    else
        compressed_row(PlanLines<uint32_t>{p.begin, p.end, p.inner}, p.n, a, x, y);
}
void compressed_column_plan(const Plan& p, const double* a, const double* x, double* y) {
    if (p.narrow)
        compressed_column(PlanLines<std::uint16_t>{p.begin, p.end, p.inner16}, p.n, a, x, y);
    else
        compressed_column(PlanLines<uint32_t>{p.begin, p.end, p.inner}, p.n, a, x, y);
}

}  // namespace

template <>
ProductKernels product_kernels<this_isa>() {
    return {&coordinate_store,    &compressed_row_store, &compressed_column_store,
            &coordinate_plan,     &compressed_row_plan,  &compressed_column_plan,
            &copy_offsets<uint32_t>, &copy_offsets<std::uint16_t>, &nondecreasing};
}

}  // namespace tarnex::sparse
