#include "elems/edge.h"
#include "elems/quad.h"
#include "elems/ver.h"
#include "lacc/arena.h"
#include "lacc/exmat.h"
#include "lacc/fail.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "ref_edge.h"
#include "ref_elem.h"

using namespace tarvolix;

namespace {

using testing_checks::failure_text;

// The tape (a + b·x + c·y)^n; with n = 0 the plain linear expression.
ExMat linear_pow(double a, double b, double c, int n) {
    Arena t;
    const auto x = t.new_var(), y = t.new_var();
    auto l = t.add_f64(t.add(t.mul_f64(x, b), t.mul_f64(y, c)), a);
    if (n > 0) l = t.pow(l, double(n));
    return make_exmat(std::move(t), {l});
}

ExMat constant(double v) {
    Arena t;
    t.new_var();
    t.new_var();
    const auto k = t.new_cst(v);
    return make_exmat(std::move(t), {t.add_f64(k, 0.0)});
}

// Edge of power p from (x0, y0) to (x1, y1) whose end vertices hold the prescribed dofs −1 and
// −2 and whose interior runs −3, −4, …; the prescribed-value vector has room for all of them.
struct Prescribed {
    Vertex v0, v1;
    Edge e;
    std::vector<double> fixed;
};
Prescribed prescribed(int p, double x0, double y0, double x1, double y1) {
    Prescribed s{Vertex{x0, y0, DofRun{-1, 1}},
                 Vertex{x1, y1, DofRun{-2, 1}},
                 Edge::make(p, x0, y0, x1, y1),
                 {}};
    s.e.set_dofs(s.v0.dofs, s.v1.dofs, -3);
    s.fixed.assign(std::size_t(p) + 2, 0.0);
    return s;
}

// Relative tolerance of a projected coefficient: the Gram matrix of the interior derivatives
// loses about a factor 10^0.4 per power (its condition number is about 5e9 at P = 20).
double proj_tol(int p) {
    return 1e-15 * std::pow(10.0, 0.45 * p);
}

std::vector<double> interior_of(const Prescribed& s) {
    return std::vector<double>(s.fixed.begin() + 3, s.fixed.end());
}

} // namespace

TEST(Edge, PowerRange) {
    for (int p : {0, -1, 21})
        EXPECT_EQ(failure_text([&] { Edge::make(p, 0, 0, 1, 1); }), "undefined edge power!");
    EXPECT_EQ(Edge::make(1, 0, 0, 1, 1).power(), 1);
    const Edge e = Edge::make(20, 1, 2, 3, 4);
    EXPECT_EQ(e.power(), 20);
    EXPECT_EQ(e.variant, 19);
    EXPECT_EQ(e.coords, (std::array<double, 4>{1, 2, 3, 4}));
    EXPECT_TRUE(e.vals.empty());
    EXPECT_FALSE(e.numbered());
}

TEST(Edge, NumberingFirstCallWins) {
    auto runs = [](const Edge& e) {
        std::vector<std::pair<int, int>> r;
        for (const auto& d : e.dofs) r.emplace_back(d.first, d.count);
        return r;
    };
    Edge e4 = Edge::make(4, 0, 0, 1, 0);
    EXPECT_EQ(e4.set_dofs({2, 1}, {7, 1}, 10), 3);
    EXPECT_EQ(runs(e4), (std::vector<std::pair<int, int>>{{2, 1}, {10, 3}, {7, 1}}));
    EXPECT_EQ(e4.set_dofs({5, 1}, {6, 1}, 20), 0);
    EXPECT_EQ(runs(e4), (std::vector<std::pair<int, int>>{{2, 1}, {10, 3}, {7, 1}}));

    Edge e3 = Edge::make(3, 0, 0, 1, 0);
    EXPECT_EQ(e3.set_dofs({0, 0}, {-1, 1}, -3), 2);
    EXPECT_EQ(runs(e3), (std::vector<std::pair<int, int>>{{0, 0}, {-3, 2}, {-1, 1}}));
    // An end copied while its vertex had no dof stays empty after the vertex is numbered.
    EXPECT_EQ(e3.set_dofs({4, 1}, {-1, 1}, 8), 0);
    EXPECT_EQ(e3.dofs[0].count, 0);

    Edge e1 = Edge::make(1, 0, 0, 1, 0);
    EXPECT_EQ(e1.set_dofs({-1, 1}, {-2, 1}, -5), 0);
    EXPECT_EQ(runs(e1), (std::vector<std::pair<int, int>>{{-1, 1}, {-5, 0}, {-2, 1}}));
    EXPECT_EQ(e1.set_dofs({3, 1}, {4, 1}, 7), 0);
    EXPECT_EQ(runs(e1), (std::vector<std::pair<int, int>>{{3, 1}, {7, 0}, {4, 1}}));
    EXPECT_FALSE(e1.numbered());

    EXPECT_FALSE((Vertex{0, 0, {0, 0}}).numbered());
    EXPECT_TRUE((Vertex{0, 0, {-4, 1}}).numbered());
    EXPECT_TRUE((Vertex{0, 0, {9, 1}}).numbered());
}

