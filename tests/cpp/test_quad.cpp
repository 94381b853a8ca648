/*
 * These tests check the triangle quadrature rules quad_rule(1..20), the edge rules
 * edge_quad_rule(1..20) and eval_at_quad. A triangle rule stores each point as (X, T), read as ξ =
 * X, η = (1 − X)·T on the reference triangle, with weights summing to its area 1/2. The tests
 * check the point counts and symmetry orbits, exactness for monomials and an orthonormal basis up
 * to degree 2p and not beyond, Gauss–Legendre properties of the edge rules, and that the
 * compile-time and runtime forms share storage. The last tests map rule points onto a given
 * triangle, feed x and y into the first two nodes of an expression tape and compare results bit
 * for bit.
 */
#include "elems/quad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lacc/exmat.h"
#include "lacc/fail.h"

using namespace tarvolix;

namespace {

using Real = long double;

// Centroid, three-point orbits and six-point orbits of each rule.
struct Orbits {
    // A rule of degree p has centroid + 3·n3 + 6·n6 points; for example p = 1 has 0 + 3·1 + 0 = 3.
    int centroid, n3, n6;
};
// The entry for degree p is at index p − 1.
constexpr std::array<Orbits, 20> orbit_table = {
    {{0, 1, 0},   {0, 2, 0},   {0, 2, 1},   {1, 3, 1},   {1, 2, 3},   {0, 5, 3},  {0, 6, 4},
     {1, 6, 6},   {1, 6, 8},   {1, 8, 9},   {0, 8, 12},  {1, 9, 14},  {1, 9, 17}, {0, 10, 20},
     {0, 11, 23}, {1, 12, 26}, {1, 15, 28}, {0, 11, 35}, {0, 13, 38}, {1, 16, 41}}};

struct Bary {
    Real l0, l1, l2;
};

// The three barycentric coordinates sum to 1; point 0 of the degree-1 rule, X = 1/6 and T = 0.8,
// gives (1/6, 2/3, 1/6).
Bary bary(const QuadView& r, std::size_t i) {
    const Real x = r.X[i], t = r.T[i];
    return {(1 - x) * (1 - t), (1 - x) * t, x};
}

// Values at (ξ, η) of a basis orthonormal over the reference triangle, every (i, j) with
// i + j ≤ n, listed with their total degree:
// ψ_ij = √(2(2i + 1)(i + j + 1)) · P_i(a)(1 − η)^i · P_j^(2i+1,0)(2η − 1), a = 2ξ/(1 − η) − 1.
void orthonormal_basis(Real xi, Real eta, int n, std::vector<std::pair<int, Real>>& out) {
    out.clear();
    // u equals (1 − η)·a, so the scaled Legendre values come without dividing by 1 − η, and η = 1
    // causes no division by zero.
    const Real u = 2 * xi + eta - 1, s2 = (1 - eta) * (1 - eta), z = 2 * eta - 1;
    std::vector<Real> leg(static_cast<std::size_t>(n) + 1), jac(static_cast<std::size_t>(n) + 1);
    leg[0] = 1;
    if (n >= 1) leg[1] = u;
    // This is the Legendre recurrence (k+1)P_{k+1} = (2k+1)aP_k − kP_{k−1}, multiplied through by
    // (1 − η)^{k+1}, so leg[k] holds P_k(a)(1 − η)^k.
    for (int k = 1; k < n; ++k)
        leg[k + 1] = ((2 * k + 1) * u * leg[k] - k * s2 * leg[k - 1]) / (k + 1);
    for (int i = 0; i <= n; ++i) {
        const Real al = 2 * i + 1;
        jac[0] = 1;
        // P_1^(α,0)(z) = (α + 1) + (α + 2)(z − 1)/2, rewritten as ((α + 2)z + α)/2.
        if (n - i >= 1) jac[1] = ((al + 2) * z + al) / 2;
        for (int k = 1; k < n - i; ++k) {
            const Real c1 = 2 * (k + 1) * (k + al + 1) * (2 * k + al);
            const Real c2 = (2 * k + al + 1) * ((2 * k + al + 2) * (2 * k + al) * z + al * al);
            const Real c3 = 2 * (k + al) * k * (2 * k + al + 2);
            // This is the three-term Jacobi recurrence with β = 0; for index i only degrees up to
            // n − i are needed, which keeps i + j ≤ n.
            jac[k + 1] = (c2 * jac[k] - c3 * jac[k - 1]) / c1;
        }
        // The output is ordered by i, then j, so every point yields the same sequence; callers
        // rely on that ordering.
        for (int j = 0; j <= n - i; ++j)
            out.emplace_back(i + j,
                             std::sqrt(Real(2 * (2 * i + 1) * (i + j + 1))) * leg[i] * jac[j]);
    }
}

// Largest error of the rule on the basis polynomials of each total degree 0..n.
std::vector<Real> orthonormal_errors(const QuadView& r, int n) {
    std::vector<std::pair<int, Real>> vals;
    std::vector<Real> sums;
    std::vector<int> degs;
    for (std::size_t q = 0; q < r.X.size(); ++q) {
        // The stored T is scaled by 1 − ξ to give η.
        const Real xi = r.X[q], eta = (1 - xi) * Real(r.T[q]);
        orthonormal_basis(xi, eta, n, vals);
        // The degree list is taken from the first point only, since every point yields the same
        // ordering.
        if (sums.empty()) {
            sums.assign(vals.size(), 0);
            for (auto& v : vals) degs.push_back(v.first);
        }
        for (std::size_t k = 0; k < vals.size(); ++k) sums[k] += Real(r.W[q]) * vals[k].second;
    }
    std::vector<Real> worst(static_cast<std::size_t>(n) + 1, 0);
    for (std::size_t k = 0; k < sums.size(); ++k) {
        // ψ_00 is the constant √2, whose integral over area 1/2 is 1/√2; every other basis
        // function is orthogonal to it and integrates to 0.
        const Real exact = k == 0 ? 1 / std::sqrt(Real(2)) : 0;
        auto& w = worst[static_cast<std::size_t>(degs[k])];
        w = std::max(w, std::fabs(sums[k] - exact));
    }
    return worst;
}

// The monomial test uses this for ∫ξ^a η^b = a!·b!/(a + b + 2)!; for a = b = 0 that is 1/2.
Real factorial(int n) {
    Real f = 1;
    for (int k = 2; k <= n; ++k) f *= k;
    return f;
}

} // namespace

