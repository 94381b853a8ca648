// The transition triangle basis and its four kernels against the scalar emulation of
// ref_trans.h, bit for bit: the basis at the rule points, the condensed element system (all six
// blocks), the recovered coefficients, the samples and the squared error, for q below and above P,
// every orientation code, both vertex orders, a source and a reference solution that are not
// polynomials, c ≠ 1 and coordinates and dof values that are not dyadic.

#include "elems/trans_impl.h"
#include "lacc/arena.h"
#include "lacc/exmat.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ref_trans.h"
// The uniform reference too: both build on ref_elem.h in one namespace and must stay includable
// together.
#include "ref_tri.h"

namespace {

using namespace tarvolix;
using namespace tarvolix::testing_ref;

/// f = sin(3x)·exp(−0.5y) + 0.25·(x·y) − 0.6, one rounding per tape node.
double source_fn(double x, double y) {
    return std::sin(3.0 * x) * std::exp(-0.5 * y) + 0.25 * (x * y) - 0.6;
}
ExMat source_tape() {
    Arena a;
    const auto x = a.new_var();
    const auto y = a.new_var();
    const auto se = a.mul(a.sin(a.mul_f64(x, 3.0)), a.exp(a.mul_f64(y, -0.5)));
    const auto xy = a.mul_f64(a.mul(x, y), 0.25);
    return make_exmat(a, {a.sub_f64(a.add(se, xy), 0.6)});
}

/// u_ref = 0.37 + 1e-8·exp(0.5x)·cos(1.3y): close to the constant that the error check's
/// coefficients spread around, so that the squared error stays small and the last bit of every
/// lane of u_h shows in it.
constexpr double level = 0.37;
double reference_fn(double x, double y) {
    return 1e-8 * (std::exp(0.5 * x) * std::cos(1.3 * y)) + level;
}
ExMat reference_tape() {
    Arena a;
    const auto x = a.new_var();
    const auto y = a.new_var();
    const auto v = a.mul(a.exp(a.mul_f64(x, 0.5)), a.cos(a.mul_f64(y, 1.3)));
    return make_exmat(a, {a.add_f64(a.mul_f64(v, 1e-8), level)});
}

// One triangle listed both ways round, with coordinates for which a fused determinant differs
// from the two rounded products either way.
const std::array<double, 6> ccw{0.1, -0.44, 1.23, 0.45, 0.94, 1.26};
const std::array<double, 6> cw{0.1, -0.44, 0.94, 1.26, 1.23, 0.45};

struct Case {
    void (*run)(const Case&);
    std::int32_t P;
    std::int32_t q;
    std::int32_t orient;
    bool clockwise;
    double c;
};

std::string case_name(const Case& c) {
    std::string name = "P";
    name += std::to_string(c.P);
    name += "_q";
    name += std::to_string(c.q);
    name += "_orient";
    name += std::to_string(c.orient);
    name += c.clockwise ? "_cw" : "_ccw";
    return name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << case_name(c) << " c " << c.c;
}

/// Boundary dofs of the element: free and prescribed runs mixed, prescribed ones counting down,
/// a q-edge run that is empty for q = 1.
std::vector<DofRun> runs_of(std::int32_t P, std::int32_t q) {
    return {DofRun{0, 1},     DofRun{-1, 1},     DofRun{1, 1},
            DofRun{2, q - 1}, DofRun{-2, P - 1}, DofRun{q + 1, P - 1}};
}

/// The interior sample points of a plot with `seg` segments: X = a, T = b/(1 − a).
std::pair<Vec, Vec> sample_points(int seg) {
    Vec X, T;
    for (int i = 1; i < seg; ++i)
        for (int j = 1; j < seg; ++j) {
            const double a = double(i) / double(seg), b = double(j) / double(seg);
            if (a + b < 1.0) {
                X.push_back(a);
                T.push_back(b / (1.0 - a));
            }
        }
    return {X, T};
}

template <int P>
void run_case(const Case& c) {
    const std::array<double, 6>& coords = c.clockwise ? cw : ccw;
    TransElem el;
    el.coords = coords;
    el.q = c.q;
    el.orient = c.orient;
    el.runs = runs_of(P, c.q);
    const std::array<double, 1> consts{c.c};
    GroupForces forces;
    forces.emplace(0, source_tape());

    // The basis at the rule points: numbers, values and physical gradients.
    constexpr std::size_t Q = QuadRule<P>::Q;
    const std::array<double, 4> jinv = ref_geometry(coords).jinv;
    auto basis = trans_basis<Q>(P, c.q, c.orient, QuadRule<P>::X, QuadRule<P>::T, jinv);
    for (const RefBasisFn& want : ref_trans_basis(P, c.q, c.orient, jinv)) {
        SCOPED_TRACE("basis function " + std::to_string(want.index));
        const auto got = basis.next();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->index, want.index);
        expect_bits(Vec(got->value.lanes, got->value.lanes + Q), want.value);
        expect_bits(Vec(got->grad.x.lanes, got->grad.x.lanes + Q), want.gx);
        expect_bits(Vec(got->grad.y.lanes, got->grad.y.lanes + Q), want.gy);
    }
    EXPECT_FALSE(basis.next().has_value());

