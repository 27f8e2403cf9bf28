// The package's compiled module tarnex_tools._native: sparse operators over
// private copies of a caller's compressed-row matrix, the threads that run
// them, deterministic vector operations on those threads, the dense
// exponential through the library's zgpadm_, and the limits of all of them
// as module constants.
//
// Types: Operator (binding of CsrOperator) and Workers (a WorkerPool and
// the vector operations).  Each method is its own part under the wrapper
// of its call signature (methods.h), which parses the arguments and makes
// the method's Call.  The part converts and checks its arguments
// (arguments.h) with the interpreter lock held, then runs the numerical
// work through Call::unlocked, which releases the lock; the work reads and
// writes only the operator's private copies and the arrays the method
// holds references to.
#define TARNEX_TOOLS_DEFINE_NUMPY_TABLE
#include "binding/tools/numpy.h"

#include <complex>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "binding/python_support.h"
#include "binding/tools/arguments.h"
#include "binding/tools/methods.h"
#include "binding/tools/native_docs.h"
#include "common/export.h"
#include "common/zcomplex.h"
#include "expm/pade.h"
#include "operators/csr_operator.h"
#include "operators/lanczos_step.h"
#include "operators/vector_ops.h"
#include "operators/worker_pool.h"

namespace tarnex::tools {

namespace {

using namespace arguments;
using binding::Extent;
using binding::fail;
using binding::new_int;
using binding::Ref;
using binding::Unlocked;

// ---------------------------------------------------------------- limits

// The most workers a pool takes: far beyond the cores of any machine the
// module runs on, and low enough that a mistaken count fails with a clear
// message before any thread is started.
constexpr long long max_workers = 1024;

// ---------------------------------------------------------------- objects

// The pool a Workers object lends its users: replaced whole by set_workers,
// so that a product running on the old pool keeps it until it returns.
struct PoolSlot {
    // Guards only the pointer below, not the pool's work. It is held for the copy in get() and the
    // exchange in start_pool, so a running product never makes set_workers wait on it.
    std::mutex m;
    std::shared_ptr<WorkerPool> pool;
    // Returns a copy of the shared pointer, not a reference to the field. The copy is what keeps a
    // pool alive for a call that took it before start_pool put another one in the slot.
    std::shared_ptr<WorkerPool> get() {
        std::lock_guard<std::mutex> lock(m);
        return pool;
    }
};

// The object owns its slot: new_workers allocates it and workers_dealloc deletes it. Once
// new_workers has returned the object, the slot holds a pool, because start_pool replaces the old
// pool only after the new one exists.
struct WorkersObject {
    PyObject_HEAD
    PoolSlot* slot;
};

// op is owned outright, while workers is a counted reference that several operators may share. The
// slot therefore outlives every operator using it, even after the caller has dropped its own
// Workers object.
struct OperatorObject {
    PyObject_HEAD
    CsrOperator* op;
    PyObject* workers;  // a Workers object
};

// The object heads alone; the fields are set in ready_types().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject workers_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject operator_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The two overloads let Call, get_workers and set_workers serve both types with one body. There is
// none for PyObject, so a ModuleCall compiles only as long as a module function does not ask for
// slot(), pool() or unlocked().
PoolSlot* slot_of(WorkersObject* self) { return self->slot; }
PoolSlot* slot_of(OperatorObject* self) { return reinterpret_cast<WorkersObject*>(self->workers)->slot; }

// workers as the caller gave it: an integer (not a bool) k from 1 to
// max_workers, or -1 for every core.  -1 and a message set on failure.
int workers_count(PyObject* o) {
    // Python's bool is a subclass of int, so PyNumber_Index would take True as 1 worker. The check
    // has to come before the conversion, and it names NumPy's own bool scalar separately because
    // that is a different type.
    if (PyBool_Check(o) || PyArray_IsScalar(o, Bool)) {
        fail(PyExc_TypeError, "workers must be an integer, not bool");
        return -1;
    }
    // Goes through __index__, so NumPy integers are accepted while 2.0 and "2" are not. The
    // interpreter's own error is replaced by one that names the argument.
    const Ref<> index(PyNumber_Index(o));
    if (!index) {
        PyErr_Clear();
        fail(PyExc_TypeError, "workers must be an integer, not %s", Py_TYPE(o)->tp_name);
        return -1;
    }
    int overflow = 0;
    // A value outside long long gives k = -1 with overflow set to 1 or -1 and no exception. That
    // is why the tests below look at overflow before they believe k == -1, which otherwise means
    // every core.
    const long long k = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // A conversion that failed with an exception is turned into the overflow case, so that the
    // caller gets the range message below and no stale error stays pending.
    if (k == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        overflow = 1;
    }
    if (overflow == 0 && k == -1) return available_cores();
    if (overflow == 0 && k >= 1 && k <= max_workers) return static_cast<int>(k);
    // The value as Python writes it (it may not fit a long long).
    const Ref<> digits(PyObject_Str(index.get()));
    // The text is only for the message. If it cannot be made, the error from making it is cleared
    // and the message says "that" in place of the number.
    const char* value = digits ? binding::text_chars(digits.get()) : nullptr;
    if (value == nullptr) PyErr_Clear();
    // Sorts the refusals by sign: 1025 and 10**30 (overflow 1) are told the upper limit, while 0,
    // -3 and -10**30 (overflow -1) are told that the count must be positive or -1.
    if (overflow > 0 || (overflow == 0 && k > max_workers))
        fail(PyExc_ValueError, "workers must be at most %lld threads or -1 (every core), not %s", max_workers,
             value != nullptr ? value : "that");
    else
        fail(PyExc_ValueError, "workers must be a positive number of threads or -1 (every core), not %s",
             value != nullptr ? value : "that");
    return -1;
}

// A new pool of k workers into the slot; false with an error set.
bool start_pool(PoolSlot* slot, int k) {
    // The new pool is built in full before the slot is touched. If its threads cannot be started,
    // the function returns here with an error set and the object goes on working with its old
    // pool.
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
    // Takes the old pool out of the slot so that its last reference is not dropped inside the
    // locked block. Joining threads there would hold up everyone who calls get().
    std::shared_ptr<WorkerPool> old;
    {
        std::lock_guard<std::mutex> lock(slot->m);
        old = std::move(slot->pool);
        slot->pool = std::move(pool);
    }
    // The old threads are joined here (or by the last product using them).
    const Unlocked unlocked;
    // The reset is explicit so that it happens while the interpreter lock is released. Left to the
    // destructor, old would be dropped only after unlocked, declared later, had already taken the
    // lock back.
    old.reset();
    return true;
}

// Shared by workers_new and by operator_new, which makes a Workers of its own when the caller
// passes a count or nothing. k must already have been through workers_count.
PyObject* new_workers(int k) {
    auto* self = PyObject_New(WorkersObject, &workers_type);
    if (self == nullptr) return nullptr;
    Ref<WorkersObject> owner(self);
    // PyObject_New leaves the field uninitialised, and owner runs workers_dealloc on every early
    // return. The non-throwing new makes sure that the field is either null or a real slot before
    // the first of those returns.
    self->slot = new (std::nothrow) PoolSlot;
    if (self->slot == nullptr) return PyErr_NoMemory();
    // On failure owner drops the half-made object, and workers_dealloc then deletes a slot whose
    // pool pointer is still empty.
    if (!start_pool(self->slot, k)) return nullptr;
    return owner.release();
}

// ---------------------------------------------------------------- calls

// The Context of a method's part (methods.h): its object, and the pool the
// object lends, taken when first asked for and kept until the call returns
// whatever set_workers does meanwhile.  Object is WorkersObject,
// OperatorObject, or PyObject for a module function.
template <class Object>
class Call {
  public:
    explicit Call(PyObject* self) : self_(reinterpret_cast<Object*>(self)) {}
    Object* self() const { return self_; }
    PoolSlot* slot() const { return slot_of(self_); }
    // The first call copies the shared pointer from the slot and later calls reuse it, so one
    // method call sees one pool throughout. The raw pointer handed out is valid as long as this
    // Call object lives.
    WorkerPool* pool() {
        if (!pool_) pool_ = slot()->get();
        return pool_.get();
    }
    // Runs work(pool) on the object's pool without the interpreter lock
    // (run_unlocked).
    template <class Work>
    bool unlocked(Work&& work) {
        // The pool is fetched before run_unlocked gives up the interpreter lock, and the work sees
        // only the plain pointer p. False means that an error is set, and the callers return null
        // at once.
        WorkerPool* p = pool();
        return run_unlocked([&] { work(p); });
    }

