#pragma once
/// Conversions between Python values and native values.
///
/// `From<T>::convert(obj)` makes a native T from a Python object or raises `Error`. The kinds:
///   std::uint64_t          index protocol; negative or >= 2^64: OverflowError
///   std::int32_t           index protocol; outside the 32-bit range: OverflowError
///   double                 float protocol (ints and `__index__` objects too)
///   std::vector<T>         any sequence (not dict or set), read by iteration
///   std::array<T, N>       a sequence of length exactly N, read by index
///   std::pair / std::tuple a tuple (or subclass) of exactly that many items
///   std::unordered_set<T>  a set or set subclass (frozenset refused)
///   std::unordered_map     a dict or dict subclass; a later duplicate key replaces the earlier
/// A class with an instance converter specialises `From` itself (see arena_type.h).
///
/// `to_py(value)` makes the Python result; see `made` for how a failure there ends the call.

#include "api/py/core.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarvolix::py {

template <class T>
struct From;

template <>
struct From<std::uint64_t> {
    static std::uint64_t convert(PyObject* obj);
};

template <>
struct From<std::int32_t> {
    static std::int32_t convert(PyObject* obj);
};

template <>
struct From<double> {
    static double convert(PyObject* obj);
};

/// Raises the wrong-type TypeError, expected type "Sequence", unless `obj` passes the sequence
/// check (lists, tuples, ranges; not dicts or sets).
void require_sequence(PyObject* obj);
/// The length of a sequence argument of fixed size `n`; another length is the ValueError
/// "expected a sequence of length n (got m)".
void require_length(PyObject* obj, std::size_t n);
/// Raises the tuple-length ValueError unless `obj` is a tuple of `n` items.
void require_tuple(PyObject* obj, std::size_t n);
/// The length of a sequence as a size hint; a failure to tell is dropped and gives 0.
std::size_t length_hint(PyObject* obj);

/// Calls f(item) for each item that iterating `obj` yields; the item is borrowed for the call.
template <class F>
void for_each_item(PyObject* obj, F&& f) {
    Ref it = own(PyObject_GetIter(obj));
    while (Ref item = Ref(PyIter_Next(it.get()))) f(item.get());
    if (PyErr_Occurred()) throw_error();
}

/// Calls f(item) for each member of a set or set subclass, in the interpreter's order.
template <class F>
void for_each_set_item(PyObject* obj, F&& f) {
    if (!PySet_Check(obj)) raise_wrong_type(obj, "PySet");
    for_each_item(obj, f);
}

/// Calls f(key, value) for each entry of a dict or dict subclass, in the interpreter's order.
/// The entries are taken up front, so Python code run by f cannot pull them away.
template <class F>
void for_each_dict_item(PyObject* obj, F&& f) {
    if (!PyDict_Check(obj)) raise_wrong_type(obj, "PyDict");
    Ref items = own(PyDict_Items(obj));
    Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GetItem(items.get(), i);
        if (pair == nullptr) throw_error();
        f(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1));
    }
}

template <class T>
struct From<std::vector<T>> {
    static std::vector<T> convert(PyObject* obj) {
        require_sequence(obj);
        std::vector<T> out;
        out.reserve(length_hint(obj));
        for_each_item(obj, [&](PyObject* item) { out.push_back(From<T>::convert(item)); });
        return out;
    }
};

template <class T, std::size_t N>
struct From<std::array<T, N>> {
    static std::array<T, N> convert(PyObject* obj) {
        require_sequence(obj);
        require_length(obj, N);
        std::array<T, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            Ref item = own(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i)));
            out[i] = From<T>::convert(item.get());
        }
        return out;
    }
};

template <class... Ts>
struct From<std::tuple<Ts...>> {
    static std::tuple<Ts...> convert(PyObject* obj) {
        require_tuple(obj, sizeof...(Ts));
        return items(obj, std::index_sequence_for<Ts...>{});
    }

  private:
    template <std::size_t... I>
    static std::tuple<Ts...> items(PyObject* obj, std::index_sequence<I...>) {
        // Braces fix the order: items are converted first to last.
        return std::tuple<Ts...>{From<Ts>::convert(PyTuple_GetItem(obj, I))...};
    }
};

template <class A, class B>
struct From<std::pair<A, B>> {
    static std::pair<A, B> convert(PyObject* obj) {
        auto [a, b] = From<std::tuple<A, B>>::convert(obj);
        return {std::move(a), std::move(b)};
    }
};

template <class T, class H, class E, class Al>
struct From<std::unordered_set<T, H, E, Al>> {
    static std::unordered_set<T, H, E, Al> convert(PyObject* obj) {
        std::unordered_set<T, H, E, Al> out;
        for_each_set_item(obj, [&](PyObject* item) { out.insert(From<T>::convert(item)); });
        return out;
    }
};

template <class K, class V, class H, class E, class Al>
struct From<std::unordered_map<K, V, H, E, Al>> {
    static std::unordered_map<K, V, H, E, Al> convert(PyObject* obj) {
        std::unordered_map<K, V, H, E, Al> out;
        for_each_dict_item(obj, [&](PyObject* key, PyObject* value) {
            K k = From<K>::convert(key);
            out.insert_or_assign(std::move(k), From<V>::convert(value));
        });
        return out;
    }
};

/// Converts the argument `name`; a TypeError is raised again as "argument '<name>': <text>".
/// Other exceptions pass unchanged.
template <class T>
T convert_arg(PyObject* obj, const char* name);

/// Replaces the TypeError in `e` by the same text with the argument prefix (and `e` as cause).
[[noreturn]] void raise_with_prefix(const Error& e, const char* name);

template <class T>
T convert_arg(PyObject* obj, const char* name) {
    try {
        return From<T>::convert(obj);
    } catch (const Error& e) {
        if (e.matches(PyExc_TypeError)) raise_with_prefix(e, name);
        throw;
    }
}

/// Checks the result of an interpreter call that makes a result object. On null, a MemoryError
/// ends the call as MemoryError "not enough memory to build the result", with nothing written;
/// any other exception goes to standard error and the call ends with the internal failure
/// "Python API call failed".
PyObject* made(PyObject* result);

/// Python results.
struct None {};
inline PyObject* to_py(None) {
    return made(Py_NewRef(Py_None));
}
inline PyObject* to_py(std::uint64_t v) {
    return made(PyLong_FromUnsignedLongLong(v));
}
inline PyObject* to_py(std::int32_t v) {
    return made(PyLong_FromLong(v));
}
inline PyObject* to_py(double v) {
    return made(PyFloat_FromDouble(v));
}
PyObject* new_list(std::size_t n);
void list_set(PyObject* list, std::size_t i, PyObject* item);

template <class T>
PyObject* to_py(const std::vector<T>& v);
template <class T, std::size_t N>
PyObject* to_py(const std::array<T, N>& v);

/// A list with one Python value per element, in order.
template <class Seq>
PyObject* to_py_list(const Seq& seq) {
    Ref list(new_list(seq.size()));
    std::size_t i = 0;
    for (const auto& v : seq) list_set(list.get(), i++, to_py(v));
    return list.release();
}
template <class T>
PyObject* to_py(const std::vector<T>& v) {
    return to_py_list(v);
}
template <class T, std::size_t N>
PyObject* to_py(const std::array<T, N>& v) {
    return to_py_list(v);
}

} // namespace tarvolix::py
