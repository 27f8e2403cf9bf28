// The package's compiled module tarnex_tools._native: sparse operators over
// private copies of a caller's compressed-row matrix, the threads that run
// them, deterministic vector operations on those threads, and the dense
// exponential through the library's zgpadm_.
//
// Types: Operator (binding of CsrOperator) and Workers (a WorkerPool and
// the vector operations).  Every method converts and checks its arguments
// with the interpreter lock held, then releases the lock for the numerical
// work, which reads and writes only the operator's private copies and the
// arrays the method holds references to.
#define TARNEX_TOOLS_DEFINE_NUMPY_TABLE
#include "binding/tools/python_support.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "binding/tools/csr_operator.h"
#include "binding/tools/lanczos_step.h"
#include "binding/tools/native_docs.h"
#include "binding/tools/pade.h"
#include "binding/tools/vector_ops.h"
#include "binding/tools/worker_pool.h"

namespace tarnex::tools {

namespace {

// ---------------------------------------------------------------- Workers

// The pool a Workers object lends its users: replaced whole by set_workers,
// so that a product running on the old pool keeps it until it returns.
struct PoolSlot {
    std::mutex m;
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<WorkerPool> get() {
        std::lock_guard<std::mutex> lock(m);
        return pool;
    }
};

struct WorkersObject {
    PyObject_HEAD
    PoolSlot* slot;
};

// The object head alone; the fields are set in ready_types().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject workers_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The most workers a pool takes: far beyond the cores of any machine the
// module runs on, and low enough that a mistaken count fails with a clear
// message before any thread is started.
constexpr long long most_workers = 1024;

// workers as the caller gave it: an integer (not a bool) k from 1 to
// most_workers, or -1 for every core.  -1 and a message set on failure.
int workers_count(PyObject* o) {
    if (PyBool_Check(o) || PyArray_IsScalar(o, Bool)) {
        fail(PyExc_TypeError, "workers must be an integer, not bool");
        return -1;
    }
    Ref index(PyNumber_Index(o));
    if (!index) {
        PyErr_Clear();
        fail(PyExc_TypeError, "workers must be an integer, not %s", Py_TYPE(o)->tp_name);
        return -1;
    }
    int overflow = 0;
    const long long k = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (k == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        overflow = 1;
    }
    if (overflow == 0 && k == -1) return available_cores();
    if (overflow != 0 || k < 1 || k > most_workers) {
        if (overflow != 0)
            fail(PyExc_ValueError, "workers must be -1 (every core) or from 1 to %lld", most_workers);
        else
            fail(PyExc_ValueError, "workers must be -1 (every core) or from 1 to %lld, not %lld", most_workers, k);
        return -1;
    }
    return static_cast<int>(k);
}

// A new pool of k workers into the slot; false with an error set.
bool start_pool(PoolSlot* slot, int k) {
    std::shared_ptr<WorkerPool> pool;
    try {
        pool = std::make_shared<WorkerPool>(k);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    } catch (const std::exception& e) {
        fail(PyExc_RuntimeError, "cannot start %d worker threads: %s", k, e.what());
        return false;
    }
    std::shared_ptr<WorkerPool> old;
    {
        std::lock_guard<std::mutex> lock(slot->m);
        old = std::move(slot->pool);
        slot->pool = std::move(pool);
    }
    // The old threads are joined here (or by the last product using them).
    Py_BEGIN_ALLOW_THREADS
    old.reset();
    Py_END_ALLOW_THREADS
    return true;
}

PyObject* new_workers(int k) {
    auto* self = PyObject_New(WorkersObject, &workers_type);
    if (self == nullptr) return nullptr;
    self->slot = new (std::nothrow) PoolSlot;
    if (self->slot == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    if (!start_pool(self->slot, k)) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

PyObject* workers_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"workers", nullptr};
    PyObject* w = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:Workers", const_cast<char**>(kwlist), &w))
        return nullptr;
    int k = 1;
    if (w != nullptr && (k = workers_count(w)) < 0) return nullptr;
    return new_workers(k);
}

void workers_dealloc(PyObject* o) {
    auto* self = reinterpret_cast<WorkersObject*>(o);
    if (self->slot != nullptr) {
        PoolSlot* slot = self->slot;
        self->slot = nullptr;
        Py_BEGIN_ALLOW_THREADS
        delete slot;
        Py_END_ALLOW_THREADS
    }
    PyObject_Del(o);
}

PyObject* workers_get_workers(PyObject* o, void*) {
    return new_int(reinterpret_cast<WorkersObject*>(o)->slot->get()->workers());
}

PyObject* workers_set_workers(PyObject* o, PyObject* arg) {
    const int k = workers_count(arg);
    if (k < 0 || !start_pool(reinterpret_cast<WorkersObject*>(o)->slot, k)) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- Operator

struct OperatorObject {
    PyObject_HEAD
    CsrOperator* op;
    PyObject* workers;  // a Workers object
};

// The object head alone; the fields are set in ready_types().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject operator_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The element type of `a` for messages: "numpy.float64", or
// "byte-swapped numpy.float64" when it is not in native byte order.
std::string element_type(PyArrayObject* a) {
    std::string t = PyArray_ISNOTSWAPPED(a) ? "" : "byte-swapped ";
    return t + PyArray_DESCR(a)->typeobj->tp_name;
}

// `obj` as a 1-D int32 or int64 array (its own width; other integer types
// become int64).  New reference, or null with TypeError/ValueError set.
PyArrayObject* integer_array(PyObject* obj, const char* name) {
    Ref a(PyArray_FROM_O(obj));
    if (!a) return nullptr;
    PyArrayObject* arr = a.array();
    const char kind = PyArray_DESCR(arr)->kind;
    if (kind != 'i' && kind != 'u') {
        fail(PyExc_TypeError, "%s must hold integers, not %s", name, PyArray_DESCR(arr)->typeobj->tp_name);
        return nullptr;
    }
    if (PyArray_NDIM(arr) != 1) {
        fail(PyExc_ValueError, "%s must be 1-D, not %d-D", name, PyArray_NDIM(arr));
        return nullptr;
    }
    if (kind == 'u' && PyArray_ITEMSIZE(arr) >= 8) {
        // Unsigned 64 bits: each value must fit int64 (the operator checks
        // the rest), then the bits are the same.
        Ref u(PyArray_FROM_OTF(a.get(), NPY_UINT64, NPY_ARRAY_IN_ARRAY));
        if (!u) return nullptr;
        const auto* d = static_cast<const npy_uint64*>(PyArray_DATA(u.array()));
        const npy_intp n = PyArray_DIM(u.array(), 0);
        for (npy_intp i = 0; i < n; ++i)
            if (d[i] > static_cast<npy_uint64>(INT64_MAX)) {
                fail(PyExc_ValueError, "%s[%lld] = %llu is too large", name, static_cast<long long>(i),
                     static_cast<unsigned long long>(d[i]));
                return nullptr;
            }
        return reinterpret_cast<PyArrayObject*>(
            PyArray_FROM_OTF(u.get(), NPY_INT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    }
    const int type = (kind == 'i' && PyArray_ITEMSIZE(arr) <= 4) || (kind == 'u' && PyArray_ITEMSIZE(arr) <= 2)
                         ? NPY_INT32
                         : NPY_INT64;
    return reinterpret_cast<PyArrayObject*>(PyArray_FROM_OTF(a.get(), type, NPY_ARRAY_IN_ARRAY));
}

// `obj` as a float64 or complex128 array of any rank (complex when it holds
// complex numbers or `complex` is set).  New reference, or null with an
// error set.
PyArrayObject* number_array(PyObject* obj, const char* name, bool complex, int requirements) {
    Ref a(PyArray_FROM_O(obj));
    if (!a) return nullptr;
    const char kind = PyArray_DESCR(a.array())->kind;
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c') {
        fail(PyExc_TypeError, "%s must hold numbers, not %s", name,
             PyArray_DESCR(a.array())->typeobj->tp_name);
        return nullptr;
    }
    const int type = (complex || kind == 'c') ? NPY_CDOUBLE : NPY_DOUBLE;
    // Wider types (longdouble, clongdouble) would lose digits.
    Ref target(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type)));
    if (!target) return nullptr;
    if (!PyArray_CanCastTypeTo(PyArray_DESCR(a.array()), reinterpret_cast<PyArray_Descr*>(target.get()),
                               NPY_SAFE_CASTING)) {
        fail(PyExc_TypeError, "%s must hold numbers that %s holds exactly, not %s", name,
             type == NPY_CDOUBLE ? "complex128" : "float64", PyArray_DESCR(a.array())->typeobj->tp_name);
        return nullptr;
    }
    return reinterpret_cast<PyArrayObject*>(PyArray_FROM_OTF(a.get(), type, requirements));
}

bool pair_of_sizes(PyObject* shape, long long& rows, long long& cols) {
    Ref seq(PySequence_Fast(shape, "shape must be a pair of integers"));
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
        Ref index(PyNumber_Index(PySequence_Fast_GET_ITEM(seq.get(), i)));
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
    rows = v[0];
    cols = v[1];
    return true;
}

IntegerArray integers_of(PyArrayObject* a) {
    IntegerArray v;
    v.data = PyArray_DATA(a);
    v.length = PyArray_DIM(a, 0);
    v.wide = PyArray_TYPE(a) == NPY_INT64 || PyArray_ITEMSIZE(a) == 8;
    return v;
}

PyObject* operator_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"indptr", "indices", "data", "shape", "workers", nullptr};
    PyObject *indptr_obj, *indices_obj, *data_obj, *shape_obj, *workers_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|O:Operator", const_cast<char**>(kwlist),
                                     &indptr_obj, &indices_obj, &data_obj, &shape_obj,
                                     &workers_obj))
        return nullptr;
    long long rows, cols;
    if (!pair_of_sizes(shape_obj, rows, cols)) return nullptr;
    Ref indptr(reinterpret_cast<PyObject*>(integer_array(indptr_obj, "indptr")));
    if (!indptr) return nullptr;
    Ref indices(reinterpret_cast<PyObject*>(integer_array(indices_obj, "indices")));
    if (!indices) return nullptr;
    Ref data(reinterpret_cast<PyObject*>(number_array(data_obj, "data", false, NPY_ARRAY_IN_ARRAY)));
    if (!data) return nullptr;
    if (PyArray_NDIM(data.array()) != 1)
        return fail(PyExc_ValueError, "data must be 1-D, not %d-D", PyArray_NDIM(data.array()));
    const long long entries = PyArray_DIM(data.array(), 0);
    if (PyArray_DIM(indices.array(), 0) != entries)
        return fail(PyExc_ValueError, "indices and data must have the same length, not %lld and %lld",
                    static_cast<long long>(PyArray_DIM(indices.array(), 0)), entries);
    Ref workers;
    if (workers_obj != nullptr && PyObject_TypeCheck(workers_obj, &workers_type)) {
        Py_INCREF(workers_obj);
        workers.reset(workers_obj);
    } else {
        int k = 1;
        if (workers_obj != nullptr && (k = workers_count(workers_obj)) < 0) return nullptr;
        workers.reset(new_workers(k));
        if (!workers) return nullptr;
    }
    auto* self = PyObject_New(OperatorObject, &operator_type);
    if (self == nullptr) return nullptr;
    self->op = nullptr;
    self->workers = workers.release();
    Ref owner(reinterpret_cast<PyObject*>(self));
    // The copy runs with the lock held: no other thread can change the
    // caller's arrays while they are read.
    std::string error;
    try {
        self->op = CsrOperator::make(rows, cols, integers_of(indptr.array()), integers_of(indices.array()),
                                     static_cast<const double*>(PyArray_DATA(data.array())), entries,
                                     PyArray_TYPE(data.array()) == NPY_CDOUBLE, error)
                       .release();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (self->op == nullptr) return fail(PyExc_ValueError, "%s", error.c_str());
    return owner.release();
}