TEST(VertexBoundary, StoresEachOutputInItsSlot) {
    ExMat g = linear_pow(1.0, 2.0, -3.0, 0); // 1 + 2x − 3y
    std::vector<double> fixed(6, -7.0);
    Vertex{0.5, 0.25, {-2, 1}}.embed_bcond(g, fixed);
    EXPECT_EQ(fixed, (std::vector<double>{-7, -7, 1.25, -7, -7, -7}));

    // Two dofs, two outputs: slots 4 and 5 (dofs −4, −5); a third output is never read.
    Arena t;
    const auto x = t.new_var(), y = t.new_var();
    ExMat two = make_exmat(std::move(t), {x, y, 99});
    Vertex{3.0, 4.0, {-4, 2}}.embed_bcond(two, fixed);
    EXPECT_EQ(fixed[4], 3.0);
    EXPECT_EQ(fixed[5], 4.0);

    ExMat none = make_exmat(linear_pow(0, 1, 1, 0).arena, {});
    Vertex{1.0, 1.0, {-3, 1}}.embed_bcond(none, fixed);
    EXPECT_EQ(fixed[3], -7.0);
}

TEST(VertexBoundary, Failures) {
    std::vector<double> fixed(4, 0.0);
    ExMat g = linear_pow(1, 1, 1, 0);
    for (DofRun r : {DofRun{0, 0}, DofRun{2, 1}, DofRun{-1, 0}})
        EXPECT_EQ(failure_text([&] {
                      Vertex{0, 0, r}.embed_bcond(g, fixed);
                  }),
                  "assertion failed: self.dofs.is_neg()");
    ExMat bad = make_exmat(linear_pow(1, 1, 1, 0).arena, {40});
    EXPECT_NE(failure_text([&] {
                  Vertex{0, 0, {-1, 1}}.embed_bcond(bad, fixed);
              }).find("index"),
              std::string::npos);
    // A slot past the vector is refused, not written.
    EXPECT_NE(failure_text([&] { Vertex{0, 0, {-9, 1}}.embed_bcond(g, fixed); }), "");
    Arena one;
    one.new_var();
    ExMat tiny = make_exmat(std::move(one), {0});
    EXPECT_EQ(failure_text([&] {
                  Vertex{0, 0, {-1, 1}}.embed_bcond(tiny, fixed);
              }),
              "index out of bounds: the len is 1 but the index is 1");
}

// A power of a linear function along the edge is reproduced: (α(1 − t) + β t)^P has the
// Bernstein coefficients α^(P−k)·β^k. The Gram matrix of the interior derivatives grows badly
// conditioned with P, so the tolerance grows with it.
TEST(EdgeBoundary, ReproducesPolynomialsOfThePower) {
    const double a = 0.9, b = 0.3, c = -0.2;
    const double x0 = 0.3, y0 = -0.4, x1 = 1.1, y1 = 0.5;
    for (int p = 2; p <= 20; ++p) {
        for (bool reversed : {false, true}) {
            Prescribed s = reversed ? prescribed(p, x1, y1, x0, y0) : prescribed(p, x0, y0, x1, y1);
            ExMat g = linear_pow(a, b, c, p);
            s.v0.embed_bcond(g, s.fixed);
            s.v1.embed_bcond(g, s.fixed);
            s.e.embed_bcond(g, s.fixed);
            const double al = a + b * s.e.coords[0] + c * s.e.coords[1];
            const double be = a + b * s.e.coords[2] + c * s.e.coords[3];
            const auto got = interior_of(s);
            ASSERT_EQ(got.size(), std::size_t(p - 1));
            const double tol = proj_tol(p);
            for (int k = 1; k < p; ++k) {
                const double want = std::pow(al, p - k) * std::pow(be, k);
                EXPECT_NEAR(got[k - 1], want, tol * std::max(1.0, std::fabs(want)))
                    << "P=" << p << " k=" << k << " reversed=" << reversed;
            }
        }
    }
}

