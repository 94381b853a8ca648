#pragma once
/// Python classes whose instances own one native value, and their entry points.
///
/// A class file names its class with a small traits struct and lists typed bodies in a table:
///
///     struct ArenaClass {
///         using Value = Arena;
///         static constexpr char name[] = "Arena";
///     };
///     using Cls = py::Class<ArenaClass>;
///
///     std::uint64_t add(Arena& tape, std::uint64_t arg0, std::uint64_t arg1);
///
///     PyMethodDef methods[] = {
///         Cls::method<"add", py::Borrow::exclusive, &add, "arg0", "arg1">(),
///         {},
///     };
///
/// A body takes the instance's value (`Value&`, or `const Value&` under a shared borrow) and
/// then one native argument per parameter; `From<T>` converts each argument and `to_py` the
/// result (`void` gives None). A method without parameters uses the no-argument convention.

#include "api/py/args.h"
#include "api/py/convert.h"
#include "lacc/fail.h"

#include <cstddef>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tarvolix::py {

/// A string usable as a template argument.
template <std::size_t N>
struct Name {
    char s[N];
    constexpr Name(const char (&a)[N]) {
        for (std::size_t i = 0; i < N; ++i) s[i] = a[i];
    }
};

/// The memory layout of an instance: the interpreter's header, the borrow flag, the value.
template <class T>
struct Object {
    PyObject ob_base;
    std::int64_t borrow;
    T value;
};

namespace detail {

template <class F>
struct Body;
template <class R, class V, class... A>
struct Body<R (*)(V&, A...)> {
    using Ret = R;
    using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class V, class... A>
struct Body<R (*)(V&, A...) noexcept> : Body<R (*)(V&, A...)> {};

template <class R, class... A>
struct Make;
template <class R, class... A>
struct Make<R (*)(A...)> {
    using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct Make<R (*)(A...) noexcept> : Make<R (*)(A...)> {};

/// Converts the arguments in parameter order, stopping at the first failure, and runs `f` on
/// them.
template <class Args, class F, std::size_t... I>
decltype(auto) with_args(PyObject* const* slots, const char* const* names, F&& f,
                         std::index_sequence<I...>) {
    // A braced list is evaluated first to last, so the conversions run in parameter order.
    Args args{convert_arg<std::tuple_element_t<I, Args>>(slots[I], names[I])...};
    return f(std::get<I>(std::move(args))...);
}

template <class R, class F>
PyObject* result(F&& f) {
    if constexpr (std::is_void_v<R>) {
        f();
        return to_py(None{});
    } else {
        return to_py(f());
    }
}

template <std::size_t N>
struct Names {
    const char* p[N];
};

} // namespace detail

template <class C>
class Class {
  public:
    using Value = typename C::Value;
    using Obj = Object<Value>;
    static_assert(std::is_nothrow_move_constructible_v<Value>);

    /// The class object, created from the constructor slot and the method table (which must
    /// outlive the process) on the first call. A class the interpreter refuses writes its
    /// error to standard error and ends with the internal failure
    /// "An error occurred while initializing class <name>".
    static PyTypeObject* type(newfunc tp_new, PyMethodDef* methods) {
        if (type_ == nullptr) type_ = create(tp_new, methods);
        return type_;
    }

    /// The class object if it exists yet, else null.
    static PyTypeObject* existing() noexcept { return type_; }

    /// True when `obj` is an instance of this class.
    static bool is_instance(PyObject* obj) noexcept {
        return type_ != nullptr && PyObject_TypeCheck(obj, type_);
    }

    /// The instance behind `obj`, or the wrong-type TypeError naming this class.
    static Obj& self(PyObject* obj) {
        if (!is_instance(obj)) raise_wrong_type(obj, C::name);
        return *reinterpret_cast<Obj*>(obj);
    }

