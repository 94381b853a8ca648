// The Python class `Arena`: a thin table over the tape's pushes.
#include "api/arena_type.h"

#include "api/py/cls.h"

#include <cstdint>

namespace tarvolix {

namespace {

// Gives py::Class the Python name of the class and the C++ type each instance holds.
struct ArenaClass {
    using Value = Arena;
    static constexpr char name[] = "Arena";
};
using Cls = py::Class<ArenaClass>;

// A push with an operand that names no earlier node appends nothing and reports the operand
// and the tape length, so a tape on the Python side can never point past itself.
template <auto M>
struct Push;
// Matches only members that return a node index as std::uint64_t and deduces their parameters, so
// run takes the tape first and then exactly the member's own arguments.
template <class... A, std::uint64_t (Arena::*M)(A...)>
struct Push<M> {
    static std::uint64_t run(Arena& tape, A... a) {
        // An OperandError becomes an IndexError carrying its text; any other exception is not
        // caught here.
        try {
            return (tape.*M)(a...);
        } catch (const OperandError& e) {
            py::raise(PyExc_IndexError, e.text().c_str());
        }
    }
};
template <auto M>
constexpr auto push = &Push<M>::run;

Arena make_empty() {
    return Arena{};
}

// Every method below takes an exclusive borrow, since each push changes the tape.
constexpr auto X = py::Borrow::exclusive;

// The trailing empty entry ends the table, as CPython requires of a method list.
PyMethodDef methods[] = {
    Cls::method<"new_var", X, push<&Arena::new_var>>(),
    Cls::method<"new_cst", X, push<&Arena::new_cst>, "val">(),
    Cls::method<"inv", X, push<&Arena::inv>, "arg">(),
    Cls::method<"add", X, push<&Arena::add>, "arg0", "arg1">(),
    Cls::method<"sub", X, push<&Arena::sub>, "arg0", "arg1">(),
    Cls::method<"mul", X, push<&Arena::mul>, "arg0", "arg1">(),
    Cls::method<"div", X, push<&Arena::div>, "arg0", "arg1">(),
    Cls::method<"pow", X, push<&Arena::pow>, "arg", "cst">(),
    Cls::method<"add_f64", X, push<&Arena::add_f64>, "arg", "cst">(),
    Cls::method<"sub_f64", X, push<&Arena::sub_f64>, "arg", "cst">(),
    Cls::method<"mul_f64", X, push<&Arena::mul_f64>, "arg", "cst">(),
    Cls::method<"div_f64", X, push<&Arena::div_f64>, "arg", "cst">(),
    Cls::method<"rev_add_f64", X, push<&Arena::rev_add_f64>, "cst", "arg">(),
    Cls::method<"rev_sub_f64", X, push<&Arena::rev_sub_f64>, "cst", "arg">(),
    Cls::method<"rev_mul_f64", X, push<&Arena::rev_mul_f64>, "cst", "arg">(),
    Cls::method<"rev_div_f64", X, push<&Arena::rev_div_f64>, "cst", "arg">(),
    Cls::method<"neg", X, push<&Arena::neg>, "arg">(),
    Cls::method<"sqrt", X, push<&Arena::sqrt>, "arg">(),
    Cls::method<"sin", X, push<&Arena::sin>, "arg">(),
    Cls::method<"cos", X, push<&Arena::cos>, "arg">(),
    Cls::method<"tan", X, push<&Arena::tan>, "arg">(),
    Cls::method<"asin", X, push<&Arena::asin>, "arg">(),
    Cls::method<"acos", X, push<&Arena::acos>, "arg">(),
    Cls::method<"atan", X, push<&Arena::atan>, "arg">(),
    Cls::method<"sinh", X, push<&Arena::sinh>, "arg">(),
    Cls::method<"cosh", X, push<&Arena::cosh>, "arg">(),
    Cls::method<"tanh", X, push<&Arena::tanh>, "arg">(),
    Cls::method<"asinh", X, push<&Arena::asinh>, "arg">(),
    Cls::method<"acosh", X, push<&Arena::acosh>, "arg">(),
    Cls::method<"atanh", X, push<&Arena::atanh>, "arg">(),
    Cls::method<"exp", X, push<&Arena::exp>, "arg">(),
    Cls::method<"ln", X, push<&Arena::ln>, "arg">(),
    Cls::method<"log", X, push<&Arena::log>, "arg">(),
    {},
};

} // namespace

PyTypeObject* api::arena_type() {
    // Constructor arguments are ignored; every new instance starts as an empty tape.
    return Cls::type(&Cls::new_ignoring_args<&make_empty>, methods);
}

Arena py::From<Arena>::convert(PyObject* obj) {
    // Builds the class first, so the object can be checked against its type before self() is taken
    // from it.
    api::arena_type();
    auto& self = Cls::self(obj);
    if (self.borrow == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
    return self.value;
}

} // namespace tarvolix
