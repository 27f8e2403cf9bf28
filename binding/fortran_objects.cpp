#include "binding/fortran_objects.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "binding/python_support.h"

namespace tarnex::binding {

namespace {

getattrfunc runtime_getattr = nullptr;
setattrfunc runtime_setattr = nullptr;

PyFortranObject* as_fortran(PyObject* obj) { return reinterpret_cast<PyFortranObject*>(obj); }

// One definition's line of the doc text.
std::string doc_line(const FortranDataDef& def) {
    std::string line = def.name;
    line += " - ";
    if (def.rank == -1) {
        line += def.doc != nullptr ? def.doc : "no docs available";
    } else {
        PyArray_Descr* d = PyArray_DescrFromType(def.type);
        line += '\'';
        line += d->type;
        line += "'-";
        Py_DECREF(d);
        if (def.rank > 0) {
            line += "array(";
            for (int i = 0; i < def.rank; ++i) {
                if (i > 0) line += ',';
                line += std::to_string(static_cast<long long>(def.dims.d[i]));
            }
            line += ')';
        } else {
            line += "scalar";
        }
    }
    line += '\n';
    return line;
}

// New reference to the object's doc text, made once and kept in its dictionary.
PyObject* object_doc(PyFortranObject* fp) {
    if (PyObject* held = PyDict_GetItemString(fp->dict, "__doc__")) {
        Py_INCREF(held);
        return held;
    }
    std::string text;
    for (int i = 0; i < fp->len; ++i) text += doc_line(fp->defs[i]);
    PyObject* doc = binding::text(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (doc == nullptr) return nullptr;
    if (PyDict_SetItemString(fp->dict, "__doc__", doc) < 0) {
        Py_DECREF(doc);
        return nullptr;
    }
    return doc;
}

// The data member of `fp` called `name`, or null.
const FortranDataDef* find_member(PyFortranObject* fp, const char* name) {
    for (int i = 0; i < fp->len; ++i)
        if (fp->defs[i].rank != -1 && std::strcmp(fp->defs[i].name, name) == 0)
            return &fp->defs[i];
    return nullptr;
}

// The runtime keeps a member's array in the object's dictionary only; once
// that entry is gone (`cmat.__dict__.clear()`) its lookup ends without
// setting an error, which the interpreter would report as a SystemError.
PyObject* fortran_getattr(PyObject* self, char* name) {
    PyFortranObject* fp = as_fortran(self);
    if (fp->dict != nullptr && std::strcmp(name, "__doc__") == 0) return object_doc(fp);
    PyObject* result = runtime_getattr(self, name);
    if (result == nullptr && !PyErr_Occurred()) {
        if (find_member(fp, name) != nullptr)
            PyErr_Format(PyExc_AttributeError,
                         "the array of the store member %s was removed from __dict__", name);
        else
            PyErr_Format(PyExc_AttributeError, "fortran object has no attribute '%s'", name);
    }
    return result;
}

// Writes the pending exception's text as one line on standard error,
// leaving the exception set.  Trailing line feeds of the runtime's message
// (older runtimes end their shape messages with one) are left out.
void report_refusal(const char* member) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
    const char* message = text != nullptr ? text_chars(text) : nullptr;
    std::string line = message != nullptr && *message != '\0' ? message : "wrong size";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    std::fprintf(stderr, "cmat.%s: value refused: %s\n", member, line.c_str());
    std::fflush(stderr);
    Py_XDECREF(text);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// Objects come from PyObject_New, so they go back through PyObject_Del.
// (NumPy 1.16's runtime hands them to PyMem_Del, which on CPython 2.7 is
// the C library's free: the interpreter aborts when it releases the
// module's objects at exit.)
void fortran_dealloc(PyObject* self) {
    Py_XDECREF(as_fortran(self)->dict);
    PyObject_Del(self);
}

PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

// Refuses an assignment to `member`: sets ValueError with the text of
// `format` and reports it on standard error.
template <typename... Args>
void refuse(const char* member, const char* format, Args... args) {
    PyErr_Format(PyExc_ValueError, format, args...);
    report_refusal(member);
}

// New reference to `value` as an array of the member's type and shape,
// ready for the runtime's copy; null with an error set (and reported on
// standard error for a value of the wrong size).
PyObject* member_value(const FortranDataDef& member, const char* name, PyObject* value) {
    // Cast to the member's element type here, so that what the runtime sees
    // afterwards can only be refused for its size.
    PyObject* converted = PyArray_FromAny(value, PyArray_DescrFromType(member.type), 0, 0,
                                          NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST, nullptr);
    if (converted == nullptr) return nullptr;
    // A value of another element count is refused here: the runtime's own
    // size message is built in a buffer it leaves uninitialised (NumPy 1.26).
    npy_intp expected = 1;
    for (int i = 0; i < member.rank; ++i) expected *= member.dims.d[i];
    const npy_intp got = PyArray_SIZE(as_array(converted));
    // At most `rank` axes may be longer than 1 (a column or a row of 50000
    // for an array member, [[5]] for a scalar one): any other layout has no
    // one order of elements.
    int long_axes = 0;
    for (int i = 0; i < PyArray_NDIM(as_array(converted)); ++i)
        if (PyArray_DIM(as_array(converted), i) != 1) ++long_axes;
    if (got != expected || long_axes > member.rank) {
        Py_DECREF(converted);
        if (got != expected)
            refuse(name, "expected %zd elements, got %zd", static_cast<Py_ssize_t>(expected),
                   static_cast<Py_ssize_t>(got));
        else
            refuse(name, "expected %zd elements along one axis, got %d axes longer than 1",
                   static_cast<Py_ssize_t>(expected), long_axes);
        return nullptr;
    }
    // The runtime copies as many elements as the member's dimensions give
    // over the value's axes, so a value of another rank (whose extra axes
    // meet the member's zero dimensions) would copy none: it is given the
    // member's own shape.
    PyArray_Dims shape{const_cast<npy_intp*>(member.dims.d), member.rank};
    PyObject* shaped = PyArray_Newshape(as_array(converted), &shape, NPY_FORTRANORDER);
    Py_DECREF(converted);
    if (shaped == nullptr) return nullptr;
    // The runtime's copy is a memcpy: a value that lies over the member's
    // own memory (`cmat.a = cmat.a`) is copied out first.
    const auto from = reinterpret_cast<std::uintptr_t>(PyArray_DATA(as_array(shaped)));
    const auto into = reinterpret_cast<std::uintptr_t>(member.data);
    const auto bytes = static_cast<std::uintptr_t>(expected * PyArray_ITEMSIZE(as_array(shaped)));
    if (from < into + bytes && into < from + bytes) {
        PyObject* copy = PyArray_NewCopy(as_array(shaped), NPY_FORTRANORDER);
        Py_DECREF(shaped);
        shaped = copy;
    }
    return shaped;
}

int fortran_setattr(PyObject* self, char* name, PyObject* value) {
    PyFortranObject* fp = as_fortran(self);
    const FortranDataDef* member = find_member(fp, name);
    if (member == nullptr || member->data == nullptr) return runtime_setattr(self, name, value);
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "cannot delete the store member %s", name);
        return -1;
    }
    PyObject* shaped = member_value(*member, name, value);
    if (shaped == nullptr) return -1;
    const int rc = runtime_setattr(self, name, shaped);
    Py_DECREF(shaped);
    if (rc < 0) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "cmat.%s: value of the wrong size", name);
        report_refusal(name);
    }
    return rc;
}

}  // namespace

void install_attribute_hooks() {
    if (runtime_getattr == nullptr) {
        runtime_getattr = PyFortran_Type.tp_getattr;
        runtime_setattr = PyFortran_Type.tp_setattr;
        PyFortran_Type.tp_getattr = fortran_getattr;
        PyFortran_Type.tp_setattr = fortran_setattr;
        PyFortran_Type.tp_dealloc = fortran_dealloc;
    }
}

PyObject* new_routine_object(FortranDataDef* def) {
    PyObject* obj = PyFortranObject_NewAsAttr(def);
    if (obj == nullptr) return nullptr;
    PyObject* dict = as_fortran(obj)->dict;
    if (dict != nullptr && PyDict_GetItemString(dict, "__name__") != nullptr &&
        PyDict_DelItemString(dict, "__name__") < 0) {
        Py_DECREF(obj);
        return nullptr;
    }
    return obj;
}

}  // namespace tarnex::binding
