/*
 * Gets NumPy's array API table from the imported module, stores it in the pointer the binding
 * files share, and checks it by calling entries of the table itself. The first failed step sets
 * its own error, which is then printed and replaced by a single ImportError. The table may be used
 * only after a true return, since the pointer is stored before the versions are checked.
 */
#include "binding/numpy_api.h"

#include "binding/python_support.h"
#include "binding/numpy.h"

namespace tarnex::binding {

namespace {

constexpr unsigned int required_abi_version = 0x1000009;
constexpr unsigned int required_feature_version = 6;

// The version and byte-order queries are entries 0, 211 and 210 of the table.
unsigned int abi_version(void** api) { return reinterpret_cast<unsigned int (*)()>(api[0])(); }
unsigned int feature_version(void** api) {
    return reinterpret_cast<unsigned int (*)()>(api[211])();
}
int endianness(void** api) { return reinterpret_cast<int (*)()>(api[210])(); }

// Steps a to g; false with the specific error set when one fails.
bool take_table() {
    PyObject* multiarray = PyImport_ImportModule("numpy.core.multiarray");
    if (multiarray == nullptr) {
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        return false;
    }
    PyObject* table = PyObject_GetAttrString(multiarray, "_ARRAY_API");
    Py_DECREF(multiarray);
    if (table == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "_ARRAY_API not found");
        return false;
    }
    if (!is_table_wrapper(table)) {
        Py_DECREF(table);
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCObject object");
        return false;
    }
    numpy_api_table = static_cast<void**>(table_pointer(table));
    // The module's attribute still holds the wrapper, so the table pointer outlives this
    // reference.
    Py_DECREF(table);
    if (numpy_api_table == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return false;
    }
    const unsigned int abi = abi_version(numpy_api_table);
    // The ABI number must match exactly, because it stands for binary layout; the feature number
    // below is only a minimum, so 5 is refused and 7 passes.
    if (abi != required_abi_version) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version %x but this version of numpy is %x",
                     required_abi_version, abi);
        return false;
    }
    const unsigned int feature = feature_version(numpy_api_table);
    if (feature < required_feature_version) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against API version %x but this version of numpy is %x",
                     required_feature_version, feature);
        return false;
    }
    const int order = endianness(numpy_api_table);
    // NumPy answers 1 for little-endian and 0 for unknown; any other answer gets the second
    // message.
    if (order != 1) {
        PyErr_SetString(PyExc_RuntimeError,
                        order == 0 ? "FATAL: module compiled as unknown endian"
                                   : "FATAL: module compiled as little endian, but detected "
                                     "different endianness at runtime");
        return false;
    }
    return true;
}

}  // namespace

bool bind_numpy_api() {
    if (take_table()) return true;
    // Printing also clears the specific error, so it must come before the ImportError is set.
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    return false;
}

}  // namespace tarnex::binding