namespace {

// Interior coefficients of the projection of exp(0.7x − 0.45y)·sin(1.3x + 0.9y + 0.2) +
// ln((x − 0.79)² + (y − 0.07)²) onto the edge from (0.3, −0.45) to (1.45, 0.35), worked out in
// 60-digit arithmetic by scripts/ref_edge_projection.py with the exact 2P-point Gauss–Legendre
// rule and the exact end values. The logarithm's source lies 0.15 off the edge, so the data is
// far from a polynomial and a rule of other size moves every coefficient.
struct ProjectionRef {
    int p;
    std::vector<double> c;
};
const ProjectionRef projection_refs[] = {
    {2, {-2.8021450748361455441e+0}},
    {4, {6.6363729591594811960e-1, -6.2461408652476235810e+0, 1.9507352146860597366e+0}},
    {10,
     {-6.1384339387867396880e-1, 1.3220114823204134348e+0, -9.4035053469534513394e+0,
      2.1453801659231216350e+1, -3.6305207246894854741e+1, 2.2154100857894359127e+1,
      -8.7383345734507520103e+0, 2.5077048709738770988e+0, 6.7462453629522733992e-1}},
    {20,
     {-4.0100500650214967896e-1, -7.5403355386212896392e-1, 2.4375780986883345239e+0,
      -1.8571297811014588226e+1, 7.6384051358987474157e+1, -2.4642896318608466861e+2,
      5.9791196856241988848e+2, -1.1369920985122375111e+3, 1.6764799038574097504e+3,
      -1.9257398982694100874e+3, 1.6928418323268592651e+3, -1.1583471342045552887e+3,
      6.1573022534216451640e+2, -2.5503220730953075704e+2, 8.1015470284386599062e+1,
      -1.8524810020903229836e+1, 3.8202515699847587201e+0, 4.8519791712395517066e-1,
      9.0855965706165498343e-1}},
};

ExMat exp_sin_log() {
    Arena t;
    const auto x = t.new_var(), y = t.new_var();
    const auto e = t.exp(t.add(t.mul_f64(x, 0.7), t.mul_f64(y, -0.45)));
    const auto s = t.sin(t.add_f64(t.add(t.mul_f64(x, 1.3), t.mul_f64(y, 0.9)), 0.2));
    const auto rx = t.sub_f64(x, 0.79), ry = t.sub_f64(y, 0.07);
    const auto r2 = t.add(t.mul(rx, rx), t.mul(ry, ry));
    return make_exmat(std::move(t), {t.add(t.mul(e, s), t.ln(r2))});
}

} // namespace

TEST(EdgeBoundary, MatchesHighPrecisionProjectionOfNonPolynomialData) {
    for (const ProjectionRef& ref : projection_refs) {
        Prescribed s = prescribed(ref.p, 0.3, -0.45, 1.45, 0.35);
        ExMat g = exp_sin_log();
        s.v0.embed_bcond(g, s.fixed);
        s.v1.embed_bcond(g, s.fixed);
        s.e.embed_bcond(g, s.fixed);
        const auto got = interior_of(s);
        ASSERT_EQ(got.size(), ref.c.size());
        double scale = 0;
        for (double c : ref.c) scale = std::max(scale, std::fabs(c));
        // The compiled result agrees to 3e-16 (P = 2) … 2e-8 (P = 20) of the largest
        // coefficient, 25 to 300 times inside this bound; one point less in the rule moves the
        // coefficients by 4e-4 of it at P = 20 and by far more at smaller powers.
        const double tol = proj_tol(ref.p) * scale;
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], ref.c[k], tol) << "P=" << ref.p << " k=" << k + 1;
    }
}

