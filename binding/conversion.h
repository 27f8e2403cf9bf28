// Conversion of a wrapper argument to a one-dimensional double-complex vector.
#pragma once

#include "binding/numpy.h"

namespace tarnex::binding {

// Converts `obj` to a vector of type complex128 (NumPy type 15) of any length.
//
//   obj      in   the argument as the caller gave it
//   routine  in   the Python name of the routine, for the size diagnostic
//   argname  in   the argument's name, for the size diagnostic
//
// Returns a new reference:
//   - to `obj` itself when it is a NumPy array (or subclass) whose elements
//     are 16-byte complex, that is F-contiguous, aligned and writeable and
//     not marked big-endian: the caller's own storage is used;
//   - to a new column-major complex128 array of the same shape, filled by
//     NumPy's copy with casting, for any other array;
//   - to the array NumPy's general conversion (forced cast, F-contiguous,
//     aligned, writeable) makes of any other object.
// Zero-dimensional values become vectors of length 1; values of rank two or
// more are taken as all their elements in column-major order.  Returns null
// with NumPy's error set when a conversion fails, and null with no error
// set (after a one-line diagnostic on standard error) for an empty value of
// rank two or more.
PyArrayObject* to_complex_vector(PyObject* obj, const char* routine, const char* argname);

// True when `a` can be handed over as it is: complex128 (16-byte complex
// elements), F-contiguous, aligned, writeable, and not marked big-endian.
bool conforms(PyArrayObject* a);

}  // namespace tarnex::binding
