// The mesh model without the interpreter: construction, numbering, the order of the road, the
// plot helpers, and the interior samples and the error sum of a solved mesh against references.
#include "api/nexus.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "ref_tri.h"
#include "ref_vec.h"

#include "lacc/fail.h"
#include "lacc/pool.h"

using namespace tarvolix;

namespace {

using Runs = std::vector<std::pair<std::int32_t, std::int32_t>>;

Runs runs_of(const Elem& el) {
    Runs out;
    for (const DofRun& r : el.runs()) out.emplace_back(r.first, r.count);
    return out;
}

/// Two triangles (0, 1, 2) and (1, 2, 3) of one degree, edges keyed (low, high).
Nexus square(std::int32_t p) {
    std::vector<EdgeEntry> edges;
    for (IdPair k : {IdPair{0, 1}, IdPair{0, 2}, IdPair{1, 2}, IdPair{1, 3}, IdPair{2, 3}})
        edges.push_back(EdgeEntry{k, p});
    return Nexus::build({{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}, std::move(edges),
                        {CellEntry{{0, 1, 2}, {p, p}}, CellEntry{{1, 2, 3}, {p, p}}});
}

/// Separate triangles of degree p, one per entry of `tris` (x0, y0, x1, y1, x2, y2), each with
/// vertices of its own numbered upwards and its three edges.
Nexus triangles(std::int32_t p, const std::vector<std::array<double, 6>>& tris) {
    std::vector<std::array<double, 2>> pts;
    std::vector<EdgeEntry> edges;
    std::vector<CellEntry> cells;
    for (const auto& c : tris) {
        const auto v = static_cast<std::int32_t>(pts.size());
        pts.insert(pts.end(), {{c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}});
        for (IdPair k : {IdPair{v, v + 1}, IdPair{v, v + 2}, IdPair{v + 1, v + 2}})
            edges.push_back(EdgeEntry{k, p});
        cells.push_back(CellEntry{{v, v + 1, v + 2}, {p, p}});
    }
    return Nexus::build(std::move(pts), std::move(edges), std::move(cells));
}

/// The road up to set_vals with every vertex prescribed: with `data` to 0.3 + x·y under a unit
/// source, else to zero under none, which leaves the solution zero.
void solve_road(Nexus& nx, bool data) {
    std::vector<std::int32_t> vers(nx.vertices.size());
    std::iota(vers.begin(), vers.end(), 0);
    nx.set_boundary(vers, {});
    nx.set_dofs();
    if (data) {
        Arena bc;
        const auto x = bc.new_var();
        const auto y = bc.new_var();
        const auto g = bc.add_f64(bc.mul(x, y), 0.3);
        nx.embed_bcond(vers, {}, bc, {g});
        Arena f;
        f.new_var();
        f.new_var();
        const auto one = f.push_const(1.0);
        nx.set_force(0, {}, f, {one});
    }
    nx.set_solver();
    nx.assemble();
    nx.solve(1e-13);
    nx.set_vals();
}

using testing_checks::expect_same;
using testing_checks::failure_text;

} // namespace

TEST(NexusBuild, RecordAfterConstruction) {
    Nexus nx = square(3);
    EXPECT_EQ(nx.vertices.size(), 4u);
    EXPECT_EQ(nx.edges.size(), 5u);
    EXPECT_EQ(nx.elements.size(), 2u);
    EXPECT_EQ(nx.consts[0], 1.0);
    EXPECT_EQ(nx.next_free, 0);
    EXPECT_EQ(nx.next_fixed, -1);
    EXPECT_TRUE(nx.fixed_vals.empty());
    ASSERT_EQ(nx.forces.size(), 1u);
    const ExMat& zero = nx.forces.at(0);
    EXPECT_EQ(zero.nodes, std::vector<std::uint64_t>{2});
    EXPECT_EQ(zero.arena.size(), 3u);
    for (const Elem& el : nx.elements) EXPECT_EQ(el.group(), 0);
}

TEST(NexusBuild, EdgeKeyKeepsItsOrderAndLaterEntriesWin) {
    Nexus nx = Nexus::build({{0.0, 0.0}, {1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}},
                            {EdgeEntry{{3, 1}, 0}, EdgeEntry{{3, 1}, 2}}, {});
    ASSERT_EQ(nx.edges.size(), 1u);
    const Edge& e = nx.edges.at(IdPair{3, 1});
    EXPECT_EQ(e.coords[0], 5.0);
    EXPECT_EQ(e.coords[3], 2.0);
}

TEST(NexusBuild, IdChecks) {
    EXPECT_EQ(failure_text([] {
                  Nexus::build({{0, 0}, {0, 0}}, {}, {CellEntry{{0, 1, -1}, {1, 1}}});
              }),
              "index out of bounds: the len is 2 but the index is 18446744073709551615");
    EXPECT_EQ(failure_text([] {
                  Nexus::build({{0, 0}, {0, 0}}, {EdgeEntry{{2, 0}, 1}}, {});
              }),
              "index out of bounds: the len is 2 but the index is 2");
}

TEST(NexusNumbering, WorkedExample) {
    Nexus nx = square(2);
    nx.set_dofs();
    EXPECT_EQ(runs_of(nx.elements[0]), (Runs{{0, 6}}));
    EXPECT_EQ(runs_of(nx.elements[1]), (Runs{{1, 2}, {6, 1}, {5, 1}, {7, 2}}));
    EXPECT_EQ(nx.next_free, 9);
    EXPECT_EQ(nx.tot_dofs(), (std::array<std::int32_t, 2>{9, -1}));

    Nexus nb = square(2);
    nb.set_boundary({0}, {});
    nb.set_dofs();
    EXPECT_EQ(runs_of(nb.elements[0]), (Runs{{-1, 1}, {0, 5}}));
    EXPECT_EQ(runs_of(nb.elements[1]), (Runs{{0, 2}, {5, 1}, {4, 1}, {6, 2}}));
    EXPECT_EQ(nb.tot_dofs(), (std::array<std::int32_t, 2>{8, -2}));
    EXPECT_EQ(nb.fixed_vals.size(), 3u);
}

TEST(NexusNumbering, PrescribedEdgeAndVertices) {
    Nexus nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}}, {EdgeEntry{{0, 1}, 3}}, {});
    nx.set_boundary({}, {});
    EXPECT_EQ(nx.fixed_vals, (std::vector<double>{0.0, 0.0}));
    nx.set_boundary({0, 1}, {{0, 1}});
    const Edge& e = nx.edges.at(IdPair{0, 1});
    EXPECT_EQ(e.dofs[1].first, -3);
    EXPECT_EQ(e.dofs[1].count, 2);
    EXPECT_EQ(e.dofs[0].first, nx.vertices[0].dofs.first);
    EXPECT_EQ(e.dofs[2].first, nx.vertices[1].dofs.first);
    EXPECT_EQ(nx.next_fixed, -5);
    EXPECT_EQ(nx.fixed_vals.size(), 6u);
}

