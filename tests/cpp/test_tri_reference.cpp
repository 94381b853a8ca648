// The uniform triangle kernels against the scalar emulation of ref_tri.h, bit for bit: the
// condensed element system, the recovered coefficients, the solution samples and the squared
// error, on triangles of both orientations with coordinates, constants, coefficients and sample
// points that are not dyadic, and a source term that is no polynomial.

#include "elems/tri_impl.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ref_tri.h"

using namespace tarvolix;
namespace ref = tarvolix::testing_ref;

namespace {

// Source f = sin(1.7·x + y)·exp(0.3·(x·y)) + x/(2 + y), and its twin one point at a time as the
// node functions round it: every node rounds once, and a quotient is a product by the reciprocal.
ExMat source_tape() {
    Arena ar;
    const auto x = ar.new_var();
    const auto y = ar.new_var();
    const auto s = ar.sin(ar.add(ar.mul_f64(x, 1.7), y));
    const auto e = ar.exp(ar.mul_f64(ar.mul(x, y), 0.3));
    const auto f = ar.add(ar.mul(s, e), ar.div(x, ar.add_f64(y, 2.0)));
    return make_exmat(std::move(ar), {f});
}
double source_at(double x, double y) {
    const double a = 1.7 * x;
    const double s = std::sin(a + y);
    const double xy = x * y;
    const double e = std::exp(0.3 * xy);
    const double r = 1.0 / (2.0 + y);
    const double q = r * x;
    const double se = s * e;
    return se + q;
}

// Reference solution u = cos(x − 0.4·y) + x·y for the squared error.
ExMat reference_tape() {
    Arena ar;
    const auto x = ar.new_var();
    const auto y = ar.new_var();
    const auto c = ar.cos(ar.sub(x, ar.mul_f64(y, 0.4)));
    return make_exmat(std::move(ar), {ar.add(c, ar.mul(x, y))});
}
double reference_at(double x, double y) {
    const double b = 0.4 * y;
    const double c = std::cos(x - b);
    const double xy = x * y;
    return c + xy;
}

std::vector<double> at_points(double (*g)(double, double), const ref::RefPoints& pts) {
    std::vector<double> out(pts.x.size());
    for (std::size_t q = 0; q < out.size(); ++q) out[q] = g(pts.x[q], pts.y[q]);
    return out;
}

// Reports the first differing entry and the number of them, not every entry of a large block.
void expect_bits(const char* what, const std::vector<double>& got,
                 const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t bad = 0, first = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (std::bit_cast<std::uint64_t>(got[i]) != std::bit_cast<std::uint64_t>(want[i]))
            if (bad++ == 0) first = i;
    EXPECT_EQ(bad, 0u) << what << ": first at entry " << first << ", " << got[first] << " vs "
                       << want[first];
}

struct KernelSet {
    void (*assemble)(const TriElem&, ElemMats&, ElemVecs&, std::span<const double, 1>,
                     GroupForces&);
    void (*set_vals)(TriElem&, std::span<const double>, std::span<const double>,
                     std::span<const double, 1>, GroupForces&);
    DispSamples (*plot_disp)(const TriElem&, std::span<const double>, std::span<const double>);
    double (*err)(const TriElem&, ExMat&);
};

// Degrees checked: no interior (1, 2), a single interior function (3), a middle degree and the
// highest; their point counts leave every remainder modulo 4, odd and even.
using Degrees = std::integer_sequence<int, 1, 2, 3, 5, 7, 20>;

template <int... Ps>
std::vector<std::pair<int, KernelSet>> kernel_sets(std::integer_sequence<int, Ps...>) {
    return {
        {Ps, KernelSet{&tri_assemble<Ps>, &tri_set_vals<Ps>, &tri_plot_disp<Ps>, &tri_err<Ps>}}...};
}

const KernelSet& kernels_of(int p) {
    static const auto sets = kernel_sets(Degrees{});
    for (const auto& [q, k] : sets)
        if (q == p) return k;
    throw std::logic_error("degree not in the table");
}

struct Case {
    int p;
    bool clockwise;
    double c;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "p = " << c.p << (c.clockwise ? ", clockwise" : ", counter-clockwise")
        << ", c = " << c.c;
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name = std::to_string(info.param.p);
    name.insert(0, 1, 'P');
    name.append(info.param.clockwise ? "_cw" : "_ccw");
    return name;
}

// Every degree of the table in both orientations, each with its own constant.
template <int... Ps>
std::vector<Case> cases(std::integer_sequence<int, Ps...>) {
    return {Case{Ps, false, 1.7}..., Case{Ps, true, 0.37}...};
}

// One element of the case with its source term; the boundary dofs mix free runs and prescribed
// runs, the latter counting downwards.
class TriReference : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const Case& cs = GetParam();
        for (auto op : {KernelOp::assemble, KernelOp::set_vals, KernelOp::plot_disp, KernelOp::err})
            if (!kernel_compiled(std::uint32_t(cs.p - 1), op))
                GTEST_SKIP() << "degree " << cs.p << " is not compiled in this build";
        p = cs.p;
        k = &kernels_of(p);
        rule = quad_rule(p);
        consts[0] = cs.c;
        const std::array<double, 6> ccw{-0.04, -0.09, 0.83, 0.67, 0.06, 0.96};
        el.coords = ccw;
        if (cs.clockwise) {
            std::swap(el.coords[2], el.coords[4]);
            std::swap(el.coords[3], el.coords[5]);
        }
        el.group = 3;
        el.runs = {{2, 1}, {-1, 1}, {0, 1}};
        if (p >= 2) el.runs.insert(el.runs.end(), {{3, p - 1}, {-2, p - 1}, {p + 2, p - 1}});
        forces.emplace(3, source_tape());
        pts = ref::ref_quad_points(el.coords, rule.X, rule.T);
        f = at_points(source_at, pts);
    }

    int p = 0;
    const KernelSet* k = nullptr;
    QuadView rule;
    double consts[1] = {};
    TriElem el;
    GroupForces forces;
    ref::RefPoints pts;
    std::vector<double> f;
};

