// The Python module `tarnex`: its initialisation, its two definition tables
// (the routines and the store `cmat`) and the three routine wrappers.
//
// A wrapper converts `y` and then `x` to double-complex vectors (handing the
// caller's own storage over where it conforms), copies and checks what the
// product will follow in the store, runs the product over that copy under
// the interpreter lock, and returns None.  The result reaches the caller
// only through a handed-over `y`.
#define TARNEX_DEFINE_NUMPY_TABLE
#include "binding/numpy.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding/conversion.h"
#include "binding/fortran_objects.h"
#include "binding/numpy_api.h"
#include "binding/plan_errors.h"
#include "binding/python_support.h"
#include "common/export.h"
#include "sparse/product_plan.h"
#include "tarnex/sparse.h"

using namespace tarnex::binding;

namespace {

// ---------------------------------------------------------------- state

PyObject* tarnex_module = nullptr;
PyObject* tarnex_error = nullptr;

PyMethodDef f2py_module_methods[] = {{nullptr, nullptr, 0, nullptr}};
// No doc string here: fill_module sets __doc__.
ModuleDefinition tarnex_definition("tarnex", nullptr, f2py_module_methods);

// ---------------------------------------------------------------- texts

using tarnex::sparse::Layout;
using tarnex::sparse::layout_count;
using tarnex::sparse::layouts;

constexpr char module_version[] = "$Revision: $";

// The module's doc string: one line per routine, then the store.
std::string module_doc_text() {
    std::string doc = "This module 'tarnex' is auto-generated with f2py (version:2).\nFunctions:\n";
    for (const auto& l : layouts) doc += std::string("  ") + l.routine + "(x,y)\n";
    return doc + "COMMON blocks:\n  /cmat/ a(50000),ia(50000),ja(50000),nz,n\n.";
}

// The texts of one routine.
struct Routine {
    std::string format;    // argument parser format, with the routine's name
    std::string name;      // "tarnex.zgcoov"
    std::string x_failed;  // message when x cannot become a vector
    std::string y_failed;  // message when y cannot become a vector
    std::string doc;       // the signature the routine object's __doc__ shows
    explicit Routine(const char* routine)
        : format(std::string("OO:tarnex.") + routine),
          name(std::string("tarnex.") + routine),
          x_failed("failed in converting 1st argument `x' of " + name + " to C/Fortran array"),
          y_failed("failed in converting 2nd argument `y' of " + name + " to C/Fortran array"),
          doc(std::string("Function signature:\n  ") + routine +
              "(x,y)\nRequired arguments:\n"
              "  x : input rank-1 array('D') with bounds (*)\n"
              "  y : input rank-1 array('D') with bounds (*)") {}
};

// The texts of every routine, by layout.
const std::vector<Routine> routines = [] {
    std::vector<Routine> r;
    for (const auto& l : layouts) r.emplace_back(l.routine);
    return r;
}();

// ---------------------------------------------------------------- wrappers

using product_fn = void (*)(const tarnex_zcomplex*, tarnex_zcomplex*);

// The bytes of a complex128 vector's elements.
Extent bytes_of(PyArrayObject* v) {
    return byte_extent(PyArray_DATA(v), PyArray_SIZE(v) * std::int64_t{16});
}

// The call `routine(x, y)`:
//   layout                  in  the store layout the routine's product reads
//   capi_args, capi_keywds  in  the positional and keyword arguments
//   f2py_func               in  the exported product the routine table
//                               holds (not called: see below)
// Returns None, or null with an error set; an error leaves y untouched.
PyObject* call_product(Layout layout, PyObject* capi_args, PyObject* capi_keywds,
                       product_fn f2py_func) {
    const Routine& routine = routines[static_cast<int>(layout)];
    static const char* capi_kwlist[] = {"x", "y", nullptr};
    PyObject* x_capi = Py_None;
    PyObject* y_capi = Py_None;
    int f2py_success = 1;
    PyObject* capi_buildvalue = nullptr;

    if (!PyArg_ParseTupleAndKeywords(capi_args, capi_keywds, routine.format.c_str(),
                                     const_cast<char**>(capi_kwlist), &x_capi, &y_capi))
        return nullptr;

    const Ref<PyArrayObject> capi_y_tmp(to_complex_vector(y_capi, routine.name.c_str(), "y"));
    if (!capi_y_tmp) {
        // A null with no error set is the conversion's refusal of an empty
        // value of rank two or more: the routine reports it as tarnex.error.
        if (!PyErr_Occurred()) PyErr_SetString(tarnex_error, routine.y_failed.c_str());
        return nullptr;
    }
    const Ref<PyArrayObject> capi_x_tmp(to_complex_vector(x_capi, routine.name.c_str(), "x"));
    if (!capi_x_tmp) {
        if (!PyErr_Occurred()) PyErr_SetString(tarnex_error, routine.x_failed.c_str());
        return nullptr;
    }

    // Converting x was the last point where Python code could run (an
    // __array__ method, the __complex__ of a list element, a finaliser run
    // by the collector): it may have retyped, reshaped or reallocated y,
    // also a y that an __array__ method handed over.  From here to the end
    // of the product nothing calls back into Python or lets go of the
    // interpreter lock, so the y checked now is the y the product writes.
    PyArrayObject* y = capi_y_tmp.get();
    if (!conforms(y)) {
        PyErr_Format(tarnex_error, "%s: y changed while x was converted", routine.name.c_str());
        return nullptr;
    }
    // A y over the store would overwrite the matrix while the product reads it.
    if (bytes_of(y).overlaps(byte_extent(&cmat_, sizeof cmat_))) {
        PyErr_Format(tarnex_error, "%s: y overlaps the store cmat", routine.name.c_str());
        return nullptr;
    }
    // An x that shares memory with y is read from a private copy, so that
    // the product is that of the x the caller gave.  The copy is plain heap
    // memory: making it runs no Python code.  (x is contiguous: a handed-over
    // x conforms, and every other x is a new contiguous array.)
    PyArrayObject* x = capi_x_tmp.get();
    const double* x_data = static_cast<const double*>(PyArray_DATA(x));
    std::unique_ptr<double[]> x_copy;
    if (bytes_of(x).overlaps(bytes_of(y))) {
        const auto doubles = static_cast<std::size_t>(2 * PyArray_SIZE(x));
        x_copy.reset(new (std::nothrow) double[doubles]);
        if (!x_copy) return PyErr_NoMemory();
        std::memcpy(x_copy.get(), x_data, doubles * sizeof(double));
        x_data = x_copy.get();
    }

    const auto& kernels = tarnex::sparse::host_product_kernels();
    tarnex::sparse::PlanError fault;
    const tarnex::sparse::Plan* plan = tarnex::sparse::plan_product(
        layout, cmat_, PyArray_SIZE(x), PyArray_SIZE(y), kernels, fault);
    if (plan == nullptr) {
        raise_plan_error(fault, routine.name.c_str(), tarnex_error);
        return nullptr;
    }
    // f2py_func is the exported product, which follows the store itself.
    // From Python the same loop runs over the plan instead: another thread
    // may rewrite the store while the product runs, and the plan's indices
    // were checked against x and y.
    (void)f2py_func;
    tarnex::sparse::run_plan(layout, *plan, kernels, reinterpret_cast<const double*>(cmat_.a),
                             x_data, static_cast<double*>(PyArray_DATA(y)));

    // The wrapper's defined ending: a product that left an error pending
    // fails the call, and only a call without one builds its result (None).
    // Nothing the product does now can set one; the steps stay so that a
    // product that may (a callback, an allocation) needs no new ending.
    if (PyErr_Occurred()) f2py_success = 0;
    if (f2py_success) capi_buildvalue = Py_BuildValue("");
    return capi_buildvalue;
}

// The runtime calls a routine object's wrapper as
// wrapper(self, args, keywords, product).
template <Layout L>
PyObject* f2py_rout_tarnex(PyObject*, PyObject* capi_args, PyObject* capi_keywds,
                           product_fn f2py_func) {
    return call_product(L, capi_args, capi_keywds, f2py_func);
}

// ---------------------------------------------------------------- tables

using wrapper_fn = PyObject* (*)(PyObject*, PyObject*, PyObject*, product_fn);

FortranDataDef routine_def(const char* name, product_fn product, wrapper_fn wrapper, char* doc) {
    FortranDataDef def{};
    def.name = const_cast<char*>(name);
    def.rank = -1;
    def.dims.d[0] = -1;
    def.type = 0;
    def.data = reinterpret_cast<char*>(product);
    // The runtime stores the wrapper in the initialiser field and calls it back
    // with the wrapper's own signature.
    def.func = reinterpret_cast<f2py_init_func>(reinterpret_cast<void (*)()>(wrapper));
    def.doc = doc;
    return def;
}

FortranDataDef member_def(const char* name, int rank, npy_intp dim, int type) {
    FortranDataDef def{};
    def.name = const_cast<char*>(name);
    def.rank = rank;
    def.dims.d[0] = dim;
    def.type = type;
    return def;
}

// One entry per layout, in the order of the layout table, and the end mark.
template <std::size_t... L>
std::array<FortranDataDef, layout_count + 1> routine_table(std::index_sequence<L...>) {
    return {routine_def(layouts[L].routine, layouts[L].exported,
                        f2py_rout_tarnex<static_cast<Layout>(L)>,
                        const_cast<char*>(routines[L].doc.c_str()))...,
            FortranDataDef{}};
}
std::array<FortranDataDef, layout_count + 1> f2py_routine_defs =
    routine_table(std::make_index_sequence<layout_count>{});

constexpr int store_entries = TARNEX_CMAT_CAPACITY;
FortranDataDef f2py_cmat_def[] = {
    member_def("a", 1, store_entries, NPY_CDOUBLE),
    member_def("ia", 1, store_entries, NPY_INT),
    member_def("ja", 1, store_entries, NPY_INT),
    member_def("nz", 0, -1, NPY_INT),
    member_def("n", 0, -1, NPY_INT),
    FortranDataDef{},
};

// Receives the addresses of the store's members from f2pyinitcmat_.
void f2py_setup_cmat(char* a, char* ia, char* ja, char* nz, char* n) {
    f2py_cmat_def[0].data = a;
    f2py_cmat_def[1].data = ia;
    f2py_cmat_def[2].data = ja;
    f2py_cmat_def[3].data = nz;
    f2py_cmat_def[4].data = n;
}

void f2py_init_cmat() { f2pyinitcmat_(f2py_setup_cmat); }

// ---------------------------------------------------------------- initialisation

// Fills the module's namespace once NumPy's table is bound: __version__ and
// __doc__, the exception class (kept out of the namespace), one routine
// object per entry of the routine table, and last the store object `cmat`.
bool fill_module(PyObject* d) {
    const Ref<PyObject> version(text(module_version));
    if (!version || PyDict_SetItemString(d, "__version__", version.get()) < 0) return false;
    const Ref<PyObject> doc(text(module_doc_text().c_str()));
    if (!doc || PyDict_SetItemString(d, "__doc__", doc.get()) < 0) return false;

    tarnex_error = new_exception("tarnex.error");
    if (tarnex_error == nullptr) return false;

    for (FortranDataDef* def = f2py_routine_defs.data(); def->name != nullptr; ++def) {
        const Ref<PyObject> routine(new_routine_object(def));
        if (!routine || PyDict_SetItemString(d, def->name, routine.get()) < 0) return false;
    }

    const Ref<PyObject> cmat(PyFortranObject_New(f2py_cmat_def, f2py_init_cmat));
    return cmat && F2PyDict_SetItemString(d, const_cast<char*>("cmat"), cmat.get()) == 0;
}

// The import: create the module, make the runtime's attribute type ready
// (with this module's hooks), bind NumPy's array API table and check its
// versions, then fill the namespace.  Returns the module, or null with the
// import's error set.
PyObject* initialise() {
    PyObject* m = tarnex_definition.create();
    if (m == nullptr) return nullptr;
    tarnex_module = m;

    set_type(&PyFortran_Type, &PyType_Type);
    install_attribute_hooks();
    if (PyType_Ready(&PyFortran_Type) < 0) return nullptr;

    if (!bind_numpy_api()) return nullptr;
    // The import's defined check: a binding that reported success with an
    // error pending (NumPy's own import can leave one) still fails the
    // import, with the message the module has always given.
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError,
                        "can't initialize module tarnex (failed to import numpy)");
        return nullptr;
    }
    if (!fill_module(PyModule_GetDict(m))) return nullptr;
    return m;
}

}  // namespace

extern "C" {

// Number of elements of `var` (d = -1) or the length of its axis d
// (1 <= d <= rank); otherwise a diagnostic on standard error and 0.
TARNEX_EXPORT int f2py_size(PyArrayObject* var, int d) {
    if (d == -1) return static_cast<int>(PyArray_SIZE(var));
    const int rank = PyArray_NDIM(var);
    if (d >= 1 && d <= rank) return static_cast<int>(PyArray_DIM(var, d - 1));
    std::fprintf(stderr,
                 "f2py_size: 2nd argument value=%d fails to satisfy 1<=value<=%d. Result will be "
                 "0.\n",
                 d, rank);
    return 0;
}

#if PY_MAJOR_VERSION >= 3
TARNEX_EXPORT PyObject* PyInit_tarnex() {
    PyObject* m = initialise();
    if (m == nullptr) {
        discard_module(tarnex_module);
        tarnex_module = nullptr;
    }
    return m;
}
#else
// The interpreter looks for a pending error to tell a failed import; the
// module object stays in its module table either way.
TARNEX_EXPORT void inittarnex() { initialise(); }
#endif

}  // extern "C"
