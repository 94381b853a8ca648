// Transition triangles: the basis with its local numbering, and the four kernels against the
// walk-per-row formulation, the uniform triangle (q = P) and fields they must reproduce.

#include "elems/trans_impl.h"
#include "elems/tri_impl.h"
#include "lacc/arena.h"
#include "lacc/exmat.h"
#include "lacc/fail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "checks.h"

namespace {

using namespace tarvolix;

// Lane count Q of a degree-P basis walk: the number of points of QuadRule<P>, which the walks
// evaluate together.
template <int P>
constexpr std::size_t lanes_of = QuadRule<P>::Q;

using testing_checks::failure_text;

// ---------------------------------------------------------------------------------------------
// Basis

/// Kinds and local numbers of one walk, in yield order.
template <int P>
std::pair<std::vector<NodeKind>, std::vector<std::int32_t>> walk_numbers(std::int32_t q,
                                                                         std::int32_t orient) {
    // Two walks are built from the same arguments. The first is drained through its bernstein
    // member for the kinds, and the second through next() for the local numbers, so each list
    // starts from the first item.
    constexpr std::size_t Q = lanes_of<P>;
    // A unit inverse Jacobian is enough, since only kinds and numbers are read here.
    const std::array<double, 4> unit{1.0, 0.0, 0.0, 1.0};
    auto kinds_walk = trans_basis<Q>(P, q, orient, QuadRule<P>::X, QuadRule<P>::T, unit);
    std::vector<NodeKind> kinds;
    typename TransBasis<Q>::Walk::Item w;
    while (kinds_walk.bernstein.next(w)) kinds.push_back(w.kind);
    auto basis = trans_basis<Q>(P, q, orient, QuadRule<P>::X, QuadRule<P>::T, unit);
    std::vector<std::int32_t> numbers;
    while (auto it = basis.next()) numbers.push_back(it->index);
    EXPECT_FALSE(basis.next().has_value()) << "an exhausted walk stays exhausted";
    return {kinds, numbers};
}

TEST(TransBasis, WorkedExampleForEachOrientation) {
    // Worked case P = 3, q = 2: nb = q + 2P = 8 boundary numbers plus (P − 1)(P − 2)/2 = 1
    // interior (−1, kind 6), nine items in all. Only the kind 4 and kind 5 entries change with
    // orient; for example, kind 4 in row 1 is q + P + 1 − 1 = 5 for orient 0 and q + 1 + 1 = 4
    // otherwise.
    const std::vector<NodeKind> kinds{0, 3, 1, 4, 6, 5, 4, 5, 2};
    const std::vector<std::vector<std::int32_t>> numbers{
        {0, 3, 1, 5, -1, 7, 4, 6, 2},
        {0, 3, 1, 4, -1, 7, 5, 6, 2},
        {0, 3, 1, 4, -1, 6, 5, 7, 2},
    };
    for (std::int32_t orient = 0; orient < 3; ++orient) {
        const auto [k, n] = walk_numbers<3>(2, orient);
        EXPECT_EQ(k, kinds);
        EXPECT_EQ(n, numbers[std::size_t(orient)]) << "orient " << orient;
    }
    // Codes other than 0 and 1 number as 2.
    EXPECT_EQ(walk_numbers<3>(2, 7).second, numbers[2]);
}

// Smallest cases: P = 2, q = 1 has nb = 5 and no interior. P = 4, q = 1 has nb = 9 and 3 interior
// functions, 12 in all. P = 2, q = 5 yields vertex 0, the q-edge block, vertex 1, the row-1 pair
// 7, 8 of orient 2, and then vertex 2.
TEST(TransBasis, SmallestElementsAndLinearQEdge) {
    for (std::int32_t orient = 0; orient < 3; ++orient) {
        EXPECT_EQ(walk_numbers<2>(1, orient).second, (std::vector<std::int32_t>{0, 1, 3, 4, 2}));
        // q = 1: row 0 is just the two vertex functions, and the edge (0,2) block starts at 3.
        const auto n = walk_numbers<4>(1, orient).second;
        EXPECT_EQ(n[0], 0);
        EXPECT_EQ(n[1], 1);
        EXPECT_EQ(n.size(), 2u + 10u);
    }
    // q > P: P = 2, q = 5 has the q-edge block 3 … 6 and nb = 9.
    EXPECT_EQ(walk_numbers<2>(5, 2).second, (std::vector<std::int32_t>{0, 3, 4, 5, 6, 1, 7, 8, 2}));
}

/// Every boundary number 0 … q + 2P − 1 once, the interior ones −1, −2, … in yield order, and
/// the two P-edges numbered from the lower vertex id.
template <int P>
void check_numbering() {
    // The list can repeat or leave the range 1 … 20 (P = 2 gives 1, 2, 1, 2, 3, 20; P = 20 gives
    // 21), so out-of-range values are skipped and repeats simply rerun.
    for (std::int32_t q : {1, 2, P - 1, P, P + 1, 20}) {
        if (q < 1 || q > 20) continue;
        for (std::int32_t orient = 0; orient < 3; ++orient) {
            SCOPED_TRACE("P " + std::to_string(P) + " q " + std::to_string(q) + " orient " +
                         std::to_string(orient));
            const auto [kinds, numbers] = walk_numbers<P>(q, orient);
            const std::size_t nb = std::size_t(q + 2 * P);
            // Interior count: P = 5 gives 4·3/2 = 6, and P = 2 gives 0.
            const std::size_t m = std::size_t((P - 1) * (P - 2) / 2);
            ASSERT_EQ(numbers.size(), nb + m);
            std::vector<std::int32_t> boundary, interior;
            // Sign alone separates the two sets. Interior numbers keep their yield order, which
            // the interior check relies on.
            for (auto k : numbers) (k >= 0 ? boundary : interior).push_back(k);
            std::sort(boundary.begin(), boundary.end());
            for (std::size_t k = 0; k < nb; ++k) EXPECT_EQ(boundary[k], std::int32_t(k));
            for (std::size_t k = 0; k < m; ++k) EXPECT_EQ(interior[k], -std::int32_t(k) - 1);
            // Row i of the walk holds φ(i, 0) (kind 4) first and φ(i, P − i) (kind 5) last.
            std::int32_t row = 0;
            // The row counter advances at each kind 4 item, so each kind 5 item is checked against
            // the row of the kind 4 before it.
            for (std::size_t a = 0; a < kinds.size(); ++a) {
                if (kinds[a] == 4) {
                    ++row;
                    // Orient 0 numbers edge (0,2) downward from q + P, the others upward from q +
                    // 2; for P = 3, q = 2 that is 5, 4 versus 4, 5.
                    const std::int32_t want = orient == 0 ? q + P + 1 - row : q + 1 + row;
                    EXPECT_EQ(numbers[a], want) << "edge (0,2), row " << row;
                }
                if (kinds[a] == 5) {
                    // Orients 0 and 1 number edge (1,2) downward from q + 2P − 1, and orient 2
                    // upward from q + P + 1; for P = 3, q = 2 that is 7, 6 versus 6, 7.
                    const std::int32_t want = orient <= 1 ? q + 2 * P - row : q + P + row;
                    EXPECT_EQ(numbers[a], want) << "edge (1,2), row " << row;
                }
            }
        }
    }
}

TEST(TransBasis, NumbersArePermutationsWithEdgesFromTheLowerId) {
    check_numbering<2>();
    check_numbering<3>();
    check_numbering<5>();
    check_numbering<8>();
    check_numbering<20>();
}

/// An inverse Jacobian of a real triangle, with its vertices.
struct Tri {
    std::array<double, 6> coords;
    // Taken from tri_detail::geometry of the coordinates, which are stored as x0, y0, x1, y1, x2,
    // y2.
    std::array<double, 4> jinv() const { return tri_detail::geometry(coords).jinv; }
};
const Tri ccw{{0.25, -0.5, 1.5, 0.75, -0.25, 1.25}};
// cw lists the same three vertices as ccw with the last two swapped, so its mapping has the
// opposite orientation.
const Tri cw{{0.25, -0.5, -0.25, 1.25, 1.5, 0.75}};

/// Values sum to one and gradients to zero; the vertex functions are the documented powers;
/// ξ^P has the gradient P·ξ^(P−1)·(j00, j01); the values form repeats the full form bit for bit.
template <int P>
void check_functions(std::int32_t q) {
    constexpr std::size_t Q = lanes_of<P>;
    SCOPED_TRACE("P " + std::to_string(P) + " q " + std::to_string(q));
    const auto jinv = ccw.jinv();
    // The basis and the values-only form are walked in lockstep from the same rule, q and orient.
    auto basis = trans_basis<Q>(P, q, 1, QuadRule<P>::X, QuadRule<P>::T, jinv);
    auto values = trans_basis_values<Q>(P, q, 1, QuadRule<P>::X, QuadRule<P>::T);
    std::array<double, Q> sum{}, gx{}, gy{};
    while (auto it = basis.next()) {
        auto v = values.next();
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->index, it->index);
        for (std::size_t l = 0; l < Q; ++l) {
            // Exact equality: the values form must produce the same bits as the full walk, not
            // merely close numbers.
            ASSERT_EQ(v->value[l], it->value[l]) << "lane " << l;
            ASSERT_TRUE(std::isfinite(it->value[l]));
            sum[l] += it->value[l];
            gx[l] += it->grad.x[l];
            gy[l] += it->grad.y[l];
        }
        for (std::size_t l = 0; l < Q; ++l) {
            const double u = QuadRule<P>::X[l], t = QuadRule<P>::T[l];
            // NaN marks non-vertex functions; only indices 0, 1 and 2 are compared against it.
            double want = std::nan("");
            if (it->index == 0) want = std::pow(1 - u, P) * std::pow(1 - t, q);
            if (it->index == 1) want = std::pow(1 - u, P) * std::pow(t, q);
            if (it->index == 2) {
                want = std::pow(u, P);
                // u^P depends only on the first reference coordinate, so its physical gradient is
                // d·jinv[0] in x and d·jinv[1] in y. The tolerance is relative to the expected
                // size.
                const double d = P * std::pow(u, P - 1);
                EXPECT_NEAR(it->grad.x[l], d * jinv[0], 1e-12 * (1 + std::fabs(d * jinv[0])));
                EXPECT_NEAR(it->grad.y[l], d * jinv[1], 1e-12 * (1 + std::fabs(d * jinv[1])));
            }
            if (it->index >= 0 && it->index <= 2) {
                EXPECT_NEAR(it->value[l], want, 1e-14);
            }
        }
    }
    // The values walk must end when the full walk does.
    EXPECT_FALSE(values.next().has_value());
    for (std::size_t l = 0; l < Q; ++l) {
        EXPECT_NEAR(sum[l], 1.0, 1e-13);
        EXPECT_NEAR(gx[l], 0.0, 1e-10);
        EXPECT_NEAR(gy[l], 0.0, 1e-10);
    }
}