TEST_P(TriReference, CondensedSystemMatchesEmulation) {
    ElemMats m;
    ElemVecs v;
    k->assemble(el, m, v, std::span<const double, 1>(consts), forces);
    ref::RefSystem want =
        ref::ref_element_system(p, rule.X, rule.T, rule.W, el.coords, consts[0], f);
    ref::ref_condense(want);
    expect_bits("k_bb", m.k_bb.data, want.k_bb.data);
    expect_bits("f_b", v.f_b.data, want.f_b.data);
    // What condensation leaves behind: the factor, K_ii⁻¹·K_ib, K_ii⁻¹·f_i and K_bi.
    expect_bits("k_ii", m.k_ii.data, want.k_ii.data);
    expect_bits("k_ib", m.k_ib.data, want.k_ib.data);
    expect_bits("f_i", v.f_i.data, want.f_i.data);
    expect_bits("k_bi", m.k_bi.data, want.k_bi.data);
}

TEST_P(TriReference, RecoveredCoefficientsMatchEmulation) {
    std::vector<double> x(4 * std::size_t(p)), fixed(std::size_t(p) + 1);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7 * double(i) + 0.2);
    for (std::size_t i = 0; i < fixed.size(); ++i) fixed[i] = 0.5 * std::cos(1.3 * double(i));
    k->set_vals(el, x, fixed, std::span<const double, 1>(consts), forces);
    const ref::Vec u_b = ref::ref_gather(el.runs, x, fixed);
    expect_bits("u_b", el.u_b.data, u_b);
    expect_bits("u_i", el.u_i.data,
                ref::ref_recover_interior(p, rule.X, rule.T, rule.W, el.coords, consts[0], f, u_b));
}

