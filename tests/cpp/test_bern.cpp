/*
 * Tests the Bernstein basis walks against closed forms and scalar reference steps. BernsteinIter
 * walks the one-dimensional functions of a degree at each lane of a coordinate vector.
 * BernsteinTri walks the triangle functions row by row in collapsed coordinates (u, t), with ξ = u
 * and η = (1 − u)·t, and yields a kind, a value and the derivatives du and dv. The tests check the
 * kind sequences, values and derivatives against exact(), the partition of unity, bit-exact
 * agreement with the scalar dual steps of ref_walk, and bit-exact agreement of the run-time Dym
 * walk with the lane walk.
 */
#include "elems/bern.h"
#include "elems/bern_dym.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvolix;

namespace {

// Lane count per degree index: check_degree<I> tests degree I + 1 on kTriLanes[I] lanes.
constexpr std::array<std::size_t, 20> kTriLanes = {3,  6,   12,  16,  25,  33,  42,  55,  67,  79,
                                                   96, 112, 130, 150, 171, 193, 214, 243, 267, 295};

// Collapsed coordinates strictly inside (0, 1), spread so that u and t vary independently.
std::vector<double> coords(std::size_t n, double phase) {
    std::vector<double> c(n);
    // 0.5 + 0.5·sin lies in [0, 1], so each coordinate lies in [0.02, 0.98]; for example i = 0
    // with phase 0 gives 0.02 + 0.96·0.5 = 0.5.
    for (std::size_t i = 0; i < n; ++i)
        c[i] = 0.02 + 0.96 * (0.5 + 0.5 * std::sin(phase + 1.7 * double(i)));
    return c;
}

// Each partial product equals C(n − k + i, i), so r stays an integer; k = 0 returns 1. For example
// binom(4, 2): 1·3/1 = 3, then 3·4/2 = 6.
long double binom(int n, int k) {
    long double r = 1;
    for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return r;
}

// The triangle function (i, j) of degree p at (ξ, η) and its two reference derivatives, written
// straight from p!/(i!·j!·k!)·ξ^i·η^j·λ^k, λ = 1 − ξ − η.
struct Exact {
    long double v, dxi, deta;
};
// Both derivatives pick up dl because dλ/dξ = dλ/dη = −1. pw returns 1 for a zero exponent, so 0^0
// counts as 1 on the edges. For example p = 1, i = 1, j = 0 gives v = ξ, dxi = 1 and deta = 0.
Exact exact(int p, int i, int j, long double xi, long double eta) {
    const int k = p - i - j;
    const long double lam = 1 - xi - eta;
    const long double c = binom(p, i) * binom(p - i, j);
    auto pw = [](long double x, int e) { return e <= 0 ? 1.0L : std::pow(x, e); };
    const long double v = c * pw(xi, i) * pw(eta, j) * pw(lam, k);
    const long double dl = k > 0 ? -k * c * pw(xi, i) * pw(eta, j) * pw(lam, k - 1) : 0;
    const long double dx = i > 0 ? i * c * pw(xi, i - 1) * pw(eta, j) * pw(lam, k) : 0;
    const long double dy = j > 0 ? j * c * pw(xi, i) * pw(eta, j - 1) * pw(lam, k) : 0;
    return {v, dx + dl, dy + dl};
}

// Collects the kinds of a six-lane walk, the sequence the tests compare against fixed lists.
std::vector<NodeKind> lane_kinds(int p, int d0) {
    const auto u = coords(6, 0.3), t = coords(6, 1.1);
    auto w = BernsteinTri<MyrVec<6>>::make(u, t, p, d0);
    std::vector<NodeKind> ks;
    while (auto it = w.next()) ks.push_back(it->kind);
    return ks;
}

} // namespace