// The cases put q below and above P, up to P = 20.
TEST(TransBasis, PartitionOfUnityVertexFunctionsAndValuesForm) {
    check_functions<2>(1);
    check_functions<2>(5);
    check_functions<4>(3);
    check_functions<4>(2);
    check_functions<7>(12);
    check_functions<12>(4);
    check_functions<20>(19);
}

/// With q = P and orient 2 the transition basis is the uniform basis, number for number and
/// bit for bit.
template <int P>
void check_uniform_twin() {
    constexpr std::size_t Q = lanes_of<P>;
    const auto jinv = cw.jinv();
    // q = P with orient 2 is the configuration that must match TriBasis, here on the reversed
    // triangle cw.
    auto trans = trans_basis<Q>(P, P, 2, QuadRule<P>::X, QuadRule<P>::T, jinv);
    auto tri = TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, jinv);
    // Driven by the uniform walk; the transition walk must yield an item for each one and then
    // stop.
    while (auto a = tri.next()) {
        auto b = trans.next();
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(a->index, b->index);
        for (std::size_t l = 0; l < Q; ++l) {
            ASSERT_EQ(a->value[l], b->value[l]);
            ASSERT_EQ(a->grad.x[l], b->grad.x[l]);
            ASSERT_EQ(a->grad.y[l], b->grad.y[l]);
        }
    }
    EXPECT_FALSE(trans.next().has_value());
}

