// NumPy's C API and f2py runtime, included the same way by every binding
// file.  NumPy's table pointer is defined in the module's chief file
// (tarnexmodule.cpp defines TARNEX_DEFINE_NUMPY_TABLE); all other files see
// it as an external.
#pragma once

#ifndef TARNEX_DEFINE_NUMPY_TABLE
#define NO_IMPORT_ARRAY
#endif
// Newer runtimes' header asks for this itself; NumPy 1.16's does not.
#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#include "fortranobject.h"

// The runtime's header turns `f2py_size` into a macro; the module exports a
// function of that name instead.
#undef f2py_size

namespace tarnex::binding {

// NumPy's array API table, bound once during import.
inline void**& numpy_api_table = PY_ARRAY_UNIQUE_SYMBOL;

}  // namespace tarnex::binding
