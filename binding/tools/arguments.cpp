/*
 * Turns the Python objects handed to the native methods into arrays, doubles and integers that the
 * numerical code can use directly. Operands that are only read may be converted into a copy, while
 * those written in place and the basis are inspected and returned as they are. Thus integer_array,
 * number_array and vector_in return a reference the caller must drop, whereas vector_out and basis
 * lend the argument itself. A failed check leaves a Python exception set and returns null or
 * false.
 */
#include "binding/tools/arguments.h"

#include <cstdint>

namespace tarnex::tools::arguments {

using binding::fail;
using binding::Ref;

binding::Extent extent(PyArrayObject* a) {
    return binding::array_extent(PyArray_DATA(a), PyArray_NDIM(a), PyArray_DIMS(a), PyArray_STRIDES(a),
                                 static_cast<npy_intp>(PyArray_ITEMSIZE(a)));
}

// The type number is the same for both byte orders, so the order is tested apart: a big-endian
// float64 array on a little-endian machine has type NPY_DOUBLE and is still refused.
bool is_double_array(PyArrayObject* a, bool complex) {
    return PyArray_TYPE(a) == (complex ? NPY_CDOUBLE : NPY_DOUBLE) && PyArray_ISNOTSWAPPED(a);
}

std::string element_type(PyArrayObject* a) {
    std::string t = PyArray_ISNOTSWAPPED(a) ? "" : "byte-swapped ";
    return t + PyArray_DESCR(a)->typeobj->tp_name;
}

// Lists and other sequences are accepted too, but an empty list becomes a float64 array in
// PyArray_FROM_O and is refused as not holding integers. Booleans (kind 'b') are refused as well.
PyArrayObject* integer_array(PyObject* obj, const char* name) {
    const Array a(as_array(PyArray_FROM_O(obj)));
    if (!a) return nullptr;
    const char kind = PyArray_DESCR(a.get())->kind;
    if (kind != 'i' && kind != 'u') {
        fail(PyExc_TypeError, "%s must hold integers, not %s", name, PyArray_DESCR(a.get())->typeobj->tp_name);
        return nullptr;
    }
    if (PyArray_NDIM(a.get()) != 1) {
        fail(PyExc_ValueError, "%s must be 1-D, not %d-D", name, PyArray_NDIM(a.get()));
        return nullptr;
    }
    if (kind == 'u' && PyArray_ITEMSIZE(a.get()) >= 8) {
        // Unsigned 64 bits: each value must fit int64 (the operator checks
        // the rest), then the bits are the same.
        const Array u(as_array(PyArray_FROM_OTF(a.object(), NPY_UINT64, NPY_ARRAY_IN_ARRAY)));
        if (!u) return nullptr;
        const auto* d = static_cast<const npy_uint64*>(PyArray_DATA(u.get()));
        const npy_intp n = PyArray_DIM(u.get(), 0);
        for (npy_intp i = 0; i < n; ++i)
            if (d[i] > static_cast<npy_uint64>(INT64_MAX)) {
                fail(PyExc_ValueError, "%s[%lld] = %llu is too large", name, static_cast<long long>(i),
                     static_cast<unsigned long long>(d[i]));
                return nullptr;
            }
        // NumPy does not count uint64 to int64 as a safe cast and would raise without FORCECAST;
        // the loop above has shown that no value changes.
        return as_array(PyArray_FROM_OTF(u.object(), NPY_INT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    }
    const npy_intp size = PyArray_ITEMSIZE(a.get());
    // int32 is taken when it holds the whole source range: uint16 ends at 65535 and fits, but
    // uint32 reaches 4294967295 and needs int64.
    const int type = (kind == 'i' && size <= 4) || (kind == 'u' && size <= 2) ? NPY_INT32 : NPY_INT64;
    return as_array(PyArray_FROM_OTF(a.object(), type, NPY_ARRAY_IN_ARRAY));
}

PyArrayObject* number_array(PyObject* obj, const char* name, bool complex, int requirements) {
    const Array a(as_array(PyArray_FROM_O(obj)));
    if (!a) return nullptr;
    PyArray_Descr* descr = PyArray_DESCR(a.get());
    const char kind = descr->kind;
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c') {
        fail(PyExc_TypeError, "%s must hold numbers, not %s", name, descr->typeobj->tp_name);
        return nullptr;
    }
    // Complex data gives complex128 even when `complex` is false, so a caller that can use only
    // reals must look at the type of the result.
    const int type = (complex || kind == 'c') ? NPY_CDOUBLE : NPY_DOUBLE;
    // Wider types (longdouble, clongdouble) would lose digits.
    const Ref<PyArray_Descr> target(PyArray_DescrFromType(type));
    if (!target) return nullptr;
    if (!PyArray_CanCastTypeTo(descr, target.get(), NPY_SAFE_CASTING)) {
        fail(PyExc_TypeError, "%s must hold numbers that %s holds exactly, not %s", name,
             type == NPY_CDOUBLE ? "complex128" : "float64", descr->typeobj->tp_name);
        return nullptr;
    }
    return as_array(PyArray_FROM_OTF(a.object(), type, requirements));
}

PyArrayObject* vector_in(PyObject* obj, const char* name, bool complex) {
    if (PyArray_Check(obj)) {  // already as needed: no conversion (the common case, and quick)
        PyArrayObject* a = as_array(obj);
        if (PyArray_NDIM(a) == 1 && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
            (is_double_array(a, true) || (!complex && is_double_array(a, false)))) {
            // The caller drops a reference whichever path was taken, so the borrowed argument
            // gains one here. The result is then the argument's own memory and must not be
            // written.
            Py_INCREF(obj);
            return a;
        }
    }
    Array a(number_array(obj, name, complex, NPY_ARRAY_CARRAY_RO));
    if (!a) return nullptr;
    // The rank is tested after the conversion because a list has none before it; a bare number
    // becomes 0-D and is refused.
    if (PyArray_NDIM(a.get()) != 1) {
        fail(PyExc_ValueError, "%s must be 1-D, not %d-D", name, PyArray_NDIM(a.get()));
        return nullptr;
    }
    return as_array(a.release());
}

// Nothing is converted here, since results written into a converted copy would not reach the
// caller's array. The pointer is valid only while `obj` is held.
PyArrayObject* vector_out(PyObject* obj, const char* name) {
    if (!PyArray_Check(obj)) {
        fail(PyExc_TypeError, "%s must be a numpy.ndarray, not %s", name, Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    PyArrayObject* a = as_array(obj);
    if (!is_double_array(a, false) && !is_double_array(a, true)) {
        fail(PyExc_ValueError, "%s must be a native float64 or complex128 array, not %s", name,
             element_type(a).c_str());
        return nullptr;
    }
    if (PyArray_NDIM(a) != 1 || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) || !PyArray_ISWRITEABLE(a)) {
        fail(PyExc_ValueError, "%s must be 1-D, contiguous, aligned and writeable", name);
        return nullptr;
    }
    return a;
}

PyArrayObject* basis(PyObject* obj, long long* ld) {
    if (!PyArray_Check(obj)) {
        fail(PyExc_TypeError, "V must be a numpy.ndarray, not %s", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    PyArrayObject* a = as_array(obj);
    if (!is_double_array(a, false) && !is_double_array(a, true)) {
        fail(PyExc_ValueError, "V must be a native float64 or complex128 array, not %s", element_type(a).c_str());
        return nullptr;
    }
    const npy_intp item = PyArray_ITEMSIZE(a);
    if (PyArray_NDIM(a) != 2 || !PyArray_ISALIGNED(a)) {
        fail(PyExc_ValueError, "V must be a 2-D aligned array");
        return nullptr;
    }
    const npy_intp n = PyArray_DIM(a, 0), m = PyArray_DIM(a, 1);
    if (n == 0 || m == 0) {
        // No element: any strides.
        *ld = n;
        return a;
    }
    const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
    const bool rows_ok = n <= 1 || s0 == item;
    // For float64 and n = 4, strides (8, 80) pass and give ld = 10, as for the top four rows of a
    // ten-row array. A C-ordered 4 by 3 array has strides (24, 8) and fails on s0. Asking for s1 /
    // item >= n keeps the columns from overlapping.
    const bool cols_ok = m <= 1 || (s1 > 0 && s1 % item == 0 && s1 / item >= n);
    if (!rows_ok || !cols_ok) {
        fail(PyExc_ValueError, "V must have contiguous columns (Fortran order)");
        return nullptr;
    }
    *ld = m <= 1 ? n : s1 / item;
    return a;
}

// The range is half-open: lo == hi is an empty range and passes, even at lo = m.
bool column_range(PyArrayObject* v, long long lo, long long hi) {
    const long long m = PyArray_DIM(v, 1);
    if (lo < 0 || lo > hi || hi > m) {
        fail(PyExc_ValueError, "need 0 <= lo <= hi <= %lld (the columns of V), not lo=%lld, hi=%lld", m, lo, hi);
        return false;
    }
    return true;
}

// Reads dimension 0 of both, so each must already be known to have at least one dimension.
bool same_length(PyArrayObject* a, PyArrayObject* b, const char* an, const char* bn) {
    if (PyArray_DIM(a, 0) == PyArray_DIM(b, 0)) return true;
    fail(PyExc_ValueError, "%s and %s must have the same length, not %lld and %lld", an, bn,
         static_cast<long long>(PyArray_DIM(a, 0)), static_cast<long long>(PyArray_DIM(b, 0)));
    return false;
}

bool scalar(PyObject* o, const char* name, zcomplex& a, bool& complex) {
    // The type decides, not the value: 2+0j counts as complex. NumPy's complex64 is not a Python
    // complex, hence the second test.
    complex = PyComplex_Check(o) || PyArray_IsScalar(o, ComplexFloating);
    if (!complex && (PyFloat_Check(o) || binding::is_integer(o) || PyArray_IsScalar(o, Number))) {
        const double r = PyFloat_AsDouble(o);
        // -1.0 is also an ordinary value, so the error state tells the two apart. An integer too
        // large for a double ends here with Python's OverflowError.
        if (r == -1.0 && PyErr_Occurred()) return false;
        a = {r, 0.0};
        return true;
    }
    if (complex) {
        const Py_complex c = PyComplex_AsCComplex(o);
        if (c.real == -1.0 && PyErr_Occurred()) return false;
        a = {c.real, c.imag};
        return true;
    }
    fail(PyExc_TypeError, "%s must be a real or complex number, not %s", name, Py_TYPE(o)->tp_name);
    return false;
}

PyObject* new_scalar(zcomplex z, bool complex) {
    return complex ? PyComplex_FromDoubles(z.re, z.im) : PyFloat_FromDouble(z.re);
}

bool pair_of_sizes(PyObject* shape, long long& rows, long long& cols) {
    const Ref<> seq(PySequence_Fast(shape, "shape must be a pair of integers"));
    if (!seq) {
        PyErr_Clear();
        fail(PyExc_TypeError, "shape must be a pair of integers, not %s", Py_TYPE(shape)->tp_name);
        return false;
    }
    if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
        fail(PyExc_ValueError, "shape must be a pair of integers, not of length %lld",
             static_cast<long long>(PySequence_Fast_GET_SIZE(seq.get())));
        return false;
    }
    long long v[2];
    for (int i = 0; i < 2; ++i) {
        // PyNumber_Index takes whatever offers __index__, such as NumPy integers, and refuses
        // floats, so 3.0 is not quietly accepted as a size.
        const Ref<> index(PyNumber_Index(PySequence_Fast_GET_ITEM(seq.get(), i)));
        if (!index) {
            PyErr_Clear();
            fail(PyExc_TypeError, "shape must be a pair of integers");
            return false;
        }
        v[i] = PyLong_AsLongLong(index.get());
        if (v[i] == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            fail(PyExc_ValueError, "shape holds an integer too large");
            return false;
        }
        if (v[i] < 0) {
            fail(PyExc_ValueError, "shape must be two integers >= 0, not (%lld, ...)", v[i]);
            return false;
        }
    }
    // Written only once both numbers have passed, so a failure leaves the caller's variables
    // untouched.
    rows = v[0];
    cols = v[1];
    return true;
}

}  // namespace tarnex::tools::arguments