TEST(TransBasis, EqualDegreesGiveTheUniformBasis) {
    check_uniform_twin<2>();
    check_uniform_twin<6>();
    check_uniform_twin<13>();
}

TEST(TransBasis, RuleArraysOfTheWrongLengthAreRefused) {
    const std::array<double, 4> unit{1.0, 0.0, 0.0, 1.0};
    // Five entries against a six-lane walk; each of the two rule arrays is checked for its length.
    const std::vector<double> short_x(5, 0.25);
    EXPECT_EQ(failure_text([&] { trans_basis<6>(2, 1, 0, short_x, QuadRule<2>::T, unit); }),
              wrong_length_text);
    EXPECT_EQ(failure_text([&] { trans_basis_values<6>(2, 1, 0, QuadRule<2>::X, short_x); }),
              wrong_length_text);
}

// ---------------------------------------------------------------------------------------------
// Kernels

/// f = 1 + x·y − y², and the group map holding it under group 0.
GroupForces source_forces() {
    // The tape's inputs are two variables, x then y. It is stored under group 0, the only group in
    // the map.
    Arena a;
    const auto x = a.new_var();
    const auto y = a.new_var();
    const auto xy = a.mul(x, y);
    const auto yy = a.mul(y, y);
    const auto f = a.add_f64(a.sub(xy, yy), 1.0);
    GroupForces forces;
    forces.emplace(0, make_exmat(a, {f}));
    return forces;
}

