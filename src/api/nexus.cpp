#include "api/nexus.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unistd.h>

#include "lacc/fail.h"
#include "lacc/misc.h"
#include "lacc/pool.h"

namespace tarvolix {

namespace {

/// Ids are signed on the way in; widened with their sign and compared unsigned, a negative id
/// always fails and is reported as 2^64 plus the id.
void check_id(std::int32_t id, std::size_t len) {
    check_index(static_cast<std::uint64_t>(static_cast<std::int64_t>(id)), len);
}

/// |v| without the overflow of the most negative id.
std::uint64_t magnitude(std::int32_t v) {
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(v))
                 : static_cast<std::uint64_t>(v);
}

/// The number of boundary functions of an element, which its dof runs must cover exactly:
/// the block kernels size their matrices by it and the scatter and gathers walk the runs.
std::int64_t run_total(std::span<const DofRun> runs) {
    std::int64_t total = 0;
    for (const DofRun& r : runs)
        if (r.count > 0) total += r.count;
    return total;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

/// Bytes of physical memory.
std::uint64_t physical_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return std::uint64_t{1} << 47;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

/// The kernel's estimate of the memory that can still be had without swapping, or physical
/// memory where the kernel does not give it.
std::uint64_t available_bytes() {
    std::uint64_t avail = 0;
    bool found = false;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[128];
        unsigned long long kib = 0;
        while (!found && std::fgets(line, sizeof line, f) != nullptr)
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        std::fclose(f);
        avail = sat_mul(kib, 1024);
    }
    return found ? avail : physical_bytes();
}

/// Refuses, with the allocation failure, a sampling call whose output cannot be had now: the
/// sizes come from the script's `seg`, and a request that the allocator might grant lazily would
/// otherwise take the process down when its pages are touched. The bound is the smaller of the
/// memory available and the address space left. `samples` points are returned, each three
/// doubles here and three float objects with their list slots in the caller; the parameter list
/// (seg − 1 doubles) and the `inside` interior points (two doubles each) are built only when
/// something is sampled, so a call with no samples is never refused.
void check_plot_size(std::uint64_t seg, std::uint64_t samples, std::uint64_t inside) {
    if (samples == 0) return;
    constexpr std::uint64_t per_sample = 3 * (sizeof(double) + 32 + sizeof(void*));
    const std::uint64_t doubles = sat_add(seg > 1 ? seg - 1 : 0, sat_mul(inside, 2));
    const std::uint64_t bytes =
        sat_add(sat_mul(samples, per_sample), sat_mul(doubles, sizeof(double)));
    if (bytes > std::min(available_bytes(), pool::address_space_left())) fail_alloc(bytes);
}

/// The default source term: x, y and the constant 0.0, with node 2 as output.
ExMat zero_source() {
    Arena tape;
    tape.new_var();
    tape.new_var();
    const std::uint64_t k = tape.push_const(0.0);
    return make_exmat(std::move(tape), {k});
}

/// The output of one sampling call, shared by its jobs. One mutex guards the whole output so
/// that an item's samples stay together in all three arrays; a job that fails while holding
/// it marks the output, and every later job refuses to add to a half-written result.
struct SharedPlotOutput {
    std::mutex mutex;
    bool failed = false;
    PlotOutput out;

    template <class F>
    void with_lock(F&& f) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failed) fail("lock result was an error: another sampling job failed");
        try {
            f(out);
        } catch (...) {
            failed = true;
            throw;
        }
    }
};

void append(std::vector<double>& to, const std::vector<double>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

using KeyedEdge = std::pair<IdPair, const Edge*>;

/// Appends one edge's curve; the three lists must stay in step so that entry i of each
/// belongs to one point. After a recovery every trace is whole (unknown coefficients are NaN),
/// so a shorter value list means the edge was never recovered.
void append_curve(PlotOutput& out, const KeyedEdge& keyed, const std::vector<double>& params,
                  bool separate) {
    const EdgeCurve c = keyed.second->plot_curve(params);
    if (c.u.size() != c.x.size() || c.y.size() != c.x.size())
        fail("edge (" + std::to_string(keyed.first[0]) + ", " + std::to_string(keyed.first[1]) +
             ") has " + std::to_string(c.u.size()) + " trace values for " +
             std::to_string(c.x.size()) + " points: its trace was never recovered");
    append(out.xs, c.x);
    append(out.ys, c.y);
    append(out.zs, c.u);
    if (separate) {
        out.xs.push_back(plot_separator());
        out.ys.push_back(plot_separator());
        out.zs.push_back(plot_separator());
    }
}

std::vector<KeyedEdge> edge_list(const EdgeMap& edges) {
    std::vector<KeyedEdge> list;
    list.reserve(edges.size());
    for (const auto& [key, edge] : edges) list.emplace_back(key, &edge);
    return list;
}

} // namespace

