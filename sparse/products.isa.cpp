// The sources of positions and indices that the Python path and the
// exported routines run the product loops over (product_loops.isa.h and
// the shared compressed-row loop, common/row_loops.isa.h), the index copy
// of the Python path, and the table of entry points, for one
// instruction set.  The build compiles this file once per target
// (cmake/isa.cmake, common/isa.h); everything but the table at the end has
// internal linkage, so no target's code can stand in for another's.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sparse/product_loops.isa.h"
#include "sparse/products.h"

namespace tarnex::sparse {

namespace {

using std::int64_t;
using std::uint32_t;

// ---------------------------------------------------------------- index sources

// Lines (rows or columns) as the store holds them: 1-based start positions
// and 1-based inner indices.  Positions are 64-bit, since an empty line may
// start anywhere, INT_MIN included.
struct StoreLines {
    const int* starts;
    const int* inner;
    int64_t begin(int64_t i) const { return int64_t{starts[i]} - 1; }
    int64_t end(int64_t i) const { return int64_t{starts[i + 1]} - 1; }
    int64_t offset(int64_t k) const { return 2 * (int64_t{inner[k]} - 1); }
};

// Lines from a checked plan (1-based positions, checked offsets of 16 or
// 32 bits).
template <class Offset>
struct PlanLines {
    const int* first;
    const int* last;
    const Offset* inner;
    int64_t begin(int64_t i) const { return int64_t{first[i]} - 1; }
    int64_t end(int64_t i) const { return int64_t{last[i]} - 1; }
    int64_t offset(int64_t k) const { return inner[k]; }
};

struct StoreEntries {
    const int* ia;
    const int* ja;
    int64_t row(int64_t k) const { return 2 * (int64_t{ia[k]} - 1); }
    int64_t col(int64_t k) const { return 2 * (int64_t{ja[k]} - 1); }
};

// Both 16-bit offsets of an entry in one word (Plan::pairs).
struct PairEntries {
    const uint32_t* pairs;
    int64_t row(int64_t k) const { return pairs[k] & 0xffffu; }
    int64_t col(int64_t k) const { return pairs[k] >> 16; }
};

template <class Offset>
struct PlanEntries {
    const Offset* rows;
    const Offset* cols;
    int64_t row(int64_t k) const { return rows[k]; }
    int64_t col(int64_t k) const { return cols[k]; }
};

// ---------------------------------------------------------------- index copy

// Integers per vector: the target's vector width, but at most 256 bits.
// The copy and the checks use no 512-bit instructions: on some processors
// with AVX-512 (Skylake-class Xeons) a loop of them lowers the core's clock
// for a millisecond or two, which slows the 128-bit product that follows by
// a quarter; where the clock stays put (Zen 4) the width makes no
// measurable difference (bench/bench_products.cpp, its "plan" rows, beside
// a build with 512-bit lanes).
constexpr int lanes = std::min(vector_bytes, 32) / 4;
using uvec = uint32_t __attribute__((vector_size(4 * lanes)));
using ivec = int __attribute__((vector_size(4 * lanes)));
using u16vec = std::uint16_t __attribute__((vector_size(2 * lanes)));

inline uvec load_u(const int* p) {
    uvec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_offsets(uint32_t* out, uvec o) { std::memcpy(out, &o, sizeof o); }
inline void store_offsets(std::uint16_t* out, uvec o) {
    if constexpr (vector_bytes == 16) {
        // The baseline has no unsigned pack: offsets of checked indices (at
        // most 65534) moved down by 32768 fit the signed one exactly, and
        // flipping the top bit of each 16-bit result moves them back.  (The
        // offsets of a refused copy are garbage either way.)
        __m128i v;
        std::memcpy(&v, &o, sizeof v);
        v = _mm_sub_epi32(v, _mm_set1_epi32(32768));
        v = _mm_xor_si128(_mm_packs_epi32(v, v), _mm_set1_epi16(-32768));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
    } else {
        const u16vec narrow = __builtin_convertvector(o, u16vec);
        std::memcpy(out, &narrow, sizeof narrow);
    }
}

// out[k] = 2*(index[k]-1), checking 1 <= index[k] <= length as one unsigned
// comparison (index[k]-1 wraps for index[k] < 1); Out is uint32_t, or
// uint16_t for length <= narrow_length.  Time O(count).
template <class Out>
bool copy_offsets(const int* index, int count, int64_t length, Out* out) {
    // Indices are at most 2^31 - 1; 16-bit offsets reach narrow_length only
    // (a longer length still refuses what they cannot hold).
    constexpr int64_t most = sizeof(Out) == 2 ? narrow_length : int64_t{1} << 31;
    const uint32_t limit = static_cast<uint32_t>(std::min(length, most));
    // The wider targets keep the largest index[k]-1 (one unsigned maximum a
    // vector); the baseline has no unsigned maximum and keeps the
    // comparisons with the limit instead.
    constexpr bool by_maximum = vector_bytes > 16;
    uvec top{}, bad{};
    int k = 0;
    for (; k + lanes <= count; k += lanes) {
        const uvec v = load_u(index + k) - 1u;
        if constexpr (by_maximum)
            top = v > top ? v : top;
        else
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
    if (by_maximum && count >= lanes)  // top holds a value only then
        for (int r = 0; r < lanes; ++r) tail |= top[r] >= limit;
    return tail == 0;
}

// out[k] = 2*(ia[k]-1) | 2*(ja[k]-1) << 16, checking 1 <= ia[k] <= ylen
// and 1 <= ja[k] <= xlen as in copy_offsets, in one pass over both.
// Lengths are at most narrow_length.  Time O(count).
bool copy_pairs16(const int* ia, const int* ja, int count, int64_t ylen, int64_t xlen,
                  uint32_t* out) {
    const uint32_t ylimit = static_cast<uint32_t>(std::min(ylen, narrow_length));
    const uint32_t xlimit = static_cast<uint32_t>(std::min(xlen, narrow_length));
    constexpr bool by_maximum = vector_bytes > 16;
    uvec top_r{}, top_c{}, bad{};
    int k = 0;
    for (; k + lanes <= count; k += lanes) {
        const uvec r = load_u(ia + k) - 1u, c = load_u(ja + k) - 1u;
        if constexpr (by_maximum) {
            top_r = r > top_r ? r : top_r;
            top_c = c > top_c ? c : top_c;
        } else {
            bad |= reinterpret_cast<uvec>(r >= ylimit) | reinterpret_cast<uvec>(c >= xlimit);
        }
        store_offsets(out + k, (r << 1) | (c << 17));
    }
    uint32_t tail = 0;
    for (; k < count; ++k) {
        const uint32_t r = static_cast<uint32_t>(ia[k]) - 1u, c = static_cast<uint32_t>(ja[k]) - 1u;
        tail |= (r >= ylimit) | (c >= xlimit);
        out[k] = (r << 1) | (c << 17);
    }
    for (int i = 0; i < lanes; ++i) tail |= bad[i];
    if (by_maximum && count >= lanes)  // the maxima hold values only then
        for (int i = 0; i < lanes; ++i) tail |= (top_r[i] >= ylimit) | (top_c[i] >= xlimit);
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
    coordinate(StoreEntries{s.ia, s.ja}, s.n, s.nz, ComplexValues{values(s)}, x, y);
}
void compressed_row_store(const tarnex_cmat& s, const double* x, double* y) {
    compressed_row(StoreLines{s.ia, s.ja}, s.n, ComplexValues{values(s)}, x, y);
}
void compressed_column_store(const tarnex_cmat& s, const double* x, double* y) {
    compressed_column(StoreLines{s.ja, s.ia}, s.n, ComplexValues{values(s)}, x, y);
}

void coordinate_plan(const Plan& p, const double* a, const double* x, double* y) {
    if (p.narrow)
        coordinate(PairEntries{p.pairs}, p.n, p.nz, ComplexValues{a}, x, y);
    else
        coordinate(PlanEntries{p.wide.rows, p.wide.cols}, p.n, p.nz, ComplexValues{a}, x, y);
}
void compressed_row_plan(const Plan& p, const double* a, const double* x, double* y) {
    with_offsets(p, [&](const auto& o) {
        compressed_row(PlanLines{p.begin, p.end, o.inner}, p.n, ComplexValues{a}, x, y);
    });
}
void compressed_column_plan(const Plan& p, const double* a, const double* x, double* y) {
    with_offsets(p, [&](const auto& o) {
        compressed_column(PlanLines{p.begin, p.end, o.inner}, p.n, ComplexValues{a}, x, y);
    });
}

}  // namespace

template <>
ProductKernels product_kernels<this_isa>() {
    return {&coordinate_store,    &compressed_row_store, &compressed_column_store,
            &coordinate_plan,     &compressed_row_plan,  &compressed_column_plan,
            &copy_offsets<uint32_t>, &copy_offsets<std::uint16_t>, &copy_pairs16,
            &nondecreasing};
}

}  // namespace tarnex::sparse
