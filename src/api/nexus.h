#pragma once
/// `Nexus`: the mesh and the discrete problem behind the Python class of the same name.
///
/// The record owns the vertices, the edge map, the elements, the constant, the group source
/// terms, the prescribed values and the global sparse system. Its methods follow the road of a
/// problem: mark the boundary, number the dofs, embed boundary values, set the data, build,
/// assemble and solve the system, recover the element coefficients, then sample and measure.
/// Calls out of that order are refused with an internal failure before anything is read or
/// written out of bounds. Nothing here touches Python; the class table lives in nexus_type.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "elems/edge.h"
#include "elems/elem.h"
#include "elems/ver.h"
#include "lacc/arena.h"
#include "lacc/exmat.h"
#include "lacc/spr.h"

namespace tarvolix {

/// An ordered pair of vertex ids, as the script keys an edge.
using IdPair = std::array<std::int32_t, 2>;

struct IdPairHash {
    std::size_t operator()(const IdPair& p) const noexcept {
        const std::uint64_t k = (std::uint64_t{static_cast<std::uint32_t>(p[0])} << 32) |
                                static_cast<std::uint32_t>(p[1]);
        // splitmix64 finaliser: cheap and spreads neighbouring ids over the buckets
        std::uint64_t z = k + 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<std::size_t>(z ^ (z >> 31));
    }
};

using EdgeMap = std::unordered_map<IdPair, Edge, IdPairHash>;

/// One entry of the script's edge dict: its key and power (the id set is checked and dropped
/// by the Python layer).
struct EdgeEntry {
    IdPair key{};
    std::int32_t power = 0;
};

/// One cell of the script: three vertex ids and the degrees (p, q).
struct CellEntry {
    std::array<std::int32_t, 3> ids{};
    std::array<std::int32_t, 2> degrees{};
};

/// The result of the three plot methods: parallel arrays of x, y and value.
struct PlotOutput {
    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<double> zs;
};

/// How a solve ended, for the caller to report.
using SolveOutcome = CgOutcome;

struct Nexus {
    std::vector<Vertex> vertices;
    EdgeMap edges;
    std::vector<Elem> elements;
    std::array<double, 1> consts{1.0};
    GroupForces forces;
    std::vector<double> fixed_vals;
    SparseSystem system;
    std::int32_t next_free = 0;
    std::int32_t next_fixed = -1;

    // Where the record stands on the road; each step checks the ones it relies on.
    bool numbered = false;   ///< set_dofs has run (it runs once)
    bool has_system = false; ///< set_solver has built the system for the numbering
    bool recovered = false;  ///< a set_vals has completed on every edge and element

    /// Builds the mesh: edges (later entries of one key win), then elements in cell order,
    /// then one vertex per point. Every id is checked against the number of points first.
    static Nexus build(std::vector<std::array<double, 2>> pts, std::vector<EdgeEntry> edges,
                       std::vector<CellEntry> cells);

    /// Gives the listed vertices, then the listed edges, prescribed dofs counting down from
    /// `next_fixed`, and grows `fixed_vals` to cover them. Every id is checked before any
    /// number is handed out, so a failing call changes nothing.
    void set_boundary(const std::vector<std::int32_t>& vers, const std::vector<IdPair>& edges);
    /// Numbers the free vertex and edge dofs element by element and fills each element's runs.
    void set_dofs();
    /// [free vertex and edge dofs + interior dofs of all elements, next prescribed number].
    std::array<std::int32_t, 2> tot_dofs() const;

    /// Evaluates the boundary expression at the listed vertices, then projects it onto the
    /// listed edges, writing the prescribed values. Repeated items are handled once.
    void embed_bcond(std::vector<std::int32_t> vers, std::vector<IdPair> edges, Arena arena,
                     std::vector<std::uint64_t> nodes);

    void set_consts(std::array<double, 1> c) { consts = c; }
    /// Stores the source term of `group`; a non-zero group also takes the listed elements.
    void set_force(std::int32_t group, const std::unordered_set<std::uint64_t>& cells, Arena arena,
                   std::vector<std::uint64_t> nodes);

    /// Builds the sparsity pattern and a zero system for the free dofs; the right-hand side
    /// restarts from zero, the solution keeps its entries as the next start value.
    void set_solver();
    /// Adds every element's condensed block into the system.
    void assemble();
    /// Conjugate gradients from the current solution.
    SolveOutcome solve(double tol);
    /// Gathers edge traces and element coefficients from the solution.
    void set_vals();

    PlotOutput plot_sys() const;
    PlotOutput plot_curves(std::uint64_t seg) const;
    PlotOutput plot_disp(std::uint64_t seg) const;
    /// The L2 distance between the solution and the reference expression.
    double err(Arena arena, std::vector<std::uint64_t> nodes) const;
};

/// i / n for i = lo … hi − 1, each a true division of the two doubles; empty when hi ≤ lo.
std::vector<double> curve_params(std::uint64_t lo, std::uint64_t hi, std::uint64_t n);

/// The quiet NaN that separates plot items.
double plot_separator();

} // namespace tarvolix
