/*
 * Defines the out-of-line converters and helpers that the templates in convert.h call. The scalar
 * converters read Python numbers through the index or float protocol. The require_* checks and
 * `length_hint` guard sequence arguments before items are read. `raise_with_prefix` rewrites an
 * argument's TypeError, keeping the original as its cause. `made` and the list helpers check
 * result-building calls: a MemoryError becomes `OutOfMemory`, and any other failure is printed and
 * ends the call as an internal failure.
 */
#include "api/py/convert.h"

#include "lacc/fail.h"

#include <limits>

namespace tarvolix::py {

std::uint64_t From<std::uint64_t>::convert(PyObject* obj) {
    // The index protocol accepts ints and objects with `__index__` but not floats.
    Ref index = own(PyNumber_Index(obj));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // All ones is both 2^64-1 and the error value, so only a pending error marks failure; a
    // negative int fails here with OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error();
    return v;
}

std::int32_t From<std::int32_t>::convert(PyObject* obj) {
    Ref index = own(PyNumber_Index(obj));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    // The flag covers values beyond long long; a value such as 2^31 fits long long but exceeds the
    // int32 maximum, so both checks are needed.
    if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        raise(PyExc_OverflowError, "Python int too large to convert to C int");
    return static_cast<std::int32_t>(v);
}

double From<double>::convert(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    // -1.0 is a valid float, so a pending error is the only sign of failure.
    if (v == -1.0 && PyErr_Occurred()) throw_error();
    return v;
}

void require_sequence(PyObject* obj) {
    if (!PySequence_Check(obj)) raise_wrong_type(obj, "Sequence");
}

void require_length(PyObject* obj, std::size_t n) {
    Py_ssize_t len = PySequence_Size(obj);
    if (len < 0) throw_error();
    if (static_cast<std::size_t>(len) != n) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length %zu (got %zd)", n, len);
        throw_error();
    }
}

void require_tuple(PyObject* obj, std::size_t n) {
    if (!PyTuple_Check(obj)) raise_wrong_type(obj, "PyTuple");
    Py_ssize_t len = PyTuple_Size(obj);
    if (len < 0) throw_error();
    if (static_cast<std::size_t>(len) != n) {
        PyErr_Format(PyExc_ValueError, "Expected tuple of length %zu, but got tuple of length %zd.",
                     n, len);
        throw_error();
    }
}

std::size_t length_hint(PyObject* obj) {
    Py_ssize_t len = PySequence_Size(obj);
    if (len < 0) {
        PyErr_Clear();
        return 0;
    }
    // Only a hint: a `__len__` that claims more than it yields must not cost a huge reservation.
    constexpr std::size_t cap = std::size_t{1} << 16;
    // A length of 10 reserves 10; a length of 100000 reserves 65536.
    return static_cast<std::size_t>(len) < cap ? static_cast<std::size_t>(len) : cap;
}

void raise_with_prefix(const Error& e, const char* name) {
    Ref text = own(PyObject_Str(e.value()));
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
    // Keep the original error as the cause, for the traceback.
    Error prefixed;
    PyObject* cause = e.value();
    // PyException_SetCause steals a reference, while `e` keeps its own, so one is added first.
    Py_XINCREF(cause);
    PyException_SetCause(prefixed.value(), cause);
    throw prefixed;
}

PyObject* made(PyObject* result) {
    if (result == nullptr) {
        // Running short of memory for a large result is an ordinary MemoryError: the partial
        // result is dropped on the way out and nothing is printed.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            throw OutOfMemory("not enough memory to build the result");
        }
        print_pending();
        fail("Python API call failed");
    }
    return result;
}

PyObject* new_list(std::size_t n) {
    return made(PyList_New(static_cast<Py_ssize_t>(n)));
}

void list_set(PyObject* list, std::size_t i, PyObject* item) {
    // A failed set leaves an error pending; passing null to `made` ends the call the same way a
    // failed constructor would.
    if (PyList_SetItem(list, static_cast<Py_ssize_t>(i), item) < 0) made(nullptr);
}

} // namespace tarvolix::py