// The compiled projection against the scalar reference, bit for bit: every power, both
// directions of three edges with non-dyadic ends, on data far from a polynomial. On the third,
// dx·(1/L) differs from dx/L, and √(dx² + dy²) from the length with dx² fused into the sum. The
// points, the slope terms, the recurrence, the end terms and the order of every sum each fix the
// last bits of the coefficients.
TEST(EdgeBoundary, ProjectionMatchesTheScalarReferenceBitForBit) {
    const std::array<double, 4> edges[] = {
        {0.3, -0.45, 1.45, 0.35}, {1.37, 0.11, 0.29, -0.63}, {0.08, 0.73, 1.01, 0.39}};
    for (int p = 1; p <= 20; ++p) {
        for (const auto& c : edges) {
            for (bool reversed : {false, true}) {
                SCOPED_TRACE("P=" + std::to_string(p) + (reversed ? ", reversed" : ""));
                Prescribed s = reversed ? prescribed(p, c[2], c[3], c[0], c[1])
                                        : prescribed(p, c[0], c[1], c[2], c[3]);
                ExMat g = exp_sin_log();
                s.v0.embed_bcond(g, s.fixed);
                s.v1.embed_bcond(g, s.fixed);
                ASSERT_NE(s.fixed[1], 0.0);
                ASSERT_NE(s.fixed[2], 0.0);
                const ExMat fresh = exp_sin_log();
                const EdgeQuadView rule = edge_quad_rule(p);
                const auto want = testing_ref::ref_edge_projection(p, s.e.coords, fresh, s.fixed[1],
                                                                   s.fixed[2], rule.t, rule.w);
                s.e.embed_bcond(g, s.fixed);
                testing_ref::expect_bits(interior_of(s), want);
            }
        }
    }
}

TEST(EdgeBoundary, FlatDataInterpolatesTheEndSlots) {
    for (int p : {2, 5, 13}) {
        // A constant has no derivative along the edge: the interior follows the straight line
        // between whatever the end slots hold, here not the constant at all.
        Prescribed s = prescribed(p, 0, 0, 2, 1);
        s.fixed[1] = 1.0;
        s.fixed[2] = 4.0;
        ExMat k = constant(10.0);
        s.e.embed_bcond(k, s.fixed);
        for (int j = 1; j < p; ++j)
            EXPECT_NEAR(s.fixed[2 + j], 1.0 + 3.0 * j / p, 4 * proj_tol(p)) << p << " " << j;

        // A linear expression with its own end values: c_k = u0 + (k/P)(uP − u0).
        Prescribed l = prescribed(p, -1, 2, 3, 0.5);
        ExMat g = linear_pow(0.5, -1.5, 2.0, 0);
        l.v0.embed_bcond(g, l.fixed);
        l.v1.embed_bcond(g, l.fixed);
        l.e.embed_bcond(g, l.fixed);
        const double u0 = l.fixed[1], up = l.fixed[2];
        for (int j = 1; j < p; ++j)
            EXPECT_NEAR(l.fixed[2 + j], u0 + (double(j) / p) * (up - u0),
                        4 * proj_tol(p) * std::max(std::fabs(u0), std::fabs(up)));
    }
}

TEST(EdgeBoundary, LeftAloneWhenNotPrescribed) {
    ExMat g = linear_pow(1, 2, 3, 2);
    std::vector<double> fixed(8, -1.0);
    Edge free_edge = Edge::make(4, 0, 0, 1, 1);
    free_edge.set_dofs({-1, 1}, {-2, 1}, 5);
    Edge first_order = Edge::make(1, 0, 0, 1, 1);
    first_order.set_dofs({-1, 1}, {-2, 1}, -3);
    Edge unnumbered = Edge::make(3, 0, 0, 1, 1);
    for (const Edge* e : {&free_edge, &first_order, &unnumbered}) {
        e->embed_bcond(g, fixed);
        EXPECT_EQ(g.arena.rows, 0u) << "the tape must not be evaluated";
    }
    EXPECT_EQ(fixed, std::vector<double>(8, -1.0));
}

TEST(EdgeBoundary, CoincidentEndsStoreNonFiniteValues) {
    Prescribed s = prescribed(3, 1, 1, 1, 1);
    ExMat g = linear_pow(1, 2, 3, 0);
    s.e.embed_bcond(g, s.fixed);
    EXPECT_FALSE(std::isfinite(s.fixed[3]));
    EXPECT_FALSE(std::isfinite(s.fixed[4]));
}

