// The products as Python runs them: the positions and indices a product
// will follow are copied out of the store and checked first, and the
// product then runs over that copy.
//
// From Python the store can hold anything, and another thread may rewrite
// it while a product runs (NumPy copies into an array without the
// interpreter lock).  The product follows only the private copy, whose
// every value was checked against the store's capacity and the lengths of
// x and y; so nothing outside x, y and the store is ever read or written,
// whatever the store holds meanwhile.  Every check is made before y is
// first written, so a refused call leaves y untouched.
#pragma once

#include <Python.h>

#include <cstdint>

#include "sparse/products.h"

namespace tarnex::binding {

enum class Layout { coordinate, compressed_row, compressed_column };

// Copies and checks what the product in `layout` reads from the store, for
// an x of `xlen` and a y of `ylen` elements.
//
//   layout   in   the layout the product reads
//   routine  in   the routine's Python name, used in the message
//   xlen     in   number of elements of x
//   ylen     in   number of elements of y
//   error    in   the exception class to raise
//
// Returns the plan, valid until the next call (it lives in static buffers:
// the caller holds the interpreter lock from here until the product is
// done).  When a value lies out of range, raises `error` with a message
// that names the routine, the member, the index and the bad value, and
// returns null.  Time: one pass over n and the entries the product reads.
const sparse::Plan* plan_product(Layout layout, const char* routine, std::int64_t xlen,
                                 std::int64_t ylen, PyObject* error);

// y = A*x over the plan, with the values a read from the store: the same
// loop, operations and order as the exported product, so the same bits.
void run_plan(Layout layout, const sparse::Plan& plan, const double* x, double* y);

}  // namespace tarnex::binding
