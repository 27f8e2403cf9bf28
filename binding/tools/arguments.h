// The conversions and checks of the array and number arguments of
// tarnex_tools._native's methods.  Each sets the error the caller returns
// (TypeError for the wrong kind of object, ValueError for a wrong value)
// and names the argument.
#pragma once

#include <string>

#include "binding/python_support.h"
#include "binding/tools/numpy.h"
#include "common/zcomplex.h"

namespace tarnex::tools::arguments {

using Array = binding::Ref<PyArrayObject>;

inline PyArrayObject* as_array(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }
inline bool is_complex(PyArrayObject* a) { return PyArray_TYPE(a) == NPY_CDOUBLE; }
inline const double* doubles(PyArrayObject* a) { return static_cast<const double*>(PyArray_DATA(a)); }
inline double* doubles_out(PyArrayObject* a) { return static_cast<double*>(PyArray_DATA(a)); }

// The bytes an array's elements span, for overlap tests.
binding::Extent extent(PyArrayObject* a);

// A native-order float64 (complex = false) or complex128 array?
bool is_double_array(PyArrayObject* a, bool complex);

// The element type of `a` for messages: "numpy.float64", or
// "byte-swapped numpy.float64" when it is not in native byte order.
std::string element_type(PyArrayObject* a);

// `obj` as a 1-D int32 or int64 array (its own width; other integer types
// become int64).  New reference, or null.
PyArrayObject* integer_array(PyObject* obj, const char* name);

// `obj` as a float64 or complex128 array of any rank (complex when it holds
// complex numbers or `complex` is set) with NumPy's `requirements` flags.
// New reference, or null.
PyArrayObject* number_array(PyObject* obj, const char* name, bool complex, int requirements);

// A 1-D float64 or complex128 operand read only (converted when needed).
// New reference, or null.
PyArrayObject* vector_in(PyObject* obj, const char* name, bool complex = false);

// An operand written in place: a 1-D float64 or complex128 ndarray, native
// byte order, contiguous, aligned, writeable.  Borrowed, or null.
PyArrayObject* vector_out(PyObject* obj, const char* name);

// A basis V: a 2-D float64 or complex128 ndarray whose columns are
// contiguous (Fortran order, or columns of one).  Sets *ld to the column
// stride in elements.  Borrowed, or null.
PyArrayObject* basis(PyObject* obj, long long* ld);

// 0 <= lo <= hi <= the columns of V; false with the error set otherwise.
bool column_range(PyArrayObject* v, long long lo, long long hi);

// a and b (named an and bn) have the same length; false with the error set.
bool same_length(PyArrayObject* a, PyArrayObject* b, const char* an, const char* bn);

// A real or complex scalar into `a`; *complex for a complex type.  False
// with TypeError set for anything else.
bool scalar(PyObject* o, const char* name, zcomplex& a, bool& complex);

// A new float (complex = false: the real part) or complex.
PyObject* new_scalar(zcomplex z, bool complex);

// `shape` as a pair of integers >= 0; false with the error set.
bool pair_of_sizes(PyObject* shape, long long& rows, long long& cols);

}  // namespace tarnex::tools::arguments