void operator_dealloc(PyObject* o) {
    auto* self = reinterpret_cast<OperatorObject*>(o);
    delete self->op;
    Py_XDECREF(self->workers);
    PyObject_Del(o);
}

PoolSlot* slot_of(OperatorObject* self) { return reinterpret_cast<WorkersObject*>(self->workers)->slot; }

bool parse_trans(PyObject* o, Trans& t) {
    std::string s;
    if (o == nullptr) {
        t = Trans::none;
        return true;
    }
    if (text_value(o, s) && s.size() == 1) {
        switch (s[0]) {
            case 'N': t = Trans::none; return true;
            case 'T': t = Trans::transpose; return true;
            case 'H': t = Trans::conjugate_transpose; return true;
            default: break;
        }
    }
    fail(PyExc_ValueError, "trans must be 'N', 'T' or 'H'");
    return false;
}

PyObject* operator_matvec(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"x", "out", "trans", nullptr};
    auto* self = reinterpret_cast<OperatorObject*>(o);
    PyObject *x_obj, *out_obj = Py_None, *trans_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OO:matvec", const_cast<char**>(kwlist), &x_obj,
                                     &out_obj, &trans_obj))
        return nullptr;
    Trans trans;
    if (!parse_trans(trans_obj, trans)) return nullptr;
    CsrOperator& op = *self->op;
    // x: complex whenever the values are; 2-D blocks by columns.
    Ref x(reinterpret_cast<PyObject*>(number_array(x_obj, "x", op.complex(), NPY_ARRAY_FARRAY_RO)));
    if (!x) return nullptr;
    PyArrayObject* xa = x.array();
    const int ndim = PyArray_NDIM(xa);
    const long long n_in = op.x_length(trans), n_out = op.y_length(trans);
    if (ndim != 1 && ndim != 2)
        return fail(PyExc_ValueError, "x must be 1-D or 2-D, not %d-D", ndim);
    if (PyArray_DIM(xa, 0) != n_in)
        return fail(PyExc_ValueError, "x must have %lld rows for trans='%c' on a %lld x %lld operator, not %lld",
                    n_in, "NTH"[static_cast<int>(trans)], static_cast<long long>(op.rows()),
                    static_cast<long long>(op.cols()), static_cast<long long>(PyArray_DIM(xa, 0)));
    const bool complex = PyArray_TYPE(xa) == NPY_CDOUBLE;
    const long long k = ndim == 2 ? PyArray_DIM(xa, 1) : 1;
    const int type = complex ? NPY_CDOUBLE : NPY_DOUBLE;
    npy_intp dims[2] = {static_cast<npy_intp>(n_out), static_cast<npy_intp>(k)};

    // out: checked after the last conversion (the last point where Python
    // code can run).
    Ref out;
    bool out_c_block = false;
    if (out_obj == Py_None) {
        out.reset(PyArray_EMPTY(ndim, dims, type, ndim == 2));
        if (!out) return nullptr;
    } else {
        if (!PyArray_Check(out_obj))
            return fail(PyExc_ValueError, "out must be a numpy.ndarray, not %s", Py_TYPE(out_obj)->tp_name);
        auto* oa = reinterpret_cast<PyArrayObject*>(out_obj);
        if (!is_double_array(oa, complex))
            return fail(PyExc_ValueError, "out must be a native %s array, not %s", complex ? "complex128" : "float64",
                        element_type(oa).c_str());
        if (PyArray_NDIM(oa) != ndim || PyArray_DIM(oa, 0) != n_out || (ndim == 2 && PyArray_DIM(oa, 1) != k))
            return ndim == 2 ? fail(PyExc_ValueError, "out must have shape (%lld, %lld)", n_out, k)
                             : fail(PyExc_ValueError, "out must have shape (%lld,)", n_out);
        const bool f = PyArray_IS_F_CONTIGUOUS(oa), c = PyArray_IS_C_CONTIGUOUS(oa);
        if (!(f || c) || !PyArray_ISALIGNED(oa) || !PyArray_ISWRITEABLE(oa))
            return fail(PyExc_ValueError, "out must be contiguous, aligned and writeable");
        const Extent oe = extent(oa);
        if (oe.overlaps(extent(xa)) ||
            (PyArray_Check(x_obj) && oe.overlaps(extent(reinterpret_cast<PyArrayObject*>(x_obj)))))
            return fail(PyExc_ValueError, "out must not share memory with x");
        out_c_block = ndim == 2 && !f;
        Py_INCREF(out_obj);
        out.reset(out_obj);
    }

    const int width = complex ? 2 : 1;
    const auto* xd = static_cast<const double*>(PyArray_DATA(xa));
    auto* yd = static_cast<double*>(PyArray_DATA(out.array()));
    const bool real_vectors = !complex;
    const std::shared_ptr<WorkerPool> pool = slot_of(self)->get();
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        if (k == 1) {
            op.apply(trans, xd, yd, real_vectors, pool.get());
        } else if (!out_c_block) {
            op.apply_block(trans, xd, n_in * width, k, yd, n_out * width, width, real_vectors, pool.get());
        } else {
            // A C-ordered block: element i of column c at (i*k + c) elements.
            op.apply_block(trans, xd, n_in * width, k, yd, width, k * width, real_vectors, pool.get());
        }
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (no_memory) return PyErr_NoMemory();
    return out.release();
}

