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

// Lines from a checked plan (1-based positions, checked offsets).
struct PlanLines {
    const int* first;
    const int* last;
    const uint32_t* inner;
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

struct PlanEntries {
    const uint32_t* rows;
    const uint32_t* cols;
    int64_t row(int64_t k) const { return rows[k]; }
    int64_t col(int64_t k) const { return cols[k]; }
};

// ---------------------------------------------------------------- compressed row

// One row being summed: its next position and its sum so far.
struct Row {
    int64_t k;
    v2 sum;
};

// Advances K rows by `steps` entries each, in lockstep: K independent
// add chains in flight, so that the latency of one row's additions is
// hidden behind the others'.  Each row's entries still go in increasing k.
template <int K, class Lines>
inline void advance(Row* const* rows, int64_t steps, const Lines& L, const double* a,
                    const double* x) {
    v2 s[K];
    int64_t k[K];
#pragma GCC unroll 4
    for (int r = 0; r < K; ++r) s[r] = rows[r]->sum, k[r] = rows[r]->k;
    for (int64_t t = 0; t < steps; ++t) {
#pragma GCC unroll 4
        for (int r = 0; r < K; ++r) {
            s[r] = _mm_add_pd(s[r], term(entry(a, k[r]), load(x + L.offset(k[r]))));
            ++k[r];
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < K; ++r) rows[r]->sum = s[r], rows[r]->k = k[r];
}

// y(i) = sum over row i of a(k)*x(ja(k)), in increasing k; y(1..n) only.
//   L   in   the rows: begin(i) .. end(i)-1 (empty when end <= begin), and
//            the offset in doubles of x for each position
//   n   in   number of rows; nothing happens when n <= 0
//   a   in   the store's values, as pairs of doubles
//   x   in   read at the offsets of the rows' positions
//   y   out  y(1..n)
// Rows go four at a time: all four advance together until the shortest
// ends, then the three longer ones, and so on.  Time O(n + entries read).
template <class Lines>
void compressed_row(const Lines& L, int n, const double* a, const double* x, double* y) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        Row row[4];
        int64_t len[4];
        for (int r = 0; r < 4; ++r) {
            row[r] = {L.begin(i + r), _mm_setzero_pd()};
            len[r] = std::max<int64_t>(L.end(i + r) - row[r].k, 0);
        }
        // The rows by increasing length (a sorting network on four).
        Row* by[4] = {&row[0], &row[1], &row[2], &row[3]};
        int64_t l[4] = {len[0], len[1], len[2], len[3]};
        auto order = [&](int p, int q) {
            if (l[q] < l[p]) std::swap(l[p], l[q]), std::swap(by[p], by[q]);
        };
        order(0, 1), order(2, 3), order(0, 2), order(1, 3), order(1, 2);
        advance<4>(by, l[0], L, a, x);
        advance<3>(by + 1, l[1] - l[0], L, a, x);
        advance<2>(by + 2, l[2] - l[1], L, a, x);
        advance<1>(by + 3, l[3] - l[2], L, a, x);
        for (int r = 0; r < 4; ++r) store(y + 2 * (i + r), row[r].sum);
    }
    for (; i < n; ++i) {
        Row row{L.begin(i), _mm_setzero_pd()};
        Row* one[1] = {&row};
        advance<1>(one, std::max<int64_t>(L.end(i) - row.k, 0), L, a, x);
        store(y + 2 * i, row.sum);
    }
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
constexpr int lanes = this_isa == Isa::avx512 ? 16 : this_isa == Isa::avx2 ? 8 : 4;
using uvec = uint32_t __attribute__((vector_size(4 * lanes)));
using ivec = int __attribute__((vector_size(4 * lanes)));

inline uvec load_u(const int* p) {
    uvec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// out[k] = 2*(index[k]-1), checking 1 <= index[k] <= length as one unsigned
// comparison (index[k]-1 wraps for index[k] < 1).  Time O(count).
bool copy_offsets(const int* index, int count, int64_t length, uint32_t* out) {
    const uint32_t limit = static_cast<uint32_t>(std::min<int64_t>(length, int64_t{1} << 31));
    uvec bad{};
    int k = 0;
    for (; k + lanes <= count; k += lanes) {
        const uvec v = load_u(index + k) - 1u;
        bad |= reinterpret_cast<uvec>(v >= limit);
        const uvec o = v << 1;
        std::memcpy(out + k, &o, sizeof o);
    }
    uint32_t tail = 0;
    for (; k < count; ++k) {
        const uint32_t v = static_cast<uint32_t>(index[k]) - 1u;
        tail |= v >= limit;
        out[k] = v << 1;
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
    coordinate(PlanEntries{p.rows, p.cols}, p.n, p.nz, a, x, y);
}
void compressed_row_plan(const Plan& p, const double* a, const double* x, double* y) {
    compressed_row(PlanLines{p.begin, p.end, p.inner}, p.n, a, x, y);
}
void compressed_column_plan(const Plan& p, const double* a, const double* x, double* y) {
    compressed_column(PlanLines{p.begin, p.end, p.inner}, p.n, a, x, y);
}

}  // namespace

template <>
ProductKernels product_kernels<this_isa>() {
    return {&coordinate_store,    &compressed_row_store, &compressed_column_store,
            &coordinate_plan,     &compressed_row_plan,  &compressed_column_plan,
            &copy_offsets,        &nondecreasing};
}

}  // namespace tarnex::sparse