TEST(QuadRule, DegreeOneToThreeAsPublished) {
    const QuadView r1 = quad_rule(1);
    const std::array<double, 3> x1 = {0.166666666666667, 0.666666666666667, 0.166666666666667};
    const std::array<double, 3> t1 = {0.800000000000000, 0.500000000000000, 0.200000000000000};
    for (std::size_t i = 0; i < 3; ++i) {
        // The degree-1 rule has three points of weight 1/6, which sum to the area 1/2.
        EXPECT_EQ(r1.X[i], x1[i]);
        EXPECT_EQ(r1.T[i], t1[i]);
        EXPECT_EQ(r1.W[i], 0.166666666666667);
    }
    // The stored decimals stand as they are, also where more digits would round otherwise.
    EXPECT_EQ(quad_rule(2).X[3], 0.816847572980458);
    EXPECT_EQ(quad_rule(2).T[0], 0.195113660725855);
    EXPECT_EQ(quad_rule(3).X[6], 0.310352451033784);
    EXPECT_EQ(quad_rule(3).T[11], 0.853795281353073);
    EXPECT_EQ(quad_rule(3).W[11], 0.041425537809187);
}

template <int P>
void same_rule() {
    // The compared pointers must be equal, so both forms read the same arrays rather than copies;
    // Q and N must be the point counts.
    EXPECT_EQ(QuadRule<P>::X.data(), quad_rule(P).X.data());
    EXPECT_EQ(QuadRule<P>::T.data(), quad_rule(P).T.data());
    EXPECT_EQ(QuadRule<P>::W.data(), quad_rule(P).W.data());
    EXPECT_EQ(QuadRule<P>::Q, quad_rule(P).T.size());
    EXPECT_EQ(EdgeQuadRule<P>::t.data(), edge_quad_rule(P).t.data());
    EXPECT_EQ(EdgeQuadRule<P>::w.data(), edge_quad_rule(P).w.data());
    EXPECT_EQ(EdgeQuadRule<P>::N, edge_quad_rule(P).w.size());
}