/// The tape of a + b·x + c·y.
ExMat linear_tape(double a0, double bx, double cy) {
    Arena a;
    const auto x = a.new_var();
    const auto y = a.new_var();
    const auto lx = a.mul_f64(x, bx);
    const auto ly = a.mul_f64(y, cy);
    return make_exmat(a, {a.add_f64(a.add(lx, ly), a0)});
}

TransElem make_elem(const Tri& t, std::int32_t q, std::int32_t orient, std::int32_t P) {
    TransElem el;
    el.coords = t.coords;
    el.q = q;
    el.orient = orient;
    // nb is the boundary count q + 2P. The runs cover it as 3 + 2 + (nb − 5), so nb must be at
    // least 5, as with P = 2, q = 1, where the last run is empty.
    const std::int32_t nb = q + 2 * P;
    // Boundary dofs 0, 1, 2 free; then −1, −2 prescribed, counting down; then the rest free.
    el.runs = {DofRun{0, 3}, DofRun{-1, 2}, DofRun{3, nb - 5}};
    return el;
}

struct Values {
    std::vector<double> x;
    std::vector<double> fixed;
};
Values solution_values(std::size_t nb) {
    Values v;
    for (std::size_t k = 0; k < nb; ++k) v.x.push_back(std::sin(0.7 * double(k) + 0.3));
    // Prescribed dof −k reads fixed[k], so −1 gives 0.5 and −2 gives −1.25, as the gathered-order
    // check shows. fixed[0] and fixed[3] are not reached by make_elem's runs.
    v.fixed = {0.0, 0.5, -1.25, 2.0};
    return v;
}

const std::array<double, 1> unit_c{1.0};
// One-entry coefficient arrays handed to the kernels.
const std::array<double, 1> c_25{2.5};

template <int P>
void check_kernels_against_walk(std::int32_t q, std::int32_t orient, const Tri& t) {
    SCOPED_TRACE("P " + std::to_string(P) + " q " + std::to_string(q) + " orient " +
                 std::to_string(orient));
    // The table kernels run against their _walked forms on identical inputs. Whole vectors are
    // compared with EXPECT_EQ, so the results must agree bit for bit.
    const TransElem el = make_elem(t, q, orient, P);
    GroupForces fa = source_forces(), fb = source_forces();
    ElemMats ma, mb;
    ElemVecs va, vb;
    trans_assemble<P>(el, ma, va, c_25, fa);
    trans_assemble_walked<P>(el, mb, vb, c_25, fb);
    EXPECT_EQ(ma.k_bb.data, mb.k_bb.data);
    EXPECT_EQ(ma.k_bi.data, mb.k_bi.data);
    EXPECT_EQ(ma.k_ib.data, mb.k_ib.data);
    EXPECT_EQ(ma.k_ii.data, mb.k_ii.data);
    EXPECT_EQ(va.f_b.data, vb.f_b.data);
    EXPECT_EQ(va.f_i.data, vb.f_i.data);
    // k_bb is square over the q + 2P boundary functions; for example, P = 2, q = 1 gives 5 rows.
    EXPECT_EQ(ma.k_bb.rows, std::size_t(q + 2 * P));

    const Values v = solution_values(std::size_t(q + 2 * P));
    // Copies of one element, so both recovery paths start from the same state.
    TransElem ea = el, eb = el;
    trans_set_vals<P>(ea, v.x, v.fixed, c_25, fa);
    trans_set_vals_walked<P>(eb, v.x, v.fixed, c_25, fb);
    EXPECT_EQ(ea.u_b.data, eb.u_b.data);
    EXPECT_EQ(ea.u_i.data, eb.u_i.data);
    // The gathered order: x[0..2], the prescribed −1, −2, then x[3] onwards.
    EXPECT_EQ(ea.u_b.data[3], v.fixed[1]);
    // In the gathered boundary vector, positions 3 and 4 hold the prescribed −1 and −2, read as
    // fixed[1] and fixed[2].
    EXPECT_EQ(ea.u_b.data[4], v.fixed[2]);
    // With P = 2, q = 1 there are only five boundary values and no slot for x[3].
    if (ea.u_b.rows > 5) {
        EXPECT_EQ(ea.u_b.data[5], v.x[3]);
    }

    ExMat ta = linear_tape(0.5, -1.0, 2.0), tb = ta;
    // Both error kernels read ea, whose coefficients equal eb's, and each gets its own copy of the
    // tape.
    EXPECT_EQ(trans_err<P>(ea, ta), trans_err_walked<P>(ea, tb));
}

TEST(TransKernels, TablesAgreeWithTheWalkBitForBit) {
    for (std::int32_t orient = 0; orient < 3; ++orient) {
        check_kernels_against_walk<2>(1, orient, ccw);
        check_kernels_against_walk<3>(2, orient, cw);
        check_kernels_against_walk<5>(9, orient, ccw);
        check_kernels_against_walk<8>(3, orient, cw);
    }
    check_kernels_against_walk<20>(19, 1, ccw);
}

