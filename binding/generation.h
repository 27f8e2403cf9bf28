// Everything that differs between the interpreter generations the module
// is built for, in one place: how the module object is created, how NumPy
// publishes its API table (a capsule on CPython 3, a CObject on 2.7) and
// how the entry point reports its result.  The rest of the binding is
// written once against these functions.
#pragma once

#include <Python.h>

namespace tarnex::binding {

#if PY_MAJOR_VERSION >= 3

inline PyModuleDef tarnex_moduledef = {
    PyModuleDef_HEAD_INIT, "tarnex", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Creates the module "tarnex" with the given (empty) method table and no
// doc string.  New reference, or null with an error set.
inline PyObject* create_module(PyMethodDef* methods) {
    tarnex_moduledef.m_methods = methods;
    return PyModule_Create(&tarnex_moduledef);
}

// True when `obj` is exactly the interpreter's table-wrapper type.
inline bool is_table_wrapper(PyObject* obj) { return PyCapsule_CheckExact(obj); }

// The pointer the wrapper holds; null (with no error left set) when none.
inline void* table_pointer(PyObject* obj) {
    void* p = PyCapsule_GetPointer(obj, nullptr);
    if (p == nullptr) PyErr_Clear();
    return p;
}

// A text object (str) from a C string.
inline PyObject* text(const char* s) { return PyUnicode_FromString(s); }
inline PyObject* text(const char* s, Py_ssize_t n) { return PyUnicode_FromStringAndSize(s, n); }

#else  // CPython 2.7

// Creates the module "tarnex" with the given (empty) method table, no doc
// string, no self object and interpreter API version 1013.  Borrowed
// reference, or null with an error set.
inline PyObject* create_module(PyMethodDef* methods) {
    return Py_InitModule4_64("tarnex", methods, nullptr, nullptr, 1013);
}

inline bool is_table_wrapper(PyObject* obj) { return Py_TYPE(obj) == &PyCObject_Type; }

inline void* table_pointer(PyObject* obj) { return PyCObject_AsVoidPtr(obj); }

inline PyObject* text(const char* s) { return PyString_FromString(s); }
inline PyObject* text(const char* s, Py_ssize_t n) { return PyString_FromStringAndSize(s, n); }

#endif

}  // namespace tarnex::binding