TEST(QuadRule, CompileTimeRulesMatchTheRuntimeView) {
    // The template lambda expands into same_rule<1> through same_rule<20>.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (same_rule<static_cast<int>(I) + 1>(), ...);
    }
    (std::make_index_sequence<20>{});
    // stderr is captured and discarded around the out-of-range degrees 0, 21 and −3, each of which
    // must throw for both kinds of rule.
    testing::internal::CaptureStderr();
    for (int bad : {0, 21, -3}) {
        EXPECT_THROW(quad_rule(bad), InternalFailure);
        EXPECT_THROW(edge_quad_rule(bad), InternalFailure);
    }
    testing::internal::GetCapturedStderr();
}

class TriangleRule : public testing::TestWithParam<int> {};

TEST_P(TriangleRule, InteriorPositiveAndSymmetric) {
    const int p = GetParam();
    const QuadView r = quad_rule(p);
    const Orbits o = orbit_table[static_cast<std::size_t>(p - 1)];
    const std::size_t n3 = static_cast<std::size_t>(o.n3), n6 = static_cast<std::size_t>(o.n6);
    // The point count must match the orbit table exactly, which also sets where each orbit starts
    // below.
    ASSERT_EQ(r.X.size(), static_cast<std::size_t>(o.centroid) + 3 * n3 + 6 * n6);
    Real sum = 0;
    for (std::size_t i = 0; i < r.X.size(); ++i) {
        EXPECT_GT(r.X[i], 0.0);
        EXPECT_LT(r.X[i], 1.0);
        EXPECT_GT(r.T[i], 0.0);
        EXPECT_LT(r.T[i], 1.0);
        EXPECT_GT(r.W[i], 0.0);
        sum += r.W[i];
    }
    // Beyond the 1e-13 band, the sum must also lie within a fixed window around 0.5.
    EXPECT_NEAR(double(sum), 0.5, 1e-13);
    EXPECT_GE(double(sum), 0.499999999999970 - 1e-17);
    EXPECT_LE(double(sum), 0.500000000000016 + 1e-17);

    // Orbit order: centroid; each three-point orbit in three sweeps with its odd weight at
    // vertex 1, 2, 0; each six-point orbit in six sweeps of the fixed permutations.
    const double tol = 3e-15;
    std::size_t k = 0;
    if (o.centroid) {
        // X ≈ 1/3 with T = 1/2 gives barycentric coordinates (1/3, 1/3, 1/3).
        EXPECT_EQ(r.X[0], 0.333333333333333);
        EXPECT_EQ(r.T[0], 0.5);
        k = 1;
    }
    for (std::size_t m = 0; m < n3; ++m) {
        // The three members of orbit m are n3 apart. Member a has l0 = l2, so its odd coordinate
        // is l1; b and c carry that value at l2 and l0.
        const std::size_t i0 = k + m, i1 = i0 + n3, i2 = i1 + n3;
        EXPECT_EQ(r.W[i0], r.W[i1]);
        EXPECT_EQ(r.W[i0], r.W[i2]);
        const Bary a = bary(r, i0), b = bary(r, i1), c = bary(r, i2);
        EXPECT_NEAR(a.l0, a.l2, tol);
        EXPECT_NEAR(b.l2, a.l1, tol);
        EXPECT_NEAR(b.l0, a.l0, tol);
        EXPECT_NEAR(b.l1, a.l0, tol);
        EXPECT_NEAR(c.l0, a.l1, tol);
        EXPECT_NEAR(c.l1, a.l0, tol);
        EXPECT_NEAR(c.l2, a.l0, tol);
    }
    k += 3 * n3;
    for (std::size_t m = 0; m < n6; ++m) {
        // The first sweep holds the orbit in the order α < γ < β, and sweep s of orbit m sits at k
        // + s·n6 + m.
        const Bary f = bary(r, k + m);
        const Real al = f.l0, be = f.l1, ga = f.l2;
        EXPECT_LT(al, ga);
        EXPECT_LT(ga, be);
        const std::array<Bary, 6> want = {
            {{al, be, ga}, {be, ga, al}, {ga, al, be}, {ga, be, al}, {be, al, ga}, {al, ga, be}}};
        for (std::size_t s = 0; s < 6; ++s) {
            const std::size_t i = k + s * n6 + m;
            EXPECT_EQ(r.W[i], r.W[k + m]);
            const Bary g = bary(r, i);
            EXPECT_NEAR(g.l0, want[s].l0, tol) << "sweep " << s;
            EXPECT_NEAR(g.l1, want[s].l1, tol) << "sweep " << s;
            EXPECT_NEAR(g.l2, want[s].l2, tol) << "sweep " << s;
        }
    }
}