  private:
    Object* self_;
    std::shared_ptr<WorkerPool> pool_;
};

using WorkersCall = Call<WorkersObject>;
using OperatorCall = Call<OperatorObject>;
using ModuleCall = Call<PyObject>;

// ---------------------------------------------------------------- Workers

// The attribute `workers` and the method set_workers of both types.
template <class Object>
PyObject* get_workers(PyObject* o, void*) {
    // get() can be dereferenced without a test because no finished object has an empty slot. The
    // temporary shared pointer keeps the pool alive until workers() has returned, even if the slot
    // changes meanwhile.
    return new_int(slot_of(reinterpret_cast<Object*>(o))->get()->workers());
}

// For an Operator the slot belongs to its Workers object, so the change reaches every operator
// that shares that object. A call already running keeps the pool it took.
template <class Object>
PyObject* set_workers(Call<Object>& call, PyObject* k_obj) {
    const int k = workers_count(k_obj);
    // workers_count returns -1 only with an error set and otherwise a count of threads, so a
    // negative k is enough to tell failure. In that case the pool is left as it was.
    if (k < 0 || !start_pool(call.slot(), k)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* dot(WorkersCall& call, PyObject* xo, PyObject* yo) {
    const Array x(vector_in(xo, "x"));
    if (!x) return nullptr;
    // y is asked for as complex when x is complex, so the pair complex x with real y never reaches
    // the kernels. That leaves three kinds: both real, real x with complex y, and both complex.
    const Array y(vector_in(yo, "y", is_complex(x.get())));
    if (!y || !same_length(x.get(), y.get(), "x", "y")) return nullptr;
    const bool xc = is_complex(x.get()), yc = is_complex(y.get());
    const vec::Kinds kinds = xc ? vec::Kinds::complex : yc ? vec::Kinds::real_complex : vec::Kinds::real;
    const npy_intp n = PyArray_DIM(x.get(), 0);
    // The result always travels as a complex number. new_scalar then returns a real or a complex
    // Python value, depending on whether either vector was complex, not on whether the imaginary
    // part happens to be zero.
    zcomplex r{};
    const auto work = [&](WorkerPool* pool) {
        r = vec::dot(kinds, n, doubles(x.get()), doubles(y.get()), pool);
    };
    if (!call.unlocked(work)) return nullptr;
    return new_scalar(r, xc || yc);
}

PyObject* norm(WorkersCall& call, PyObject* xo) {
    const Array x(vector_in(xo, "x"));
    if (!x) return nullptr;
    const bool complex = is_complex(x.get());
    const npy_intp n = PyArray_DIM(x.get(), 0);
    double r = 0.0;
    // r is written through the reference while the interpreter lock is released. The Python float
    // is made only after unlocked has returned with the lock held again.
    if (!call.unlocked([&](WorkerPool* pool) { r = vec::norm(complex, n, doubles(x.get()), pool); }))
        return nullptr;
    return PyFloat_FromDouble(r);
}

PyObject* axpy(WorkersCall& call, PyObject* ao, PyObject* xo, PyObject* yo) {
    zcomplex a;
    bool a_complex;
    if (!scalar(ao, "a", a, a_complex)) return nullptr;
    const Array x(vector_in(xo, "x"));
    if (!x) return nullptr;
    PyArrayObject* y = vector_out(yo, "y");
    if (y == nullptr || !same_length(x.get(), y, "x", "y")) return nullptr;
    const bool xc = is_complex(x.get()), yc = is_complex(y);
    // The result is stored in y, so y's type decides what is allowed. A complex a with zero
    // imaginary part, such as 2+0j, still passes for a real y when x is real too.
    if (!yc && (xc || (a_complex && a.im != 0.0)))
        return fail(PyExc_TypeError, "a real y cannot take a complex a x");
    // Tells the kernel that a.im can be ignored. With a real y this holds even for an a given as
    // complex, because the check above has let through only a zero imaginary part.
    const bool a_real = !a_complex || !yc;
    // x being the very same array object as y is allowed, and each element then depends only on
    // itself. Two different array objects over common memory are refused, since a shifted view
    // would read elements that have already been updated.
    if (x.get() != y && extent(x.get()).overlaps(extent(y)))
        return fail(PyExc_ValueError, "x must be y itself or share no memory with it");
    const vec::Kinds kinds = !yc ? vec::Kinds::real : xc ? vec::Kinds::complex : vec::Kinds::real_complex;
    const auto work = [&](WorkerPool* pool) {
        vec::axpy(kinds, a, a_real, PyArray_DIM(y, 0), doubles(x.get()), doubles_out(y), pool);
    };
    if (!call.unlocked(work)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* scale(WorkersCall& call, PyObject* ao, PyObject* xo) {
    zcomplex a;
    bool a_complex;
    if (!scalar(ao, "a", a, a_complex)) return nullptr;
    PyArrayObject* x = vector_out(xo, "x");
    if (x == nullptr) return nullptr;
    const bool xc = is_complex(x);
    // x is scaled in place and cannot change its type, so a factor with a nonzero imaginary part
    // is refused for a real x. With a zero one the call goes on and a is passed as real.
    if (!xc && a_complex && a.im != 0.0) return fail(PyExc_TypeError, "a real x cannot take a complex a");
    const auto work = [&](WorkerPool* pool) {
        vec::scale(xc, a, !a_complex || !xc, PyArray_DIM(x, 0), doubles_out(x), pool);
    };
    if (!call.unlocked(work)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* combine(WorkersCall& call, PyObject* vo, PyObject* co, PyObject* oo) {
    long long ld;
    // basis also yields ld, the distance from one column of V to the next, counted in elements and
    // not in doubles.
    PyArrayObject* v = basis(vo, &ld);
    if (v == nullptr) return nullptr;
    const Array c(vector_in(co, "c", is_complex(v)));
    if (!c) return nullptr;
    const long long n = PyArray_DIM(v, 0), k = PyArray_DIM(c.get(), 0);
    // c may be shorter than V is wide: with 5 coefficients and a V of 20 columns, only the first 5
    // columns are combined. More coefficients than columns would read past the end of V.
    if (k > PyArray_DIM(v, 1))
        return fail(PyExc_ValueError, "c has %lld coefficients but V only %lld columns", k,
                    static_cast<long long>(PyArray_DIM(v, 1)));
    const bool vc = is_complex(v), cc = is_complex(c.get());
    const bool complex = vc || cc;
    Array out;
    if (oo == nullptr || oo == Py_None) {
        npy_intp dims[1] = {static_cast<npy_intp>(n)};
        out.reset(as_array(PyArray_ZEROS(1, dims, complex ? NPY_CDOUBLE : NPY_DOUBLE, 0)));
        if (!out) return nullptr;
    } else {
        PyArrayObject* o = vector_out(oo, "out");
        if (o == nullptr) return nullptr;
        // A given out must have exactly the type of the result. A complex out for a real
        // combination is refused just as a real out for a complex one, because the kernels write
        // one layout for each kind.
        if (is_complex(o) != complex || PyArray_DIM(o, 0) != n)
            return fail(PyExc_ValueError, "out must be a %s array of length %lld",
                        complex ? "complex128" : "float64", n);
        if (extent(o).overlaps(extent(v)) || extent(o).overlaps(extent(c.get())))
            return fail(PyExc_ValueError, "out must share no memory with V or c");
        // vector_out hands back the caller's own array without a new reference, while Array
        // releases one when it goes. The added reference balances that, and it is the one returned
        // to Python at the end.
        Py_INCREF(oo);
        out.reset(o);
    }
    // With no coefficients the sum is empty and the result is zero. The clearing matters for an
    // out given by the caller, which may still hold older values.
    if (k == 0) {
        std::memset(PyArray_DATA(out.get()), 0, static_cast<std::size_t>(PyArray_NBYTES(out.get())));
        return out.release();
    }
    // c was made complex whenever V is, so a complex V means that both are complex. A complex
    // result from a real V can only come from a complex c, which is the real_complex kind.
    const vec::Kinds kinds = !complex ? vec::Kinds::real : vc ? vec::Kinds::complex : vec::Kinds::real_complex;
    const auto work = [&](WorkerPool* pool) {
        vec::combine(kinds, n, k, doubles(v), ld, doubles(c.get()), doubles_out(out.get()), pool);
    };
    if (!call.unlocked(work)) return nullptr;
    return out.release();
}

PyObject* combine_rows(WorkersCall& call, PyObject* vo, PyObject* co, PyObject* ro) {
    long long ld;
    PyArrayObject* v = basis(vo, &ld);
    if (v == nullptr) return nullptr;
    if (!PyArray_Check(ro))
        return fail(PyExc_TypeError, "rows must be a numpy.ndarray, not %s", Py_TYPE(ro)->tp_name);
    PyArrayObject* rows = as_array(ro);
    // The second argument of is_double_array chooses between float64 and complex128, so either
    // type passes here. Other types are refused rather than converted, because a converted copy
    // would take the results and leave the caller's rows unchanged.
    if (!is_double_array(rows, false) && !is_double_array(rows, true))
        return fail(PyExc_ValueError, "rows must be a native float64 or complex128 array, not %s",
                    element_type(rows).c_str());
    if (PyArray_NDIM(rows) != 2 || !PyArray_IS_C_CONTIGUOUS(rows) || !PyArray_ISALIGNED(rows) ||
        !PyArray_ISWRITEABLE(rows))
        return fail(PyExc_ValueError, "rows must be 2-D, C-ordered, aligned and writeable");
    const bool rc = is_complex(rows), vc = is_complex(v);
    if (vc && !rc) return fail(PyExc_TypeError, "real rows cannot take a complex V");
    // C is asked for as complex when rows is complex, which spares the kernels a case with complex
    // rows and real coefficients. It is read in C order, one row of C for each row of the result.
    const Array c(number_array(co, "C", rc, NPY_ARRAY_CARRAY_RO));
    if (!c) return nullptr;
    if (PyArray_NDIM(c.get()) != 2)
        return fail(PyExc_ValueError, "C must be 2-D, not %d-D", PyArray_NDIM(c.get()));
    if (is_complex(c.get()) && !rc) return fail(PyExc_TypeError, "real rows cannot take a complex C");
    const long long n = PyArray_DIM(v, 0), q = PyArray_DIM(c.get(), 0), k = PyArray_DIM(c.get(), 1);
    if (k > PyArray_DIM(v, 1))
        return fail(PyExc_ValueError, "C has %lld columns but V only %lld", k,
                    static_cast<long long>(PyArray_DIM(v, 1)));
    // Each row of C makes one row of the result. With a V of 1000 rows and 20 columns and a C of
    // shape (3, 20), k is 20, q is 3, and rows must have shape (3, 1000).
    if (PyArray_DIM(rows, 0) != q || PyArray_DIM(rows, 1) != n)
        return fail(PyExc_ValueError,
                    "rows must have shape (%lld, %lld) (the rows of C, of V), not (%lld, %lld)", q, n,
                    static_cast<long long>(PyArray_DIM(rows, 0)), static_cast<long long>(PyArray_DIM(rows, 1)));
    if (extent(rows).overlaps(extent(v)) || extent(rows).overlaps(extent(c.get())))
        return fail(PyExc_ValueError, "rows must share no memory with V or C");
    // With q or n zero, rows has no elements and there is nothing to write. With k zero each
    // result is an empty sum, so rows is cleared without calling the kernel.
    if (q == 0 || n == 0) Py_RETURN_NONE;
    if (k == 0) {
        std::memset(PyArray_DATA(rows), 0, static_cast<std::size_t>(PyArray_NBYTES(rows)));
        Py_RETURN_NONE;
    }
    // The type of rows decides between real and complex arithmetic. A real V with complex rows
    // uses the real_complex kind, for which C has already been made complex above.
    const vec::Kinds kinds = !rc ? vec::Kinds::real : vc ? vec::Kinds::complex : vec::Kinds::real_complex;
    const auto work = [&](WorkerPool* pool) {
        vec::combine_rows(kinds, n, k, q, doubles(v), ld, doubles(c.get()), doubles_out(rows), pool);
    };
    if (!call.unlocked(work)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* mdot(WorkersCall& call, PyObject* vo, long long lo, long long hi, PyObject* uo) {
    long long ld;
    PyArrayObject* v = basis(vo, &ld);
    // The range lo to hi is half open, as hi - lo below shows. It is checked against V before lo
    // is used to move the data pointer.
    if (v == nullptr || !column_range(v, lo, hi)) return nullptr;
    const Array u(vector_in(uo, "u", is_complex(v)));
    if (!u) return nullptr;
    const long long n = PyArray_DIM(v, 0), m = hi - lo;
    if (PyArray_DIM(u.get(), 0) != n)
        return fail(PyExc_ValueError, "u must have %lld elements (the rows of V), not %lld", n,
                    static_cast<long long>(PyArray_DIM(u.get(), 0)));
    const bool vc = is_complex(v), uc = is_complex(u.get());
    const bool complex = vc || uc;
    npy_intp dims[1] = {static_cast<npy_intp>(m)};
    Array r(as_array(PyArray_ZEROS(1, dims, complex ? NPY_CDOUBLE : NPY_DOUBLE, 0)));
    if (!r) return nullptr;
    const vec::Kinds kinds = !complex ? vec::Kinds::real : vc ? vec::Kinds::complex : vec::Kinds::real_complex;
    // Skips the first lo columns. ld counts elements, and a complex element is two doubles: with a
    // complex V, ld = 100 and lo = 3 the pointer moves by 2 * 3 * 100 = 600 doubles.
    const double* first = doubles(v) + (vc ? 2 : 1) * lo * ld;
    // The kernel stores one complex number per column whatever the kinds are. The loop below
    // copies them into the NumPy array, dropping the imaginary parts when both V and u are real.
    std::vector<zcomplex> result(static_cast<std::size_t>(m));
    const auto work = [&](WorkerPool* pool) {
        vec::mdot(kinds, n, m, first, ld, doubles(u.get()), result.data(), pool);
    };
    if (!call.unlocked(work)) return nullptr;
    double* rd = doubles_out(r.get());
    for (long long j = 0; j < m; ++j) {
        if (complex) {
            rd[2 * j] = result[j].re;
            rd[2 * j + 1] = result[j].im;
        } else {
            rd[j] = result[j].re;
        }
    }
    return r.release();
}

// Works on u in place with the columns lo to hi of V, taking the coefficients in c by their
// position in the range: c[0] belongs to column lo, not to column 0.
PyObject* maxpy(WorkersCall& call, PyObject* uo, PyObject* co, PyObject* vo, long long lo, long long hi) {
    PyArrayObject* u = vector_out(uo, "u");
    if (u == nullptr) return nullptr;
    long long ld;
    PyArrayObject* v = basis(vo, &ld);
    if (v == nullptr || !column_range(v, lo, hi)) return nullptr;
    Array c(vector_in(co, "c"));
    if (!c) return nullptr;
    const long long n = PyArray_DIM(v, 0), m = hi - lo;
    if (PyArray_DIM(u, 0) != n)
        return fail(PyExc_ValueError, "u must have %lld elements (the rows of V), not %lld", n,
                    static_cast<long long>(PyArray_DIM(u, 0)));
    // The length must match the range exactly, unlike in combine, where a shorter c picks the
    // leading columns.
    if (PyArray_DIM(c.get(), 0) != m)
        return fail(PyExc_ValueError, "c must have hi - lo = %lld coefficients, not %lld", m,
                    static_cast<long long>(PyArray_DIM(c.get(), 0)));
    const bool uc = is_complex(u), vc = is_complex(v), cc = is_complex(c.get());
    if (!uc && (vc || cc)) return fail(PyExc_TypeError, "a real u cannot take complex V or c");
    if (extent(u).overlaps(extent(v)) || extent(u).overlaps(extent(c.get())))
        return fail(PyExc_ValueError, "u must share no memory with V or c");
    // Among complex targets there are separate kinds for a complex V with complex c, a complex V
    // with real c, and a real V with complex c. Real V with real c onto a complex u has no kind of
    // its own, which is why c is converted again below.
    const vec::Kinds kinds = !uc ? vec::Kinds::real
                             : vc  ? (cc ? vec::Kinds::complex : vec::Kinds::complex_real)
                                   : vec::Kinds::real_complex;
    if (uc && !vc && !cc) {
        // Real V and c onto a complex u: c as complex numbers.
        c.reset(vector_in(co, "c", true));
        if (!c) return nullptr;
    }
    const double* first = doubles(v) + (vc ? 2 : 1) * lo * ld;
    const auto work = [&](WorkerPool* pool) {
        vec::maxpy(kinds, n, m, doubles_out(u), doubles(c.get()), first, ld, pool);
    };
    if (!call.unlocked(work)) return nullptr;
    Py_RETURN_NONE;
}

// The type argument can be ignored because the type does not carry the flag that permits
// subclasses, so it is always workers_type. Without an argument the pool has one worker.
PyObject* workers_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"workers", nullptr};
    PyObject* w = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:Workers", const_cast<char**>(kwlist), &w)) return nullptr;
    int k = 1;
    if (w != nullptr && (k = workers_count(w)) < 0) return nullptr;
    return new_workers(k);
}

void workers_dealloc(PyObject* o) {
    auto* self = reinterpret_cast<WorkersObject*>(o);
    // The slot is null when its allocation failed in new_workers. Otherwise deleting it may drop
    // the last reference to the pool and join its threads, so the interpreter lock is released for
    // that; the end of the block takes it back before the object's memory is freed.
    if (self->slot != nullptr) {
        PoolSlot* slot = self->slot;
        self->slot = nullptr;
        const Unlocked unlocked;
        delete slot;
    }
    PyObject_Del(o);
}

// ---------------------------------------------------------------- Operator

IntegerArray integers_of(PyArrayObject* a) {
    IntegerArray v;
    v.data = PyArray_DATA(a);
    v.length = PyArray_DIM(a, 0);
    // NumPy has two type numbers for 8-byte integers on common platforms, long and long long, and
    // NPY_INT64 equals only one of them. The item size catches the other, so that neither is read
    // as a narrower type.
    v.wide = PyArray_TYPE(a) == NPY_INT64 || PyArray_ITEMSIZE(a) == 8;
    return v;
}

PyObject* operator_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"indptr", "indices", "data", "shape", "workers", nullptr};
    PyObject *indptr_obj, *indices_obj, *data_obj, *shape_obj, *workers_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|O:Operator", const_cast<char**>(kwlist), &indptr_obj,
                                     &indices_obj, &data_obj, &shape_obj, &workers_obj))
        return nullptr;
    long long rows, cols;
    if (!pair_of_sizes(shape_obj, rows, cols)) return nullptr;
    const Array indptr(integer_array(indptr_obj, "indptr"));
    if (!indptr) return nullptr;
    const Array indices(integer_array(indices_obj, "indices"));
    if (!indices) return nullptr;
    // The values keep their own kind, real or complex, and this settles the operator's kind for
    // good: CsrOperator::make is told which of the two it receives.
    const Array data(number_array(data_obj, "data", false, NPY_ARRAY_IN_ARRAY));
    if (!data) return nullptr;
    if (PyArray_NDIM(data.get()) != 1)
        return fail(PyExc_ValueError, "data must be 1-D, not %d-D", PyArray_NDIM(data.get()));
    const long long entries = PyArray_DIM(data.get(), 0);
    // Only the lengths that the arrays must share are checked here. CsrOperator::make reports what
    // else it refuses through its error string, which becomes a ValueError below.
    if (PyArray_DIM(indices.get(), 0) != entries)
        return fail(PyExc_ValueError, "indices and data must have the same length, not %lld and %lld",
                    static_cast<long long>(PyArray_DIM(indices.get(), 0)), entries);
    Ref<> workers;
    // A Workers object is shared, not copied, so its set_workers also changes the threads of this
    // operator. A count, or no argument at all, gives the operator a private Workers object, with
    // one thread by default.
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
    // Both fields are set before owner takes over, because a later failure runs operator_dealloc
    // on the object. Deleting a null op there does nothing, and the reference to workers is given
    // back.
    self->op = nullptr;
    self->workers = workers.release();
    Ref<OperatorObject> owner(self);
    // The copy runs with the lock held: no other thread can change the
    // caller's arrays while they are read.
    std::string error;
    try {
        self->op = CsrOperator::make(rows, cols, integers_of(indptr.get()), integers_of(indices.get()),
                                     doubles(data.get()), entries, is_complex(data.get()), error)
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

// A null o means that the argument was left out and selects 'N'. The letters are case sensitive,
// so 'n' or 'h' ends in the error.
bool parse_trans(PyObject* o, Trans& t) {
    std::string s;
    if (o == nullptr) {
        t = Trans::none;
        return true;
    }
    if (binding::text_value(o, s) && s.size() == 1) {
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

PyObject* operator_matvec(OperatorCall& call, PyObject* x_obj, PyObject* out_obj, PyObject* trans_obj) {
    Trans trans;
    if (!parse_trans(trans_obj, trans)) return nullptr;
    CsrOperator& op = *call.self()->op;
    // x: complex whenever the values are; 2-D blocks by columns.
    const Array x(number_array(x_obj, "x", op.complex(), NPY_ARRAY_FARRAY_RO));
    if (!x) return nullptr;
    PyArrayObject* xa = x.get();
    const int ndim = PyArray_NDIM(xa);
    // The lengths depend on trans. On an operator of 5 rows and 3 columns, 'N' takes 3 elements
    // and gives 5, while 'T' and 'H' take 5 and give 3.
    const long long n_in = op.x_length(trans), n_out = op.y_length(trans);
    if (ndim != 1 && ndim != 2) return fail(PyExc_ValueError, "x must be 1-D or 2-D, not %d-D", ndim);
    // The letter in the message comes from indexing "NTH" with the enumerator, so Trans has to
    // number none, transpose and conjugate_transpose as 0, 1 and 2.
    if (PyArray_DIM(xa, 0) != n_in)
        return fail(PyExc_ValueError, "x must have %lld rows for trans='%c' on a %lld x %lld operator, not %lld", n_in,
                    "NTH"[static_cast<int>(trans)], static_cast<long long>(op.rows()),
                    static_cast<long long>(op.cols()), static_cast<long long>(PyArray_DIM(xa, 0)));
    const bool complex = is_complex(xa);
    const long long k = ndim == 2 ? PyArray_DIM(xa, 1) : 1;

    // out: checked after the last conversion (the last point where Python
    // code can run).
    Array out;
    bool out_c_block = false;
    if (out_obj == nullptr || out_obj == Py_None) {
        // For a 1-D x the second size is ignored. The last argument of PyArray_EMPTY asks for
        // column order when x is a block, so that new results take the direct path below and not
        // the one for C-ordered blocks.
        npy_intp dims[2] = {static_cast<npy_intp>(n_out), static_cast<npy_intp>(k)};
        out.reset(as_array(PyArray_EMPTY(ndim, dims, complex ? NPY_CDOUBLE : NPY_DOUBLE, ndim == 2)));
        if (!out) return nullptr;
    } else {
        if (!PyArray_Check(out_obj))
            return fail(PyExc_ValueError, "out must be a numpy.ndarray, not %s", Py_TYPE(out_obj)->tp_name);
        PyArrayObject* oa = as_array(out_obj);
        if (!is_double_array(oa, complex))
            return fail(PyExc_ValueError, "out must be a native %s array, not %s",
                        complex ? "complex128" : "float64", element_type(oa).c_str());
        if (PyArray_NDIM(oa) != ndim || PyArray_DIM(oa, 0) != n_out || (ndim == 2 && PyArray_DIM(oa, 1) != k))
            return ndim == 2 ? fail(PyExc_ValueError, "out must have shape (%lld, %lld)", n_out, k)
                             : fail(PyExc_ValueError, "out must have shape (%lld,)", n_out);
        const bool f = PyArray_IS_F_CONTIGUOUS(oa), c = PyArray_IS_C_CONTIGUOUS(oa);
        if (!(f || c) || !PyArray_ISALIGNED(oa) || !PyArray_ISWRITEABLE(oa))
            return fail(PyExc_ValueError, "out must be contiguous, aligned and writeable");
        const Extent oe = extent(oa);
        // Two tests, because x may have been converted: the copy has memory of its own, but the
        // caller's array may still overlap out. Looking at both makes the answer the same whether
        // or not a copy was needed.
        if (oe.overlaps(extent(xa)) || (PyArray_Check(x_obj) && oe.overlaps(extent(as_array(x_obj)))))
            return fail(PyExc_ValueError, "out must not share memory with x");
        // Set only for blocks that are not also in column order. A block with a single row or
        // column is usually contiguous in both senses and takes the simpler path.
        out_c_block = ndim == 2 && !f;
        Py_INCREF(out_obj);
        out.reset(oa);
    }

    // Doubles per element. apply_block takes its steps in doubles, so each distance below is
    // multiplied by it.
    const int width = complex ? 2 : 1;
    const double* xd = doubles(xa);
    double* yd = doubles_out(out.get());
    const auto work = [&](WorkerPool* pool) {
        // A single column is contiguous in either order, so the plain product serves both a 1-D x
        // and a block with one column. The last two numbers after yd in the block calls are the
        // steps between columns and between elements: for complex, n_out = 4 and k = 3 they are 8
        // and 2 in column order, 2 and 6 in C order.
        if (k == 1)
            op.apply(trans, xd, yd, !complex, pool);
        else if (!out_c_block)
            op.apply_block(trans, xd, n_in * width, k, yd, n_out * width, width, !complex, pool);
        else  // a C-ordered block: element i of column c at (i*k + c) elements
            op.apply_block(trans, xd, n_in * width, k, yd, width, k * width, !complex, pool);
    };
    if (!call.unlocked(work)) return nullptr;
    return out.release();
}

// A scalar of the fused product into the combination's parts: real when
// its imaginary part is zero; false with TypeError set when a real y
// cannot take it.
bool fused_scalar(PyObject* o, const char* name, bool complex_y, double (&parts)[2], bool& real) {
    zcomplex a;
    bool a_complex;
    if (!scalar(o, name, a, a_complex)) return false;
    // The value counts, not the Python type: 2+0j is accepted for a real y, 2+1j is not. A NaN
    // imaginary part compares unequal to zero and is refused as well.
    if (!complex_y && a.im != 0.0) {
        fail(PyExc_TypeError, "a real y cannot take a complex %s", name);
        return false;
    }
    parts[0] = a.re;
    parts[1] = a.im;
    // Set from the value also for a complex y, so that a coefficient such as 3+0j is marked real.
    real = a.im == 0.0;
    return true;
}

// fused(x, y, alpha, beta, z=None, gamma=0.0, trans='N'); see the module's
// doc string.
PyObject* operator_fused(OperatorCall& call, PyObject* xo, PyObject* yo, PyObject* ao, PyObject* bo,
                         PyObject* zo, PyObject* go, PyObject* trans_obj) {
    Trans trans;
    if (!parse_trans(trans_obj, trans)) return nullptr;
    CsrOperator& op = *call.self()->op;
    const long long n_in = op.x_length(trans), n_out = op.y_length(trans);
    // y is looked at first because its type decides how x, z and the three scalars are taken. It
    // is written in place and never converted, so complex values need a y that is complex already.
    PyArrayObject* y = vector_out(yo, "y");
    if (y == nullptr) return nullptr;
    const bool complex = is_complex(y);
    if (op.complex() && !complex) return fail(PyExc_TypeError, "y must be complex128 for complex values");
    if (PyArray_DIM(y, 0) != n_out)
        return fail(PyExc_ValueError, "y must have %lld elements for trans='%c' on a %lld x %lld operator, not %lld",
                    n_out, "NTH"[static_cast<int>(trans)], static_cast<long long>(op.rows()),
                    static_cast<long long>(op.cols()), static_cast<long long>(PyArray_DIM(y, 0)));
    Combination c;
    if (!fused_scalar(ao, "alpha", complex, c.alpha, c.alpha_real) ||
        !fused_scalar(bo, "beta", complex, c.beta, c.beta_real))
        return nullptr;
    if (go != nullptr && !fused_scalar(go, "gamma", complex, c.gamma, c.gamma_real)) return nullptr;
    // A term whose coefficient is exactly zero is switched off. A z given with a zero gamma is
    // still converted and checked below, but its data pointer is not passed on.
    c.beta_term = c.beta[0] != 0.0 || c.beta[1] != 0.0;
    c.gamma_term = c.gamma[0] != 0.0 || c.gamma[1] != 0.0;
    const bool has_z = zo != nullptr && zo != Py_None;
    if (c.gamma_term && !has_z) return fail(PyExc_ValueError, "a nonzero gamma needs z");
    // With a complex y a real x is widened to complex. With a real y the flag asks for nothing, so
    // a complex x arrives unchanged and is refused by the type check further down.
    const Array x(vector_in(xo, "x", complex));
    if (!x) return nullptr;
    if (PyArray_DIM(x.get(), 0) != n_in)
        return fail(PyExc_ValueError, "x must have %lld elements for trans='%c' on a %lld x %lld operator, not %lld",
                    n_in, "NTH"[static_cast<int>(trans)], static_cast<long long>(op.rows()),
                    static_cast<long long>(op.cols()), static_cast<long long>(PyArray_DIM(x.get(), 0)));
    Array z;
    if (has_z) {
        z.reset(vector_in(zo, "z", complex));
        if (!z || !same_length(z.get(), y, "z", "y")) return nullptr;
    }
    // After the last conversion: the kinds and the memory y may not share.
    if (is_complex(x.get()) != complex || (z && is_complex(z.get()) != complex))
        return fail(PyExc_TypeError, "x and z must be real for a real y");
    const Extent ye = extent(y);
    const auto shares = [&](PyArrayObject* converted, PyObject* given) {
        return ye.overlaps(extent(converted)) || (PyArray_Check(given) && ye.overlaps(extent(as_array(given))));
    };
    if (shares(x.get(), xo)) return fail(PyExc_ValueError, "y must share no memory with x");
    if (z && shares(z.get(), zo)) return fail(PyExc_ValueError, "y must share no memory with z");
    // The combination only borrows z's data. The Array z declared above holds the memory until the
    // product has returned.
    if (c.gamma_term) c.z = doubles(z.get());
    const double* xd = doubles(x.get());
    double* yd = doubles_out(y);
    if (!call.unlocked([&](WorkerPool* pool) { op.fused(trans, xd, yd, c, !complex, pool); })) return nullptr;
    Py_RETURN_NONE;
}

// lanczos_step(v, prev, u, c_prev, s) -> (alpha, squares); see the module's
// doc string.
PyObject* operator_lanczos_step(OperatorCall& call, PyObject* vo, PyObject* po, PyObject* uo, double c_prev,
                                double s) {
    const CsrOperator& op = *call.self()->op;
    // u takes the place of the product and v that of its argument, and both must have the same
    // length, which only a square operator allows.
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
    const Array v(vector_in(vo, "v", complex));
    if (!v || !same_length(v.get(), u, "v", "u")) return nullptr;
    Array prev;
    // None stands for no previous vector, and the kernel then receives a null pointer in its
    // place. The argument itself cannot be left out, because the method takes its arguments by
    // position.
    if (po != Py_None) {
        prev.reset(vector_in(po, "prev", complex));
        if (!prev || !same_length(prev.get(), u, "prev", "u")) return nullptr;
    }
    // After the last conversion: the kinds and the memory u may not share.
    if (is_complex(v.get()) != complex || (prev && is_complex(prev.get()) != complex))
        return fail(PyExc_TypeError, "v and prev must have u's dtype");
    const Extent ue = extent(u);
    const auto shares = [&](PyArrayObject* converted, PyObject* given) {
        return ue.overlaps(extent(converted)) || (PyArray_Check(given) && ue.overlaps(extent(as_array(given))));
    };
    if (shares(v.get(), vo) || (prev && shares(prev.get(), po)))
        return fail(PyExc_ValueError, "u must share no memory with v or prev");
    const double* pd = prev ? doubles(prev.get()) : nullptr;
    // Filled while the interpreter lock is released, then returned as a tuple of two floats. The
    // new vector itself is left in the caller's u.
    LanczosSums r;
    const auto work = [&](WorkerPool* pool) {
        r = lanczos_step(op, complex, doubles(v.get()), pd, doubles_out(u), c_prev, s, pool);
    };
    if (!call.unlocked(work)) return nullptr;
    return Py_BuildValue("(dd)", r.alpha, r.squares);
}

PyObject* operator_get_shape(PyObject* o, void*) {
    const CsrOperator& op = *reinterpret_cast<OperatorObject*>(o)->op;
    // The N codes hand the new integers over to the tuple, so they must not be released here.
    return Py_BuildValue("(NN)", new_int(op.rows()), new_int(op.cols()));
}
PyObject* operator_get_nnz(PyObject* o, void*) {
    return new_int(reinterpret_cast<OperatorObject*>(o)->op->entries());
}
PyObject* operator_get_index_bytes(PyObject* o, void*) {
    return PyLong_FromLong(reinterpret_cast<OperatorObject*>(o)->op->index_bytes());
}
PyObject* operator_get_dtype(PyObject* o, void*) {
    const bool complex = reinterpret_cast<OperatorObject*>(o)->op->complex();
    return reinterpret_cast<PyObject*>(PyArray_DescrFromType(complex ? NPY_CDOUBLE : NPY_DOUBLE));
}
// Returns the Workers object itself with a new reference. Passing it to another Operator makes the
// two share one pool and follow each other's set_workers.
PyObject* operator_get_pool(PyObject* o, void*) {
    PyObject* w = reinterpret_cast<OperatorObject*>(o)->workers;
    Py_INCREF(w);
    return w;
}

// ---------------------------------------------------------------- exponential

// exp(t H), whole (full) or its first column (into `out` when given).
PyObject* exponential(PyObject* ho, PyObject* to, PyObject* oo, bool full) {
    zcomplex t{1.0, 0.0};
    bool t_complex = false;
    if (to != nullptr && !scalar(to, "t", t, t_complex)) return nullptr;
    // H is always taken as complex and in column order, whatever the caller gave, so there is one
    // routine for real and complex input and the result is complex too.
    const Array h(number_array(ho, "H", true, NPY_ARRAY_FARRAY_RO));
    if (!h) return nullptr;
    PyArrayObject* ha = h.get();
    if (PyArray_NDIM(ha) != 2 || PyArray_DIM(ha, 0) != PyArray_DIM(ha, 1))
        return fail(PyExc_ValueError, "H must be a square 2-D array");
    const long long m = PyArray_DIM(ha, 0);
    Array out;
    if (oo == nullptr || oo == Py_None) {
        // Both sizes are m, and a call for the first column uses only the first of them. For the
        // whole matrix the last argument asks for column order, the same as that of H.
        npy_intp dims[2] = {static_cast<npy_intp>(m), static_cast<npy_intp>(m)};
        out.reset(as_array(PyArray_EMPTY(full ? 2 : 1, dims, NPY_CDOUBLE, 1)));
        if (!out) return nullptr;
    } else {
        // Reached only for the first column, since expm passes no out. The check for one length m
        // would not fit a square result.
        PyArrayObject* o = vector_out(oo, "out");
        if (o == nullptr) return nullptr;
        if (!is_complex(o) || PyArray_DIM(o, 0) != m)
            return fail(PyExc_ValueError, "out must be a complex128 array of length %lld", m);
        if (extent(o).overlaps(extent(ha))) return fail(PyExc_ValueError, "out must share no memory with H");
        Py_INCREF(oo);
        out.reset(o);
    }
    pade::Status status = pade::Status::ok;
    double norm = 0.0;
    const auto* hd = static_cast<const zcomplex*>(PyArray_DATA(ha));
    auto* od = static_cast<zcomplex*>(PyArray_DATA(out.get()));
    // No pool is involved, so this calls run_unlocked directly rather than through a Call. A false
    // return means an error in running the work; a refusal by the routine itself comes back in
    // status.
    if (!run_unlocked([&] { status = pade::exponential(m, hd, t, full, od, &norm); }))
        return nullptr;
    switch (status) {
        case pade::Status::ok:
            return out.release();
        case pade::Status::order_too_large:
            return fail(PyExc_ValueError, "H of order %lld is too large: zgpadm_'s workspace holds order %lld at most",
                        m, static_cast<long long>(pade::max_order));
        case pade::Status::not_finite:
            return fail(PyExc_ValueError, "H and t must be finite");
        // Leaves the switch for the message after it, so the function still ends in a return after
        // the last case. The message shows the norm that the routine stored through its last
        // argument.
        case pade::Status::norm_too_large:
            break;
    }
    return fail(PyExc_ValueError, "|t| ||H||_inf = %g is too large for the exponential (limit %g)", norm,
                pade::huge_norm);
}

PyObject* expm(ModuleCall&, PyObject* ho, PyObject* to) { return exponential(ho, to, nullptr, true); }
PyObject* expm_first_column(ModuleCall&, PyObject* ho, PyObject* to, PyObject* oo) {
    return exponential(ho, to, oo, false);
}

// ---------------------------------------------------------------- tables

PyMethodDef operator_methods[] = {
    keywords<operator_matvec, "O|OO:matvec", "x", "out", "trans">("matvec", docs::matvec),
    single<set_workers<OperatorObject>>("set_workers", docs::set_workers),
    keywords<operator_fused, "OOOO|OOO:fused", "x", "y", "alpha", "beta", "z", "gamma", "trans">("fused",
                                                                                            docs::fused),
    positional<operator_lanczos_step, "OOOdd:lanczos_step">("lanczos_step", docs::lanczos_step),
    {nullptr, nullptr, 0, nullptr},
};

// A read-only attribute.
PyGetSetDef attribute(const char* name, getter get, const char* doc) {
    // The null setter makes Python refuse assignment to the attribute. The casts are needed
    // because older Python headers declare these fields as plain char pointers.
    return {const_cast<char*>(name), get, nullptr, const_cast<char*>(doc), nullptr};
}

// The entry workers gives the number of threads, while pool gives the object that owns them. The
// row of nulls ends the table for the interpreter.
PyGetSetDef operator_getset[] = {
    attribute("shape", operator_get_shape, "(rows, columns)"),
    attribute("nnz", operator_get_nnz, "number of stored entries"),
    attribute("dtype", operator_get_dtype, "numpy dtype of the values"),
    attribute("workers", get_workers<OperatorObject>, "threads of the products"),
    attribute("index_bytes", operator_get_index_bytes, "bytes of one stored column index (1, 2, 4 or 8)"),
    attribute("pool", operator_get_pool, "the Workers object of the products"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The letters of each format must follow the C++ parameters after the Call: O for an object, L for
// a long long. So "OLLO" matches V, lo, hi, u in mdot, and "OOOLL" matches u, c, V, lo, hi in
// maxpy.
PyMethodDef workers_methods[] = {
    single<set_workers<WorkersObject>>("set_workers", docs::set_workers),
    positional<dot, "OO:dot">("dot", docs::dot),
    single<norm>("norm", docs::norm),
    positional<axpy, "OOO:axpy">("axpy", docs::axpy),
    positional<scale, "OO:scale">("scale", docs::scale),
    keywords<combine, "OO|O:combine", "V", "c", "out">("combine", docs::combine),
    positional<combine_rows, "OOO:combine_rows">("combine_rows", docs::combine_rows),
    positional<mdot, "OLLO:mdot">("mdot", docs::mdot),
    positional<maxpy, "OOOLL:maxpy">("maxpy", docs::maxpy),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef workers_getset[] = {
    attribute("workers", get_workers<WorkersObject>, "number of threads"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Arguments after the bar may be left out and then arrive as null pointers, which exponential
// reads as t = 1 and as no out.
PyMethodDef module_methods[] = {
    keywords<expm, "O|O:expm", "H", "t">("expm", docs::expm),
    keywords<expm_first_column, "O|OO:expm_first_column", "H", "t", "out">("expm_first_column",
                                                                           docs::expm_first_column),
    {nullptr, nullptr, 0, nullptr},
};

binding::ModuleDefinition module_definition("tarnex_tools._native", docs::module, module_methods);

// Must run before any object of either type is made and before fill_module publishes them.
// PyType_Ready fills the slots left empty here from the base type. Neither type has the flag for
// subclasses, which the two constructors rely on when they ignore their type argument.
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

// Sets m.name = value, taking the new reference `value`; false with an
// error set.
bool add(PyObject* m, const char* name, PyObject* value) {
    // PyDict_SetItemString takes a reference of its own, so v releases the one passed in on
    // success and on failure alike. A null value, from a constructor that failed, gives false with
    // that constructor's error still set.
    const Ref<> v(value);
    return v && PyDict_SetItemString(PyModule_GetDict(m), name, v.get()) == 0;
}

// add releases the reference it is given, and the types are static objects that must never reach a
// count of zero. The extra reference is the one that add uses up.
PyObject* new_reference(PyTypeObject* type) {
    Py_INCREF(type);
    return reinterpret_cast<PyObject*>(type);
}

// The types, and the limits the module checks, which Python reads from here.
bool fill_module(PyObject* m) {
    // The chain stops at the first failure, so no later value is created while an error is
    // pending.
    return add(m, "Operator", new_reference(&operator_type)) &&
           add(m, "Workers", new_reference(&workers_type)) &&
           add(m, "MAX_WORKERS", new_int(max_workers)) &&
           add(m, "PADE_DEGREE", new_int(pade::degree)) &&
           add(m, "PADE_MAX_ORDER", new_int(pade::max_order)) &&
           add(m, "PADE_HUGE_NORM", PyFloat_FromDouble(pade::huge_norm));
}

// Creates and fills the module; null with an error set.  (Borrowed on 2.7,
// where the interpreter's module table holds the module.)
PyObject* initialise() {
    // Loads NumPy's table of C functions. It must come first, because every PyArray_ function
    // called through that table would otherwise go through a null pointer.
    if (_import_array() < 0) return nullptr;
    if (!ready_types()) return nullptr;
    PyObject* m = module_definition.create();
    if (m == nullptr) return nullptr;
    // The module already exists at this point, so a failure has to undo it before null is
    // returned. The earlier failures happen before there is anything to undo.
    if (!fill_module(m)) {
        binding::discard_module(m);
        return nullptr;
    }
    return m;
}

}  // namespace

}  // namespace tarnex::tools

extern "C" {
#if PY_MAJOR_VERSION >= 3
// The interpreter looks for PyInit_ followed by the last part of the module's name, here _native,
// which gives the double underscore.
TARNEX_EXPORT PyObject* PyInit__native() { return tarnex::tools::initialise(); }
#else
// Python 2 builds the name from init and _native and expects no return value. It finds a failure
// by the error left set, so the null from initialise can be dropped.
TARNEX_EXPORT void init_native() { tarnex::tools::initialise(); }
#endif
}