double plot_separator() {
    constexpr std::uint64_t bits = 0x7ff8000000000000ULL;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

std::vector<double> curve_params(std::uint64_t lo, std::uint64_t hi, std::uint64_t n) {
    std::vector<double> t;
    if (hi <= lo) return t;
    check_alloc(hi - lo, sizeof(double));
    t.reserve(hi - lo);
    const double dn = static_cast<double>(n);
    for (std::uint64_t i = lo; i < hi; ++i) t.push_back(static_cast<double>(i) / dn);
    return t;
}

// ---------------------------------------------------------------------------------------------
// Construction

Nexus Nexus::build(std::vector<std::array<double, 2>> pts, std::vector<EdgeEntry> edge_entries,
                   std::vector<CellEntry> cells) {
    Nexus nx;
    const std::size_t npts = pts.size();

    // Entries with one key have merged into the later one, as in the script's dict.
    std::unordered_map<IdPair, std::int32_t, IdPairHash> powers;
    powers.reserve(edge_entries.size());
    for (const EdgeEntry& e : edge_entries) powers.insert_or_assign(e.key, e.power);
    edge_entries = {};

    nx.edges.reserve(powers.size());
    for (const auto& [key, power] : powers) {
        check_id(key[0], npts);
        check_id(key[1], npts);
        const auto& a = pts[static_cast<std::size_t>(key[0])];
        const auto& b = pts[static_cast<std::size_t>(key[1])];
        nx.edges.emplace(key, Edge::make(power, a[0], a[1], b[0], b[1]));
    }

    nx.elements.reserve(cells.size());
    for (const CellEntry& c : cells) {
        for (std::int32_t id : c.ids) check_id(id, npts);
        const auto& a = pts[static_cast<std::size_t>(c.ids[0])];
        const auto& b = pts[static_cast<std::size_t>(c.ids[1])];
        const auto& d = pts[static_cast<std::size_t>(c.ids[2])];
        nx.elements.push_back(Elem::make(c.ids[0], c.ids[1], c.ids[2], a[0], a[1], b[0], b[1], d[0],
                                         d[1], c.degrees[0], c.degrees[1]));
    }
    cells = {};

    nx.vertices.reserve(npts);
    for (const auto& p : pts) nx.vertices.push_back(Vertex{p[0], p[1], DofRun{0, 0}});

    nx.forces.emplace(0, zero_source());
    return nx;
}

// ---------------------------------------------------------------------------------------------
// Numbering

void Nexus::set_boundary(const std::vector<std::int32_t>& vers, const std::vector<IdPair>& eds) {
    const std::size_t nv = vertices.size();
    for (std::int32_t v : vers) check_id(v, nv);
    for (const IdPair& p : eds) {
        check_id(p[0], nv);
        check_id(p[1], nv);
    }

    // Bound the numbers this call hands out, so that a count leaving 32 bits, or a prescribed
    // vector that cannot grow, fails before any number is taken.
    std::int64_t most = 0;
    for (std::int32_t v : vers) most += vertices[static_cast<std::size_t>(v)].dofs.count == 0;
    for (const IdPair& p : eds) {
        auto it = edges.find(p);
        if (it != edges.end() && !it->second.numbered()) most += it->second.power() - 1;
    }
    const std::int64_t lowest = checked_i32(std::int64_t{next_fixed} - most);
    if (fixed_vals.capacity() < magnitude(static_cast<std::int32_t>(lowest)) + 1) {
        check_alloc(magnitude(static_cast<std::int32_t>(lowest)) + 1, sizeof(double));
        fixed_vals.reserve(magnitude(static_cast<std::int32_t>(lowest)) + 1);
    }

    std::int32_t c = next_fixed;
    for (std::int32_t v : vers) {
        DofRun& run = vertices[static_cast<std::size_t>(v)].dofs;
        if (run.count != 0) continue;
        run = DofRun{c, 1};
        --c;
    }
    for (const IdPair& p : eds) {
        auto it = edges.find(p);
        if (it == edges.end()) continue;
        const DofRun a = vertices[static_cast<std::size_t>(p[0])].dofs;
        const DofRun b = vertices[static_cast<std::size_t>(p[1])].dofs;
        c -= it->second.set_dofs(a, b, c);
    }

    const std::uint64_t need = magnitude(c) + 1;
    if (fixed_vals.size() < need) fixed_vals.resize(need, 0.0);
    next_fixed = c;
}

void Nexus::set_dofs() {
    check(!numbered, "set_dofs has already numbered this mesh");
    // Every number handed out is below this bound; checking it first keeps a count that would
    // leave 32 bits from numbering half the mesh.
    std::int64_t most = 0;
    for (const Vertex& v : vertices) most += v.dofs.count == 0;
    for (const auto& [key, edge] : edges)
        if (!edge.numbered()) most += edge.power() - 1;
    checked_i32(std::int64_t{next_free} + most);

    std::int32_t c = next_free;
    for (Elem& el : elements) {
        for (std::int32_t id : el.verts()) {
            check_id(id, vertices.size());
            DofRun& run = vertices[static_cast<std::size_t>(id)].dofs;
            if (run.count == 0) {
                run = DofRun{c, 1};
                ++c;
            }
            el.push_run(run.first, run.count);
        }
        for (const auto& [a, b] : el.edges()) {
            auto it = edges.find(IdPair{a, b});
            if (it == edges.end()) continue;
            check_id(a, vertices.size());
            check_id(b, vertices.size());
            Edge& edge = it->second;
            const std::int32_t n = edge.set_dofs(vertices[static_cast<std::size_t>(a)].dofs,
                                                 vertices[static_cast<std::size_t>(b)].dofs, c);
            el.push_run(edge.dofs[1].first, edge.dofs[1].count);
            c += n;
        }
    }
    next_free = c;
    numbered = true;
}

std::array<std::int32_t, 2> Nexus::tot_dofs() const {
    // Integer sums are exact in any order, so each range adds its part once.
    std::atomic<std::uint64_t> interior{0};
    pool::for_range(elements.size(), [&](std::size_t b, std::size_t e) {
        std::uint64_t part = 0;
        for (std::size_t i = b; i < e; ++i) part += elements[i].interior_dofs();
        interior.fetch_add(part, std::memory_order_relaxed);
    });
    const std::int64_t total = std::int64_t{next_free} + static_cast<std::int64_t>(interior.load());
    return {checked_i32(total), next_fixed};
}

// ---------------------------------------------------------------------------------------------
// Boundary values

void Nexus::embed_bcond(std::vector<std::int32_t> vers, std::vector<IdPair> eds, Arena arena,
                        std::vector<std::uint64_t> nodes) {
    // The loops write prescribed slots without locks; an item listed twice would be written by
    // two threads at once, so each vertex (by |id|) and each edge key is kept once.
    {
        std::unordered_set<std::uint64_t> seen;
        seen.reserve(vers.size());
        std::erase_if(vers, [&](std::int32_t v) { return !seen.insert(magnitude(v)).second; });
    }
    {
        std::unordered_set<IdPair, IdPairHash> seen;
        seen.reserve(eds.size());
        std::erase_if(eds, [&](const IdPair& p) { return !seen.insert(p).second; });
    }

    const ExMat tape = make_exmat(std::move(arena), std::move(nodes));
    const std::uint64_t chunk = chunk_size(vertices.size());

    pool::for_chunks(vers.size(), chunk, [&](std::size_t, std::size_t b, std::size_t e) {
        ExMat copy = tape;
        for (std::size_t i = b; i < e; ++i) {
            const std::uint64_t v = magnitude(vers[i]);
            check_index(v, vertices.size());
            vertices[v].embed_bcond(copy, fixed_vals);
        }
    });
    pool::for_chunks(eds.size(), chunk, [&](std::size_t, std::size_t b, std::size_t e) {
        ExMat copy = tape;
        for (std::size_t i = b; i < e; ++i) {
            auto it = edges.find(eds[i]);
            if (it == edges.end()) fail("no entry found for key");
            it->second.embed_bcond(copy, fixed_vals);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Source terms

void Nexus::set_force(std::int32_t group, const std::unordered_set<std::uint64_t>& cells,
                      Arena arena, std::vector<std::uint64_t> nodes) {
    forces.insert_or_assign(group, make_exmat(std::move(arena), std::move(nodes)));
    if (group == 0) return;
    pool::for_range(elements.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            if (cells.contains(i)) elements[i].set_group(group);
    });
}

// ---------------------------------------------------------------------------------------------
// System

void Nexus::set_solver() {
    check(numbered, "set_solver needs the dofs numbered by set_dofs first");
    // The block kernels size their matrices by the element's degree, while the scatter and the
    // gathers walk its runs; a mesh whose edges disagree with its cells would make them differ.
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const std::int64_t have = run_total(elements[k].runs());
        const std::int64_t want = elements[k].boundary_dofs();
        if (have != want)
            fail("element " + std::to_string(k) + " has " + std::to_string(have) +
                 " boundary dofs but needs " + std::to_string(want) +
                 ": its edges are missing from the edge map or have another power");
    }
    const std::uint64_t n = static_cast<std::uint64_t>(next_free);
    rebuild_system(system, n, elements.size(),
                   [&](std::size_t i) { return std::span<const DofRun>(elements[i].runs()); });
    has_system = true;
}

void Nexus::assemble() {
    check(has_system, "assemble needs the system built by set_solver first");
    const std::uint64_t chunk = chunk_size(elements.size());
    pool::for_chunks(elements.size(), chunk, [&](std::size_t, std::size_t b, std::size_t e) {
        GroupForces local = forces;
        ElemMats mats;
        ElemVecs vecs;
        for (std::size_t i = b; i < e; ++i) {
            elements[i].assemble(mats, vecs, consts, local);
            scatter_element(system, mats.k_bb, vecs.f_b, elements[i].runs(), fixed_vals);
        }
    });
}

SolveOutcome Nexus::solve(double tol) {
    return solve_cg(system.matrix, system.x, system.rhs, tol);
}

void Nexus::set_vals() {
    check(has_system, "set_vals needs the system built by set_solver first");
    std::vector<std::pair<IdPair, Edge*>> list;
    list.reserve(edges.size());
    for (auto& [key, edge] : edges) list.emplace_back(key, &edge);
    pool::for_range(list.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const auto& [key, edge] = list[i];
            edge->set_vals(system.x, fixed_vals);
            // An edge that no cell holds has no runs of its own: its plot shows the values its
            // end vertices carry and NaN where no dof says anything.
            edge->complete_trace(vertices[static_cast<std::size_t>(key[0])].dofs,
                                 vertices[static_cast<std::size_t>(key[1])].dofs, system.x,
                                 fixed_vals);
        }
    });

    const std::array<double, 1> c = consts;
    const std::uint64_t chunk = chunk_size(elements.size());
    pool::for_chunks(elements.size(), chunk, [&](std::size_t, std::size_t b, std::size_t e) {
        GroupForces local = forces;
        for (std::size_t i = b; i < e; ++i) elements[i].set_vals(system.x, fixed_vals, c, local);
    });
    recovered = true;
}

// ---------------------------------------------------------------------------------------------
// Plots

PlotOutput Nexus::plot_sys() const {
    PlotOutput out;
    const double nan = plot_separator();
    for (const auto& [key, edge] : edges) {
        const auto& xy = edge.coords;
        out.xs.insert(out.xs.end(), {xy[0], xy[2], nan});
        out.ys.insert(out.ys.end(), {xy[1], xy[3], nan});
    }
    out.zs.resize(out.xs.size());
    for (std::size_t i = 0; i < out.xs.size(); ++i) out.zs[i] = std::isnan(out.xs[i]) ? nan : 0.0;
    return out;
}

PlotOutput Nexus::plot_curves(std::uint64_t seg) const {
    check(recovered || edges.empty(),
          "plot_curves needs the edge traces recovered by set_vals first");
    const std::uint64_t per_edge = sat_add(seg, 2);
    check_plot_size(seg, sat_mul(per_edge, edges.size()), 0);
    // With nothing to sample the list is not built at all: seg alone may be any size.
    const std::vector<double> params =
        edges.empty() ? std::vector<double>{} : curve_params(1, seg, seg);

    SharedPlotOutput shared;
    const std::uint64_t reserve = per_edge * edges.size();
    shared.out.xs.reserve(reserve);
    shared.out.ys.reserve(reserve);
    shared.out.zs.reserve(reserve);

    const std::vector<KeyedEdge> list = edge_list(edges);
    pool::for_range(list.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            shared.with_lock([&](PlotOutput& out) { append_curve(out, list[i], params, true); });
    });
    return std::move(shared.out);
}