TEST_P(TriangleRule, ExactForMonomialsUpToTwiceTheDegree) {
    const int p = GetParam();
    const QuadView r = quad_rule(p);
    double worst = 0;
    for (int a = 0; a <= 2 * p; ++a)
        for (int b = 0; a + b <= 2 * p; ++b) {
            double sum = 0;
            for (std::size_t i = 0; i < r.X.size(); ++i) {
                const double xi = r.X[i], eta = (1 - r.X[i]) * r.T[i];
                sum += r.W[i] * std::pow(xi, a) * std::pow(eta, b);
            }
            // The error is taken relative to the exact value, which is always positive here; for a
            // = 1, b = 0 the exact value is 1/6.
            const double exact = double(factorial(a) * factorial(b) / factorial(a + b + 2));
            worst = std::max(worst, std::fabs(sum - exact) / exact);
        }
    EXPECT_LT(worst, 1e-12);
}

TEST_P(TriangleRule, OrthonormalBasisErrorSmallUpToTwiceTheDegreeOnly) {
    const int p = GetParam();
    const std::vector<Real> err = orthonormal_errors(quad_rule(p), 2 * p + 1);
    for (int d = 0; d <= 2 * p; ++d)
        EXPECT_LT(double(err[static_cast<std::size_t>(d)]), 1e-13) << d;
    // An error above 0.08 at degree 2p + 1 shows the rule is exact to 2p and no further.
    EXPECT_GT(double(err[static_cast<std::size_t>(2 * p + 1)]), 0.08);
}

// testing::Range excludes its end, so the degrees run from 1 to 20.
INSTANTIATE_TEST_SUITE_P(AllDegrees, TriangleRule, testing::Range(1, 21));

TEST(QuadRule, OrthonormalBasisIsOrthonormal) {
    // Guards the basis of the error test: with the degree-20 rule (exact to 40) the Gram
    // matrix of the polynomials of degree ≤ 20 is the identity.
    const QuadView r = quad_rule(20);
    std::vector<std::vector<std::pair<int, Real>>> vals(r.X.size());
    for (std::size_t q = 0; q < r.X.size(); ++q)
        orthonormal_basis(r.X[q], (1 - Real(r.X[q])) * Real(r.T[q]), 20, vals[q]);
    // For degree 20 there are 21·22/2 = 231 basis functions, and every point lists them in the
    // same order.
    const std::size_t m = vals[0].size();
    Real worst = 0;
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = a; b < m; ++b) {
            Real g = 0;
            for (std::size_t q = 0; q < r.X.size(); ++q)
                g += Real(r.W[q]) * vals[q][a].second * vals[q][b].second;
            worst = std::max(worst, std::fabs(g - (a == b ? 1 : 0)));
        }
    EXPECT_LT(double(worst), 1e-11);
}

class EdgeRule : public testing::TestWithParam<int> {};

