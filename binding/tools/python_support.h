// What the package module's binding shares: NumPy's array API (the table
// is defined in native_module.cpp), owned references, error texts, and the
// few interpreter calls that differ between CPython 2.7 and 3.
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

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarnex::tools {

// Owns one reference (or none); releases it when the scope ends.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* o) : o_(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(o_); }
    void reset(PyObject* o) {
        Py_XDECREF(o_);
        o_ = o;
    }
    PyObject* get() const { return o_; }
    PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(o_); }
    PyObject* release() {
        PyObject* o = o_;
        o_ = nullptr;
        return o;
    }
    explicit operator bool() const { return o_ != nullptr; }

  private:
    PyObject* o_ = nullptr;
};

// Sets `type` with a message formatted as printf does; returns null.
template <class... Args>
PyObject* fail(PyObject* type, const char* format, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    PyErr_SetString(type, text);
    return nullptr;
}

// The text of a str (or, on 2.7, a byte or unicode string) into `out`;
// false, with nothing set, for any other object.
inline bool text_value(PyObject* o, std::string& out) {
#if PY_MAJOR_VERSION >= 3
    if (!PyUnicode_Check(o)) return false;
    const char* s = PyUnicode_AsUTF8(o);
    if (s == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = s;
    return true;
#else
    if (PyString_Check(o)) {
        out = PyString_AsString(o);
        return true;
    }
    if (PyUnicode_Check(o)) {
        Ref b(PyUnicode_AsUTF8String(o));
        if (!b) {
            PyErr_Clear();
            return false;
        }
        out = PyString_AsString(b.get());
        return true;
    }
    return false;
#endif
}

// A new text object (str on both generations).
inline PyObject* new_text(const char* s) {
#if PY_MAJOR_VERSION >= 3
    return PyUnicode_FromString(s);
#else
    return PyString_FromString(s);
#endif
}

// A new integer object: int on both generations (on 2.7 a long only past
// the range of int, as 2.7's own arithmetic gives).
inline PyObject* new_int(long long v) {
#if PY_MAJOR_VERSION >= 3
    return PyLong_FromLongLong(v);
#else
    if (v >= LONG_MIN && v <= LONG_MAX) return PyInt_FromLong(static_cast<long>(v));
    return PyLong_FromLongLong(v);
#endif
}

// The bytes an array's elements span (first to last byte, whatever the
// strides), for overlap tests.
struct Extent {
    std::uintptr_t lo = 0, hi = 0;  // [lo, hi); empty when lo == hi
    bool overlaps(const Extent& o) const { return lo < hi && o.lo < o.hi && lo < o.hi && o.lo < hi; }
};
inline Extent extent(PyArrayObject* a) {
    Extent e;
    const npy_intp n = PyArray_SIZE(a);
    if (n == 0) return e;
    std::intptr_t lo = 0, hi = 0;
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        const std::intptr_t span = static_cast<std::intptr_t>(PyArray_DIM(a, d) - 1) * PyArray_STRIDE(a, d);
        if (span < 0)
            lo += span;
        else
            hi += span;
    }
    const auto base = reinterpret_cast<std::intptr_t>(PyArray_DATA(a));
    e.lo = static_cast<std::uintptr_t>(base + lo);
    e.hi = static_cast<std::uintptr_t>(base + hi + PyArray_ITEMSIZE(a));
    return e;
}

// A native-order float64 (complex = false) or complex128 array?
inline bool is_double_array(PyArrayObject* a, bool complex) {
    return PyArray_TYPE(a) == (complex ? NPY_CDOUBLE : NPY_DOUBLE) && PyArray_ISNOTSWAPPED(a);
}

}  // namespace tarnex::tools
