// Everything that differs between the interpreter generations the module
// is built for, in one place: how the module object is created, how NumPy
// publishes its API table (a capsule on CPython 3, a CObject on 2.7), which
// string type the module's texts are (str on 3, the byte string on 2.7),
// and the few interpreter calls whose names or signatures changed.  The
// rest of the binding is written once against these functions; the entry
// point itself (PyInit_tarnex or inittarnex) is chosen in tarnexmodule.cpp.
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

// The characters of a text object made by PyObject_Str; null with an error
// set when there are none.  The buffer belongs to the object.
inline const char* text_chars(PyObject* s) { return PyUnicode_AsUTF8(s); }

// Sets the type field of a statically defined type object.
inline void set_type(PyTypeObject* type, PyTypeObject* metatype) { Py_SET_TYPE(type, metatype); }

#else  // CPython 2.7

// Creates the module "tarnex" with the given (empty) method table, no doc
// string, no self object and interpreter API version 1013.  Borrowed
// reference (the interpreter's module table holds it), or null with an
// error set.
inline PyObject* create_module(PyMethodDef* methods) {
    return Py_InitModule4_64("tarnex", methods, nullptr, nullptr, 1013);
}

// Exactly the CObject type: a capsule, which 2.7 has too, does not count.
inline bool is_table_wrapper(PyObject* obj) { return Py_TYPE(obj) == &PyCObject_Type; }

// PyCObject_AsVoidPtr sets TypeError for a CObject that holds null; the
// caller reports that case itself.
inline void* table_pointer(PyObject* obj) {
    void* p = PyCObject_AsVoidPtr(obj);
    if (p == nullptr) PyErr_Clear();
    return p;
}

inline PyObject* text(const char* s) { return PyString_FromString(s); }
inline PyObject* text(const char* s, Py_ssize_t n) { return PyString_FromStringAndSize(s, n); }

inline const char* text_chars(PyObject* s) { return PyString_AsString(s); }

// 2.7 has no Py_SET_TYPE; its Py_TYPE is an lvalue.
inline void set_type(PyTypeObject* type, PyTypeObject* metatype) {
    Py_TYPE(type) = metatype;
}

#endif

// A new exception class called `dotted_name`, base Exception, no class
// dictionary.  The name parameter is `char*` on 2.7 and `const char*` on 3.
// New reference, or null with an error set.
inline PyObject* new_exception(const char* dotted_name) {
    return PyErr_NewException(const_cast<char*>(dotted_name), nullptr, nullptr);
}

}  // namespace tarnex::binding