/// With q = P and orient 2 all four kernels give the uniform triangle's results.
template <int P>
void check_uniform_kernels() {
    SCOPED_TRACE("P " + std::to_string(P));
    // q = P with orient 2 must coincide with TriElem; the uniform element takes the same vertices
    // and runs.
    TransElem te = make_elem(cw, P, 2, P);
    TriElem ue;
    ue.coords = te.coords;
    ue.runs = te.runs;
    GroupForces fa = source_forces(), fb = source_forces();
    ElemMats ma, mb;
    ElemVecs va, vb;
    trans_assemble<P>(te, ma, va, c_25, fa);
    tri_assemble<P>(ue, mb, vb, c_25, fb);
    EXPECT_EQ(ma.k_bb.data, mb.k_bb.data);
    EXPECT_EQ(va.f_b.data, vb.f_b.data);
    // With q = P, the boundary count q + 2P is 3P.
    const Values v = solution_values(std::size_t(3 * P));
    trans_set_vals<P>(te, v.x, v.fixed, c_25, fa);
    tri_set_vals<P>(ue, v.x, v.fixed, c_25, fb);
    EXPECT_EQ(te.u_b.data, ue.u_b.data);
    EXPECT_EQ(te.u_i.data, ue.u_i.data);
    ExMat ta = linear_tape(0.5, -1.0, 2.0), tb = ta;
    EXPECT_EQ(trans_err<P>(te, ta), tri_err<P>(ue, tb));
    const std::vector<double> X{0.2, 0.5, 0.1}, T{0.3, 0.25, 0.8};
    const DispSamples a = trans_plot_disp<P>(te, X, T), b = tri_plot_disp<P>(ue, X, T);
    EXPECT_EQ(a.x.data, b.x.data);
    EXPECT_EQ(a.y.data, b.y.data);
    EXPECT_EQ(a.u.data, b.u.data);
}

TEST(TransKernels, EqualDegreesBehaveAsTheUniformTriangle) {
    check_uniform_kernels<3>();
    check_uniform_kernels<6>();
}

/// Coefficients of u = u0·λ0 + u1·λ1 + u2·λ2 in the transition basis, laid out by the
/// documented numbering (not by the walk's counters).
std::pair<std::vector<double>, std::vector<double>>
linear_coefficients(std::int32_t P, std::int32_t q, std::int32_t orient, double u0, double u1,
                    double u2) {
    // ub has one slot per boundary number. ui grows in walk order, matching the interior numbers
    // −1, −2, …
    std::vector<double> ub(std::size_t(q + 2 * P)), ui;
    ub[0] = u0;
    ub[1] = u1;
    ub[2] = u2;
    // On the q-edge between vertex 0 and vertex 1, slot j + 2 takes the linear field at fraction
    // j/q toward u1; for q = 2, slot 3 is (u0 + u1)/2.
    for (std::int32_t j = 1; j < q; ++j) ub[std::size_t(j + 2)] = (j * u1 + (q - j) * u0) / q;
    for (std::int32_t i = 1; i < P; ++i) {
        // k4 and k5 follow the same orientation rules that check_numbering tests, so row i of
        // edges (0,2) and (1,2) lands where the element expects it.
        const std::int32_t k4 = orient == 0 ? q + P + 1 - i : q + 1 + i;
        const std::int32_t k5 = orient <= 1 ? q + 2 * P - i : q + P + i;
        // Row i lies at fraction i/P toward vertex 2 on both P-edges.
        ub[std::size_t(k4)] = (i * u2 + (P - i) * u0) / P;
        ub[std::size_t(k5)] = (i * u2 + (P - i) * u1) / P;
        // Interior lattice points (i, j) have i, j ≥ 1 and i + j < P; for P = 3 there is only (1,
        // 1), with value (u0 + u1 + u2)/3.
        for (std::int32_t j = 1; i + j < P; ++j)
            ui.push_back((i * u2 + j * u1 + (P - i - j) * u0) / P);
    }
    return {ub, ui};
}

/// The field u = 0.5 − x + 2y given by its vertex values on the element.
std::array<double, 3> vertex_values(const Tri& t) {
    std::array<double, 3> u{};
    for (std::size_t k = 0; k < 3; ++k) u[k] = 0.5 - t.coords[2 * k] + 2.0 * t.coords[2 * k + 1];
    return u;
}

