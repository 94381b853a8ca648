// The Python class `Nexus`: a thin table over the mesh model of nexus.h. Each entry takes its
// borrow of the instance, converts the arguments in parameter order and runs the typed body;
// the binding layer maps every failure to a Python exception.
#include "api/nexus_type.h"

#include <cstdio>
#include <new>
#include <utility>

#include "api/arena_type.h"
#include "api/nexus.h"
#include "api/py/args.h"
#include "api/py/convert.h"
#include "api/py/core.h"
#include "lacc/fail.h"

namespace tarvolix {

namespace {

struct NexusObject {
    PyObject_HEAD std::int64_t borrow;
    Nexus value;
};

PyObject* nexus_class = nullptr;

using py::Borrow;
using py::convert_arg;

NexusObject* self_of(PyObject* self) {
    PyObject* type = nexus_type();
    if (type == nullptr) py::throw_error();
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type)))
        py::raise_wrong_type(self, "Nexus");
    return reinterpret_cast<NexusObject*>(self);
}

/// Runs `body(nexus)` under the method's borrow; the borrow is released on every way out.
template <Borrow B, class F>
PyObject* entry(PyObject* self, F&& body) noexcept {
    return py::guard([&]() -> PyObject* {
        NexusObject* o = self_of(self);
        py::BorrowGuard borrow(o->borrow, B);
        return body(o->value);
    });
}

/// The parameter table of one method: every parameter positional-or-keyword and required.
template <std::size_t N>
struct Params {
    const char* names[N];
    PyObject* interned[N] = {};
    py::ArgSpec spec(const char* func) {
        return py::ArgSpec{"Nexus", func, names, N, N, N, interned};
    }
};

PyObject* plot_result(const PlotOutput& out) {
    py::Ref list(py::new_list(3));
    py::list_set(list.get(), 0, py::to_py(out.xs));
    py::list_set(list.get(), 1, py::to_py(out.ys));
    py::list_set(list.get(), 2, py::to_py(out.zs));
    return list.release();
}

using EdgeDict = std::unordered_map<IdPair, std::pair<std::int32_t, std::unordered_set<std::int32_t>>,
                                    IdPairHash>;
using CellList = std::vector<std::pair<std::array<std::int32_t, 3>, std::array<std::int32_t, 2>>>;
using PointList = std::vector<std::array<double, 2>>;

// ----- constructor and destructor ------------------------------------------------------------

Params<3> new_params{{"pts", "edges", "cells"}};

PyObject* nexus_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard([&]() -> PyObject* {
        static const py::ArgSpec spec = new_params.spec("__new__");
        PyObject* a[3] = {};
        py::parse_tuple(spec, args, kwargs, a);
        auto pts = convert_arg<PointList>(a[0], "pts");
        auto dict = convert_arg<EdgeDict>(a[1], "edges");
        auto cell_list = convert_arg<CellList>(a[2], "cells");

        std::vector<EdgeSpec> edges;
        edges.reserve(dict.size());
        for (auto& [key, value] : dict) edges.push_back(EdgeSpec{key, value.first});
        dict = {};
        std::vector<CellSpec> cells;
        cells.reserve(cell_list.size());
        for (auto& [ids, degrees] : cell_list) cells.push_back(CellSpec{ids, degrees});
        cell_list = {};

        Nexus value = Nexus::build(std::move(pts), std::move(edges), std::move(cells));

        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* obj = alloc != nullptr ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
        if (obj == nullptr) py::throw_error();
        auto* o = reinterpret_cast<NexusObject*>(obj);
        o->borrow = 0;
        new (&o->value) Nexus(std::move(value));
        return obj;
    });
}

void nexus_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<NexusObject*>(self)->value.~Nexus();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// ----- methods -------------------------------------------------------------------------------

