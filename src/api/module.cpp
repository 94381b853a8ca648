// Module initialisation: the module object and its classes, the mark of the interpreter's exit,
// and the set-up each worker thread runs as the pool starts.
#include "api/classes.h"
#include "api/py/core.h"
#include "elems/kernels.h"
#include "lacc/pool.h"

namespace tarvolix {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarvolix", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

struct ClassEntry {
    const char* name;
    PyTypeObject* (*type)();
};

// Added in this order; `__all__` lists them in the same order.
constexpr ClassEntry classes[] = {
    {"Arena", &api::arena_type},
    {"Nexus", &api::nexus_type},
};

void add_class(PyObject* module, const ClassEntry& c) {
    PyObject* type = reinterpret_cast<PyObject*>(c.type());
    py::Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_error();
        PyErr_Clear();
        all = py::own(PyList_New(0));
        py::check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    py::Ref name = py::own(PyUnicode_FromString(c.name));
    py::check_status(PyList_Append(all.get(), name.get()));
    py::check_status(PyObject_SetAttrString(module, c.name, type));
}

} // namespace

} // namespace tarvolix

PyMODINIT_FUNC PyInit_tarvolix(void) {
    using namespace tarvolix;
    pool::set_thread_setup(&prepare_kernel_scratch);
    return py::guard([] {
        // 1013 is the C API version the module is built against.
        py::Ref module = py::own(PyModule_Create2(&module_def, 1013));
        py::watch_exit();
        for (const ClassEntry& c : classes) add_class(module.get(), c);
        return module.release();
    });
}