/// Recovery from the exact boundary coefficients of a linear field (f = 0) gives its exact
/// interior coefficients; sampling and the error then see the field itself.
template <int P>
void check_linear_field(std::int32_t q, std::int32_t orient, const Tri& t) {
    SCOPED_TRACE("P " + std::to_string(P) + " q " + std::to_string(q) + " orient " +
                 std::to_string(orient));
    const auto u = vertex_values(t);
    const auto [ub, ui] = linear_coefficients(P, q, orient, u[0], u[1], u[2]);
    TransElem el = make_elem(t, q, orient, P);
    // One free run covers all q + 2P boundary dofs, so ub is read directly as x with no prescribed
    // values.
    el.runs = {DofRun{0, q + 2 * P}};
    GroupForces forces = source_forces();
    // A tape with the same two inputs that returns the constant 0 replaces the source, giving f =
    // 0.
    Arena zero;
    zero.new_var();
    zero.new_var();
    forces[0] = make_exmat(zero, {zero.new_cst(0.0)});
    trans_set_vals<P>(el, ub, std::vector<double>{0.0}, c_25, forces);
    ASSERT_EQ(el.u_i.rows, ui.size());
    // The recovered interior coefficients must equal the lattice averages from
    // linear_coefficients, in the same order.
    for (std::size_t r = 0; r < ui.size(); ++r) EXPECT_NEAR(el.u_i.data[r], ui[r], 1e-11);

    ExMat tape = linear_tape(0.5, -1.0, 2.0);
    // linear_tape(0.5, −1, 2) is the same field 0.5 − x + 2y, so the error must vanish to
    // rounding.
    EXPECT_NEAR(trans_err<P>(el, tape), 0.0, 1e-22);
    const std::vector<double> X{0.2, 0.5, 0.1, 0.05}, T{0.3, 0.25, 0.8, 0.5};
    const DispSamples s = trans_plot_disp<P>(el, X, T);
    for (std::size_t k = 0; k < X.size(); ++k) {
        // Collapsed coordinates: ξ = X and η = (1 − X)·T, so T = 1 lands on the edge ξ + η = 1.
        // The point maps with weights 1 − ξ − η, η and ξ on vertices 0, 1 and 2.
        const double xi = X[k], eta = (1 - X[k]) * T[k];
        const double x = (1 - xi - eta) * t.coords[0] + eta * t.coords[2] + xi * t.coords[4];
        const double y = (1 - xi - eta) * t.coords[1] + eta * t.coords[3] + xi * t.coords[5];
        EXPECT_NEAR(s.x.data[k], x, 1e-14);
        EXPECT_NEAR(s.y.data[k], y, 1e-14);
        EXPECT_NEAR(s.u.data[k], 0.5 - x + 2.0 * y, 1e-12);
    }
}

TEST(TransKernels, LinearFieldIsReproducedForEveryOrientation) {
    for (std::int32_t orient = 0; orient < 3; ++orient) {
        check_linear_field<2>(1, orient, ccw);
        check_linear_field<3>(2, orient, cw);
        check_linear_field<5>(1, orient, ccw);
        check_linear_field<5>(8, orient, cw);
        check_linear_field<9>(4, orient, ccw);
    }
}

TEST(TransKernels, ConstantsLieInTheKernelOfTheCondensedMatrix) {
    const TransElem el = make_elem(ccw, 3, 1, 6);
    GroupForces forces = source_forces();
    ElemMats m;
    ElemVecs v;
    trans_assemble<6>(el, m, v, c_25, forces);
    const std::size_t nb = m.k_bb.rows;
    // If constants lie in the kernel, each row of k_bb applied to all ones gives zero. The
    // tolerance scales with the row's absolute sum.
    for (std::size_t r = 0; r < nb; ++r) {
        double s = 0.0, scale = 0.0;
        for (std::size_t c = 0; c < nb; ++c) {
            s += m.k_bb.data[r * nb + c];
            scale += std::fabs(m.k_bb.data[r * nb + c]);
        }
        EXPECT_NEAR(s, 0.0, 1e-12 * scale) << "row " << r;
    }
}

TEST(TransKernels, BlocksTakeEachElementsShapeAndZeros) {
    GroupForces forces = source_forces();
    // Assembling a P = 9 element and then a P = 2 element into the same buffers must leave none of
    // the larger element's shapes or values.
    const TransElem big = make_elem(ccw, 3, 0, 9);
    const TransElem small = make_elem(cw, 4, 2, 2);
    ElemMats reused, fresh;
    ElemVecs vreused, vfresh;
    trans_assemble<9>(big, reused, vreused, unit_c, forces);
    trans_assemble<2>(small, reused, vreused, unit_c, forces);
    trans_assemble<2>(small, fresh, vfresh, unit_c, forces);
    EXPECT_EQ(reused.k_bb.data, fresh.k_bb.data);
    EXPECT_EQ(vreused.f_b.data, vfresh.f_b.data);
    // P = 2, q = 4 gives nb = 4 + 4 = 8 and no interior functions, so the interior blocks have a
    // zero dimension and f_i is 0 × 1.
    EXPECT_EQ(reused.k_bb.rows, 8u);
    EXPECT_EQ(reused.k_bi.rows, 8u);
    EXPECT_EQ(reused.k_bi.cols, 0u);
    EXPECT_EQ(reused.k_ib.rows, 0u);
    EXPECT_EQ(reused.k_ii.rows, 0u);
    EXPECT_EQ(vreused.f_i.rows, 0u);
    EXPECT_EQ(vreused.f_i.cols, 1u);
    EXPECT_TRUE(reused.k_ii.data.empty());
}

