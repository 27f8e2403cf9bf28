// The wrappers of tarnex_tools._native's methods: one per call signature.
//
// A method is written as its own part alone,
//     PyObject* part(Context& call, A... arguments)
// where Context is made from the method's `self` (it finds the object's
// threads, say) and the A are the parsed arguments: PyObject* for "O",
// long long for "L", double for "d"; an optional argument the caller left
// out stays null (0).  The wrapper parses the arguments by the method's
// format and keywords, makes the Context and runs the part; the part
// converts and checks its arguments, runs the numerical work through
// run_unlocked and builds its result.  The table entries
//     single<part>(name, doc)                          f(x): METH_O
//     positional<part, "OO:name">(name, doc)           METH_VARARGS
//     keywords<part, "O|O:name", "x", "y">(name, doc)  METH_VARARGS | METH_KEYWORDS
// hold the wrappers.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <tuple>

#include "binding/python_support.h"

namespace tarnex::tools {

// Runs work() without the interpreter lock; false with MemoryError set
// when it ran out of memory (std::bad_alloc).
template <class Work>
bool run_unlocked(Work&& work) {
    bool no_memory = false;
    {
        const binding::Unlocked unlocked;
        try {
            work();
        } catch (const std::bad_alloc&) {
            no_memory = true;
        }
    }
    if (no_memory) PyErr_NoMemory();
    return !no_memory;
}

// A string as a template argument: an argument format or a keyword.
template <std::size_t N>
struct Text {
    char s[N];
    constexpr Text(const char (&t)[N]) { std::copy_n(t, N, s); }
};

template <auto Part>
struct Method;

template <class Context, class... A, PyObject* (*Part)(Context&, A...)>
struct Method<Part> {
    static PyObject* run(PyObject* self, A... a) {
        Context call(self);
        return Part(call, a...);
    }

    static PyObject* single(PyObject* self, PyObject* arg) { return run(self, arg); }

    template <Text Format>
    static PyObject* positional(PyObject* self, PyObject* args) {
        std::tuple<A...> a{};
        if (!std::apply([&](A&... v) { return PyArg_ParseTuple(args, Format.s, &v...); }, a)) return nullptr;
        return std::apply([&](A... v) { return run(self, v...); }, a);
    }

    template <Text Format, Text... Keywords>
    static PyObject* keywords(PyObject* self, PyObject* args, PyObject* kwds) {
        static const char* names[] = {Keywords.s..., nullptr};
        std::tuple<A...> a{};
        const auto parse = [&](A&... v) {
            return PyArg_ParseTupleAndKeywords(args, kwds, Format.s, const_cast<char**>(names), &v...);
        };
        if (!std::apply(parse, a)) return nullptr;
        return std::apply([&](A... v) { return run(self, v...); }, a);
    }
};

template <auto Part>
PyMethodDef single(const char* name, const char* doc) {
    return {name, Method<Part>::single, METH_O, doc};
}

template <auto Part, Text Format>
PyMethodDef positional(const char* name, const char* doc) {
    return {name, Method<Part>::template positional<Format>, METH_VARARGS, doc};
}

template <auto Part, Text Format, Text... Keywords>
PyMethodDef keywords(const char* name, const char* doc) {
    PyObject* (*f)(PyObject*, PyObject*, PyObject*) = Method<Part>::template keywords<Format, Keywords...>;
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_VARARGS | METH_KEYWORDS,
            doc};
}

}  // namespace tarnex::tools