TEST(NexusNumbering, FailingBoundaryCallHandsOutNothing) {
    Nexus nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}}, {EdgeEntry{{0, 1}, 3}}, {});
    nx.fixed_vals = {0.0, 7.0};
    EXPECT_EQ(failure_text([&] {
                  nx.set_boundary({0, 1}, {{0, 1}, {0, 3}});
              }),
              "index out of bounds: the len is 3 but the index is 3");
    for (const Vertex& v : nx.vertices) EXPECT_EQ(v.dofs.count, 0);
    EXPECT_EQ(nx.edges.at(IdPair{0, 1}).dofs[1].count, 0);
    EXPECT_EQ(nx.next_fixed, -1);
    EXPECT_EQ(nx.fixed_vals, (std::vector<double>{0.0, 7.0}));
}

TEST(NexusNumbering, CountsThatLeave32BitsFail) {
    Nexus nx = square(3);
    nx.next_free = std::numeric_limits<std::int32_t>::max() - 1;
    EXPECT_THROW(nx.tot_dofs(), InternalFailure);
    EXPECT_THROW(nx.set_dofs(), InternalFailure);
    for (const Vertex& v : nx.vertices) EXPECT_EQ(v.dofs.count, 0);
    EXPECT_TRUE(nx.elements[0].runs().empty());

    Nexus nb = Nexus::build({{0, 0}, {1, 0}}, {EdgeEntry{{0, 1}, 5}}, {});
    nb.next_fixed = std::numeric_limits<std::int32_t>::min() + 2;
    EXPECT_THROW(nb.set_boundary({}, {{0, 1}}), InternalFailure);
    EXPECT_EQ(nb.edges.at(IdPair{0, 1}).dofs[1].count, 0);
}

TEST(NexusRoad, OutOfOrderCallsFail) {
    Nexus nx = square(2);
    EXPECT_THROW(nx.set_solver(), InternalFailure);
    EXPECT_THROW(nx.assemble(), InternalFailure);
    EXPECT_THROW(nx.set_vals(), InternalFailure);
    EXPECT_THROW(nx.plot_disp(3), InternalFailure);
    EXPECT_THROW(nx.err(Arena{}, {0}), InternalFailure);
    nx.set_dofs();
    EXPECT_THROW(nx.set_dofs(), InternalFailure);
    EXPECT_EQ(runs_of(nx.elements[0]), (Runs{{0, 6}}));
    EXPECT_THROW(nx.assemble(), InternalFailure);
    nx.set_solver();
    EXPECT_EQ(nx.system.rhs.size(), 9u);
    EXPECT_EQ(nx.system.x.size(), 9u);
}