    ElemMats m;
    ElemVecs v;
    trans_assemble<P>(el, m, v, consts, forces);
    const RefSystem sys = ref_assemble(P, c.q, c.orient, coords, c.c, source_fn);
    const std::size_t nb = std::size_t(c.q + 2 * P);
    EXPECT_EQ(m.k_bb.rows, nb);
    EXPECT_EQ(m.k_bb.cols, nb);
    const std::pair<const char*, std::pair<const Dym*, const Dym*>> blocks[] = {
        {"K_bb", {&m.k_bb, &sys.k_bb}}, {"K_bi", {&m.k_bi, &sys.k_bi}},
        {"K_ib", {&m.k_ib, &sys.k_ib}}, {"K_ii", {&m.k_ii, &sys.k_ii}},
        {"f_b", {&v.f_b, &sys.f_b}},    {"f_i", {&v.f_i, &sys.f_i}}};
    for (const auto& [name, pair] : blocks) {
        SCOPED_TRACE(name);
        expect_bits(pair.first->data, pair.second->data);
    }

    Vec x, fixed{0.0};
    for (std::int32_t k = 0; k < c.q + P; ++k) x.push_back(1.1 * std::cos(0.37 * k) - 0.2);
    for (std::int32_t k = 1; k <= P; ++k) fixed.push_back(0.1 * k - 1.0 / 3.0);
    trans_set_vals<P>(el, x, fixed, consts, forces);
    const RefCoefficients cf =
        ref_set_vals(P, c.q, c.orient, coords, c.c, source_fn, el.runs, x, fixed);
    {
        SCOPED_TRACE("u_b");
        expect_bits(el.u_b.data, cf.ub);
    }
    {
        SCOPED_TRACE("u_i");
        expect_bits(el.u_i.data, cf.ui);
    }

    // Sampling and the error read coefficients of their own, so that they are checked apart
    // from the recovery.
    el.u_b = Dym{cf.ub.size(), 1, cf.ub};
    el.u_i = Dym{cf.ui.size(), 1, cf.ui};
    const auto [X, T] = sample_points(7);
    const DispSamples s = trans_plot_disp<P>(el, X, T);
    const RefSamples rs = ref_plot_disp(P, c.q, c.orient, coords, cf, X, T);
    const std::pair<const char*, std::pair<const Dym*, const Vec*>> rows[] = {
        {"sample x", {&s.x, &rs.x}}, {"sample y", {&s.y, &rs.y}}, {"sample u", {&s.u, &rs.u}}};
    for (const auto& [name, pair] : rows) {
        SCOPED_TRACE(name);
        expect_bits(pair.first->data, *pair.second);
    }

    SCOPED_TRACE("err");
    RefCoefficients near;
    for (std::size_t k = 0; k < cf.ub.size(); ++k)
        near.ub.push_back(level + 1e-8 * std::cos(1.1 * k));
    for (std::size_t k = 0; k < cf.ui.size(); ++k)
        near.ui.push_back(level - 1e-8 * std::sin(0.7 * k));
    el.u_b = Dym{near.ub.size(), 1, near.ub};
    el.u_i = Dym{near.ui.size(), 1, near.ui};
    ExMat tape = reference_tape();
    const double err = trans_err<P>(el, tape);
    expect_bits({err}, {ref_err(P, c.q, c.orient, coords, near, reference_fn)});
}

class TransReference : public testing::TestWithParam<Case> {};

TEST_P(TransReference, KernelsMatchTheScalarEmulation) {
    const Case& c = GetParam();
    const std::uint32_t tag = std::uint32_t(c.P + 18);
    for (KernelOp op : {KernelOp::assemble, KernelOp::set_vals, KernelOp::plot_disp, KernelOp::err})
        if (!kernel_compiled(tag, op)) GTEST_SKIP() << "degree " << c.P << " is not compiled";
    c.run(c);
}

// Lane counts: P = 2 and 3 even (6, 12), P = 5, 8 and 20 odd (25, 55, 295).
INSTANTIATE_TEST_SUITE_P(
    Cases, TransReference,
    testing::Values(Case{run_case<2>, 2, 1, 0, false, 0.7}, Case{run_case<2>, 2, 5, 2, true, 1.9},
                    Case{run_case<3>, 3, 2, 1, true, 2.3}, Case{run_case<3>, 3, 7, 0, false, 0.45},
                    Case{run_case<5>, 5, 4, 2, false, 1.3}, Case{run_case<5>, 5, 11, 1, true, 3.1},
                    Case{run_case<8>, 8, 13, 0, true, 0.9},
                    Case{run_case<20>, 20, 7, 1, false, 1.7},
                    Case{run_case<20>, 20, 19, 0, true, 0.6}),
    [](const testing::TestParamInfo<Case>& info) { return case_name(info.param); });

} // namespace
