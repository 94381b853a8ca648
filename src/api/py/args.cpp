/*
 * Matches the arguments of a Python call to the parameters that an ArgSpec describes, for both the
 * fast calling convention and the tuple-and-dict one. Both entry points run the same steps in
 * order. Positional arguments fill the first output slots and every other slot is cleared.
 * Keywords are then matched by name into the slots. Last, any required slot still empty is
 * reported. Keyword names are compared against interned copies of the spec's names, which are made
 * on first use and kept in the spec's `interned` array. Every failure sets a TypeError worded like
 * the interpreter's own and throws it as `Error`.
 */
#include "api/py/args.h"

#include <string>
#include <vector>

namespace tarvolix::py {

namespace {

std::string full_name(const ArgSpec& spec) {
    return std::string(spec.cls) + "." + spec.func + "()";
}

// Builds, for example, "Arena.add() takes 2 positional arguments but 3 were given"; a count of
// exactly one reads "was given".
[[noreturn]] void raise_too_many(const ArgSpec& spec, Py_ssize_t given) {
    std::string text = full_name(spec) + " takes " + std::to_string(spec.positional) +
                       " positional arguments but " + std::to_string(given) +
                       (given == 1 ? " was" : " were") + " given";
    raise(PyExc_TypeError, text.c_str());
}

[[noreturn]] void raise_multiple(const ArgSpec& spec, std::size_t param) {
    std::string text =
        full_name(spec) + " got multiple values for argument '" + spec.names[param] + "'";
    raise(PyExc_TypeError, text.c_str());
}

[[noreturn]] void raise_unexpected(const ArgSpec& spec, PyObject* name) {
    std::string head = full_name(spec);
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", head.c_str(), name);
    throw_error();
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string join_names(const std::vector<const char*>& names) {
    // For three names, i=1 adds ", " and i=2 adds ", and ", giving "'a', 'b', and 'c'"; for two,
    // only " and " is added.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2) out += ",";
            out += i + 1 == names.size() ? " and " : " ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

[[noreturn]] void raise_missing(const ArgSpec& spec, const std::vector<const char*>& names,
                                const char* kind) {
    std::string text = full_name(spec) + " missing " + std::to_string(names.size()) + " required " +
                       kind + (names.size() == 1 ? " argument" : " arguments") + ": " +
                       join_names(names);
    raise(PyExc_TypeError, text.c_str());
}

void intern_names(const ArgSpec& spec) {
    // Slots are filled first to last, so a non-null last slot means all are filled. If interning
    // throws partway, the tail stays null and the next call fills only the empty slots. The count
    // check avoids indexing slot -1.
    if (spec.count == 0 || spec.interned[spec.count - 1] != nullptr) return;
    for (std::size_t i = 0; i < spec.count; ++i)
        if (spec.interned[i] == nullptr)
            spec.interned[i] = own(PyUnicode_InternFromString(spec.names[i])).release();
}

// Keyword names are interned by the interpreter in practice, so identity finds them; equality
// catches names built at run time.
std::size_t find_param(const ArgSpec& spec, PyObject* name) {
    for (std::size_t i = 0; i < spec.count; ++i)
        if (spec.interned[i] == name) return i;
    // PyUnicode_Compare runs no Python code, even for a str subclass with its own __eq__.
    for (std::size_t i = 0; i < spec.count; ++i) {
        if (PyUnicode_Compare(spec.interned[i], name) == 0) return i;
        if (PyErr_Occurred()) throw_error();
    }
    // `count` is the not-found result that `place_keyword` tests for.
    return spec.count;
}

// `raise_missing` throws, so by the second loop `missing` is still empty. For example, with
// positional=1 and required=3, if slots 0 and 2 are empty, only "missing 1 required positional
// argument" for slot 0 is reported.
void check_missing(const ArgSpec& spec, PyObject** out) {
    std::vector<const char*> missing;
    // Positional parameters are reported before keyword-only ones, one kind per error.
    for (std::size_t i = 0; i < spec.required && i < spec.positional; ++i)
        if (out[i] == nullptr) missing.push_back(spec.names[i]);
    if (!missing.empty()) raise_missing(spec, missing, "positional");
    for (std::size_t i = spec.positional; i < spec.required; ++i)
        if (out[i] == nullptr) missing.push_back(spec.names[i]);
    if (!missing.empty()) raise_missing(spec, missing, "keyword");
}

void place_positional(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                      PyObject** out) {
    if (nargs < 0 || static_cast<std::size_t>(nargs) > spec.positional) raise_too_many(spec, nargs);
    // Clearing every slot first lets `place_keyword` and `check_missing` treat null as "not
    // given".
    for (std::size_t i = 0; i < spec.count; ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
}

void place_keyword(const ArgSpec& spec, PyObject* name, PyObject* value, PyObject** out) {
    std::size_t i = find_param(spec, name);
    if (i == spec.count) raise_unexpected(spec, name);
    // Catches a keyword that names a parameter already filled by position, or filled by an earlier
    // keyword.
    if (out[i] != nullptr) raise_multiple(spec, i);
    out[i] = value;
}

} // namespace

void parse(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           PyObject** out) {
    place_positional(spec, args, nargs, out);
    if (kwnames != nullptr) {
        intern_names(spec);
        Py_ssize_t nkw = PyTuple_Size(kwnames);
        if (nkw < 0) throw_error();
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GetItem(kwnames, k);
            if (name == nullptr) throw_error();
            // In the fast convention the value of keyword k sits right after the positional
            // arguments, at args[nargs + k].
            place_keyword(spec, name, args[nargs + k], out);
        }
    }
    check_missing(spec, out);
}

void parse_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t nargs = PyTuple_Size(args);
    if (nargs < 0) throw_error();
    // Copies the tuple's borrowed items into a flat array so the same positional placement serves
    // both conventions.
    std::vector<PyObject*> items(static_cast<std::size_t>(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        if ((items[i] = PyTuple_GetItem(args, i)) == nullptr) throw_error();
    place_positional(spec, items.data(), nargs, out);
    if (kwargs != nullptr) {
        intern_names(spec);
        // Matching runs no Python code, so the borrowed keys and values stay valid.
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(kwargs, &pos, &name, &value)) place_keyword(spec, name, value, out);
    }
    check_missing(spec, out);
}

} // namespace tarvolix::py