TEST_P(EdgeRule, GaussLegendreOnUnitInterval) {
    const int P = GetParam();
    const EdgeQuadView r = edge_quad_rule(P);
    const std::size_t n = r.t.size();
    // A P-power rule has 2P Gauss–Legendre points.
    ASSERT_EQ(n, static_cast<std::size_t>(2 * P));
    Real wsum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_GT(r.t[i], 0.0);
        EXPECT_LT(r.t[i], 1.0);
        if (i > 0) {
            EXPECT_LT(r.t[i - 1], r.t[i]);
        }
        EXPECT_GT(r.w[i], 0.0);
        // The points are symmetric about 1/2 and the weights are mirror images.
        EXPECT_NEAR(r.t[n - 1 - i], 1.0 - r.t[i], 2.3e-16);
        EXPECT_NEAR(r.w[n - 1 - i], r.w[i], 2 * std::numeric_limits<double>::epsilon() * r.w[i]);
        wsum += r.w[i];
    }
    EXPECT_NEAR(double(wsum), 1.0, 1e-15);
    // Exact for degree ≤ 4P − 1: monomials (all terms positive, so relative error is
    // meaningful) and shifted Legendre polynomials, which integrate to zero above degree 0.
    for (int k = 0; k <= 4 * P - 1; ++k) {
        Real mono = 0, leg = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Real x = 2 * Real(r.t[i]) - 1;
            // After the loop p0 holds P_{k−1} and p1 holds P_k at x = 2t − 1, and degree 0 reads
            // p0 = 1.
            Real p0 = 1, p1 = x;
            for (int j = 1; j < k; ++j)
                std::tie(p0, p1) = std::pair{p1, ((2 * j + 1) * x * p1 - j * p0) / (j + 1)};
            mono += Real(r.w[i]) * std::pow(Real(r.t[i]), k);
            leg += Real(r.w[i]) * (k == 0 ? p0 : p1);
        }
        // ∫_0^1 t^k dt = 1/(k + 1), so the scaled sum must be 1.
        EXPECT_NEAR(double(mono * (k + 1)), 1.0, 1e-14) << "t^" << k;
        if (k > 0) {
            EXPECT_NEAR(double(leg), 0.0, 2e-15) << "Legendre " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllPowers, EdgeRule, testing::Range(1, 21));

TEST(EdgeQuadRule, TwoPointRule) {
    const double d = 0.5 / std::sqrt(3.0);
    // For P = 1 the points are 1/2 ± 1/(2√3) and the weights are 1/2 each.
    EXPECT_NEAR(EdgeQuadRule<1>::t[0], 0.5 - d, 1e-16);
    EXPECT_NEAR(EdgeQuadRule<1>::t[1], 0.5 + d, 1e-16);
    EXPECT_EQ(EdgeQuadRule<1>::w[0], 0.5);
    EXPECT_EQ(EdgeQuadRule<1>::w[1], 0.5);
}

namespace {

ExMat xy_tape(std::vector<std::uint64_t> outputs = {2}) {
    Arena a;
    a.new_var();
    a.new_var();
    a.mul(0, 1);       // node 2: x·y
    a.new_cst(-2.5);   // node 3
    a.add_f64(3, 1.0); // node 4: a computed node over a constant
    return make_exmat(std::move(a), std::move(outputs));
}

std::vector<double> row0(const Dym& d) {
    // This takes the first cols entries; every node here has a single row.
    return {d.data.begin(), d.data.begin() + long(d.cols)};
}

// Each degree is passed as an integral_constant, so the callee can use it as a template argument.
template <class F>
void for_each_degree(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<int, static_cast<int>(I) + 1>{}), ...);
    }
    (std::make_index_sequence<20>{});
}

} // namespace

TEST(EvalAtQuad, DegreeOneOnReferenceTriangleBitForBit) {
    ExMat tape = xy_tape();
    eval_at_quad<1>({0.0, 0.0, 1.0, 0.0, 0.0, 1.0}, tape);
    // On the vertices (0,0), (1,0), (0,1), x is l1 and y is l2. Point 0 gives x = (5/6)·0.8 ≈ 2/3
    // and y = 1/6, rounded as the stored decimals dictate.
    EXPECT_EQ(row0(tape.arena.nodes[0]),
              (std::vector<double>{0.6666666666666665, 0.16666666666666652, 0.16666666666666657}));
    EXPECT_EQ(row0(tape.arena.nodes[1]),
              (std::vector<double>{0.16666666666666696, 0.666666666666667, 0.16666666666666696}));
    // Every node, including constants, becomes one row with one column per rule point.
    for (std::size_t k = 0; k < tape.arena.nodes.size(); ++k) {
        EXPECT_EQ(tape.arena.nodes[k].rows, 1u);
        EXPECT_EQ(tape.arena.nodes[k].cols, 3u);
        EXPECT_EQ(tape.arena.nodes[k].data.size(), 3u);
    }
    EXPECT_EQ(row0(tape.output(0))[1], 0.666666666666667 * 0.16666666666666652);
    // A constant is repeated in every point's column.
    EXPECT_EQ(row0(tape.arena.nodes[3]), std::vector<double>(3, -2.5));
    EXPECT_EQ(row0(tape.arena.nodes[4]), std::vector<double>(3, -1.5));
}

