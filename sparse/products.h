// The three sparse products, written once and run over either of two
// sources of positions and indices:
//
//   - the store itself, as the exported routines read it (native callers
//     keep it consistent; nothing is checked);
//   - a private copy that the Python path makes before a product runs
//     (sparse/product_plan.cpp): the positions and indices the product
//     will follow, range-checked while they were copied and held as offsets
//     in doubles, so that no value another thread writes into the store
//     meanwhile can lead the product outside x, y or the store.
//
// Every variant keeps each y element's operations: the plain complex
// multiply-add, every operation rounded, contributions added in increasing
// storage order.  The variants for each instruction set (products.isa.cpp)
// give the same bits.
#pragma once

#include <cstdint>

#include "common/isa.h"
#include "tarnex/sparse.h"

namespace tarnex::sparse {

inline constexpr int capacity = TARNEX_CMAT_CAPACITY;

// Offsets in doubles, by 0-based position k, each within its vector:
//   compressed row:    inner[k] = 2*(ja(k+1)-1) into x
//   compressed column: inner[k] = 2*(ia(k+1)-1) into y
//   coordinate:        rows[k] = 2*(ia(k+1)-1) into y, cols[k] = 2*(ja(k+1)-1) into x
template <class Offset>
struct PlanOffsets {
    const Offset* inner = nullptr;
    const Offset* rows = nullptr;
    const Offset* cols = nullptr;
};

// Positions and indices copied from the store and checked, for one call.
struct Plan {
    int n = 0;   // order, as read once
    int nz = 0;  // coordinate layout: entries, 0..capacity
    // Compressed layouts: line i+1 (row or column) occupies the 1-based
    // positions begin[i] .. end[i]-1, all within 1..capacity; an empty line
    // has end[i] <= begin[i].
    const int* begin = nullptr;
    const int* end = nullptr;
    // The offsets, in 16 bits (`narrow`) when every vector they point into
    // has at most `narrow_length` elements, which halves the memory the copy
    // and the product move; in 32 bits otherwise.
    bool narrow = false;
    PlanOffsets<std::uint32_t> wide;
    PlanOffsets<std::uint16_t> narrow16;
};

// f(offsets) with the plan's offsets in their width.
template <class F>
decltype(auto) with_offsets(const Plan& p, F&& f) {
    if (p.narrow) return f(p.narrow16);
    return f(p.wide);
}

// The longest vector that 16-bit offsets (2*(index-1) <= 65534) can address.
inline constexpr std::int64_t narrow_length = 32768;

// The entry points of one instruction-set variant.
struct ProductKernels {
    // y = A*x with A read from `s` as the exported routines do (x, y: pairs
    // of doubles, real part first).
    void (*coordinate)(const tarnex_cmat& s, const double* x, double* y);
    void (*compressed_row)(const tarnex_cmat& s, const double* x, double* y);
    void (*compressed_column)(const tarnex_cmat& s, const double* x, double* y);
    // The same loops over a checked plan, values a read from the store.
    void (*coordinate_plan)(const Plan& p, const double* a, const double* x, double* y);
    void (*compressed_row_plan)(const Plan& p, const double* a, const double* x, double* y);
    void (*compressed_column_plan)(const Plan& p, const double* a, const double* x, double* y);

    // out[k] = 2*(index[k]-1) for k < count.  Returns true when every
    // index[k] lies in 1..length; otherwise out holds garbage.  Each
    // index[k] is read once.  Time O(count).
    bool (*copy_offsets)(const int* index, int count, std::int64_t length, std::uint32_t* out);
    // The same in 16 bits, for length <= narrow_length.
    bool (*copy_offsets16)(const int* index, int count, std::int64_t length, std::uint16_t* out);
    // True when v[0..count] (count+1 values) never decreases.
    bool (*nondecreasing)(const int* v, int count);
};

template <Isa>
ProductKernels product_kernels();

// The variant for this processor (resolved once; sparse/tarnex.cpp).
const ProductKernels& host_product_kernels();

}  // namespace tarnex::sparse