TEST(EdgeBoundary, Failures) {
    ExMat g = linear_pow(1, 2, 3, 0);
    {
        Prescribed s = prescribed(3, 0, 0, 1, 0);
        ExMat empty = make_exmat(g.arena, {});
        EXPECT_NE(failure_text([&] { s.e.embed_bcond(empty, s.fixed); }).find("index"),
                  std::string::npos);
        ExMat past = make_exmat(g.arena, {77});
        EXPECT_NE(failure_text([&] { s.e.embed_bcond(past, s.fixed); }).find("index"),
                  std::string::npos);
        Arena one;
        one.new_var();
        ExMat tiny = make_exmat(std::move(one), {0});
        EXPECT_EQ(failure_text([&] { s.e.embed_bcond(tiny, s.fixed); }),
                  "index out of bounds: the len is 1 but the index is 1");
    }
    {
        // An end slot past the prescribed-value vector.
        Prescribed s = prescribed(3, 0, 0, 1, 0);
        s.e.dofs[2] = DofRun{-40, 1};
        EXPECT_EQ(failure_text([&] { s.e.embed_bcond(g, s.fixed); }),
                  "index out of bounds: the len is 5 but the index is 40");
    }
    // An edge prescribed while an end vertex had no dof, or a free one, cannot hold its end.
    for (DofRun end : {DofRun{0, 0}, DofRun{3, 1}}) {
        Prescribed s = prescribed(4, 0, 0, 1, 0);
        s.e.dofs[0] = end;
        const std::vector<double> before = s.fixed;
        EXPECT_EQ(failure_text([&] { s.e.embed_bcond(g, s.fixed); }),
                  "prescribed edge has an end vertex without a prescribed dof");
        EXPECT_EQ(s.fixed, before);
    }
}

TEST(EdgeTrace, GathersRunsInOrder) {
    const std::vector<double> x = {10, 11, 12, 13, 14, 15};
    const std::vector<double> fixed = {0, -1, -2, -3, -4, -5, -6};
    Edge e = Edge::make(4, 0, 0, 1, 0);
    e.set_dofs({2, 1}, {-6, 1}, -2); // interior −2, −3, −4
    e.set_vals(x, fixed);
    EXPECT_EQ(e.vals, (std::vector<double>{12, -2, -3, -4, -6}));

    Edge e1 = Edge::make(1, 0, 0, 1, 0);
    e1.set_dofs({5, 1}, {0, 1}, 3);
    e1.set_vals(x, fixed);
    EXPECT_EQ(e1.vals, (std::vector<double>{15, 10}));

    Edge never = Edge::make(3, 0, 0, 1, 0);
    never.set_vals(x, fixed);
    EXPECT_TRUE(never.vals.empty());

    Edge bare_ends = Edge::make(3, 0, 0, 1, 0);
    bare_ends.set_dofs({0, 0}, {0, 0}, 1);
    bare_ends.set_vals(x, fixed);
    EXPECT_EQ(bare_ends.vals, (std::vector<double>{11, 12}));

    // Before the solution is sized a free dof is out of range; the old trace stays.
    const std::vector<double> none;
    EXPECT_EQ(failure_text([&] { e.set_vals(none, fixed); }),
              "index out of bounds: the len is 0 but the index is 2");
    EXPECT_EQ(e.vals, (std::vector<double>{12, -2, -3, -4, -6}));
    EXPECT_EQ(failure_text([&] { e.set_vals(x, std::vector<double>(3, 0.0)); }),
              "index out of bounds: the len is 3 but the index is 3");
    Edge all_fixed = Edge::make(2, 0, 0, 1, 0);
    all_fixed.set_dofs({-1, 1}, {-2, 1}, -3);
    all_fixed.set_vals(none, fixed);
    EXPECT_EQ(all_fixed.vals, (std::vector<double>{-1, -3, -2}));
}

namespace {

// Scalar reference of the sampling walk, entry by entry: 1 − t, the ratio t·(1/(1 − t)) with
// its two roundings, (1 − t)^n by recursive squaring, then B_{k+1} = (B_k·ratio)·f_k with
// f_k = (n − k)/(k + 1.0).
double powi_ref(double v, int n) {
    if (n == 0) return 1.0;
    if (n == 1) return v;
    if (n % 2 == 0) return powi_ref(v * v, n / 2);
    return powi_ref(v, n - 1) * v;
}

std::vector<std::vector<double>> bernstein_ref(const std::vector<double>& ts, int n) {
    std::vector<std::vector<double>> b(std::size_t(n) + 1, std::vector<double>(ts.size()));
    for (std::size_t j = 0; j < ts.size(); ++j) {
        const double omt = 1.0 - ts[j];
        const double ratio = ts[j] * (1.0 / omt);
        double cur = powi_ref(omt, n);
        for (int k = 0; k <= n; ++k) {
            b[std::size_t(k)][j] = cur;
            cur = cur * ratio;
            cur = cur * (double(n - k) / (double(k) + 1.0));
        }
    }
    return b;
}

// m += s·o, fused, except the last entry of an odd count: product rounded, then added.
void add_scaled_ref(std::vector<double>& m, double s, const std::vector<double>& o) {
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = testing_ref::mul_add(s, o[i], m[i], testing_ref::fused_lane(i, m.size()));
}

} // namespace