TEST(EvalAtQuad, PointsFollowTheRuleInEveryDegree) {
    // A scalar reference of the mapping: complements taken twice, then the three vertex terms
    // added with one rounding each, except in the last lane of an odd count.
    const std::array<double, 6> c = {0.3, -1.7, 2.9, 0.4, -0.6, 3.3};
    ExMat tape = xy_tape();
    for_each_degree([&](auto deg) {
        constexpr int P = decltype(deg)::value;
        eval_at_quad<P>(c, tape);
        const QuadView r = quad_rule(P);
        const std::size_t q = r.X.size();
        ASSERT_EQ(tape.arena.nodes[0].cols, q);
        ASSERT_EQ(tape.arena.nodes[2].data.size(), q);
        for (std::size_t i = 0; i < q; ++i) {
            // b is complemented twice rather than read as T, so l1 carries the same rounding as
            // the mapping under test.
            double a = 1.0 - r.X[i], b = 1.0 - r.T[i];
            const double l0 = a * b;
            b = 1.0 - b;
            const double l1 = a * b;
            const double l2 = 1.0 - a;
            double x, y;
            // Only the last point of an odd count uses separate multiplies and adds; every other
            // point uses the fma chain.
            if (q % 2 == 1 && i == q - 1) {
                x = (c[0] * l0 + c[2] * l1) + c[4] * l2;
                y = (c[1] * l0 + c[3] * l1) + c[5] * l2;
            } else {
                x = std::fma(c[4], l2, std::fma(c[2], l1, c[0] * l0));
                y = std::fma(c[5], l2, std::fma(c[3], l1, c[1] * l0));
            }
            ASSERT_EQ(tape.arena.nodes[0].data[i], x) << "degree " << P << " point " << i;
            ASSERT_EQ(tape.arena.nodes[1].data[i], y) << "degree " << P << " point " << i;
            // The output node must be the product of the two inputs exactly.
            ASSERT_EQ(tape.arena.nodes[2].data[i], x * y);
        }
    });
}

TEST(EvalAtQuad, IntegratesOverAGeneralTriangle) {
    // ∫ x·y over a triangle of area A is A/12 · (Σ x_k y_k + Σ x_k · Σ y_k).
    const std::array<double, 6> c = {1.0, 1.0, 4.0, 2.0, 2.0, 5.0};
    // det is twice the signed area: 3·4 − 1·1 = 11, so the area is 5.5. The exact value is
    // 5.5/12·(19 + 7·8) = 34.375.
    const double det = (c[2] - c[0]) * (c[5] - c[1]) - (c[4] - c[0]) * (c[3] - c[1]);
    const double area = std::fabs(det) / 2;
    const double exact =
        area / 12 *
        ((c[0] * c[1] + c[2] * c[3] + c[4] * c[5]) + (c[0] + c[2] + c[4]) * (c[1] + c[3] + c[5]));
    ExMat tape = xy_tape();
    for_each_degree([&](auto deg) {
        constexpr int P = decltype(deg)::value;
        eval_at_quad<P>(c, tape);
        const QuadView r = quad_rule(P);
        double sum = 0;
        for (std::size_t i = 0; i < r.W.size(); ++i) sum += r.W[i] * tape.output(0).data[i];
        // The reference weights sum to 1/2, so |det| times the weighted sum is the integral over
        // this triangle; x·y has degree 2, so every rule is exact.
        EXPECT_NEAR(std::fabs(det) * sum, exact, 1e-12 * exact) << "degree " << P;
    });
}

TEST(EvalAtQuad, TapeWithoutTwoInputsFails) {
    // With 0 or 1 input nodes the tape has no node 1 for y, and the message reports the length
    // against index 1.
    for (int nodes : {0, 1}) {
        Arena a;
        for (int k = 0; k < nodes; ++k) a.new_var();
        ExMat tape = make_exmat(std::move(a), {0});
        testing::internal::CaptureStderr();
        try {
            eval_at_quad<3>({0, 0, 1, 0, 0, 1}, tape);
            ADD_FAILURE() << "no failure with " << nodes << " nodes";
        } catch (const InternalFailure& f) {
            EXPECT_EQ(f.text(), "index out of bounds: the len is " + std::to_string(nodes) +
                                    " but the index is 1");
        }
        testing::internal::GetCapturedStderr();
    }
}
