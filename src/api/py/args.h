#pragma once
/// Argument matching for the fast calling convention: positional arguments in an array, keyword
/// names in a tuple whose values follow the positional ones in the same array.

#include "api/py/core.h"

#include <cstddef>

namespace tarvolix::py {

/// The parameters of one constructor or method. Parameters [0, positional) may be given by
/// position or keyword, the rest by keyword only; parameters [0, required) must be given.
struct ArgSpec {
    const char* cls;          ///< class name, for the texts ("Arena")
    const char* func;         ///< method name ("add", "__new__")
    const char* const* names; ///< parameter names, `count` of them
    std::size_t count;
    std::size_t positional;
    std::size_t required;
    /// Interned copies of `names`, filled on first use; `count` slots.
    PyObject** interned;
};

/// Matches the arguments of a fast call to the parameters of `spec`. On return `out[i]` is a
/// borrowed reference to the argument of parameter i, or null when it was not given. Raises the
/// call's TypeError (too many positional arguments, multiple values, unexpected keyword, missing
/// arguments) as `Error`.
void parse(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           PyObject** out);

/// The same for the tuple-and-dict convention of a type's constructor slot. `kwargs` may be null.
void parse_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

} // namespace tarvolix::py
