// The Python class `Nexus`: a thin table over the mesh model of nexus.h. The binding layer takes
// each method's borrow, converts the arguments in parameter order and maps every failure to a
// Python exception; the bodies here only reshape arguments and results.
#include <cstdio>
#include <utility>

#include "api/arena_type.h"
#include "api/classes.h"
#include "api/nexus.h"
#include "api/py/cls.h"

namespace tarvolix {

namespace {

struct NexusClass {
    using Value = Nexus;
    static constexpr char name[] = "Nexus";
};
using Cls = py::Class<NexusClass>;

using PointList = std::vector<std::array<double, 2>>;
using EdgeDict =
    std::unordered_map<IdPair, std::pair<std::int32_t, std::unordered_set<std::int32_t>>,
                       IdPairHash>;
using CellList = std::vector<std::pair<std::array<std::int32_t, 3>, std::array<std::int32_t, 2>>>;

Nexus make(PointList pts, EdgeDict dict, CellList cell_list) {
    std::vector<EdgeEntry> edges;
    edges.reserve(dict.size());
    // The id sets have been checked as sets of ints by the conversion; nothing uses them.
    for (auto& [key, value] : dict) edges.push_back(EdgeEntry{key, value.first});
    dict = {};
    std::vector<CellEntry> cells;
    cells.reserve(cell_list.size());
    for (auto& [ids, degrees] : cell_list) cells.push_back(CellEntry{ids, degrees});
    cell_list = {};
    return Nexus::build(std::move(pts), std::move(edges), std::move(cells));
}

/// The three sample arrays, returned as a list of three lists of floats.
using PlotLists = std::array<std::vector<double>, 3>;

PlotLists lists(PlotOutput out) {
    return {std::move(out.xs), std::move(out.ys), std::move(out.zs)};
}

void set_boundary(Nexus& nx, std::unordered_set<std::int32_t> vers,
                  std::unordered_set<IdPair, IdPairHash> edges) {
    nx.set_boundary(std::vector<std::int32_t>(vers.begin(), vers.end()),
                    std::vector<IdPair>(edges.begin(), edges.end()));
}

void set_dofs(Nexus& nx) {
    nx.set_dofs();
}
void set_solver(Nexus& nx) {
    nx.set_solver();
}
std::array<std::int32_t, 2> tot_dofs(Nexus& nx) {
    return nx.tot_dofs();
}

void embed_bcond(Nexus& nx, std::vector<std::int32_t> vers, std::vector<IdPair> edges, Arena arena,
                 std::vector<std::uint64_t> nodes) {
    nx.embed_bcond(std::move(vers), std::move(edges), std::move(arena), std::move(nodes));
}

void set_consts(Nexus& nx, std::array<double, 1> consts) {
    nx.set_consts(consts);
}

void set_force(Nexus& nx, std::int32_t group, std::unordered_set<std::uint64_t> cells, Arena arena,
               std::vector<std::uint64_t> nodes) {
    nx.set_force(group, cells, std::move(arena), std::move(nodes));
}

// Runs under a shared borrow: the scatter's row locks keep the concurrent adds apart.
void assemble(Nexus& nx) {
    nx.assemble();
}

void solve(Nexus& nx, double tol) {
    const SolveOutcome out = nx.solve(tol);
    if (out.converged || nx.system.rhs.empty()) return;
    // The iterate stands as the solution; the script is told that it did not converge.
    char residual[40];
    std::snprintf(residual, sizeof residual, "%.17g", out.residual);
    py::check_status(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                      "solve stopped at its iteration limit after %llu steps "
                                      "without meeting the tolerance; final residual norm %s",
                                      static_cast<unsigned long long>(out.steps), residual));
}

void set_vals(Nexus& nx) {
    nx.set_vals();
}
PlotLists plot_sys(Nexus& nx) {
    return lists(nx.plot_sys());
}
PlotLists plot_curves(Nexus& nx, std::uint64_t seg) {
    return lists(nx.plot_curves(seg));
}
PlotLists plot_disp(Nexus& nx, std::uint64_t seg) {
    return lists(nx.plot_disp(seg));
}
double err(Nexus& nx, Arena arena, std::vector<std::uint64_t> nodes) {
    return nx.err(std::move(arena), std::move(nodes));
}

constexpr auto X = py::Borrow::exclusive;
constexpr auto S = py::Borrow::shared;

PyMethodDef methods[] = {
    Cls::method<"set_boundary", X, &set_boundary, "vers", "edges">(),
    Cls::method<"set_dofs", X, &set_dofs>(),
    Cls::method<"set_solver", X, &set_solver>(),
    Cls::method<"tot_dofs", S, &tot_dofs>(),
    Cls::method<"embed_bcond", X, &embed_bcond, "vers", "edges", "arena", "nodes">(),
    Cls::method<"set_consts", X, &set_consts, "consts">(),
    Cls::method<"set_force", X, &set_force, "group", "cells", "arena", "nodes">(),
    Cls::method<"assemble", S, &assemble>(),
    Cls::method<"solve", X, &solve, "tol">(),
    Cls::method<"plot_sys", S, &plot_sys>(),
    Cls::method<"set_vals", X, &set_vals>(),
    Cls::method<"plot_curves", S, &plot_curves, "seg">(),
    Cls::method<"plot_disp", S, &plot_disp, "seg">(),
    Cls::method<"err", S, &err, "arena", "nodes">(),
    {},
};

} // namespace

PyTypeObject* api::nexus_type() {
    return Cls::type(&Cls::new_with_args<&make, "pts", "edges", "cells">, methods);
}

} // namespace tarvolix
