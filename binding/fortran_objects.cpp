#include "binding/fortran_objects.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "binding/generation.h"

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

PyObject* fortran_getattr(PyObject* self, char* name) {
    PyFortranObject* fp = as_fortran(self);
    if (fp->dict != nullptr && std::strcmp(name, "__doc__") == 0) return object_doc(fp);
    return runtime_getattr(self, name);
}

// The data member of `fp` called `name`, or null.
const FortranDataDef* find_member(PyFortranObject* fp, const char* name) {
    for (int i = 0; i < fp->len; ++i)
        if (fp->defs[i].rank != -1 && std::strcmp(fp->defs[i].name, name) == 0)
            return &fp->defs[i];
    return nullptr;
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

int fortran_setattr(PyObject* self, char* name, PyObject* value) {
    PyFortranObject* fp = as_fortran(self);
    const FortranDataDef* member = find_member(fp, name);
    if (member == nullptr || member->data == nullptr) return runtime_setattr(self, name, value);
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "cannot delete the store member %s", name);
        return -1;
    }
    // Cast to the member's element type here, so that what the runtime sees
    // afterwards can only be refused for its size.
    PyObject* converted = PyArray_FromAny(value, PyArray_DescrFromType(member->type), 0, 0,
                                          NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST, nullptr);
    if (converted == nullptr) return -1;
    // A value of another element count is refused here: the runtime's own
    // size message is built in a buffer it leaves uninitialised (NumPy 1.26).
    npy_intp expected = 1;
    for (int i = 0; i < member->rank; ++i) expected *= member->dims.d[i];
    const npy_intp got = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(converted));
    if (got != expected) {
        Py_DECREF(converted);
        PyErr_Format(PyExc_ValueError, "expected %zd elements, got %zd",
                     static_cast<Py_ssize_t>(expected), static_cast<Py_ssize_t>(got));
        report_refusal(name);
        return -1;
    }
    const int rc = runtime_setattr(self, name, converted);
    Py_DECREF(converted);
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
