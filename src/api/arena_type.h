#pragma once
/// The Python class `Arena` and the conversion of an `Arena` argument.

#include "api/classes.h"
#include "api/py/convert.h"
#include "lacc/arena.h"

namespace tarvolix::py {

/// An `Arena` argument becomes a deep copy of its tape, which shares nothing with the object
/// and holds no borrow of it once made. Anything else is the wrong-type TypeError ("Arena");
/// an instance whose method is running further up this thread is refused with RuntimeError
/// "Already mutably borrowed", since its tape may be half-way through a change.
template <>
struct From<Arena> {
    static Arena convert(PyObject* obj);
};

} // namespace tarvolix::py