TEST(TransKernels, ZeroSourceAndZeroConstant) {
    GroupForces forces = source_forces();
    Arena zero;
    zero.new_var();
    zero.new_var();
    forces[0] = make_exmat(zero, {zero.new_cst(0.0)});
    const std::array<double, 1> c0{0.0};
    ElemMats m;
    ElemVecs v;
    trans_assemble<4>(make_elem(ccw, 2, 1, 4), m, v, unit_c, forces);
    // A zero source gives a zero boundary load, and with c = 1 the matrix stays finite.
    for (double x : v.f_b.data) EXPECT_EQ(x, 0.0);
    for (double x : m.k_bb.data) EXPECT_TRUE(std::isfinite(x));
    // c = 0: a zero interior block, whose first pivot is 0, spreads NaN; without interior
    // functions the matrix is plain zeros.
    trans_assemble<4>(make_elem(ccw, 2, 1, 4), m, v, c0, forces);
    EXPECT_TRUE(std::isnan(m.k_bb.data[0]));
    trans_assemble<2>(make_elem(ccw, 3, 1, 2), m, v, c0, forces);
    for (double x : m.k_bb.data) EXPECT_EQ(x, 0.0);
}

TEST(TransKernels, Failures) {
    GroupForces none;
    GroupForces forces = source_forces();
    ElemMats m;
    ElemVecs v;
    EXPECT_EQ(failure_text([&] { trans_assemble<2>(make_elem(ccw, 1, 0, 2), m, v, unit_c, none); }),
              "undefined group!");

    // Recovery without interior functions needs no group; with them it stops and keeps the
    // element's earlier coefficients.
    const Values vals = solution_values(40);
    // P = 2, q = 3 has seven boundary functions and none inside, so recovery succeeds without any
    // group and leaves u_i as 0 × 1.
    TransElem p2 = make_elem(ccw, 3, 0, 2);
    trans_set_vals<2>(p2, vals.x, vals.fixed, unit_c, none);
    EXPECT_EQ(p2.u_b.rows, 7u);
    EXPECT_EQ(p2.u_i.rows, 0u);
    EXPECT_EQ(p2.u_i.cols, 1u);
    TransElem p4 = make_elem(ccw, 3, 0, 4);
    // P = 4 has interior functions. This first recovery with the forces sets the coefficients that
    // the failing call below must leave untouched.
    trans_set_vals<4>(p4, vals.x, vals.fixed, unit_c, forces);
    const std::vector<double> old_b = p4.u_b.data, old_i = p4.u_i.data;
    EXPECT_EQ(failure_text([&] {
                  trans_set_vals<4>(p4, std::vector<double>(40, 9.0), vals.fixed, unit_c, none);
              }),
              "undefined group!");
    EXPECT_EQ(p4.u_b.data, old_b);
    EXPECT_EQ(p4.u_i.data, old_i);

    // Runs that do not hold one dof per boundary function, and dofs beyond their vectors.
    TransElem short_runs = make_elem(ccw, 3, 0, 4);
    // The last run now covers one dof fewer than the boundary count; only a non-empty message is
    // required.
    short_runs.runs.back().count -= 1;
    EXPECT_NE(
        failure_text([&] { trans_set_vals<4>(short_runs, vals.x, vals.fixed, unit_c, forces); }),
        "");
    EXPECT_EQ(failure_text([&] {
                  // With x of length 5 (P = 4, q = 3), the third run covers dofs 3 … 8 and first
                  // reaches x[5], which is out of bounds.
                  trans_set_vals<4>(p4, std::vector<double>(5, 0.0), vals.fixed, unit_c, forces);
              }),
              "index out of bounds: the len is 5 but the index is 5");

    // A negative boundary count, and q outside the edge powers of a mesh.
    TransElem negative = make_elem(ccw, 1, 0, 2);
    // With P = 2, q = −5 makes q + 2P = −1, a negative boundary count, which is reported as a
    // capacity overflow.
    negative.q = -5;
    EXPECT_EQ(failure_text([&] { trans_set_vals<2>(negative, vals.x, vals.fixed, unit_c, none); }),
              "capacity overflow");
    TransElem wide_p2 = make_elem(ccw, 1, 0, 2);
    // q = 2^30 is reported by its range, not by a size overflow.
    wide_p2.q = 1 << 30;
    EXPECT_EQ(failure_text([&] { trans_set_vals<2>(wide_p2, vals.x, vals.fixed, unit_c, none); }),
              "transition edge degree out of range 1..20");
    // q = 21, just above the range, gives the same message.
    TransElem wide = make_elem(ccw, 21, 0, 3);
    EXPECT_EQ(failure_text([&] { trans_assemble<3>(wide, m, v, unit_c, forces); }),
              "transition edge degree out of range 1..20");

    // Sampling before any recovery stops at the first coefficient, even with no points.
    const TransElem fresh = make_elem(ccw, 2, 1, 3);
    // fresh has no recovered coefficients, so sampling and the error both fail at coefficient 0,
    // even with empty point arrays.
    const std::vector<double> empty;
    EXPECT_EQ(failure_text([&] { trans_plot_disp<3>(fresh, empty, empty); }),
              "index out of bounds: the len is 0 but the index is 0");
    ExMat tape = linear_tape(0.0, 1.0, 1.0);
    EXPECT_EQ(failure_text([&] { trans_err<3>(fresh, tape); }),
              "index out of bounds: the len is 0 but the index is 0");
}