Params<2> set_boundary_params{{"vers", "edges"}};
PyObject* m_set_boundary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
    return entry<Borrow::exclusive>(self, [&](Nexus& nx) {
        static const py::ArgSpec spec = set_boundary_params.spec("set_boundary");
        PyObject* a[2] = {};
        py::parse(spec, args, nargs, kwnames, a);
        auto vers = convert_arg<std::unordered_set<std::int32_t>>(a[0], "vers");
        auto eds = convert_arg<std::unordered_set<IdPair, IdPairHash>>(a[1], "edges");
        nx.set_boundary(std::vector<std::int32_t>(vers.begin(), vers.end()),
                        std::vector<IdPair>(eds.begin(), eds.end()));
        return py::to_py(py::None{});
    });
}

PyObject* m_set_dofs(PyObject* self, PyObject*) noexcept {
    return entry<Borrow::exclusive>(self, [&](Nexus& nx) {
        nx.set_dofs();
        return py::to_py(py::None{});
    });
}

PyObject* m_set_solver(PyObject* self, PyObject*) noexcept {
    return entry<Borrow::exclusive>(self, [&](Nexus& nx) {
        nx.set_solver();
        return py::to_py(py::None{});
    });
}

PyObject* m_tot_dofs(PyObject* self, PyObject*) noexcept {
    return entry<Borrow::shared>(self, [&](Nexus& nx) { return py::to_py(nx.tot_dofs()); });
}

Params<4> embed_params{{"vers", "edges", "arena", "nodes"}};
PyObject* m_embed_bcond(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    return entry<Borrow::exclusive>(self, [&](Nexus& nx) {
        static const py::ArgSpec spec = embed_params.spec("embed_bcond");
        PyObject* a[4] = {};
        py::parse(spec, args, nargs, kwnames, a);
        auto vers = convert_arg<std::vector<std::int32_t>>(a[0], "vers");
        auto eds = convert_arg<std::vector<IdPair>>(a[1], "edges");
        auto arena = convert_arg<Arena>(a[2], "arena");
        auto nodes = convert_arg<std::vector<std::uint64_t>>(a[3], "nodes");
        nx.embed_bcond(std::move(vers), std::move(eds), std::move(arena), std::move(nodes));
        return py::to_py(py::None{});
    });
}

Params<1> consts_params{{"consts"}};
PyObject* m_set_consts(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    return entry<Borrow::exclusive>(self, [&](Nexus& nx) {
        static const py::ArgSpec spec = consts_params.spec("set_consts");
        PyObject* a[1] = {};
        py::parse(spec, args, nargs, kwnames, a);
        nx.set_consts(convert_arg<std::array<double, 1>>(a[0], "consts"));
        return py::to_py(py::None{});
    });
}

Params<4> force_params{{"group", "cells", "arena", "nodes"}};
PyObject* m_set_force(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return entry<Borrow::exclusive>(self, [&](Nexus& nx) {
        static const py::ArgSpec spec = force_params.spec("set_force");
        PyObject* a[4] = {};
        py::parse(spec, args, nargs, kwnames, a);
        auto group = convert_arg<std::int32_t>(a[0], "group");
        auto cells = convert_arg<std::unordered_set<std::uint64_t>>(a[1], "cells");
        auto arena = convert_arg<Arena>(a[2], "arena");
        auto nodes = convert_arg<std::vector<std::uint64_t>>(a[3], "nodes");
        nx.set_force(group, cells, std::move(arena), std::move(nodes));
        return py::to_py(py::None{});
    });
}

PyObject* m_assemble(PyObject* self, PyObject*) noexcept {
    return entry<Borrow::shared>(self, [&](Nexus& nx) {
        nx.assemble();
        return py::to_py(py::None{});
    });
}