// Samples at parameters out of order (they appear in the order given), with coefficients and
// coordinates that no binary fraction holds, so any other order of the sums, rounding of the
// walk or fusing of the last odd entry changes bits. Seven samples exercise the unfused tail,
// six the fused pair after a block of four.
TEST(EdgeCurveSampling, MatchesScalarWalkBitForBit) {
    struct Case {
        int p;
        std::array<double, 4> xy;
        std::vector<double> ts, vals;
    };
    const Case cases[] = {
        {7,
         {0.3, -1.7, 2.9, 0.55},
         {0.7, 0.15, 0.45, 0.9, 0.3, 0.62, 0.05},
         {0.3, -1.1, 2.7, 0.9, -0.4, 1.3, 0.6, -2.2}},
        {4,
         {-0.45, 0.8, 1.35, -2.15},
         {0.85, 0.1, 0.55, 0.35, 0.95, 0.2},
         {1.7, -0.3, 0.45, 2.1, -0.9}},
    };
    for (const Case& c : cases) {
        Edge e = Edge::make(c.p, c.xy[0], c.xy[1], c.xy[2], c.xy[3]);
        e.vals = c.vals;
        const EdgeCurve got = e.plot_curve(c.ts);

        const std::size_t a = c.ts.size();
        std::vector<double> X(a, 0.0), Y(a, 0.0), U(a, 0.0);
        const auto geo = bernstein_ref(c.ts, 1);
        for (int k = 0; k < 2; ++k) {
            add_scaled_ref(X, c.xy[std::size_t(2 * k)], geo[std::size_t(k)]);
            add_scaled_ref(Y, c.xy[std::size_t(2 * k + 1)], geo[std::size_t(k)]);
        }
        const auto tr = bernstein_ref(c.ts, c.p);
        for (std::size_t k = 0; k < c.vals.size(); ++k) add_scaled_ref(U, c.vals[k], tr[k]);
        auto framed = [](double first, std::vector<double> mid, double last) {
            mid.insert(mid.begin(), first);
            mid.push_back(last);
            return mid;
        };
        SCOPED_TRACE("P=" + std::to_string(c.p));
        testing_checks::expect_same(got.x, framed(c.xy[0], X, c.xy[2]));
        testing_checks::expect_same(got.y, framed(c.xy[1], Y, c.xy[3]));
        testing_checks::expect_same(got.u, framed(c.vals.front(), U, c.vals.back()));
    }
}

TEST(EdgeTrace, IncompleteRunsAreCompletedFromTheVertices) {
    const std::vector<double> x = {10, 11, 12, 13, 14, 15};
    const std::vector<double> fixed = {0, -1, -2, -3, -4, -5, -6};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::int32_t power;
        std::array<DofRun, 3> runs;
        DofRun first, second; // the end vertices' own runs
        std::vector<double> want;
    };
    const Case cases[] = {
        {"whole trace kept", 3, {{{2, 1}, {4, 2}, {-1, 1}}}, {}, {}, {12, 14, 15, -1}},
        {"no cell holds it", 3, {}, {5, 1}, {-2, 1}, {15, nan, nan, -2}},
        {"one end without dof", 2, {}, {}, {1, 1}, {nan, nan, 11}},
        {"power 1", 1, {}, {3, 1}, {-6, 1}, {13, -6}},
        {"numbered before its ends", 4, {{{}, {-3, 3}, {}}}, {2, 1}, {0, 1}, {12, -3, -4, -5, 10}},
    };
    for (const Case& c : cases) {
        Edge e = Edge::make(c.power, 0, 0, 1, 0);
        e.dofs = c.runs;
        e.set_vals(x, fixed);
        e.complete_trace(c.first, c.second, x, fixed);
        ASSERT_EQ(e.vals.size(), c.want.size()) << c.name;
        for (std::size_t k = 0; k < c.want.size(); ++k)
            EXPECT_TRUE(std::isnan(c.want[k]) ? std::isnan(e.vals[k]) : e.vals[k] == c.want[k])
                << c.name << ", coefficient " << k << ": " << e.vals[k];
    }
    // A dof beyond the vectors fails as the gather does, and the old trace stays.
    Edge e = Edge::make(2, 0, 0, 1, 0);
    e.vals = {7};
    EXPECT_EQ(failure_text([&] {
                  e.complete_trace({9, 1}, {}, x, fixed);
              }),
              "index out of bounds: the len is 6 but the index is 9");
    EXPECT_EQ(e.vals, std::vector<double>{7});
}