TEST(NexusRoad, ElementsMustCoverTheirBoundaryDofs) {
    // The cell (0, 2, 1) looks its last edge up as (2, 1), which the map keys (1, 2).
    Nexus nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}},
                            {EdgeEntry{{0, 1}, 2}, EdgeEntry{{0, 2}, 2}, EdgeEntry{{1, 2}, 2}},
                            {CellEntry{{0, 2, 1}, {2, 2}}});
    nx.set_dofs();
    EXPECT_NE(failure_text([&] { nx.set_solver(); }).find("boundary dofs"), std::string::npos);
    EXPECT_THROW(nx.assemble(), InternalFailure);
}

TEST(NexusForces, GroupTagging) {
    std::vector<CellEntry> cells(10, CellEntry{{0, 1, 2}, {1, 1}});
    Nexus nx = Nexus::build({{0, 0}, {1, 0}, {0, 1}}, {}, std::move(cells));
    Arena tape;
    tape.new_var();
    tape.new_var();
    tape.push_const(4.0);
    nx.set_force(0, {3}, tape, {2});
    EXPECT_EQ(nx.elements[3].group(), 0);
    nx.set_force(5, {0, 1, 99}, tape, {2});
    nx.set_force(7, {1}, tape, {2});
    nx.set_force(-1, {}, tape, {2});
    EXPECT_EQ(nx.elements[0].group(), 5);
    EXPECT_EQ(nx.elements[1].group(), 7);
    EXPECT_EQ(nx.elements[2].group(), 0);
    EXPECT_EQ(nx.forces.size(), 4u);
    nx.set_consts({2.5});
    EXPECT_EQ(nx.consts[0], 2.5);
}

TEST(NexusPlot, CurveParams) {
    EXPECT_TRUE(curve_params(1, 0, 0).empty());
    EXPECT_TRUE(curve_params(1, 1, 1).empty());
    EXPECT_EQ(curve_params(1, 2, 2), std::vector<double>{0.5});
    EXPECT_EQ(curve_params(1, 4, 4), (std::vector<double>{0.25, 0.5, 0.75}));
    EXPECT_EQ(curve_params(1, 3, 3)[1], 2.0 / 3.0);
}

TEST(NexusPlot, PlotSys) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Nexus nx = Nexus::build({{0, 1}, {2, 3}, {nan, 5}}, {EdgeEntry{{2, 1}, 1}}, {});
    PlotOutput out = nx.plot_sys();
    ASSERT_EQ(out.xs.size(), 3u);
    ASSERT_EQ(out.zs.size(), 3u);
    EXPECT_TRUE(std::isnan(out.xs[0]));
    EXPECT_EQ(out.xs[1], 2.0);
    EXPECT_EQ(out.ys[0], 5.0);
    EXPECT_EQ(out.ys[1], 3.0);
    EXPECT_TRUE(std::isnan(out.zs[0]));
    EXPECT_EQ(out.zs[1], 0.0);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out.zs[2]), 0x7ff8000000000000ULL);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out.xs[2]), 0x7ff8000000000000ULL);
}

TEST(NexusPlot, HugeSegIsAnAllocationFailure) {
    Nexus nx = square(2);
    // Before set_vals the call order is reported, whatever the size.
    EXPECT_EQ(failure_text([&] { nx.plot_curves(std::uint64_t{1} << 40); }),
              "plot_curves needs the edge traces recovered by set_vals first");
    EXPECT_EQ(failure_text([&] { nx.plot_disp(~std::uint64_t{0}); }),
              "plot_disp needs the traces and coefficients recovered by set_vals first");
    nx.set_dofs();
    nx.set_solver();
    nx.set_vals();
    EXPECT_THROW(nx.plot_curves(std::uint64_t{1} << 40), std::bad_alloc);
    EXPECT_THROW(nx.plot_curves(~std::uint64_t{0}), std::bad_alloc);
}

