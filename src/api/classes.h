#pragma once
/// The Python classes of the module. Each getter returns the class object, creating it on first
/// use; a class the interpreter refuses ends with an internal failure.

#include <Python.h>

namespace tarvolix::api {

PyTypeObject* arena_type();
PyTypeObject* nexus_type();

} // namespace tarvolix::api
