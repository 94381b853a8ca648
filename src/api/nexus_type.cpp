// Placeholder for the Python class `Nexus` until the mesh model is bound: the class exists with
// no methods and cannot be instantiated. Replace this file with the real class.
#include "api/classes.h"
#include "api/py/cls.h"

namespace tarvolix {

namespace {

struct Empty {};
struct NexusClass {
    using Value = Empty;
    static constexpr char name[] = "Nexus";
};
using Cls = py::Class<NexusClass>;

PyObject* refuse_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "Nexus is not available in this build");
    return nullptr;
}

PyMethodDef methods[] = {{}};

} // namespace

PyTypeObject* api::nexus_type() {
    return Cls::type(&refuse_new, methods);
}

} // namespace tarvolix