// Degree 0 gives one function equal to 1 with zero derivative, and degree 1 gives 1 − x and x with
// classes 0 and 2. An exhausted walk keeps returning nothing.
TEST(BernsteinIter, DegreeZeroAndOneAndNegative) {
    const std::vector<double> x = {0.5, 0.5, 0.5, 0.5};
    auto d0 = BernsteinIter<MyrDual<4>>::make(x, 0);
    auto a = d0.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cls, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a->value.v[i], 1.0);
        EXPECT_EQ(a->value.d[i], 0.0);
    }
    EXPECT_FALSE(d0.next());

    auto d1 = BernsteinIter<MyrVec<4>>::make(x, 1);
    auto b0 = d1.next(), b1 = d1.next();
    ASSERT_TRUE(b0 && b1);
    EXPECT_EQ(b0->cls, 0);
    EXPECT_EQ(b1->cls, 2);
    EXPECT_EQ(b0->value[3], 0.5);
    EXPECT_EQ(b1->value[3], 0.5);
    EXPECT_FALSE(d1.next());
    EXPECT_FALSE(d1.next());

    // A negative degree yields nothing, but restart(2) reuses the walk with degree 2 and yields
    // classes 0, 1 and 2.
    auto neg = BernsteinIter<MyrVec<4>>::make(x, -1);
    EXPECT_FALSE(neg.next());
    neg.restart(2);
    std::vector<std::int32_t> cls;
    while (auto it = neg.next()) cls.push_back(it->cls);
    EXPECT_EQ(cls, (std::vector<std::int32_t>{0, 1, 2}));
}

TEST(BernsteinIter, LanesAtZeroAndOne) {
    // At x = 1, (1 − x)^3 = 0 and the ratio x/(1 − x) = 1/0 = inf, so after the first function
    // every later one is 0·inf = NaN, as in ref_walk below. At x = 0 the first function is exactly
    // 1.
    const std::vector<double> x = {0.0, 1.0, 0.25};
    auto it = BernsteinIter<MyrVec<3>>::make(x, 3);
    std::vector<MyrVec<3>> vals;
    while (auto b = it.next()) vals.push_back(b->value);
    ASSERT_EQ(vals.size(), 4u);
    EXPECT_EQ(vals[0][0], 1.0);
    for (int k = 1; k < 4; ++k) EXPECT_EQ(vals[k][0], 0.0);
    EXPECT_EQ(vals[0][1], 0.0);
    for (int k = 1; k < 4; ++k) EXPECT_TRUE(std::isnan(vals[k][1]));
    // The lane of 0.25 is untouched by its neighbours: 27/64, 27/64, 9/64, 1/64.
    EXPECT_NEAR(vals[1][2], 27.0 / 64.0, 1e-15);
    // 1/64 = 0.25^3, the last function x^3.
    EXPECT_NEAR(vals[3][2], 1.0 / 64.0, 1e-15);
}

// Three coordinates cannot fill four lanes.
TEST(BernsteinIter, ShortCoordinatesRefused) {
    const std::vector<double> x = {0.5, 0.5, 0.5};
    EXPECT_THROW(BernsteinIter<MyrVec<4>>::make(x, 2), InternalFailure);
}