    /// A method-table entry: name, borrow kind, body and parameter names.
    template <Name N, Borrow B, auto F, Name... P>
    static PyMethodDef method() {
        using M = Method<N, B, F, P...>;
        if constexpr (sizeof...(P) == 0)
            return {N.s, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::noargs)),
                    METH_NOARGS, nullptr};
        else
            return {N.s, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::fast)),
                    METH_FASTCALL | METH_KEYWORDS, nullptr};
    }

    /// A constructor slot that ignores its arguments and builds the value with `Make()`.
    template <auto Make>
    static PyObject* new_ignoring_args(PyTypeObject* sub, PyObject*, PyObject*) {
        return guard([&] { return adopt(sub, Make()); });
    }

    /// A constructor slot that parses its arguments as `<name>.__new__` and builds the value
    /// with `Make(args...)`.
    template <auto Make, Name... P>
    static PyObject* new_with_args(PyTypeObject* sub, PyObject* args, PyObject* kwargs) {
        using Args = typename detail::Make<decltype(Make)>::Args;
        static_assert(std::tuple_size_v<Args> == sizeof...(P));
        static constexpr detail::Names<sizeof...(P)> names{{P.s...}};
        static PyObject* interned[sizeof...(P)] = {};
        static const ArgSpec spec{C::name,      "__new__",    names.p, sizeof...(P),
                                  sizeof...(P), sizeof...(P), interned};
        return guard([&] {
            PyObject* slots[sizeof...(P)];
            parse_tuple(spec, args, kwargs, slots);
            return adopt(sub, detail::with_args<Args>(slots, names.p, Make,
                                                      std::index_sequence_for<decltype(P)...>{}));
        });
    }

  private:
    static inline PyTypeObject* type_ = nullptr;

    template <Name N, Borrow B, auto F, Name... P>
    struct Method {
        using Sig = detail::Body<decltype(F)>;
        using Args = typename Sig::Args;
        static_assert(std::tuple_size_v<Args> == sizeof...(P), "one name per parameter");
        static constexpr detail::Names<sizeof...(P) + 1> names{{P.s..., nullptr}};
        static inline PyObject* interned[sizeof...(P) + 1] = {};
        static inline const ArgSpec spec{C::name,      N.s,          names.p, sizeof...(P),
                                         sizeof...(P), sizeof...(P), interned};

        static PyObject* fast(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
            return guard([&] {
                Obj& obj = self(self_obj);
                BorrowGuard borrow(obj.borrow, B);
                PyObject* slots[sizeof...(P) + 1];
                parse(spec, args, nargs, kwnames, slots);
                return detail::result<typename Sig::Ret>([&] {
                    return detail::with_args<Args>(
                        slots, names.p, [&](auto&&... a) { return F(obj.value, std::move(a)...); },
                        std::index_sequence_for<decltype(P)...>{});
                });
            });
        }

        static PyObject* noargs(PyObject* self_obj, PyObject*) {
            return guard([&] {
                Obj& obj = self(self_obj);
                BorrowGuard borrow(obj.borrow, B);
                return detail::result<typename Sig::Ret>([&] { return F(obj.value); });
            });
        }
    };

    static PyObject* adopt(PyTypeObject* sub, Value&& value) {
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(sub, Py_tp_alloc));
        if (alloc == nullptr) alloc = PyType_GenericAlloc;
        PyObject* obj = alloc(sub, 0);
        if (obj == nullptr) throw_error();
        auto* o = reinterpret_cast<Obj*>(obj);
        o->borrow = 0;
        new (&o->value) Value(std::move(value));
        return obj;
    }

    // Runs wherever the last reference goes, possibly while an exception is being handled, so
    // it touches nothing of the interpreter's error state.
    static void dealloc(PyObject* obj) noexcept {
        PyTypeObject* tp = Py_TYPE(obj);
        reinterpret_cast<Obj*>(obj)->value.~Value();
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
        free_fn(obj);
        // Every instance of a heap type holds a reference to it.
        Py_DECREF(tp);
    }

    static PyTypeObject* create(newfunc tp_new, PyMethodDef* methods) {
        // The interpreter keeps pointing at the name, so it lives as long as the process.
        static const std::string qualified = std::string("builtins.") + C::name;
        PyType_Slot slots[] = {
            {Py_tp_base, reinterpret_cast<void*>(&PyBaseObject_Type)},
            {Py_tp_new, reinterpret_cast<void*>(tp_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        PyType_Spec spec{qualified.c_str(), static_cast<int>(sizeof(Obj)), 0, Py_TPFLAGS_DEFAULT,
                         slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (t == nullptr) {
            print_pending();
            fail(std::string("An error occurred while initializing class ") + C::name);
        }
        return reinterpret_cast<PyTypeObject*>(t);
    }
};

} // namespace tarvolix::py
