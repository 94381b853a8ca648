#pragma once
/// The Python class `Nexus`.

#include <Python.h>

namespace tarvolix {

/// The class object, created from its type specification on first use (borrowed reference;
/// null with the Python error set when the interpreter refuses the specification).
PyObject* nexus_type() noexcept;

} // namespace tarvolix