TEST(BernsteinTri, KindSequences) {
    struct Case {
        int p, d0;
        std::vector<NodeKind> kinds;
    };
    // Row 0 has d0 + 1 functions and row i ≥ 1 has p − i + 1, so the lengths are (d0 + 1) + p(p +
    // 1)/2. For example p = 2, d0 = 0 gives 1 + 3 = 4.
    const std::vector<Case> cases = {
        {1, 1, {0, 1, 2}},
        {2, 2, {0, 3, 1, 4, 5, 2}},
        {3, 3, {0, 3, 3, 1, 4, 6, 5, 4, 5, 2}},
        {2, 3, {0, 3, 3, 1, 4, 5, 2}}, // row 1 restarts at p − 1, not d0 − 1
        {3, 2, {0, 3, 1, 4, 6, 5, 4, 5, 2}},
        {2, 0, {0, 4, 5, 2}}, // a constant first row has no vertex-1 function
        {4, 4, {0, 3, 3, 3, 1, 4, 6, 6, 5, 4, 6, 5, 4, 5, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lane_kinds(c.p, c.d0), c.kinds) << "p=" << c.p << " d0=" << c.d0;
    }
    for (int p = 1; p <= 20; ++p)
        for (int d0 : {0, p - 1, p, p + 1}) {
            if (d0 < 0) continue;
            EXPECT_EQ(lane_kinds(p, d0).size(), std::size_t((d0 + 1) + p * (p + 1) / 2));
        }
}

// The expected values repeat the walk's own rounding: b is (1 − t) times the ratio t/(1 − t)
// rather than t, so EXPECT_EQ can hold bit for bit.
TEST(BernsteinTri, DegreeOneValuesAsTheRecurrenceRounds) {
    const std::vector<double> u = {0.3, 0.1, 0.7}, t = {0.6, 0.45, 0.2};
    auto w = BernsteinTri<MyrVec<3>>::make(u, t, 1, 1);
    auto a = w.next(), b = w.next(), c = w.next();
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(w.next());
    EXPECT_FALSE(w.next());
    for (int i = 0; i < 3; ++i) {
        const double mu = 1.0 - u[i], mt = 1.0 - t[i];
        const double rt = t[i] * (1.0 / mt);
        const double ru = u[i] * (1.0 / mu);
        EXPECT_EQ(a->value[i], mu * mt);
        EXPECT_EQ(b->value[i], mu * ((mt * rt) * 1.0));
        // Row 1: outer B(1,1) = (1 − u)·ratio, inner degree 0 gives exactly 1.
        EXPECT_EQ(c->value[i], ((mu * ru) * 1.0) * 1.0);
    }
}

// Every degree at its own lane count: values and both reference derivatives against the closed
// form, and the partition of unity (values sum to 1, derivatives to 0) in every lane.
template <std::size_t I>
void check_degree() {
    // Covers degrees 1 through 20.
    constexpr int p = int(I) + 1;
    constexpr std::size_t N = kTriLanes[I];
    const auto u = coords(N, 0.4), t = coords(N, 2.3);
    auto w = BernsteinTri<MyrDual<N>>::make(u, t, p, p);
    std::vector<long double> sv(N, 0), sx(N, 0), sy(N, 0);
    // The recurrence loses a few ulps per step: values stay within 1e-14 absolute (they lie in
    // [0, 1]), derivatives within 1e-12 of max(1, |exact|).
    auto rel = [](double got, long double want) {
        return double(std::fabs(got - want) / std::max(1.0L, std::fabs(want)));
    };
    int count = 0;
    // Items arrive row by row: i runs outer and j inner, so the nested loops match the walk's
    // order.
    for (int i = 0; i <= p; ++i)
        for (int j = 0; j <= p - i; ++j) {
            auto it = w.next();
            ASSERT_TRUE(it) << "p=" << p;
            ++count;
            for (std::size_t l = 0; l < N; ++l) {
                // The collapsed point mapped to the reference triangle; du is checked against ∂/∂ξ
                // and dv against ∂/∂η.
                const long double xi = u[l], eta = (1.0L - u[l]) * t[l];
                const Exact e = exact(p, i, j, xi, eta);
                ASSERT_NEAR(it->value[l], double(e.v), 1e-14) << p << " " << i << " " << j;
                ASSERT_LT(rel(it->du[l], e.dxi), 1e-12) << p << " " << i << " " << j;
                ASSERT_LT(rel(it->dv[l], e.deta), 1e-12) << p << " " << i << " " << j;
                sv[l] += it->value[l];
                sx[l] += it->du[l];
                sy[l] += it->dv[l];
            }
        }
    EXPECT_FALSE(w.next());
    // The count of triangle functions; for example p = 2 gives 6.
    EXPECT_EQ(count, (p + 1) * (p + 2) / 2);
    for (std::size_t l = 0; l < N; ++l) {
        EXPECT_NEAR(double(sv[l]), 1.0, 1e-13) << "p=" << p;
        // Derivative sums are allowed error growing with p².
        EXPECT_NEAR(double(sx[l]), 0.0, 1e-11 * p * p) << "p=" << p;
        EXPECT_NEAR(double(sy[l]), 0.0, 1e-11 * p * p) << "p=" << p;
    }
    // The values-only walk yields the same values bit for bit.
    auto wv = BernsteinTri<MyrVec<N>>::make(u, t, p, p);
    auto wd = BernsteinTri<MyrDual<N>>::make(u, t, p, p);
    while (auto a = wd.next()) {
        auto b = wv.next();
        ASSERT_TRUE(b);
        EXPECT_EQ(a->kind, b->kind);
        for (std::size_t l = 0; l < N; ++l) ASSERT_EQ(a->value[l], b->value[l]);
    }
    EXPECT_FALSE(wv.next());
}

// The fold runs check_degree<0> through check_degree<19> in order.
template <std::size_t... I>
void check_all_degrees(std::index_sequence<I...>) {
    (check_degree<I>(), ...);
}

TEST(BernsteinTri, EveryDegreeMatchesClosedFormAndSumsToOne) {
    check_all_degrees(std::make_index_sequence<20>{});
}

// The dual steps in scalar form, one lane at a time, with the lane's fusion decided by its group:
// the lone last lane of an odd count rounds its products apart.
struct RefDual {
    // Value and first derivative.
    double v, d;
};
// Product rule (ab)' = a·b' + b·a'. The fused path rounds once through fma. The volatile store
// forces a·b' to round on its own, so the compiler cannot contract it into an fma.
RefDual ref_mul(RefDual a, RefDual b, bool fused) {
    const double t = b.v * a.d;
    double d;
    if (fused) {
        d = std::fma(a.v, b.d, t);
    } else {
        volatile double p = a.v * b.d;
        d = p + t;
    }
    return {a.v * b.v, d};
}
// (1/a)' = −a'/a², computed as (r·r)·a'.
RefDual ref_recip(RefDual a) {
    const double r = 1.0 / a.v;
    return {r, -((r * r) * a.d)};
}
// Exponentiation by squaring on duals: an even n squares with (a²)' = 2a·a', and an odd n peels
// off one factor. For example n = 5 computes (a²)² by squaring, then multiplies by a.
RefDual ref_powi(RefDual a, int n, bool fused) {
    if (n < 0) return ref_powi(ref_recip(a), -n, fused);
    if (n == 0) return {1.0, 0.0};
    if (n == 1) return a;
    if (n % 2 == 0) return ref_powi({a.v * a.v, (a.v + a.v) * a.d}, n / 2, fused);
    return ref_mul(ref_powi(a, n - 1, fused), a, fused);
}
// Uses B_{k+1} = B_k·(x/(1 − x))·(n − k)/(k + 1) and starts from (1 − x)^n with d(1 − x)/dx = −1.
// For example n = 2, x = 0.5 gives 0.25, 0.5 and 0.25. The step after the last push is never
// stored.
std::vector<RefDual> ref_walk(double x, int n, bool fused) {
    RefDual c{1.0 - x, -1.0};
    const RefDual ratio = ref_mul({x, 1.0}, ref_recip(c), fused);
    c = ref_powi(c, n, fused);
    std::vector<RefDual> out;
    for (int k = 0; k <= n; ++k) {
        out.push_back(c);
        c = ref_mul(c, ratio, fused);
        const double f = double(n - k) / (double(k) + 1.0);
        c = {c.v * f, c.d * f};
    }
    return out;
}

TEST(BernsteinTri, DualWalkBitExactAgainstScalarSteps) {
    constexpr std::size_t N = 25; // six blocks and a lone last lane
    const auto u = coords(N, 0.9), t = coords(N, 0.2);
    const int p = 5, d0 = 3;
    auto w = BernsteinTri<MyrDual<N>>::make(u, t, p, d0);
    std::vector<BernsteinTri<MyrDual<N>>::Item> items;
    while (auto it = w.next()) items.push_back(*it);
    ASSERT_EQ(items.size(), std::size_t(d0 + 1 + p * (p + 1) / 2));
    for (std::size_t l = 0; l < N; ++l) {
        // Every lane but the last of an odd count uses fma.
        const bool fused = l + 1 < N;
        const auto bo = ref_walk(u[l], p, fused);
        // t = η/(1 − ξ), so ∂t/∂η = r and ∂t/∂ξ = t·r. That gives dv = bo·bi'·r and du = bo'·bi +
        // t·dv, in the same rounding order as the walk.
        const double r = 1.0 / (1.0 - u[l]);
        std::size_t at = 0;
        for (int i = 0; i <= p; ++i) {
            // Row 0 has degree d0 and row i ≥ 1 has degree p − i.
            const int deg = i == 0 ? d0 : p - i;
            const auto bi = ref_walk(t[l], deg, fused);
            for (int j = 0; j <= deg; ++j, ++at) {
                const auto& it = items[at];
                const double dv = (bi[j].d * bo[i].v) * r;
                double du = bo[i].d * bi[j].v;
                if (fused) {
                    du = std::fma(t[l], dv, du);
                } else {
                    volatile double pr = t[l] * dv;
                    du = pr + du;
                }
                ASSERT_EQ(it.value[l], bo[i].v * bi[j].v) << l << " " << i << " " << j;
                ASSERT_EQ(it.dv[l], dv) << l << " " << i << " " << j;
                ASSERT_EQ(it.du[l], du) << l << " " << i << " " << j;
            }
        }
    }
}

namespace {

// Kinds of a two-point run-time walk; first selects whether row 1 restarts at p − 1.
std::vector<NodeKind> dym_kinds(int p, int d0, bool first) {
    const std::vector<double> u = {0.2, 0.7}, t = {0.4, 0.1};
    auto w = BernsteinTri<Dym>::make(u, t, p, d0, first);
    std::vector<NodeKind> ks;
    while (auto it = w.next()) ks.push_back(it->kind);
    EXPECT_FALSE(w.next());
    return ks;
}

} // namespace

// An empty point set still yields every function as a 1 × 0 matrix: 5 for degree 4, and 4 + 6 = 10
// for the triangle with p = d0 = 3.
TEST(DymBernsteinIter, SmallDegreesAndEmptyPointSet) {
    const std::vector<double> half = {0.5, 0.5, 0.5};
    auto d0 = DymBernsteinIter::make(half, 0);
    auto a = d0.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cls, 0);
    EXPECT_EQ(a->value.data, (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_FALSE(d0.next());

    auto d1 = DymBernsteinIter::make(half, 1);
    auto b0 = d1.next(), b1 = d1.next();
    ASSERT_TRUE(b0 && b1);
    EXPECT_EQ(b0->cls, 0);
    EXPECT_EQ(b1->cls, 2);
    EXPECT_EQ(b0->value.data, half);
    EXPECT_EQ(b1->value.data, half);
    EXPECT_FALSE(d1.next());

    auto e = DymBernsteinIter::make(std::span<const double>(), 4);
    int n = 0;
    while (auto it = e.next()) {
        EXPECT_EQ(it->value.rows, 1u);
        EXPECT_EQ(it->value.cols, 0u);
        ++n;
    }
    EXPECT_EQ(n, 5);
    auto w = BernsteinTri<Dym>::make({}, {}, 3, 3, false);
    n = 0;
    while (auto it = w.next()) {
        EXPECT_EQ(it->value.cols, 0u);
        ++n;
    }
    EXPECT_EQ(n, 10);
}

// With the flag set the sequence equals the lane walk's for p = 3, d0 = 2. Without it the rows
// hold 3, 2 and 1 items.
TEST(DymBernsteinTri, KindsFollowTheFirstRowFlag) {
    EXPECT_EQ(dym_kinds(1, 1, false), (std::vector<NodeKind>{0, 1, 2}));
    EXPECT_EQ(dym_kinds(3, 2, true), (std::vector<NodeKind>{0, 3, 1, 4, 6, 5, 4, 5, 2}));
    // Without the flag every row lowers the previous inner degree, so vertex 2 is never reached.
    EXPECT_EQ(dym_kinds(3, 2, false), (std::vector<NodeKind>{0, 3, 1, 4, 5, 4}));
}

// The run-time walk and the lane walk take the same steps, so they agree bit for bit.
TEST(DymBernsteinTri, SameBitsAsTheLaneWalk) {
    constexpr std::size_t N = 25;
    const auto u = coords(N, 0.7), t = coords(N, 1.9);
    for (int p : {1, 2, 5, 9}) {
        // Covers d0 = p and d0 = p − 1, including d0 = 0 for p = 1.
        for (int d0 : {p, p - 1}) {
            auto lw = BernsteinTri<MyrVec<N>>::make(u, t, p, d0);
            auto dw = BernsteinTri<Dym>::make(u, t, p, d0, true);
            while (auto a = lw.next()) {
                auto b = dw.next();
                ASSERT_TRUE(b);
                ASSERT_EQ(a->kind, b->kind);
                ASSERT_EQ(b->value.cols, N);
                for (std::size_t l = 0; l < N; ++l) ASSERT_EQ(a->value[l], b->value.data[l]);
            }
            EXPECT_FALSE(dw.next());
        }
    }
}
