// Module initialisation; the classes are added as they land.
#include <Python.h>

static PyModuleDef tarvolix_module = {
    PyModuleDef_HEAD_INIT, "tarvolix", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_tarvolix(void) {
    return PyModule_Create2(&tarvolix_module, 1013);
}