TEST(EdgeCurveSampling, EndsAndSamples) {
    Edge e1 = Edge::make(1, 1, 2, 3, 4);
    e1.vals = {5, 6};
    const std::vector<double> ts = {0.25, 0.5, 0.75};
    auto c1 = e1.plot_curve(ts);
    EXPECT_EQ(c1.x, (std::vector<double>{1, 3}));
    EXPECT_EQ(c1.y, (std::vector<double>{2, 4}));
    EXPECT_EQ(c1.u, (std::vector<double>{5, 6}));

    Edge e5 = Edge::make(5, 1, 2, 3, 4);
    e5.vals = {1, 2, 3, 4, 5, 6};
    auto c5 = e5.plot_curve({});
    EXPECT_EQ(c5.x, (std::vector<double>{1, 3}));
    EXPECT_EQ(c5.u, (std::vector<double>{1, 6}));

    // At t = 1/2 the Bernstein values are exact, so only the sums round, left to right.
    const double x0 = 0.1, y0 = 0.7, x1 = 2.3, y1 = -1.9, u0 = 0.3, cm = 1.7, u1 = -0.9;
    Edge e2 = Edge::make(2, x0, y0, x1, y1);
    e2.vals = {u0, cm, u1};
    const std::vector<double> half = {0.5};
    auto c2 = e2.plot_curve(half);
    EXPECT_EQ(c2.x, (std::vector<double>{x0, 0.5 * x0 + 0.5 * x1, x1}));
    EXPECT_EQ(c2.y, (std::vector<double>{y0, 0.5 * y0 + 0.5 * y1, y1}));
    EXPECT_EQ(c2.u, (std::vector<double>{u0, (0.25 * u0 + 0.5 * cm) + 0.25 * u1, u1}));

    Edge e3 = Edge::make(3, 0, 0, 1, 1);
    e3.vals = {2.5, 2.5, 2.5, 2.5};
    auto c3 = e3.plot_curve(ts);
    ASSERT_EQ(c3.u.size(), 5u);
    for (double v : c3.u) EXPECT_NEAR(v, 2.5, 1e-14);
    for (std::size_t i = 0; i < ts.size(); ++i) {
        EXPECT_NEAR(c3.x[i + 1], ts[i], 1e-15);
        EXPECT_NEAR(c3.y[i + 1], ts[i], 1e-15);
    }
}

TEST(EdgeCurveSampling, UngatheredAndPartialTraces) {
    const std::vector<double> ts = {0.2, 0.5, 0.8};
    Edge e4 = Edge::make(4, 0, 0, 1, 0);
    auto c = e4.plot_curve(ts);
    EXPECT_EQ(c.x.size(), 5u);
    EXPECT_EQ(c.y.size(), 5u);
    EXPECT_EQ(c.u, (std::vector<double>{0, 0, 0}));
    Edge e1 = Edge::make(1, 0, 0, 1, 0);
    auto c1 = e1.plot_curve(ts);
    EXPECT_EQ(c1.x.size(), 2u);
    EXPECT_TRUE(c1.u.empty());

    // Fewer coefficients than P + 1: the entries present pair with B_0, B_1, ….
    Edge part = Edge::make(3, 0, 0, 1, 0);
    part.vals = {1.0, 1.0};
    auto cp = part.plot_curve(std::vector<double>{0.5});
    ASSERT_EQ(cp.u.size(), 3u);
    EXPECT_EQ(cp.u[1], 0.125 + 0.375); // B_0 + B_1 of degree 3 at 1/2
}
