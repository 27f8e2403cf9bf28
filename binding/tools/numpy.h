// NumPy's C API as every file of tarnex_tools._native includes it: under
// the module's own table symbol (the `tarnex` module binds NumPy's table
// under another), defined in native_module.cpp (which defines
// TARNEX_TOOLS_DEFINE_NUMPY_TABLE) and an external everywhere else.
#pragma once

#include <Python.h>

#ifndef TARNEX_TOOLS_DEFINE_NUMPY_TABLE
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL tarnex_tools_native_ARRAY_API
#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
// The oldest NumPy the module runs under: built against NumPy 2's headers
// (or 1.25's and later) it then imports under NumPy 1.16 to 2.x, the
// headers keeping to the part of the C API and of the structures that all
// of them share.  Older headers ignore it (the module then runs under the
// NumPy 1.x it was built against and later 1.x releases).
#ifndef NPY_TARGET_VERSION
#define NPY_TARGET_VERSION NPY_1_16_API_VERSION
#endif
#include <numpy/arrayobject.h>
