#include "binding/conversion.h"

#include <cstdio>

namespace tarnex::binding {

namespace {

constexpr int complex_double = NPY_CDOUBLE;  // type 15
constexpr int conforming_flags = NPY_ARRAY_FARRAY;  // 0x502: F-contiguous, aligned, writeable

// Empty values of rank two or more have no element to stand for a vector.
// The refusal is a null with no error set, after the diagnostic: the routine
// turns it into tarnex.error with its "failed in converting" message, which
// is what callers see for such a value.
bool refuse_if_empty(PyArrayObject* a, const char* routine, const char* argname) {
    if (PyArray_NDIM(a) < 2 || PyArray_SIZE(a) != 0) return false;
    std::fprintf(stderr,
                 "%s: argument %s has rank %d and no elements, so it cannot be taken as a "
                 "vector\n",
                 routine, argname, PyArray_NDIM(a));
    return true;
}

PyArrayObject* copy_as_complex(PyArrayObject* a) {
    auto* copy = reinterpret_cast<PyArrayObject*>(PyArray_New(
        &PyArray_Type, PyArray_NDIM(a), PyArray_DIMS(a), complex_double, nullptr, nullptr, 0,
        /*fortran=*/1, nullptr));
    if (copy == nullptr) return nullptr;
    if (PyArray_CopyInto(copy, a) < 0) {
        Py_DECREF(copy);
        return nullptr;
    }
    return copy;
}

}  // namespace

bool conforms(PyArrayObject* a) {
    const PyArray_Descr* d = PyArray_DESCR(a);
    return d->elsize == 16 && d->kind == 'c' &&
           (PyArray_FLAGS(a) & conforming_flags) == conforming_flags && d->byteorder != '>';
}

PyArrayObject* to_complex_vector(PyObject* obj, const char* routine, const char* argname) {
    if (PyArray_Check(obj)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        if (refuse_if_empty(a, routine, argname)) return nullptr;
        if (conforms(a)) {
            Py_INCREF(obj);
            return a;
        }
        return copy_as_complex(a);
    }
    auto* a = reinterpret_cast<PyArrayObject*>(
        PyArray_FromAny(obj, PyArray_DescrFromType(complex_double), 0, 0,
                        NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST, nullptr));
    if (a == nullptr) return nullptr;
    if (refuse_if_empty(a, routine, argname)) {
        Py_DECREF(a);
        return nullptr;
    }
    return a;
}

}  // namespace tarnex::binding
