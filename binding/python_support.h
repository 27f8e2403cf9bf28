// What the two extension modules (`tarnex` and tarnex_tools._native) share
// of the interpreter's C API: owned references, error texts, the extent of
// an array's bytes for overlap tests, the release of the interpreter lock,
// and everything that differs between the interpreter generations the
// modules are built for (how a module object is made, how NumPy publishes
// its API table, which string type texts are, the calls whose names or
// signatures changed).  The rest of each binding is written once against
// these functions.
//
// NumPy stays out of this header: each module includes NumPy's headers
// its own way (its own API table symbol, its own target version), so
// nothing here may expand a NumPy macro.  Array extents are therefore
// taken from an array's raw fields (see array_extent).
#pragma once

#include <Python.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarnex::binding {

// ---------------------------------------------------------------- references

// Owns one reference to a T (PyObject, or an object type such as
// PyArrayObject that starts with a PyObject head), or none; releases it
// when the scope ends.
template <class T = PyObject>
class Ref {
  public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object()); }
    void reset(T* p) {
        Py_XDECREF(object());
        p_ = p;
    }
    T* get() const { return p_; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(p_); }
    // Hands the reference to the caller, as a PyObject (what a C function
    // of the interpreter returns).
    PyObject* release() {
        PyObject* o = object();
        p_ = nullptr;
        return o;
    }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// ---------------------------------------------------------------- errors

// Sets `type` with a message formatted as printf does (up to 511
// characters); returns null, for `return fail(...)` in a C function.
template <class... Args>
PyObject* fail(PyObject* type, const char* format, Args... args) {
    char message[512];
    std::snprintf(message, sizeof message, format, args...);
    PyErr_SetString(type, message);
    return nullptr;
}

// A new exception class called `dotted_name`, base Exception, no class
// dictionary.  The name parameter is `char*` on 2.7 and `const char*` on 3.
// New reference, or null with an error set.
inline PyObject* new_exception(const char* dotted_name) {
    return PyErr_NewException(const_cast<char*>(dotted_name), nullptr, nullptr);
}

// ---------------------------------------------------------------- the lock

// Releases the interpreter lock for the scope (Py_BEGIN_ALLOW_THREADS to
// Py_END_ALLOW_THREADS).  Nothing inside may touch a Python object.
//
// A thread that takes the lock back while the interpreter shuts down is
// ended there by CPython 3 (pthread_exit, which unwinds the thread's stack
// as an exception would): the destructor must let that unwinding pass, so
// it is not noexcept (a noexcept one would end the process instead).
class Unlocked {
  public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() noexcept(false) { PyEval_RestoreThread(state_); }

  private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------- extents

// The bytes [lo, hi) an array's elements span (first to last byte, whatever
// the strides); empty when lo == hi.
struct Extent {
    std::uintptr_t lo = 0, hi = 0;
    bool overlaps(const Extent& o) const { return lo < hi && o.lo < o.hi && lo < o.hi && o.lo < hi; }
};

// The bytes [p, p + bytes); empty for bytes <= 0.
inline Extent byte_extent(const void* p, std::int64_t bytes) {
    Extent e;
    if (bytes <= 0) return e;
    e.lo = reinterpret_cast<std::uintptr_t>(p);
    e.hi = e.lo + static_cast<std::uintptr_t>(bytes);
    return e;
}

// The extent of an array from its fields (PyArray_DATA, _NDIM, _DIMS,
// _STRIDES, _ITEMSIZE); empty when an axis has length 0.
template <class Index>
Extent array_extent(const void* data, int ndim, const Index* dims, const Index* strides,
                    Index itemsize) {
    std::intptr_t lo = 0, hi = 0;
    for (int d = 0; d < ndim; ++d) {
        if (dims[d] == 0) return Extent{};
        const std::intptr_t span = static_cast<std::intptr_t>(dims[d] - 1) * strides[d];
        if (span < 0)
            lo += span;
        else
            hi += span;
    }
    const auto base = reinterpret_cast<std::intptr_t>(data);
    Extent e;
    e.lo = static_cast<std::uintptr_t>(base + lo);
    e.hi = static_cast<std::uintptr_t>(base + hi + itemsize);
    return e;
}

// ---------------------------------------------------------------- generations

#if PY_MAJOR_VERSION >= 3

// A module's definition: the interpreter keeps a pointer to it for the
// module's life, so it is defined once, statically, per module.
class ModuleDefinition {
  public:
    ModuleDefinition(const char* name, const char* doc, PyMethodDef* methods)
        : def_{PyModuleDef_HEAD_INIT, name, doc, -1, methods, nullptr, nullptr, nullptr, nullptr} {}
    // The module object, new reference, or null with an error set.
    PyObject* create() { return PyModule_Create(&def_); }

  private:
    PyModuleDef def_;
};

// Lets go of a module made by create() whose initialisation failed.
inline void discard_module(PyObject* m) { Py_XDECREF(m); }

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

// The text of a str into `out`; false, with nothing set, for any other
// object.
inline bool text_value(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) return false;
    const char* s = PyUnicode_AsUTF8(o);
    if (s == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = s;
    return true;
}

// A new integer object (int).
inline PyObject* new_int(long long v) { return PyLong_FromLongLong(v); }

// True for an int (on 2.7 also its short int type).
inline bool is_integer(PyObject* o) { return PyLong_Check(o); }

// Sets the type field of a statically defined type object.
inline void set_type(PyTypeObject* type, PyTypeObject* metatype) { Py_SET_TYPE(type, metatype); }

#else  // CPython 2.7

// The interpreter's module table holds the module, which create() returns
// borrowed; the name, doc string and methods are its arguments.
class ModuleDefinition {
  public:
    ModuleDefinition(const char* name, const char* doc, PyMethodDef* methods)
        : name_(name), doc_(doc), methods_(methods) {}
    // The module made with no self object and interpreter API version 1013,
    // borrowed reference, or null with an error set.
    PyObject* create() {
        return Py_InitModule4_64(name_, methods_, doc_, nullptr, 1013);
    }

  private:
    const char* name_;
    const char* doc_;
    PyMethodDef* methods_;
};

// The module stays in the interpreter's module table; a pending error
// tells the import that it failed.
inline void discard_module(PyObject*) {}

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

// The text of a byte or unicode string into `out`; false, with nothing
// set, for any other object.
inline bool text_value(PyObject* o, std::string& out) {
    if (PyString_Check(o)) {
        out = PyString_AsString(o);
        return true;
    }
    if (PyUnicode_Check(o)) {
        const Ref<> b(PyUnicode_AsUTF8String(o));
        if (!b) {
            PyErr_Clear();
            return false;
        }
        out = PyString_AsString(b.get());
        return true;
    }
    return false;
}

// A new integer object: int, a long only past the range of int (as 2.7's
// own arithmetic gives).
inline PyObject* new_int(long long v) {
    if (v >= LONG_MIN && v <= LONG_MAX) return PyInt_FromLong(static_cast<long>(v));
    return PyLong_FromLongLong(v);
}

inline bool is_integer(PyObject* o) { return PyInt_Check(o) || PyLong_Check(o); }

// 2.7 has no Py_SET_TYPE; its Py_TYPE is an lvalue.
inline void set_type(PyTypeObject* type, PyTypeObject* metatype) {
    Py_TYPE(type) = metatype;
}

#endif

}  // namespace tarnex::binding