PlotOutput Nexus::plot_disp(std::uint64_t seg) const {
    // Only the samples read recovered traces and coefficients; a mesh without edges or elements
    // has none.
    check(recovered || (edges.empty() && elements.empty()),
          "plot_disp needs the traces and coefficients recovered by set_vals first");
    const std::uint64_t tri = seg == 0 ? 0 : sat_mul(seg, seg - 1) / 2;
    const std::uint64_t samples =
        sat_add(sat_mul(sat_add(seg, 1), edges.size()), sat_mul(tri, elements.size()));
    check_plot_size(seg, samples, elements.empty() ? 0 : tri);
    const bool sampled = !edges.empty() || !elements.empty();
    const std::vector<double> params = sampled ? curve_params(1, seg, seg) : std::vector<double>{};

    SharedPlotOutput shared;
    shared.out.xs.reserve(samples);
    shared.out.ys.reserve(samples);
    shared.out.zs.reserve(samples);

    const std::vector<KeyedEdge> list = edge_list(edges);
    pool::for_range(list.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            shared.with_lock([&](PlotOutput& out) { append_curve(out, list[i], params, false); });
    });

    if (elements.empty()) return std::move(shared.out);
    // Interior points on a grid of spacing 1/seg: the pairs with i + j < seg, whose rounded
    // sum u + t is always below 1.0, in collapsed coordinates.
    std::vector<double> X, T;
    X.reserve(tri);
    T.reserve(tri);
    for (double u : params)
        for (double t : params)
            if (u + t < 1.0) {
                X.push_back(u);
                T.push_back(t / (1.0 - u));
            }

    pool::for_range(elements.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            shared.with_lock([&](PlotOutput& out) {
                DispSamples s = elements[i].plot_disp(X, T);
                for (const Dym* m : {&s.x, &s.y, &s.u})
                    if (m->data.size() < m->cols) fail_index(m->cols, m->data.size());
                if (s.y.cols != s.x.cols || s.u.cols != s.x.cols)
                    fail("element samples out of step: " + std::to_string(s.x.cols) + ", " +
                         std::to_string(s.y.cols) + " and " + std::to_string(s.u.cols));
                const auto n = static_cast<std::ptrdiff_t>(s.x.cols);
                out.xs.insert(out.xs.end(), s.x.data.begin(), s.x.data.begin() + n);
                out.ys.insert(out.ys.end(), s.y.data.begin(), s.y.data.begin() + n);
                out.zs.insert(out.zs.end(), s.u.data.begin(), s.u.data.begin() + n);
            });
    });
    return std::move(shared.out);
}

// ---------------------------------------------------------------------------------------------
// Error

double Nexus::err(Arena arena, std::vector<std::uint64_t> nodes) const {
    check(recovered || elements.empty(), "err needs the coefficients recovered by set_vals first");
    const ExMat tape = make_exmat(std::move(arena), std::move(nodes));
    const std::uint64_t n = elements.size();
    const std::uint64_t chunk = chunk_size(n);
    const std::uint64_t count = n == 0 ? 0 : (n + chunk - 1) / chunk;
    const double total = pool::sum(count, [&](std::size_t k) {
        ExMat copy = tape;
        const std::size_t b = k * chunk;
        const std::size_t e = std::min<std::size_t>(n, b + chunk);
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) s += elements[i].err(copy);
        return s;
    });
    return std::sqrt(total);
}

} // namespace tarvolix