TEST(TransKernels, SamplingSingleFunctionsAndEmptyPointSets) {
    // P = 4, q = 5 has 13 boundary and 3 interior coefficients. All are 1, so the field is 1
    // everywhere by partition of unity.
    TransElem el = make_elem(ccw, 5, 0, 4);
    el.u_b = Dym{std::size_t(5 + 8), 1, std::vector<double>(13, 1.0)};
    el.u_i = Dym{3, 1, std::vector<double>(3, 1.0)};
    const std::vector<double> X{0.2, 0.5, 0.1, 0.7}, T{0.3, 0.25, 0.8, 0.1};
    DispSamples s = trans_plot_disp<4>(el, X, T);
    for (double u : s.u.data) EXPECT_NEAR(u, 1.0, 1e-14);
    // Only the vertex-2 coefficient: u = X^P.
    std::fill(el.u_b.data.begin(), el.u_b.data.end(), 0.0);
    std::fill(el.u_i.data.begin(), el.u_i.data.end(), 0.0);
    // Vertex 2 is number 2 in every orientation, and its function is X^P, here X^4.
    el.u_b.data[2] = 1.0;
    s = trans_plot_disp<4>(el, X, T);
    for (std::size_t k = 0; k < X.size(); ++k) EXPECT_NEAR(s.u.data[k], std::pow(X[k], 4), 1e-15);
    const std::vector<double> empty;
    s = trans_plot_disp<4>(el, empty, empty);
    // Empty point sets give a 1 × 0 sample row rather than a failure, while mismatched X and T
    // lengths do fail.
    EXPECT_EQ(s.u.rows, 1u);
    EXPECT_EQ(s.u.cols, 0u);
    EXPECT_EQ(failure_text([&] { trans_plot_disp<4>(el, X, empty); }), "wrong length!");
}

TEST(TransKernels, ErrorOfConstantsDegenerateAndZeroElements) {
    // P = 3, q = 6 has 12 boundary coefficients and 1 interior coefficient. All are 1.5, which
    // represents the constant 1.5 that the tape holds.
    TransElem el = make_elem(cw, 6, 2, 3);
    el.u_b = Dym{12, 1, std::vector<double>(12, 1.5)};
    el.u_i = Dym{1, 1, {1.5}};
    ExMat tape = linear_tape(1.5, 0.0, 0.0);
    EXPECT_NEAR(trans_err<3>(el, tape), 0.0, 1e-28);
    // Zero coefficients: |det|·Σ W·u_ref², in the lane dot's order.
    std::fill(el.u_b.data.begin(), el.u_b.data.end(), 0.0);
    // The tape still holds 1.5, so the error measures 1.5² = 2.25 over the element, with 0.5 as
    // the weight sum.
    el.u_i.data[0] = 0.0;
    const double area = tri_detail::area_factor(el.coords);
    EXPECT_NEAR(trans_err<3>(el, tape), area * 0.5 * 2.25, 1e-14);
    // Three vertices on a line: exactly 0.
    el.coords = {0.0, 0.0, 1.0, 1.0, 2.0, 2.0};
    // Collinear vertices give a zero area factor, so the error is exactly 0 rather than merely
    // small.
    EXPECT_EQ(trans_err<3>(el, tape), 0.0);
}

} // namespace
