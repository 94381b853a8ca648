#pragma once
/// Core of the Python binding layer: owned references, Python errors carried through C++ code,
/// the entry guard that turns every C++ failure into a Python exception, and instance borrows.
///
/// Every entry point runs on the thread that holds the interpreter lock, for the whole call.

#include <Python.h>

#include "lacc/thread_setup.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tarvolix::py {

// Python code that runs during a call (a user's `__index__`, a warning's output, a finaliser)
// can end the calling thread: at interpreter exit, a daemon thread that waits for the interpreter
// lock is ended with a forced unwind. That unwind must reach the thread's start, so nothing
// between Python code and an entry point may swallow it or be `noexcept`. It runs without the
// interpreter lock, so the references it passes are left to the process's end (`drop`).

/// Registers the mark of the interpreter's exit (an `atexit` callback, which runs before any
/// thread can be ended). Called once, at import.
void watch_exit();

namespace detail {
extern std::atomic<bool> exiting;
bool on_exit_thread() noexcept;
} // namespace detail

/// Releases a reference, except on a thread other than the one that runs the interpreter's exit
/// once the exit has begun: such a thread either still holds the lock for a moment or is being
/// ended without it, and a release without the lock races with the shutdown.
inline void drop(PyObject* p) {
    if (p == nullptr) return;
    if (detail::exiting.load(std::memory_order_acquire) && !detail::on_exit_thread()) return;
    Py_DECREF(p);
}

/// An owned (strong) reference, released when it goes out of scope.
class Ref {
  public:
    Ref() = default;
    /// Takes over `p`, which must be a new reference or null.
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) {
        drop(std::exchange(p_, std::exchange(o.p_, nullptr)));
        return *this;
    }
    // The release may run a finaliser, which may end the thread at exit.
    ~Ref() noexcept(false) { drop(p_); }

    PyObject* get() const noexcept { return p_; }
    /// Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

/// A Python exception on its way through C++ code to the entry point, which raises it again.
/// Holding it (rather than leaving the interpreter's indicator set) keeps the indicator clear
/// while destructors run during unwinding.
class Error {
  public:
    /// Takes the interpreter's pending exception. A failed call that left none gives SystemError
    /// "attempted to fetch exception but none was set".
    Error();
    Error(const Error& o) noexcept;
    Error& operator=(const Error&) = delete;
    ~Error();

    /// Makes this the interpreter's current exception; the object is empty afterwards.
    void restore();
    /// True when the exception is an instance of `type` (subclasses included).
    bool matches(PyObject* type) const noexcept;
    /// The exception instance (borrowed).
    PyObject* value() const noexcept { return value_; }

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

/// Throws the interpreter's pending exception as `Error`.
[[noreturn]] void throw_error();
/// Raises `type` with `text` as an `Error`.
[[noreturn]] void raise(PyObject* type, const char* text);

/// Owns the result of an interpreter call that returns a new reference; throws on null.
inline Ref own(PyObject* p) {
    if (p == nullptr) throw_error();
    return Ref(p);
}
/// Throws when an interpreter call returned its failure status (-1).
inline void check_status(int status) {
    if (status < 0) throw_error();
}

/// The type of the module's internal-failure exception, derived from BaseException and created
/// on first use. Null (with the Python error set) if it cannot be created.
PyObject* internal_failure_type();

/// Sets the Python error for the C++ exception being handled. Call only inside a catch block,
/// never for the forced unwind that ends a thread.
void set_error_from_current();

/// Writes the pending exception (a SystemError when none is set) to standard error and clears it.
void print_pending();

/// Runs the body of an entry point; a C++ failure of any kind becomes the Python error and the
/// null result. Only the forced unwind that ends the thread passes this point.
///
/// Any thread may call in, and its first call prepares it (`pool::prepare_thread`), so that
/// running out of memory later in the call raises MemoryError rather than ending the process.
/// Without the memory for that, the call raises MemoryError before it starts, throwing nothing.
template <class F>
PyObject* guard(F&& body) {
    if (!pool::prepare_thread()) [[unlikely]]
        return PyErr_NoMemory();
    try {
        PyObject* r = body();
        if (r == nullptr && !PyErr_Occurred()) Error().restore();
        return r;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

/// The wrong-type text: "'<type>' object cannot be converted to '<expected>'", as a TypeError.
[[noreturn]] void raise_wrong_type(PyObject* obj, const char* expected);

/// How a method borrows its instance.
enum class Borrow { exclusive, shared };

/// Holds a borrow of one instance for its lifetime. The flag is 0 when free, -1 while
/// exclusively borrowed and n > 0 while n shared borrows are held. It guards against re-entry
/// from Python code that runs during a call (a user's `__index__`, `__float__`, ...); other
/// threads are kept out by the interpreter lock.
class BorrowGuard {
  public:
    BorrowGuard(std::int64_t& flag, Borrow kind);
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    ~BorrowGuard() {
        if (kind_ == Borrow::exclusive)
            flag_ = 0;
        else
            --flag_;
    }

  private:
    std::int64_t& flag_;
    Borrow kind_;
};

} // namespace tarvolix::py