TEST(NexusEmbed, RepeatedItemsAreWrittenOnce) {
    // Many repeats of each prescribed vertex (also by its negative id) and edge: every slot is
    // written by one thread, with the constant the expression gives.
    Nexus nx = square(4);
    nx.set_boundary({0, 1, 2, 3}, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    std::vector<std::int32_t> vers;
    std::vector<IdPair> eds;
    for (int k = 0; k < 200; ++k) {
        vers.insert(vers.end(), {0, 1, -1, 2, -2, 3, -3});
        eds.insert(eds.end(), {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    }
    Arena tape;
    tape.new_var();
    tape.new_var();
    const std::uint64_t k = tape.push_const(2.5);
    nx.embed_bcond(vers, eds, tape, {k});
    ASSERT_EQ(nx.fixed_vals.size(), 18u); // 16 prescribed dofs, slot 0 and the next slot unused
    for (std::size_t s = 1; s <= 16; ++s) EXPECT_NEAR(nx.fixed_vals[s], 2.5, 1e-12) << "slot " << s;
    EXPECT_EQ(failure_text([&] {
                  nx.embed_bcond({std::numeric_limits<std::int32_t>::min()}, {}, tape, {k});
              }),
              "index out of bounds: the len is 4 but the index is 2147483648");
}

// The interior points are the pairs (i/seg, j/seg) with i + j < seg, i outer and j inner, given
// to the kernel as X = u and T = t/(1 − u) by a true division; the element block is the kernel's
// samples at exactly those points. seg = 7 gives 15 points (a lone last lane) and six T whose
// quotient differs from t times the rounded reciprocal.
TEST(NexusPlot, InteriorSamplesAtTheGridInCollapsedCoordinates) {
    namespace ref = testing_ref;
    Nexus nx = triangles(3, {{0.13, -0.21, 1.37, 0.09, 0.41, 1.17}});
    solve_road(nx, true);
    const std::uint64_t seg = 7;
    std::vector<double> X, T;
    for (std::uint64_t i = 1; i < seg; ++i)
        for (std::uint64_t j = 1; j < seg; ++j) {
            const double u = double(i) / double(seg), t = double(j) / double(seg);
            if (u + t < 1.0) {
                X.push_back(u);
                T.push_back(t / (1.0 - u));
            }
        }
    ASSERT_EQ(X.size(), (seg - 1) * (seg - 2) / 2);

    const TriElem& el = std::get<TriElem>(nx.elements[0].payload);
    const ref::RefSamples want = ref::ref_samples(3, el.coords, el.u_b.data, el.u_i.data, X, T);
    const PlotOutput out = nx.plot_disp(seg);
    const std::size_t edge_samples = 3 * (seg + 1);
    ASSERT_EQ(out.xs.size(), edge_samples + X.size());
    const auto block = [&](const std::vector<double>& v) {
        return std::vector<double>(v.begin() + std::ptrdiff_t(edge_samples), v.end());
    };
    expect_same(block(out.xs), want.x);
    expect_same(block(out.ys), want.y);
    expect_same(block(out.zs), want.u);
}

// The error is the square root of the chunk sums joined pairwise along the pool's split, each
// chunk summing its elements' integrals from +0.0 in element order. With a zero solution and a
// reference of one, each integral is the cell's |det| times the sum of the rule's weights: the
// fifth cell's is about 2, the others' 7/16 and, for the last two, 3/16 of a unit in its last
// place. A small integral counts only where it is added to other small ones before their sum
// meets the large one, so the order within a chunk, the chunk length and the join of the chunk
// sums each change the root's last bits: on three threads the chunks hold 5, 5, 5 and 2 cells,
// on one thread all 17.
TEST(NexusErr, ChunkSumsInElementOrderJoinedPairwise) {
    namespace ref = testing_ref;
    std::vector<std::array<double, 6>> tris;
    for (int k = 0; k < 17; ++k) {
        const double h = k == 4 ? 4.0 : std::ldexp(k < 15 ? 7.0 : 3.0, -54);
        tris.push_back({double(k), 0.0, double(k) + 1.0, 0.0, double(k), h});
    }
    Nexus nx = triangles(2, tris);
    solve_road(nx, false);
    Arena a;
    const auto x = a.new_var();
    a.new_var();
    const auto one = a.add_f64(a.mul_f64(x, 0.0), 1.0);
    const ExMat tape = make_exmat(a, {one});

    const std::size_t n = nx.elements.size(), T = pool::threads();
    ref::Vec each(n);
    for (std::size_t i = 0; i < n; ++i) {
        ExMat copy = tape;
        each[i] = nx.elements[i].err(copy);
    }
    ref::Vec parts;
    ref::ref_each_chunk(n, T, [&](std::size_t b, std::size_t m) {
        double sum = 0.0;
        for (std::size_t t = 0; t < m; ++t) sum = sum + each[b + t];
        parts.push_back(sum);
    });
    const double want = std::sqrt(ref::ref_pairwise(parts, 0, parts.size()));
    expect_same({nx.err(a, {one})}, {want});
}
