/*
 * Provides the interpreter-facing core. It tracks interpreter exit and carries a fetched Python
 * exception through C++ unwinding as `Error`. Helpers set a Python exception and throw it.
 * `set_error_from_current`, called inside a catch handler, turns any caught C++ exception back
 * into a pending Python error. `BorrowGuard` enforces exclusive or shared access to an instance
 * through its borrow flag.
 */
#include "api/py/core.h"

#include "lacc/fail.h"

#include <exception>
#include <new>
#include <string>
#include <thread>

namespace tarvolix::py {

namespace detail {

std::atomic<bool> exiting{false};

namespace {

std::thread::id exit_thread;

// Registered with atexit by `watch_exit`. The thread id is written before the release store, so a
// reader that sees `exiting` true with acquire ordering also sees that id.
PyObject* mark_exit(PyObject*, PyObject*) {
    exit_thread = std::this_thread::get_id();
    exiting.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

} // namespace

bool on_exit_thread() noexcept {
    return std::this_thread::get_id() == exit_thread;
}

} // namespace detail

void watch_exit() {
    static PyMethodDef def = {"mark_exit", &detail::mark_exit, METH_NOARGS, nullptr};
    Ref atexit = own(PyImport_ImportModule("atexit"));
    Ref callback = own(PyCFunction_New(&def, nullptr));
    own(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
}

Error::Error() {
    PyErr_Fetch(&type_, &value_, &tb_);
    // With nothing pending, a SystemError is fetched instead, so an `Error` always holds an
    // exception type.
    if (type_ == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_Fetch(&type_, &value_, &tb_);
    }
    // Normalised, so that `value()` is always an exception instance.
    PyErr_NormalizeException(&type_, &value_, &tb_);
}

// The copy shares the same three objects and adds one reference to each; the traceback may be
// null.
Error::Error(const Error& o) noexcept : type_(o.type_), value_(o.value_), tb_(o.tb_) {
    Py_XINCREF(type_);
    Py_XINCREF(value_);
    Py_XINCREF(tb_);
}

Error::~Error() {
    drop(type_);
    drop(value_);
    drop(tb_);
}

void Error::restore() {
    PyErr_Restore(type_, value_, tb_);
    // PyErr_Restore takes over the references, so the fields are nulled to keep the destructor
    // from dropping them a second time.
    type_ = value_ = tb_ = nullptr;
}

bool Error::matches(PyObject* type) const noexcept {
    return type_ != nullptr && PyErr_GivenExceptionMatches(type_, type);
}

void throw_error() {
    throw Error();
}

void raise(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw Error();
}

void raise_wrong_type(PyObject* obj, const char* expected) {
    Ref qualname =
        own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    PyErr_Format(PyExc_TypeError, "'%S' object cannot be converted to '%s'", qualname.get(),
                 expected);
    throw Error();
}

PyObject* internal_failure_type() {
    // Created once and kept for the life of the process, like the class objects.
    static PyObject* type = nullptr;
    // If creation fails, the type stays null and creation is tried again on the next call.
    if (type == nullptr)
        type = PyErr_NewException("tarvolix.InternalFailure", PyExc_BaseException, nullptr);
    return type;
}

namespace {

void raise_internal(const char* text, std::size_t len) {
    PyObject* type = internal_failure_type();
    // On failure the error from creating the type or message is left pending in place of the
    // internal failure.
    if (type == nullptr) return;
    // "replace" keeps a message with invalid UTF-8 from failing to decode.
    PyObject* msg = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(len), "replace");
    if (msg == nullptr) return;
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}

} // namespace

void set_error_from_current() {
    try {
        // Rethrows the exception being handled, so this must run inside a catch block; each
        // handler leaves exactly one Python error pending.
        throw;
    } catch (Error& e) {
        e.restore();
    } catch (const InternalFailure& e) {
        raise_internal(e.text().data(), e.text().size());
    } catch (const OutOfMemory& e) {
        // Raised after unwinding, so whatever the failed call had built is freed by now.
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const PoolStartFailure& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        std::string_view text = e.what();
        raise_internal(text.data(), text.size());
    } catch (...) {
        std::string_view text = "unknown failure";
        raise_internal(text.data(), text.size());
    }
}

void print_pending() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    // The unraisable hook writes to standard error and, unlike PyErr_Print, never ends the
    // process on SystemExit.
    PyErr_WriteUnraisable(nullptr);
}

// The flag is -1 while exclusively borrowed, the number of shared borrows when positive, and 0
// when free. For example, two shared borrows leave 2, and an exclusive request then raises
// "Already borrowed".
BorrowGuard::BorrowGuard(std::int64_t& flag, Borrow kind) : flag_(flag), kind_(kind) {
    if (kind == Borrow::exclusive) {
        if (flag != 0) raise(PyExc_RuntimeError, "Already borrowed");
        flag = -1;
    } else {
        if (flag == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++flag;
    }
}

} // namespace tarvolix::py