Params<1> solve_params{{"tol"}};
PyObject* m_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    return entry<Borrow::exclusive>(self, [&](Nexus& nx) {
        static const py::ArgSpec spec = solve_params.spec("solve");
        PyObject* a[1] = {};
        py::parse(spec, args, nargs, kwnames, a);
        const double tol = convert_arg<double>(a[0], "tol");
        const SolveOutcome out = nx.solve(tol);
        if (!out.converged && !nx.system.rhs.empty()) {
            // The iterate stands as the solution; the script is told that it is not converged.
            char residual[32];
            std::snprintf(residual, sizeof residual, "%.17g", out.residual);
            py::check_status(PyErr_WarnFormat(
                PyExc_RuntimeWarning, 1,
                "solve stopped at its iteration limit after %llu steps without meeting the "
                "tolerance; final residual norm %s",
                static_cast<unsigned long long>(out.steps), residual));
        }
        return py::to_py(py::None{});
    });
}

PyObject* m_plot_sys(PyObject* self, PyObject*) noexcept {
    return entry<Borrow::shared>(self, [&](Nexus& nx) { return plot_result(nx.plot_sys()); });
}

PyObject* m_set_vals(PyObject* self, PyObject*) noexcept {
    return entry<Borrow::exclusive>(self, [&](Nexus& nx) {
        nx.set_vals();
        return py::to_py(py::None{});
    });
}

Params<1> seg_params{{"seg"}};
PyObject* m_plot_curves(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    return entry<Borrow::shared>(self, [&](Nexus& nx) {
        static const py::ArgSpec spec = seg_params.spec("plot_curves");
        PyObject* a[1] = {};
        py::parse(spec, args, nargs, kwnames, a);
        return plot_result(nx.plot_curves(convert_arg<std::uint64_t>(a[0], "seg")));
    });
}

Params<1> disp_params{{"seg"}};
PyObject* m_plot_disp(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    return entry<Borrow::shared>(self, [&](Nexus& nx) {
        static const py::ArgSpec spec = disp_params.spec("plot_disp");
        PyObject* a[1] = {};
        py::parse(spec, args, nargs, kwnames, a);
        return plot_result(nx.plot_disp(convert_arg<std::uint64_t>(a[0], "seg")));
    });
}

Params<2> err_params{{"arena", "nodes"}};
PyObject* m_err(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    return entry<Borrow::shared>(self, [&](Nexus& nx) {
        static const py::ArgSpec spec = err_params.spec("err");
        PyObject* a[2] = {};
        py::parse(spec, args, nargs, kwnames, a);
        auto arena = convert_arg<Arena>(a[0], "arena");
        auto nodes = convert_arg<std::vector<std::uint64_t>>(a[1], "nodes");
        return py::to_py(nx.err(std::move(arena), std::move(nodes)));
    });
}

#define FAST(name) {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_##name)), \
                     METH_FASTCALL | METH_KEYWORDS, nullptr}
#define NOARGS(name) {#name, m_##name, METH_NOARGS, nullptr}

PyMethodDef nexus_methods[] = {
    FAST(set_boundary), NOARGS(set_dofs),   NOARGS(set_solver), NOARGS(tot_dofs),
    FAST(embed_bcond),  FAST(set_consts),   FAST(set_force),    NOARGS(assemble),
    FAST(solve),        NOARGS(plot_sys),   NOARGS(set_vals),   FAST(plot_curves),
    FAST(plot_disp),    FAST(err),          {nullptr, nullptr, 0, nullptr}};

#undef FAST
#undef NOARGS

PyType_Slot nexus_slots[] = {{Py_tp_new, reinterpret_cast<void*>(nexus_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(nexus_dealloc)},
                             {Py_tp_methods, nexus_methods},
                             {0, nullptr}};

PyType_Spec nexus_spec = {"builtins.Nexus", static_cast<int>(sizeof(NexusObject)), 0,
                          Py_TPFLAGS_DEFAULT, nexus_slots};

} // namespace

PyObject* nexus_type() noexcept {
    if (nexus_class == nullptr) nexus_class = PyType_FromSpec(&nexus_spec);
    return nexus_class;
}

} // namespace tarvolix
