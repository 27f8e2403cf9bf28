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

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "binding/tools/csr_operator.h"
#include "binding/tools/native_docs.h"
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

// workers as the caller gave it: k >= 1, or -1 for every core.  -1 and a
// message set on failure.
int workers_count(PyObject* o) {
    Ref index(PyNumber_Index(o));
    if (!index) {
        PyErr_Clear();
        fail(PyExc_TypeError, "workers must be an integer, not %s", Py_TYPE(o)->tp_name);
        return -1;
    }
    const long long k = PyLong_AsLongLong(index.get());
    if (k == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        fail(PyExc_ValueError, "workers must be -1 or from 1 to %d", 1 << 16);
        return -1;
    }
    if (k == -1) return available_cores();
    if (k < 1 || k > (1 << 16)) {
        fail(PyExc_ValueError, "workers must be -1 (every core) or from 1 to %d, not %lld", 1 << 16, k);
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
    return PyLong_FromLong(reinterpret_cast<WorkersObject*>(o)->slot->get()->workers());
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
    try {
        self->op = new CsrOperator(rows, cols, integers_of(indptr.array()), integers_of(indices.array()),
                                   static_cast<const double*>(PyArray_DATA(data.array())), entries,
                                   PyArray_TYPE(data.array()) == NPY_CDOUBLE);
    } catch (const StructureError& e) {
        return fail(PyExc_ValueError, "%s", e.what());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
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
                        PyArray_DESCR(oa)->typeobj->tp_name);
        if (PyArray_NDIM(oa) != ndim || PyArray_DIM(oa, 0) != n_out || (ndim == 2 && PyArray_DIM(oa, 1) != k))
            return fail(PyExc_ValueError, "out must have shape (%lld%s%lld)", n_out, ndim == 2 ? ", " : ",",
                        ndim == 2 ? k : 0LL);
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
        if (!out_c_block) {
            for (long long c = 0; c < k; ++c)
                op.apply(trans, xd + c * n_in * width, yd + c * n_out * width, real_vectors, pool.get());
        } else {
            // A C-ordered block: each column through a buffer.
            std::vector<double> column(static_cast<std::size_t>(n_out * width));
            for (long long c = 0; c < k; ++c) {
                op.apply(trans, xd + c * n_in * width, column.data(), real_vectors, pool.get());
                for (long long i = 0; i < n_out; ++i)
                    for (int w = 0; w < width; ++w) yd[(i * k + c) * width + w] = column[i * width + w];
            }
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
    return Py_BuildValue("(LL)", static_cast<long long>(op.rows()), static_cast<long long>(op.cols()));
}
PyObject* operator_get_nnz(PyObject* o, void*) {
    return PyLong_FromLongLong(reinterpret_cast<OperatorObject*>(o)->op->entries());
}
PyObject* operator_get_dtype(PyObject* o, void*) {
    return reinterpret_cast<PyObject*>(
        PyArray_DescrFromType(reinterpret_cast<OperatorObject*>(o)->op->complex() ? NPY_CDOUBLE : NPY_DOUBLE));
}
PyObject* operator_get_workers(PyObject* o, void*) {
    return PyLong_FromLong(slot_of(reinterpret_cast<OperatorObject*>(o))->get()->workers());
}
PyObject* operator_get_pool(PyObject* o, void*) {
    PyObject* w = reinterpret_cast<OperatorObject*>(o)->workers;
    Py_INCREF(w);
    return w;
}

// ---------------------------------------------------------------- tables

PyMethodDef operator_methods[] = {
    {"matvec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(operator_matvec)),
     METH_VARARGS | METH_KEYWORDS, docs::matvec},
    {"set_workers", operator_set_workers, METH_O, docs::set_workers},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef operator_getset[] = {
    {const_cast<char*>("shape"), operator_get_shape, nullptr, const_cast<char*>("(rows, columns)"), nullptr},
    {const_cast<char*>("nnz"), operator_get_nnz, nullptr, const_cast<char*>("number of stored entries"), nullptr},
    {const_cast<char*>("dtype"), operator_get_dtype, nullptr, const_cast<char*>("numpy dtype of the values"), nullptr},
    {const_cast<char*>("workers"), operator_get_workers, nullptr, const_cast<char*>("threads of the products"), nullptr},
    {const_cast<char*>("pool"), operator_get_pool, nullptr, const_cast<char*>("the Workers object of the products"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef workers_methods[] = {
    {"set_workers", workers_set_workers, METH_O, docs::set_workers},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef workers_getset[] = {
    {const_cast<char*>("workers"), workers_get_workers, nullptr, const_cast<char*>("number of threads"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef module_methods[] = {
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