PyObject* operator_set_workers(PyObject* o, PyObject* arg) {
    const int k = workers_count(arg);
    if (k < 0 || !start_pool(slot_of(reinterpret_cast<OperatorObject*>(o)), k)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* operator_get_shape(PyObject* o, void*) {
    const CsrOperator& op = *reinterpret_cast<OperatorObject*>(o)->op;
    return Py_BuildValue("(NN)", new_int(op.rows()), new_int(op.cols()));
}
PyObject* operator_get_nnz(PyObject* o, void*) {
    return new_int(reinterpret_cast<OperatorObject*>(o)->op->entries());
}
PyObject* operator_get_index_bytes(PyObject* o, void*) {
    return PyLong_FromLong(reinterpret_cast<OperatorObject*>(o)->op->index_bytes());
}
PyObject* operator_get_dtype(PyObject* o, void*) {
    return reinterpret_cast<PyObject*>(
        PyArray_DescrFromType(reinterpret_cast<OperatorObject*>(o)->op->complex() ? NPY_CDOUBLE : NPY_DOUBLE));
}
PyObject* operator_get_workers(PyObject* o, void*) {
    return new_int(slot_of(reinterpret_cast<OperatorObject*>(o))->get()->workers());
}
PyObject* operator_get_pool(PyObject* o, void*) {
    PyObject* w = reinterpret_cast<OperatorObject*>(o)->workers;
    Py_INCREF(w);
    return w;
}

// ---------------------------------------------------------------- vector operations

WorkerPool* pool_of(PyObject* workers_obj, std::shared_ptr<WorkerPool>& keep) {
    keep = reinterpret_cast<WorkersObject*>(workers_obj)->slot->get();
    return keep.get();
}

// A 1-D float64 or complex128 operand read only (converted when needed).
// New reference or null.
PyArrayObject* vector_in(PyObject* obj, const char* name, bool complex = false) {
    if (PyArray_Check(obj)) {  // already as needed: no conversion (the common case, and quick)
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        if (PyArray_NDIM(a) == 1 && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
            (is_double_array(a, true) || (!complex && is_double_array(a, false)))) {
            Py_INCREF(obj);
            return a;
        }
    }
    Ref a(reinterpret_cast<PyObject*>(number_array(obj, name, complex, NPY_ARRAY_CARRAY_RO)));
    if (!a) return nullptr;
    if (PyArray_NDIM(a.array()) != 1) {
        fail(PyExc_ValueError, "%s must be 1-D, not %d-D", name, PyArray_NDIM(a.array()));
        return nullptr;
    }
    return reinterpret_cast<PyArrayObject*>(a.release());
}

// An operand written in place: a 1-D float64 or complex128 ndarray, native
// byte order, contiguous, aligned, writeable.  Borrowed, or null.
PyArrayObject* vector_out(PyObject* obj, const char* name) {
    if (!PyArray_Check(obj)) {
        fail(PyExc_TypeError, "%s must be a numpy.ndarray, not %s", name, Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (!is_double_array(a, false) && !is_double_array(a, true)) {
        fail(PyExc_ValueError, "%s must be a native float64 or complex128 array, not %s", name,
             element_type(a).c_str());
        return nullptr;
    }
    if (PyArray_NDIM(a) != 1 || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) ||
        !PyArray_ISWRITEABLE(a)) {
        fail(PyExc_ValueError, "%s must be 1-D, contiguous, aligned and writeable", name);
        return nullptr;
    }
    return a;
}

bool is_complex(PyArrayObject* a) { return PyArray_TYPE(a) == NPY_CDOUBLE; }

// A basis: 2-D float64 or complex128 ndarray whose columns are contiguous
// (Fortran order, or columns of one).  Sets *ld to the column stride in
// elements.  Borrowed, or null.
PyArrayObject* basis(PyObject* obj, long long* ld) {
    if (!PyArray_Check(obj)) {
        fail(PyExc_TypeError, "V must be a numpy.ndarray, not %s", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (!is_double_array(a, false) && !is_double_array(a, true)) {
        fail(PyExc_ValueError, "V must be a native float64 or complex128 array, not %s",
             element_type(a).c_str());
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
    const bool cols_ok = m <= 1 || (s1 > 0 && s1 % item == 0 && s1 / item >= n);
    if (!rows_ok || !cols_ok) {
        fail(PyExc_ValueError, "V must have contiguous columns (Fortran order)");
        return nullptr;
    }
    *ld = m <= 1 ? n : s1 / item;
    return a;
}

bool column_range(PyArrayObject* v, long long lo, long long hi) {
    const long long m = PyArray_DIM(v, 1);
    if (lo < 0 || lo > hi || hi > m) {
        fail(PyExc_ValueError, "need 0 <= lo <= hi <= %lld (the columns of V), not lo=%lld, hi=%lld", m, lo, hi);
        return false;
    }
    return true;
}

// A real or complex scalar; *complex for a complex type.  False with
// TypeError set otherwise.
bool scalar(PyObject* o, const char* name, vec::zdouble& a, bool& complex) {
    complex = PyComplex_Check(o) || PyArray_IsScalar(o, ComplexFloating);
    if (!complex && (PyFloat_Check(o) || PyLong_Check(o) ||
#if PY_MAJOR_VERSION < 3
                     PyInt_Check(o) ||
#endif
                     PyArray_IsScalar(o, Number))) {
        const double r = PyFloat_AsDouble(o);
        if (r == -1.0 && PyErr_Occurred()) return false;
        a = r;
        return true;
    }
    if (complex) {
        const Py_complex c = PyComplex_AsCComplex(o);
        if (c.real == -1.0 && PyErr_Occurred()) return false;
        a = vec::zdouble(c.real, c.imag);
        return true;
    }
    fail(PyExc_TypeError, "%s must be a real or complex number, not %s", name, Py_TYPE(o)->tp_name);
    return false;
}

PyObject* new_scalar(vec::zdouble z, bool complex) {
    return complex ? PyComplex_FromDoubles(z.real(), z.imag()) : PyFloat_FromDouble(z.real());
}

const double* doubles(PyArrayObject* a) { return static_cast<const double*>(PyArray_DATA(a)); }
double* doubles_out(PyArrayObject* a) { return static_cast<double*>(PyArray_DATA(a)); }

bool same_length(PyArrayObject* a, PyArrayObject* b, const char* an, const char* bn) {
    if (PyArray_DIM(a, 0) == PyArray_DIM(b, 0)) return true;
    fail(PyExc_ValueError, "%s and %s must have the same length, not %lld and %lld", an, bn,
         static_cast<long long>(PyArray_DIM(a, 0)), static_cast<long long>(PyArray_DIM(b, 0)));
    return false;
}

PyObject* workers_dot(PyObject* self, PyObject* args) {
    PyObject *xo, *yo;
    if (!PyArg_ParseTuple(args, "OO:dot", &xo, &yo)) return nullptr;
    Ref x(reinterpret_cast<PyObject*>(vector_in(xo, "x")));
    if (!x) return nullptr;
    Ref y(reinterpret_cast<PyObject*>(vector_in(yo, "y", is_complex(x.array()))));
    if (!y || !same_length(x.array(), y.array(), "x", "y")) return nullptr;
    const bool xc = is_complex(x.array()), yc = is_complex(y.array());
    const vec::Kinds kinds = xc ? vec::Kinds::complex : yc ? vec::Kinds::real_complex : vec::Kinds::real;
    std::shared_ptr<WorkerPool> keep;
    WorkerPool* pool = pool_of(self, keep);
    vec::zdouble r;
    Py_BEGIN_ALLOW_THREADS
    r = vec::dot(kinds, PyArray_DIM(x.array(), 0), doubles(x.array()), doubles(y.array()), pool);
    Py_END_ALLOW_THREADS
    return new_scalar(r, xc || yc);
}

PyObject* workers_norm(PyObject* self, PyObject* arg) {
    Ref x(reinterpret_cast<PyObject*>(vector_in(arg, "x")));
    if (!x) return nullptr;
    std::shared_ptr<WorkerPool> keep;
    WorkerPool* pool = pool_of(self, keep);
    double r;
    Py_BEGIN_ALLOW_THREADS
    r = vec::norm(is_complex(x.array()), PyArray_DIM(x.array(), 0), doubles(x.array()), pool);
    Py_END_ALLOW_THREADS
    return PyFloat_FromDouble(r);
}

PyObject* workers_axpy(PyObject* self, PyObject* args) {
    PyObject *ao, *xo, *yo;
    if (!PyArg_ParseTuple(args, "OOO:axpy", &ao, &xo, &yo)) return nullptr;
    vec::zdouble a;
    bool a_complex;
    if (!scalar(ao, "a", a, a_complex)) return nullptr;
    Ref x(reinterpret_cast<PyObject*>(vector_in(xo, "x")));
    if (!x) return nullptr;
    PyArrayObject* y = vector_out(yo, "y");
    if (y == nullptr || !same_length(x.array(), y, "x", "y")) return nullptr;
    const bool xc = is_complex(x.array()), yc = is_complex(y);
    if (!yc && (xc || (a_complex && a.imag() != 0.0)))
        return fail(PyExc_TypeError, "a real y cannot take a complex a x");
    const bool a_real = !a_complex || !yc;
    if (x.array() != y && extent(x.array()).overlaps(extent(y)))
        return fail(PyExc_ValueError, "x must be y itself or share no memory with it");
    const vec::Kinds kinds = !yc ? vec::Kinds::real : xc ? vec::Kinds::complex : vec::Kinds::real_complex;
    std::shared_ptr<WorkerPool> keep;
    WorkerPool* pool = pool_of(self, keep);
    Py_BEGIN_ALLOW_THREADS
    vec::axpy(kinds, a, a_real, PyArray_DIM(y, 0), doubles(x.array()), doubles_out(y), pool);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* workers_scale(PyObject* self, PyObject* args) {
    PyObject *ao, *xo;
    if (!PyArg_ParseTuple(args, "OO:scale", &ao, &xo)) return nullptr;
    vec::zdouble a;
    bool a_complex;
    if (!scalar(ao, "a", a, a_complex)) return nullptr;
    PyArrayObject* x = vector_out(xo, "x");
    if (x == nullptr) return nullptr;
    const bool xc = is_complex(x);
    if (!xc && a_complex && a.imag() != 0.0) return fail(PyExc_TypeError, "a real x cannot take a complex a");
    std::shared_ptr<WorkerPool> keep;
    WorkerPool* pool = pool_of(self, keep);
    Py_BEGIN_ALLOW_THREADS
    vec::scale(xc, a, !a_complex || !xc, PyArray_DIM(x, 0), doubles_out(x), pool);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* workers_combine(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"V", "c", "out", nullptr};
    PyObject *vo, *co, *oo = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:combine", const_cast<char**>(kwlist), &vo, &co, &oo))
        return nullptr;
    long long ld;
    PyArrayObject* v = basis(vo, &ld);
    if (v == nullptr) return nullptr;
    Ref c(reinterpret_cast<PyObject*>(vector_in(co, "c", is_complex(v))));
    if (!c) return nullptr;
    const long long n = PyArray_DIM(v, 0), k = PyArray_DIM(c.array(), 0);
    if (k > PyArray_DIM(v, 1))
        return fail(PyExc_ValueError, "c has %lld coefficients but V only %lld columns", k,
                    static_cast<long long>(PyArray_DIM(v, 1)));
    const bool vc = is_complex(v), cc = is_complex(c.array());
    const bool complex = vc || cc;
    Ref out;
    if (oo == Py_None) {
        npy_intp dims[1] = {static_cast<npy_intp>(n)};
        out.reset(PyArray_ZEROS(1, dims, complex ? NPY_CDOUBLE : NPY_DOUBLE, 0));
        if (!out) return nullptr;
    } else {
        PyArrayObject* o = vector_out(oo, "out");
        if (o == nullptr) return nullptr;
        if (is_complex(o) != complex || PyArray_DIM(o, 0) != n)
            return fail(PyExc_ValueError, "out must be a %s array of length %lld", complex ? "complex128" : "float64", n);
        if (extent(o).overlaps(extent(v)) || extent(o).overlaps(extent(c.array())))
            return fail(PyExc_ValueError, "out must share no memory with V or c");
        Py_INCREF(oo);
        out.reset(oo);
    }
    const vec::Kinds kinds = !complex ? vec::Kinds::real : vc ? vec::Kinds::complex : vec::Kinds::real_complex;
    if (k == 0) {
        std::memset(PyArray_DATA(out.array()), 0, static_cast<std::size_t>(PyArray_NBYTES(out.array())));
        return out.release();
    }
    std::shared_ptr<WorkerPool> keep;
    WorkerPool* pool = pool_of(self, keep);
    Py_BEGIN_ALLOW_THREADS
    vec::combine(kinds, n, k, doubles(v), ld, doubles(c.array()), doubles_out(out.array()), pool);
    Py_END_ALLOW_THREADS
    return out.release();
}

PyObject* workers_combine_rows(PyObject* self, PyObject* args) {
    PyObject *vo, *co, *ro;
    if (!PyArg_ParseTuple(args, "OOO:combine_rows", &vo, &co, &ro)) return nullptr;
    long long ld;
    PyArrayObject* v = basis(vo, &ld);
    if (v == nullptr) return nullptr;
    if (!PyArray_Check(ro))
        return fail(PyExc_TypeError, "rows must be a numpy.ndarray, not %s", Py_TYPE(ro)->tp_name);
    auto* rows = reinterpret_cast<PyArrayObject*>(ro);
    if (!is_double_array(rows, false) && !is_double_array(rows, true))
        return fail(PyExc_ValueError, "rows must be a native float64 or complex128 array, not %s",
                    element_type(rows).c_str());
    if (PyArray_NDIM(rows) != 2 || !PyArray_IS_C_CONTIGUOUS(rows) || !PyArray_ISALIGNED(rows) ||
        !PyArray_ISWRITEABLE(rows))
        return fail(PyExc_ValueError, "rows must be 2-D, C-ordered, aligned and writeable");
    const bool rc = is_complex(rows), vc = is_complex(v);
    if (vc && !rc) return fail(PyExc_TypeError, "real rows cannot take a complex V");
    Ref c(reinterpret_cast<PyObject*>(number_array(co, "C", rc, NPY_ARRAY_CARRAY_RO)));
    if (!c) return nullptr;
    if (PyArray_NDIM(c.array()) != 2)
        return fail(PyExc_ValueError, "C must be 2-D, not %d-D", PyArray_NDIM(c.array()));
    if (is_complex(c.array()) && !rc) return fail(PyExc_TypeError, "real rows cannot take a complex C");
    const long long n = PyArray_DIM(v, 0), q = PyArray_DIM(c.array(), 0), k = PyArray_DIM(c.array(), 1);
    if (k > PyArray_DIM(v, 1))
        return fail(PyExc_ValueError, "C has %lld columns but V only %lld", k,
                    static_cast<long long>(PyArray_DIM(v, 1)));
    if (PyArray_DIM(rows, 0) != q || PyArray_DIM(rows, 1) != n)
        return fail(PyExc_ValueError, "rows must have shape (%lld, %lld) (the rows of C, of V), not (%lld, %lld)",
                    q, n, static_cast<long long>(PyArray_DIM(rows, 0)), static_cast<long long>(PyArray_DIM(rows, 1)));
    if (extent(rows).overlaps(extent(v)) || extent(rows).overlaps(extent(c.array())))
        return fail(PyExc_ValueError, "rows must share no memory with V or C");
    if (q == 0 || n == 0) Py_RETURN_NONE;
    if (k == 0) {
        std::memset(PyArray_DATA(rows), 0, static_cast<std::size_t>(PyArray_NBYTES(rows)));
        Py_RETURN_NONE;
    }
    const vec::Kinds kinds = !rc ? vec::Kinds::real : vc ? vec::Kinds::complex : vec::Kinds::real_complex;
    std::shared_ptr<WorkerPool> keep;
    WorkerPool* pool = pool_of(self, keep);
    Py_BEGIN_ALLOW_THREADS
    vec::combine_rows(kinds, n, k, q, doubles(v), ld, doubles(c.array()), doubles_out(rows), pool);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* workers_mdot(PyObject* self, PyObject* args) {
    PyObject *vo, *uo;
    long long lo, hi;
    if (!PyArg_ParseTuple(args, "OLLO:mdot", &vo, &lo, &hi, &uo)) return nullptr;
    long long ld;
    PyArrayObject* v = basis(vo, &ld);
    if (v == nullptr || !column_range(v, lo, hi)) return nullptr;
    Ref u(reinterpret_cast<PyObject*>(vector_in(uo, "u", is_complex(v))));
    if (!u) return nullptr;
    const long long n = PyArray_DIM(v, 0);
    if (PyArray_DIM(u.array(), 0) != n)
        return fail(PyExc_ValueError, "u must have %lld elements (the rows of V), not %lld", n,
                    static_cast<long long>(PyArray_DIM(u.array(), 0)));
    const bool vc = is_complex(v), uc = is_complex(u.array());
    const bool complex = vc || uc;
    npy_intp dims[1] = {static_cast<npy_intp>(hi - lo)};
    Ref r(PyArray_ZEROS(1, dims, complex ? NPY_CDOUBLE : NPY_DOUBLE, 0));
    if (!r) return nullptr;
    const vec::Kinds kinds = !complex ? vec::Kinds::real : vc ? vec::Kinds::complex : vec::Kinds::real_complex;
    std::vector<vec::zdouble> result(static_cast<std::size_t>(hi - lo));
    const double* first = doubles(v) + (vc ? 2 : 1) * lo * ld;
    std::shared_ptr<WorkerPool> keep;
    WorkerPool* pool = pool_of(self, keep);
    Py_BEGIN_ALLOW_THREADS
    vec::mdot(kinds, n, hi - lo, first, ld, doubles(u.array()), result.data(), pool);
    Py_END_ALLOW_THREADS
    double* rd = doubles_out(r.array());
    for (long long j = 0; j < hi - lo; ++j) {
        if (complex) {
            rd[2 * j] = result[j].real();
            rd[2 * j + 1] = result[j].imag();
        } else {
            rd[j] = result[j].real();
        }
    }
    return r.release();
}

PyObject* workers_maxpy(PyObject* self, PyObject* args) {
    PyObject *uo, *co, *vo;
    long long lo, hi;
    if (!PyArg_ParseTuple(args, "OOOLL:maxpy", &uo, &co, &vo, &lo, &hi)) return nullptr;
    PyArrayObject* u = vector_out(uo, "u");
    if (u == nullptr) return nullptr;
    long long ld;
    PyArrayObject* v = basis(vo, &ld);
    if (v == nullptr || !column_range(v, lo, hi)) return nullptr;
    Ref c(reinterpret_cast<PyObject*>(vector_in(co, "c")));
    if (!c) return nullptr;
    const long long n = PyArray_DIM(v, 0), m = hi - lo;
    if (PyArray_DIM(u, 0) != n)
        return fail(PyExc_ValueError, "u must have %lld elements (the rows of V), not %lld", n,
                    static_cast<long long>(PyArray_DIM(u, 0)));
    if (PyArray_DIM(c.array(), 0) != m)
        return fail(PyExc_ValueError, "c must have hi - lo = %lld coefficients, not %lld", m,
                    static_cast<long long>(PyArray_DIM(c.array(), 0)));
    const bool uc = is_complex(u), vc = is_complex(v), cc = is_complex(c.array());
    if (!uc && (vc || cc)) return fail(PyExc_TypeError, "a real u cannot take complex V or c");
    if (extent(u).overlaps(extent(v)) || extent(u).overlaps(extent(c.array())))
        return fail(PyExc_ValueError, "u must share no memory with V or c");
    const vec::Kinds kinds = !uc ? vec::Kinds::real
                             : vc  ? (cc ? vec::Kinds::complex : vec::Kinds::complex_real)
                                   : vec::Kinds::real_complex;
    if (uc && !vc && !cc) {
        // Real V and c onto a complex u: c as complex numbers.
        c.reset(reinterpret_cast<PyObject*>(vector_in(co, "c", true)));
        if (!c) return nullptr;
    }
    const double* first = doubles(v) + (vc ? 2 : 1) * lo * ld;
    std::shared_ptr<WorkerPool> keep;
    WorkerPool* pool = pool_of(self, keep);
    Py_BEGIN_ALLOW_THREADS
    vec::maxpy(kinds, n, m, doubles_out(u), doubles(c.array()), first, ld, pool);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- exponential

PyObject* exponential(PyObject* args, PyObject* kwds, bool full) {
    static const char* kwlist[] = {"H", "t", "out", nullptr};
    static const char* kwlist_full[] = {"H", "t", nullptr};
    PyObject *ho, *to = nullptr, *oo = Py_None;
    if (full ? !PyArg_ParseTupleAndKeywords(args, kwds, "O|O:expm", const_cast<char**>(kwlist_full), &ho, &to)
             : !PyArg_ParseTupleAndKeywords(args, kwds, "O|OO:expm_first_column", const_cast<char**>(kwlist),
                                            &ho, &to, &oo))
        return nullptr;
    vec::zdouble t = 1.0;
    bool t_complex = false;
    if (to != nullptr && !scalar(to, "t", t, t_complex)) return nullptr;
    Ref h(reinterpret_cast<PyObject*>(number_array(ho, "H", true, NPY_ARRAY_FARRAY_RO)));
    if (!h) return nullptr;
    PyArrayObject* ha = h.array();
    if (PyArray_NDIM(ha) != 2 || PyArray_DIM(ha, 0) != PyArray_DIM(ha, 1))
        return fail(PyExc_ValueError, "H must be a square 2-D array");
    const long long m = PyArray_DIM(ha, 0);
    Ref out;
    if (oo == Py_None || full) {
        npy_intp dims[2] = {static_cast<npy_intp>(m), static_cast<npy_intp>(m)};
        out.reset(PyArray_EMPTY(full ? 2 : 1, dims, NPY_CDOUBLE, 1));
        if (!out) return nullptr;
    } else {
        PyArrayObject* o = vector_out(oo, "out");
        if (o == nullptr) return nullptr;
        if (!is_complex(o) || PyArray_DIM(o, 0) != m)
            return fail(PyExc_ValueError, "out must be a complex128 array of length %lld", m);
        if (extent(o).overlaps(extent(ha))) return fail(PyExc_ValueError, "out must share no memory with H");
        Py_INCREF(oo);
        out.reset(oo);
    }
    pade::Status status;
    double norm;
    const auto* hd = static_cast<const vec::zdouble*>(PyArray_DATA(ha));
    auto* od = static_cast<vec::zdouble*>(PyArray_DATA(out.array()));
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        status = pade::exponential(m, hd, t, full, od, &norm);
    } catch (const std::bad_alloc&) {
        no_memory = true;
        status = pade::Status::ok;
    }
    Py_END_ALLOW_THREADS
    if (no_memory) return PyErr_NoMemory();
    switch (status) {
        case pade::Status::ok:
            return out.release();
        case pade::Status::order_too_large:
            return fail(PyExc_ValueError, "H of order %lld is too large: zgpadm_'s workspace holds order %lld at most",
                        m, static_cast<long long>(pade::max_order));
        case pade::Status::not_finite:
            return fail(PyExc_ValueError, "H and t must be finite");
        case pade::Status::norm_too_large:
            break;
    }
    return fail(PyExc_ValueError, "|t| ||H||_inf = %g is too large for the exponential (limit %g)", norm,
                pade::huge_norm);
}

PyObject* module_expm(PyObject*, PyObject* args, PyObject* kwds) { return exponential(args, kwds, true); }
PyObject* module_expm_first_column(PyObject*, PyObject* args, PyObject* kwds) {
    return exponential(args, kwds, false);
}

// lanczos_step(v, prev, u, c_prev, s) -> (alpha, squares); see the module's
// doc string.
PyObject* operator_lanczos_step(PyObject* o, PyObject* args) {
    auto* self = reinterpret_cast<OperatorObject*>(o);
    PyObject *vo, *po, *uo;
    double c_prev, s;
    if (!PyArg_ParseTuple(args, "OOOdd:lanczos_step", &vo, &po, &uo, &c_prev, &s)) return nullptr;
    const CsrOperator& op = *self->op;
    if (op.rows() != op.cols())
        return fail(PyExc_ValueError, "lanczos_step needs a square operator, not %lld x %lld",
                    static_cast<long long>(op.rows()), static_cast<long long>(op.cols()));
    PyArrayObject* u = vector_out(uo, "u");
    if (u == nullptr) return nullptr;
    const bool complex = is_complex(u);
    if (op.complex() && !complex) return fail(PyExc_TypeError, "u must be complex128 for complex values");
    if (PyArray_DIM(u, 0) != op.rows())
        return fail(PyExc_ValueError, "u must have %lld elements, not %lld", static_cast<long long>(op.rows()),
                    static_cast<long long>(PyArray_DIM(u, 0)));
    Ref v(reinterpret_cast<PyObject*>(vector_in(vo, "v", complex)));
    if (!v || !same_length(v.array(), u, "v", "u")) return nullptr;
    Ref prev;
    if (po != Py_None) {
        prev.reset(reinterpret_cast<PyObject*>(vector_in(po, "prev", complex)));
        if (!prev || !same_length(prev.array(), u, "prev", "u")) return nullptr;
    }
    // After the last conversion: the kinds and the memory u may not share.
    if (is_complex(v.array()) != complex || (prev && is_complex(prev.array()) != complex))
        return fail(PyExc_TypeError, "v and prev must have u's dtype");
    const Extent ue = extent(u);
    if (ue.overlaps(extent(v.array())) || (PyArray_Check(vo) && ue.overlaps(extent(reinterpret_cast<PyArrayObject*>(vo)))) ||
        (prev && (ue.overlaps(extent(prev.array())) ||
                  (PyArray_Check(po) && ue.overlaps(extent(reinterpret_cast<PyArrayObject*>(po)))))))
        return fail(PyExc_ValueError, "u must share no memory with v or prev");
    const double* pd = prev ? doubles(prev.array()) : nullptr;
    const std::shared_ptr<WorkerPool> pool = slot_of(self)->get();
    LanczosSums r;
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        r = lanczos_step(op, complex, doubles(v.array()), pd, doubles_out(u), c_prev, s, pool.get());
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (no_memory) return PyErr_NoMemory();
    return Py_BuildValue("(dd)", r.alpha, r.squares);
}

// ---------------------------------------------------------------- tables

PyMethodDef operator_methods[] = {
    {"matvec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(operator_matvec)),
     METH_VARARGS | METH_KEYWORDS, docs::matvec},
    {"set_workers", operator_set_workers, METH_O, docs::set_workers},
    {"lanczos_step", operator_lanczos_step, METH_VARARGS, docs::lanczos_step},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef operator_getset[] = {
    {const_cast<char*>("shape"), operator_get_shape, nullptr, const_cast<char*>("(rows, columns)"), nullptr},
    {const_cast<char*>("nnz"), operator_get_nnz, nullptr, const_cast<char*>("number of stored entries"), nullptr},
    {const_cast<char*>("dtype"), operator_get_dtype, nullptr, const_cast<char*>("numpy dtype of the values"), nullptr},
    {const_cast<char*>("workers"), operator_get_workers, nullptr, const_cast<char*>("threads of the products"), nullptr},
    {const_cast<char*>("index_bytes"), operator_get_index_bytes, nullptr,
     const_cast<char*>("bytes of one stored column index (1, 2, 4 or 8)"), nullptr},
    {const_cast<char*>("pool"), operator_get_pool, nullptr, const_cast<char*>("the Workers object of the products"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class F>
PyCFunction cfunc(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef workers_methods[] = {
    {"set_workers", workers_set_workers, METH_O, docs::set_workers},
    {"dot", workers_dot, METH_VARARGS, docs::dot},
    {"norm", workers_norm, METH_O, docs::norm},
    {"axpy", workers_axpy, METH_VARARGS, docs::axpy},
    {"scale", workers_scale, METH_VARARGS, docs::scale},
    {"combine", cfunc(workers_combine), METH_VARARGS | METH_KEYWORDS, docs::combine},
    {"combine_rows", workers_combine_rows, METH_VARARGS, docs::combine_rows},
    {"mdot", workers_mdot, METH_VARARGS, docs::mdot},
    {"maxpy", workers_maxpy, METH_VARARGS, docs::maxpy},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef workers_getset[] = {
    {const_cast<char*>("workers"), workers_get_workers, nullptr, const_cast<char*>("number of threads"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef module_methods[] = {
    {"expm", cfunc(module_expm), METH_VARARGS | METH_KEYWORDS, docs::expm},
    {"expm_first_column", cfunc(module_expm_first_column), METH_VARARGS | METH_KEYWORDS, docs::expm_first_column},
    {nullptr, nullptr, 0, nullptr},
};

bool ready_types() {
    operator_type.tp_name = "tarnex_tools._native.Operator";
    operator_type.tp_basicsize = sizeof(OperatorObject);
    operator_type.tp_dealloc = operator_dealloc;
    operator_type.tp_flags = Py_TPFLAGS_DEFAULT;
    operator_type.tp_doc = docs::operator_type;
    operator_type.tp_methods = operator_methods;
    operator_type.tp_getset = operator_getset;
    operator_type.tp_new = operator_new;
    workers_type.tp_name = "tarnex_tools._native.Workers";
    workers_type.tp_basicsize = sizeof(WorkersObject);
    workers_type.tp_dealloc = workers_dealloc;
    workers_type.tp_flags = Py_TPFLAGS_DEFAULT;
    workers_type.tp_doc = docs::workers_type;
    workers_type.tp_methods = workers_methods;
    workers_type.tp_getset = workers_getset;
    workers_type.tp_new = workers_new;
    return PyType_Ready(&operator_type) == 0 && PyType_Ready(&workers_type) == 0;
}

#if PY_MAJOR_VERSION >= 3
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarnex_tools._native", docs::module, -1, module_methods,
    nullptr, nullptr, nullptr, nullptr,
};
#endif

// Creates and fills the module; null with an error set.  (Borrowed on 2.7,
// where the interpreter's module table holds the module.)
PyObject* initialise() {
    if (_import_array() < 0) return nullptr;
    if (!ready_types()) return nullptr;
#if PY_MAJOR_VERSION >= 3
    PyObject* m = PyModule_Create(&module_def);
#else
    PyObject* m = Py_InitModule3(const_cast<char*>("tarnex_tools._native"), module_methods,
                                 const_cast<char*>(docs::module));
#endif
    if (m == nullptr) return nullptr;
    Py_INCREF(&operator_type);
    Py_INCREF(&workers_type);
    if (PyModule_AddObject(m, "Operator", reinterpret_cast<PyObject*>(&operator_type)) < 0 ||
        PyModule_AddObject(m, "Workers", reinterpret_cast<PyObject*>(&workers_type)) < 0) {
#if PY_MAJOR_VERSION >= 3
        Py_DECREF(m);
#endif
        return nullptr;
    }
    return m;
}

}  // namespace

}  // namespace tarnex::tools

extern "C" {
#if PY_MAJOR_VERSION >= 3
__attribute__((visibility("default"))) PyObject* PyInit__native() { return tarnex::tools::initialise(); }
#else
__attribute__((visibility("default"))) void init_native() { tarnex::tools::initialise(); }
#endif
}
