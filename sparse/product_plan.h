// The store's layouts, and the products as Python runs them: the positions
// and indices a product will follow are copied out of the store and checked
// first, and the product then runs over that copy.
//
// From Python the store can hold anything, and another thread may rewrite
// it while a product runs (NumPy copies into an array without the
// interpreter lock).  The product follows only the private copy, whose
// every value was checked against the store's capacity and the lengths of
// x and y; so nothing outside x, y and the store is ever read or written,
// whatever the store holds meanwhile.  Every check is made before y is
// first written, so a refused call leaves y untouched.
#pragma once

#include <cstdint>

#include "sparse/products.h"
#include "tarnex/sparse.h"

namespace tarnex::sparse {

// What a refused plan found first.  Members are named as in the store:
// "n", "nz", "ia" or "ja"; `index` is 1-based.
enum class Fault {
    none,
    order_exceeds_y,   // n (value) > the length of y (limit)
    order_exceeds_x,   // n (value) > the length of x (limit), columns only
    too_many_entries,  // nz (value) > the capacity (limit)
    no_room_for_end,   // n (value) > capacity - 1 (limit): member(n+1) cannot be stored
    index_outside,     // member(index) = value outside 1..limit of y (ia) or x (ja)
    start_outside,     // member(index) = value: line `index` starts outside 1..limit
    end_outside,       // member(index) = value: line `index - 1` ends beyond limit
};

struct PlanError {
    Fault fault = Fault::none;
    const char* member = "";
    int index = 0;
    int value = 0;
    std::int64_t limit = 0;
};

// Copies and checks what the product in one layout reads from `s`, for an
// x of `xlen` and a y of `ylen` elements.
//
//   s        in   the store; n and nz are read once, every index once (a
//                 second time only on the way to a refusal)
//   xlen     in   number of elements of x
//   ylen     in   number of elements of y
//   kernels  in   the variant whose index copy and checks are used
//   error    out  on refusal, the first fault in the order the product
//                 would meet it (lines in order, each one's start, end and
//                 indices before the next line's)
//
// Returns the plan, valid until the next call of any builder (it lives in
// static buffers: the caller serialises the calls, as Python's interpreter
// lock does from here until the product is done), or null when a value lies
// out of range.  Time: one pass over n and the entries the product reads.
using PlanBuilder = const Plan* (*)(const tarnex_cmat& s, std::int64_t xlen, std::int64_t ylen,
                                    const ProductKernels& kernels, PlanError& error);
const Plan* plan_coordinate(const tarnex_cmat& s, std::int64_t xlen, std::int64_t ylen,
                            const ProductKernels& kernels, PlanError& error);
const Plan* plan_compressed_row(const tarnex_cmat& s, std::int64_t xlen, std::int64_t ylen,
                                const ProductKernels& kernels, PlanError& error);
const Plan* plan_compressed_column(const tarnex_cmat& s, std::int64_t xlen, std::int64_t ylen,
                                   const ProductKernels& kernels, PlanError& error);

// ---------------------------------------------------------------- layouts

enum class Layout : int { coordinate, compressed_row, compressed_column };

// One layout: its exported routine, its entry points in a variant's table
// and its plan builder.
struct LayoutDef {
    Layout layout;
    const char* routine;  // the routine's name, as Python sees it
    void (*exported)(const tarnex_zcomplex* x, tarnex_zcomplex* y);
    void (*ProductKernels::*over_store)(const tarnex_cmat& s, const double* x, double* y);
    void (*ProductKernels::*over_plan)(const Plan& p, const double* a, const double* x,
                                       double* y);
    PlanBuilder plan;
};

inline constexpr LayoutDef layouts[] = {
    {Layout::coordinate, "zgcoov", zgcoov_, &ProductKernels::coordinate,
     &ProductKernels::coordinate_plan, plan_coordinate},
    {Layout::compressed_row, "zgcrsv", zgcrsv_, &ProductKernels::compressed_row,
     &ProductKernels::compressed_row_plan, plan_compressed_row},
    {Layout::compressed_column, "zgccsv", zgccsv_, &ProductKernels::compressed_column,
     &ProductKernels::compressed_column_plan, plan_compressed_column},
};
inline constexpr int layout_count = sizeof layouts / sizeof layouts[0];
static_assert([] {
    for (int i = 0; i < layout_count; ++i)
        if (static_cast<int>(layouts[i].layout) != i) return false;
    return true;
}(), "layouts[] is indexed by Layout");

constexpr const LayoutDef& layout_def(Layout layout) { return layouts[static_cast<int>(layout)]; }

// The plan for `layout` (see PlanBuilder).
inline const Plan* plan_product(Layout layout, const tarnex_cmat& s, std::int64_t xlen,
                                std::int64_t ylen, const ProductKernels& kernels,
                                PlanError& error) {
    return layout_def(layout).plan(s, xlen, ylen, kernels, error);
}

// y = A*x over the plan, with the values a read from the store: the same
// loop, operations and order as the exported product, so the same bits.
inline void run_plan(Layout layout, const Plan& plan, const ProductKernels& kernels,
                     const double* a, const double* x, double* y) {
    (kernels.*layout_def(layout).over_plan)(plan, a, x, y);
}

}  // namespace tarnex::sparse
