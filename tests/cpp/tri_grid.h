#pragma once
// Dof runs of a structured triangle mesh, numbered the way the mesh model numbers them: the
// boundary vertices and edges take prescribed numbers −1, −2, … first, then the remaining
// vertex and edge dofs take 0, 1, … element by element. Each element lists its vertices 0, 1, 2
// (one dof each) and then the p − 1 interior dofs of its edges (0,1), (0,2), (1,2).

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "lacc/dofrun.h"

namespace tarvolix::testing_grid {

struct TriGrid {
    std::int32_t free = 0;                  // number of free dofs
    std::int32_t fixed = 0;                 // number of prescribed dofs
    std::vector<std::vector<DofRun>> elems; // run list of each element
    std::span<const DofRun> runs(std::size_t i) const { return elems[i]; }
};

// An m × m grid of squares, each cut into two triangles with ascending vertex ids, at degree p.
// With `boundary`, the vertices and edges on the outline are prescribed.
inline TriGrid tri_grid(int m, int p, bool boundary) {
    TriGrid g;
    const auto vid = [m](int i, int j) { return j * (m + 1) + i; };
    const auto on_edge = [m](int i, int j) { return i == 0 || j == 0 || i == m || j == m; };
    std::vector<std::array<int, 3>> tris;
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) {
            tris.push_back({vid(i, j), vid(i + 1, j), vid(i + 1, j + 1)});
            tris.push_back({vid(i, j), vid(i, j + 1), vid(i + 1, j + 1)});
        }
    const int nv = (m + 1) * (m + 1);
    std::vector<DofRun> ver(nv);
    std::map<std::pair<int, int>, DofRun> edge;
    const auto ver_on_edge = [&](int v) { return on_edge(v % (m + 1), v / (m + 1)); };
    // An edge lies on the outline when both ends do and it is axis-parallel along it.
    const auto edge_outside = [&](int a, int b) {
        const int ia = a % (m + 1), ja = a / (m + 1), ib = b % (m + 1), jb = b / (m + 1);
        return (ia == ib && (ia == 0 || ia == m)) || (ja == jb && (ja == 0 || ja == m));
    };
    std::int32_t next_fixed = -1;
    if (boundary) {
        for (int v = 0; v < nv; ++v)
            if (ver_on_edge(v)) ver[v] = {next_fixed--, 1};
        for (const auto& t : tris)
            for (auto [a, b] :
                 {std::pair{t[0], t[1]}, std::pair{t[0], t[2]}, std::pair{t[1], t[2]}})
                if (edge_outside(a, b) && !edge.count({a, b})) {
                    edge[{a, b}] = {next_fixed, p - 1};
                    next_fixed -= p - 1;
                }
    }
    g.fixed = -1 - next_fixed;
    for (const auto& t : tris) {
        std::vector<DofRun> runs;
        for (int v : t) {
            if (ver[v].count == 0) ver[v] = {g.free++, 1};
            runs.push_back(ver[v]);
        }
        for (auto [a, b] : {std::pair{t[0], t[1]}, std::pair{t[0], t[2]}, std::pair{t[1], t[2]}}) {
            auto it = edge.find({a, b});
            if (it == edge.end()) {
                it = edge.emplace(std::pair{a, b}, DofRun{g.free, p - 1}).first;
                g.free += p - 1;
            }
            runs.push_back(it->second);
        }
        g.elems.push_back(std::move(runs));
    }
    return g;
}

// The dofs of an element's runs, expanded in local order.
inline std::vector<std::int32_t> expand(std::span<const DofRun> runs) {
    std::vector<std::int32_t> dofs;
    for (const DofRun& r : runs)
        for (std::int32_t t = 0; t < r.count; ++t)
            dofs.push_back(r.first >= 0 ? r.first + t : r.first - t);
    return dofs;
}

} // namespace tarvolix::testing_grid