// The reference solution at the domain points of the basis: function (i, j) of the walk at
// (1 − (i + j)/p)·v0 + (j/p)·v1 + (i/p)·v2. These coefficients follow u closely without
// reproducing it, so the error keeps few digits and a last-bit change of u_h or u_ref shows.
std::pair<ref::Vec, ref::Vec> domain_coefficients(int p, const std::array<double, 6>& v) {
    ref::Vec u_b(3 * std::size_t(p)), u_i(std::size_t((p - 1) * (p - 2) / 2));
    const std::vector<ref::RefFn> fns = ref::ref_walk(p, p, true, 0.25, 0.5, true);
    ref::RefNumbering number(p);
    std::size_t a = 0;
    for (int i = 0; i <= p; ++i)
        for (int j = 0; j <= p - i; ++j) {
            const double l1 = double(j) / p, l2 = double(i) / p, l0 = 1.0 - l1 - l2;
            const double u =
                reference_at(l0 * v[0] + l1 * v[2] + l2 * v[4], l0 * v[1] + l1 * v[3] + l2 * v[5]);
            const std::int32_t k = number(fns[a++].kind);
            (k >= 0 ? u_b[std::size_t(k)] : u_i[std::size_t(-k - 1)]) = u;
        }
    return {u_b, u_i};
}

TEST_P(TriReference, SamplesMatchEmulation) {
    const auto [u_b, u_i] = domain_coefficients(p, el.coords);
    el.u_b = Dym{u_b.size(), 1, u_b};
    el.u_i = Dym{u_i.size(), 1, u_i};
    // Seven points: a block of four, a pair and a lone last entry of the row sweep.
    const std::vector<double> X{0.1, 0.23, 0.37, 0.05, 0.61, 0.8, 0.33};
    const std::vector<double> T{0.3, 0.71, 0.12, 0.9, 0.45, 0.2, 0.55};
    const DispSamples s = k->plot_disp(el, X, T);
    const ref::RefSamples want = ref::ref_samples(p, el.coords, u_b, u_i, X, T);
    expect_bits("x", s.x.data, want.x);
    expect_bits("y", s.y.data, want.y);
    expect_bits("u", s.u.data, want.u);
}

TEST_P(TriReference, SquaredErrorMatchesEmulation) {
    const auto [u_b, u_i] = domain_coefficients(p, el.coords);
    el.u_b = Dym{u_b.size(), 1, u_b};
    el.u_i = Dym{u_i.size(), 1, u_i};
    ExMat tape = reference_tape();
    const double got = k->err(el, tape);
    const double want = ref::ref_squared_error(p, rule.X, rule.T, rule.W, el.coords, u_b, u_i,
                                               at_points(reference_at, pts));
    expect_bits("err", {got}, {want});
}

INSTANTIATE_TEST_SUITE_P(Degrees, TriReference, testing::ValuesIn(cases(Degrees{})), case_name);

} // namespace

// The emulation itself against the worked examples of its rules: the degree-1 rule mapped onto
// the unit triangle, the lone-lane rounding of a dual cube, and the local numbers of low degrees.
TEST(TriReferenceEmulation, ReproducesWorkedExamples) {
    const QuadView r1 = quad_rule(1);
    const ref::RefPoints pts = ref::ref_quad_points({0, 0, 1, 0, 0, 1}, r1.X, r1.T);
    EXPECT_EQ(pts.x,
              (std::vector<double>{0.6666666666666665, 0.16666666666666652, 0.16666666666666657}));
    EXPECT_EQ(pts.y,
              (std::vector<double>{0.16666666666666696, 0.666666666666667, 0.16666666666666696}));

    ref::Dual fused{1.3, 0.1}, lone{1.3, 0.1};
    ref::dual_powi(fused, 3, true);
    ref::dual_powi(lone, 3, false);
    EXPECT_EQ(fused.d, 0.507);
    EXPECT_EQ(lone.d, std::nextafter(0.507, 1.0));

    for (const auto& [p, want] :
         {std::pair{2, std::vector<std::int32_t>{0, 3, 1, 4, 5, 2}},
          std::pair{3, std::vector<std::int32_t>{0, 3, 4, 1, 5, -1, 7, 6, 8, 2}}}) {
        ref::RefNumbering number(p);
        std::vector<std::int32_t> got;
        for (const ref::RefFn& fn : ref::ref_walk(p, p, true, 0.3, 0.6, true))
            got.push_back(number(fn.kind));
        EXPECT_EQ(got, want) << "p = " << p;
    }
}
