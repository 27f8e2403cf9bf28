// placeholder, replaced by the module's initialisation
#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "tarnex", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarnex() { return PyModule_Create(&def); }
