// The three products as the Python wrappers run them.
#pragma once

#include <cstdint>

#include "binding/store_checks.h"
#include "common/zcomplex.h"

namespace tarnex::binding {

// y = A*x with A read from the store in `layout`, with the operations and
// order of the exported products (so the same bits), but with every member
// the product follows (n, nz, each position and index) read once and
// checked against the store's capacity and xlen, ylen as it is used.
//
// From Python the store's arrays can be rewritten by another thread while a
// product runs (NumPy copies into an array without the interpreter lock), so
// the checks made before the call cannot be relied on alone.  Returns false,
// having stopped at once, when a value read lies out of range; that can only
// happen while the store is being rewritten.  Time O(n + entries read).
bool checked_product(Layout layout, const zcomplex* x, std::int64_t xlen, zcomplex* y,
                     std::int64_t ylen);

}  // namespace tarnex::binding
