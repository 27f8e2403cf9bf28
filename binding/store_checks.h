// Validation of the store against the vectors of a call, before a product
// runs from Python.  The products themselves check nothing; from Python the
// store can hold anything, so every position and index a product would
// follow is checked here first.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarnex::binding {

enum class Layout { coordinate, compressed_row, compressed_column };

// Checks the current store for the product that reads it in `layout`, with
// an x of `xlen` and a y of `ylen` elements.
//
//   layout   in   the layout the product reads
//   routine  in   the routine's Python name, used in the message
//   xlen     in   number of elements of the converted x
//   ylen     in   number of elements of the converted y
//   error    in   the exception class to raise
//
// Returns true when every element the product will read or write lies in
// the store and in x and y.  Otherwise raises `error` with a message that
// names the routine, the member, the index and the bad value, and returns
// false.  Time: one pass over n and the entries the product would read.
bool check_store(Layout layout, const char* routine, std::int64_t xlen, std::int64_t ylen,
                 PyObject* error);

}  // namespace tarnex::binding
