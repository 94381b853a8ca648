/*
 * Checks the fixed-length lane kernels bit for bit against a scalar reference that applies the
 * lane rule one lane at a time. The kernels are MyrVec, MyrDual (value and derivative lanes) and
 * MyrVec2 (x and y lanes). Products are added with a fused multiply-add in every lane except the
 * lone last lane of an odd count, which multiplies and then adds. The dot reference also fixes the
 * order of its partial sums. Typed tests run each kernel at lane counts from 1 to 295, and worked
 * values pin down rounding, infinities, NaNs and signed zeros. The catalogue test instantiates
 * every operation at each listed lane count.
 */
#include "lacc/myr.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvolix;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double two_m29 = std::ldexp(1.0, -29), two_m30 = std::ldexp(1.0, -30);
const double two_m60 = std::ldexp(1.0, -60);

// Bit-for-bit equality, with any NaN matching any NaN (NaN signs and payloads are free).
::testing::AssertionResult same(double got, double want) {
    if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
    if (std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " (" << std::hexfloat << got
                                         << ") want " << want << " (" << want << ")";
}

// ---- Scalar reference: the lane rules written one lane at a time -----------------------------

// Lane i of N adds its products unfused only when it is the lone last lane.
bool lone(std::size_t i, std::size_t n) {
    // With 3 lanes only lane 2 is lone; with 4 lanes none is.
    return n % 2 == 1 && i == n - 1;
}

// Fused rounds once and unfused twice. With p = q = 1 + 2⁻³⁰ and c = −(1 + 2⁻²⁹), fused gives 2⁻⁶⁰
// and unfused gives 0, because p·q alone rounds to 1 + 2⁻²⁹.
double ref_addmul(double p, double q, double c, bool unfused) {
    if (!unfused) return std::fma(p, q, c);
    const double pq = p * q;
    return pq + c;
}

// Products of the even prefix go into four accumulators by index mod 4, all starting at +0. An odd
// last product is added unfused to accumulator 0, and then the four are joined left to right. With
// a = (1e8, −1e8, 1) and b = (1e8, 1e8, 1): acc0 = 1e16, acc1 = −1e16, and t = 1e16 + 1 rounds
// back to 1e16, so the sum is 0, not 1.
double ref_dot(const double* a, const double* b, std::size_t n) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    const std::size_t fused = n - n % 2;
    for (std::size_t i = 0; i < fused; ++i) acc[i % 4] = std::fma(a[i], b[i], acc[i % 4]);
    double t = acc[0];
    if (n % 2 == 1) {
        const double p = a[n - 1] * b[n - 1];
        t = acc[0] + p;
    }
    return ((t + acc[1]) + acc[2]) + acc[3];
}

// A negative n takes the reciprocal first. An even n squares and halves, and an odd n above 1
// computes v^(n−1), then multiplies by the old v. So n = 5 is ((v²)²)·v and n = 16 is four
// squarings. The exponent is 64-bit, so negating the most negative 32-bit value stays in range.
void ref_powi(double& v, std::int64_t n) {
    for (;;) {
        if (n < 0) {
            v = 1.0 / v;
            n = -n;
        } else if (n == 0) {
            v = 1.0;
            return;
        } else if (n == 1) {
            return;
        } else if (n % 2 == 0) {
            v = v * v;
            n /= 2;
        } else {
            const double c = v;
            ref_powi(v, n - 1);
            v = v * c;
            return;
        }
    }
}

// Product rule: the new derivative is v·od + ov·d, with v·od fused onto ov·d unless the lane is
// lone; the new value is v·ov.
void ref_dual_mul(double& v, double& d, double ov, double od, bool unfused) {
    const double t = ov * d;
    d = ref_addmul(v, od, t, unfused);
    v = v * ov;
}

// The derivative of 1/v is −d/v², formed as (r·r)·d. For v = 0.5, d = 3: r = 2, r² = 4, so d
// becomes −12. For v = 1e−160, r² overflows to infinity, so d becomes −inf even when d = 1e−200.
void ref_dual_recip(double& v, double& d) {
    const double r = 1.0 / v;
    const double rr = r * r;
    const double u = rr * d;
    v = r;
    d = -u;
}

// Follows the same exponent steps as ref_powi while carrying the derivative. Squaring sets d = (v
// + v)·d, and the odd step multiplies by the saved pair through ref_dual_mul. (3, 1)² gives d =
// 6·1 = 6 and v = 9. (1.3, 0.1)³ squares to (1.69, 0.26), then d = 1.69·0.1 + 1.3·0.26 = 0.507.
void ref_dual_powi(double& v, double& d, std::int64_t n, bool unfused) {
    for (;;) {
        if (n < 0) {
            ref_dual_recip(v, d);
            n = -n;
        } else if (n == 0) {
            v = 1.0;
            d = 0.0;
            return;
        } else if (n == 1) {
            return;
        } else if (n % 2 == 0) {
            const double twice = v + v;
            d = twice * d;
            v = v * v;
            n /= 2;
        } else {
            const double cv = v, cd = d;
            ref_dual_powi(v, d, n - 1, unfused);
            ref_dual_mul(v, d, cv, cd, unfused);
            return;
        }
    }
}

// Values of mixed signs and magnitudes, so that fused and unfused sums differ in many lanes.
template <std::size_t N>
MyrVec<N> random_vec(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::uniform_int_distribution<int> e(-6, 6);
    MyrVec<N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = std::ldexp(u(rng), e(rng));
    return r;
}

template <std::size_t N>
MyrVec<N> filled(double x) {
    MyrVec<N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = x;
    return r;
}

template <std::size_t N>
MyrDual<N> dual_filled(double v, double d) {
    return MyrDual<N>{filled<N>(v), filled<N>(d)};
}

} // namespace

// ---- Every kernel against the scalar reference, at lane counts covering every group mix -------

template <typename T>
class MyrLanes : public ::testing::Test {};
using LaneCounts = ::testing::Types<
    std::integral_constant<std::size_t, 1>, std::integral_constant<std::size_t, 2>,
    std::integral_constant<std::size_t, 3>, std::integral_constant<std::size_t, 4>,
    std::integral_constant<std::size_t, 6>, std::integral_constant<std::size_t, 14>,
    std::integral_constant<std::size_t, 25>, std::integral_constant<std::size_t, 40>,
    std::integral_constant<std::size_t, 55>, std::integral_constant<std::size_t, 295>>;
TYPED_TEST_SUITE(MyrLanes, LaneCounts);

TYPED_TEST(MyrLanes, VecKernelsMatchScalarReference) {
    constexpr std::size_t N = TypeParam::value;
    // Seeding with N gives each lane count its own fixed sequence, so a failure reproduces.
    std::mt19937_64 rng(N);
    for (int round = 0; round < 20; ++round) {
        const auto a = random_vec<N>(rng), b = random_vec<N>(rng), s = random_vec<N>(rng);
        const double x = std::ldexp(std::uniform_real_distribution<double>(-2, 2)(rng), -1);

        // Every kernel works on a copy of the same inputs. The lane loop applies the lone rule
        // only to the kernels that sum products, axpy and fma_assign.
        auto prod = MyrVec<N>::mul(a, b);
        auto mul = a, rcp = a, div = a, scl = a, cmp = a, ax = s, fm = s, sb = s, sq = a;
        mul.mul_assign(b);
        rcp.recip();
        div.div_assign(b);
        scl.scale(x);
        MyrVec<N>::scalar_minus(1.0, cmp);
        ax.axpy(x, b);
        fm.fma_assign(a, b);
        sb.sub_assign(b);
        sq.square();
        for (std::size_t i = 0; i < N; ++i) {
            const bool l = lone(i, N);
            EXPECT_TRUE(same(prod[i], a[i] * b[i])) << i;
            EXPECT_TRUE(same(mul[i], a[i] * b[i])) << i;
            EXPECT_TRUE(same(rcp[i], 1.0 / a[i])) << i;
            // Division is multiplication by the reciprocal, two roundings rather than one.
            const double r = 1.0 / b[i];
            EXPECT_TRUE(same(div[i], a[i] * r)) << i;
            EXPECT_TRUE(same(scl[i], a[i] * x)) << i;
            EXPECT_TRUE(same(cmp[i], 1.0 - a[i])) << i;
            EXPECT_TRUE(same(ax[i], ref_addmul(x, b[i], s[i], l))) << i;
            EXPECT_TRUE(same(fm[i], ref_addmul(a[i], b[i], s[i], l))) << i;
            EXPECT_TRUE(same(sb[i], s[i] - b[i])) << i;
            EXPECT_TRUE(same(sq[i], a[i] * a[i])) << i;
        }
        // dot takes its second operand as a vector or as a raw pointer, and both must match
        // ref_dot.
        EXPECT_TRUE(same(MyrVec<N>::dot(a, b), ref_dot(a.data(), b.data(), N)));
        EXPECT_TRUE(same(MyrVec<N>::dot(a, b.data()), ref_dot(a.data(), b.data(), N)));
    }
}

TYPED_TEST(MyrLanes, PowersMatchScalarReference) {
    constexpr std::size_t N = TypeParam::value;
    std::mt19937_64 rng(N + 1000);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    // The exponents reach every branch of the reference: negative, zero, one, odd, even and powers
    // of two. Bases between 0.5 and 1.5 keep powers up to 31 finite.
    for (std::int32_t n : {-3, -2, -1, 0, 1, 2, 3, 5, 6, 7, 15, 20, 31}) {
        MyrVec<N> v;
        MyrDual<N> w;
        for (std::size_t i = 0; i < N; ++i) {
            v[i] = u(rng);
            w.v[i] = u(rng);
            w.d[i] = u(rng) - 1.0;
        }
        auto pv = v;
        auto pw = w;
        pv.powi(n);
        pw.powi(n);
        for (std::size_t i = 0; i < N; ++i) {
            double rv = v[i], wv = w.v[i], wd = w.d[i];
            ref_powi(rv, n);
            ref_dual_powi(wv, wd, n, lone(i, N));
            EXPECT_TRUE(same(pv[i], rv)) << "n=" << n << " lane " << i;
            EXPECT_TRUE(same(pw.v[i], wv)) << "n=" << n << " lane " << i;
            EXPECT_TRUE(same(pw.d[i], wd)) << "n=" << n << " lane " << i;
        }
    }
}

TYPED_TEST(MyrLanes, DualKernelsMatchScalarReference) {
    constexpr std::size_t N = TypeParam::value;
    std::mt19937_64 rng(N + 2000);
    for (int round = 0; round < 20; ++round) {
        const MyrDual<N> a{random_vec<N>(rng), random_vec<N>(rng)};
        const MyrDual<N> b{random_vec<N>(rng), random_vec<N>(rng)};
        const double x = random_vec<1>(rng)[0];
        auto mul = a, self = a, rcp = a, div = a, scl = a, cmp = a;
        mul.mul_assign(b);
        // Squaring in place must match the reference fed the old value twice, so the derivative
        // has to be formed from the value before it is overwritten.
        self.mul_assign(self);
        rcp.recip();
        div.div_assign(b);
        scl.scale(x);
        MyrDual<N>::scalar_minus(1.0, cmp);
        for (std::size_t i = 0; i < N; ++i) {
            const bool l = lone(i, N);
            double v = a.v[i], d = a.d[i];
            ref_dual_mul(v, d, b.v[i], b.d[i], l);
            EXPECT_TRUE(same(mul.v[i], v) && same(mul.d[i], d)) << i;
            v = a.v[i], d = a.d[i];
            ref_dual_mul(v, d, a.v[i], a.d[i], l);
            EXPECT_TRUE(same(self.v[i], v) && same(self.d[i], d)) << i;
            v = a.v[i], d = a.d[i];
            ref_dual_recip(v, d);
            EXPECT_TRUE(same(rcp.v[i], v) && same(rcp.d[i], d)) << i;
            // Dual division is the reciprocal of b followed by a dual product with it.
            double rv = b.v[i], rd = b.d[i];
            ref_dual_recip(rv, rd);
            v = a.v[i], d = a.d[i];
            ref_dual_mul(v, d, rv, rd, l);
            EXPECT_TRUE(same(div.v[i], v) && same(div.d[i], d)) << i;
            EXPECT_TRUE(same(scl.v[i], a.v[i] * x) && same(scl.d[i], a.d[i] * x)) << i;
            // The complement gives value 1 − v and derivative −d.
            EXPECT_TRUE(same(cmp.v[i], 1.0 - a.v[i]) && same(cmp.d[i], -a.d[i])) << i;
        }
    }
}

TYPED_TEST(MyrLanes, PairKernelsMatchScalarReference) {
    constexpr std::size_t N = TypeParam::value;
    std::mt19937_64 rng(N + 3000);
    for (int round = 0; round < 20; ++round) {
        const MyrVec2<N> g{random_vec<N>(rng), random_vec<N>(rng)};
        const MyrVec2<N> h{random_vec<N>(rng), random_vec<N>(rng)};
        const auto w = random_vec<N>(rng);
        // m is a 2×2 matrix in column order: x' = m0·x + m2·y and y' = m1·x + m3·y, each built as
        // two multiply-adds starting from +0.
        const auto mr = random_vec<4>(rng);
        const std::array<double, 4> m = {mr[0], mr[1], mr[2], mr[3]};
        auto tr = g, ml = g;
        tr.transform(m);
        ml.mul_assign(w);
        for (std::size_t i = 0; i < N; ++i) {
            const bool l = lone(i, N);
            const double x = g.x[i], y = g.y[i];
            EXPECT_TRUE(same(tr.x[i], ref_addmul(m[2], y, ref_addmul(m[0], x, 0.0, l), l))) << i;
            EXPECT_TRUE(same(tr.y[i], ref_addmul(m[3], y, ref_addmul(m[1], x, 0.0, l), l))) << i;
            EXPECT_TRUE(same(ml.x[i], x * w[i]) && same(ml.y[i], y * w[i])) << i;
        }
        const double dx = ref_dot(g.x.data(), h.x.data(), N);
        const double dy = ref_dot(g.y.data(), h.y.data(), N);
        // The pair dot adds the x dot to +0 first, then the y dot.
        EXPECT_TRUE(same(MyrVec2<N>::dot(g, h), (0.0 + dx) + dy));
    }
}

// ---- Construction
// --------------------------------------------------------------------------------

TEST(MyrConstruct, VariablesCopyBitsAndSeedOne) {
    const double payload = std::bit_cast<double>(std::uint64_t{0x7ff80000deadbeefULL});
    // The NaN payload, the signed zeros, the infinities and the subnormal are compared by bits, so
    // loading must copy each value unchanged. Derivative lanes are seeded with 1.
    const std::vector<double> run = {-0.0, inf, -inf, payload, 1e-310, -3.5};
    const auto d = MyrDual<6>::var_from_slice(run);
    const auto v = MyrVec<6>::from_slice(run.data(), run.size());
    const auto e =
        MyrDual<6>::var_from_array(std::array<double, 6>{-0.0, inf, -inf, payload, 1e-310, -3.5});
    for (std::size_t i = 0; i < 6; ++i) {
        const auto bits = std::bit_cast<std::uint64_t>(run[i]);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(d.v[i]), bits) << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(e.v[i]), bits) << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v[i]), bits) << i;
        EXPECT_TRUE(same(d.d[i], 1.0) && same(e.d[i], 1.0)) << i;
    }
}

TEST(MyrConstruct, WrongLengthFails) {
    const std::vector<double> run(26, 1.0);
    // Lengths 24 and 26 miss 25 by one either way, and 0 is empty. All three must fail with a
    // message starting "wrong length!: ", and rfind at position 0 checks only that prefix.
    for (std::size_t len : {24u, 26u, 0u}) {
        const auto expect_wrong_length = [&](auto&& build) {
            try {
                build();
                ADD_FAILURE() << "no failure at length " << len;
            } catch (const InternalFailure& f) {
                EXPECT_EQ(f.text().rfind("wrong length!: ", 0), 0u) << f.text();
            }
        };
        expect_wrong_length([&] { (void)MyrVec<25>::from_slice(run.data(), len); });
        expect_wrong_length([&] { (void)MyrDual<25>::var_from_slice(run.data(), len); });
        expect_wrong_length(
            [&] { (void)MyrVec<25>::from_slice(std::span<const double>(run.data(), len)); });
    }
}

// ---- Worked values ------------------------------------------------------------------------------

namespace {

// The dual product with v = 1 + 2⁻³⁰, o.d = 1 + 2⁻³⁰, o.v = 1, d = −1: fused lanes keep the
// 2⁻⁶⁰ of the square, the lone last lane rounds it away.
template <std::size_t N>
void check_dual_product_example() {
    auto s = dual_filled<N>(1.0 + two_m30, -1.0);
    const auto o = dual_filled<N>(1.0, 1.0 + two_m30);
    s.mul_assign(o);
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_TRUE(same(s.v[i], 1.0 + two_m30)) << "N=" << N << " lane " << i;
        EXPECT_TRUE(same(s.d[i], lone(i, N) ? two_m29 : two_m29 + two_m60))
            << "N=" << N << " lane " << i;
    }
    EXPECT_TRUE(same(o.v[0], 1.0) && same(o.d[N - 1], 1.0 + two_m30));
}

template <std::size_t N>
void check_axpy_example() {
    // x² is exactly 1 + 2⁻²⁹ + 2⁻⁶⁰, and adding −(1 + 2⁻²⁹) leaves 2⁻⁶⁰ when fused. The lone lane
    // gives 0, because there x² first rounds to 1 + 2⁻²⁹. axpy and fma_assign follow the same
    // rule.
    const double x = 1.0 + two_m30;
    auto s = filled<N>(-(1.0 + two_m29));
    auto t = s;
    s.axpy(x, filled<N>(x));
    t.fma_assign(filled<N>(x), filled<N>(x));
    for (std::size_t i = 0; i < N; ++i) {
        const double want = lone(i, N) ? 0.0 : two_m60;
        EXPECT_TRUE(same(s[i], want)) << "N=" << N << " lane " << i;
        EXPECT_TRUE(same(t[i], want)) << "N=" << N << " lane " << i;
    }
}

template <std::size_t N>
void check_transform_example() {
    // With m = (1, 0, 1 + 2⁻³⁰, 0), x' = x + y·(1 + 2⁻³⁰), the same cancellation as the axpy
    // example. y' = 0·x + 0·y, and the −0 from 0·x added to +0 gives +0.
    MyrVec2<N> g{filled<N>(-(1.0 + two_m29)), filled<N>(1.0 + two_m30)};
    g.transform({1.0, 0.0, 1.0 + two_m30, 0.0});
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_TRUE(same(g.x[i], lone(i, N) ? 0.0 : two_m60)) << "N=" << N << " lane " << i;
        EXPECT_TRUE(same(g.y[i], 0.0)) << "N=" << N << " lane " << i;
    }
}

} // namespace

// Counts 3 and 25 have a lone last lane; the even counts have none.
TEST(MyrProduct, FusedDerivativeByLaneGroup) {
    check_dual_product_example<2>();
    check_dual_product_example<3>();
    check_dual_product_example<4>();
    check_dual_product_example<6>();
    check_dual_product_example<14>();
    check_dual_product_example<25>();
    check_dual_product_example<40>();
    check_dual_product_example<295>();
}

TEST(MyrProduct, InfinityTimesZeroStaysInItsLane) {
    auto a = filled<6>(2.0);
    auto b = filled<6>(3.0);
    a[4] = inf;
    b[4] = 0.0;
    // mul returns a new vector and mul_assign updates in place; they must agree lane for lane and
    // leave b as it was. inf × 0 gives NaN only in lane 4.
    const auto c = MyrVec<6>::mul(a, b);
    a.mul_assign(b);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(same(a[i], i == 4 ? nan_ : 6.0)) << i;
        EXPECT_TRUE(same(c[i], a[i])) << i;
    }
    EXPECT_TRUE(same(b[4], 0.0) && same(b[0], 3.0)); // operands of mul untouched
}

TEST(MyrPowers, WorkedValues) {
    // Exponent 0 ignores the old lanes; exponent 1 keeps even NaN payloads.
    MyrDual<3> z{MyrVec<3>{{0.0, inf, nan_}}, MyrVec<3>{{-1.0, nan_, 2.0}}};
    // powi(0) writes 1 and 0 without reading the lanes, so infinities and NaNs vanish.
    auto z0 = z;
    z0.powi(0);
    MyrVec<3> zv = z.v;
    zv.powi(0);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(same(z0.v[i], 1.0) && same(z0.d[i], 0.0) && same(zv[i], 1.0)) << i;
    }
    const double payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000001234ULL});
    MyrDual<3> one{MyrVec<3>{{payload, 2.0, -0.0}}, MyrVec<3>{{1.0, payload, 3.0}}};
    auto one1 = one;
    one1.powi(1);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(one1.v[i]), std::bit_cast<std::uint64_t>(one.v[i]));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(one1.d[i]), std::bit_cast<std::uint64_t>(one.d[i]));
    }

    // Exponent −1 is the reciprocal.
    MyrDual<2> r{MyrVec<2>{{2.0, 0.0}}, MyrVec<2>{{0.0, 1.0}}};
    r.powi(-1);
    // v = 0 gives r = inf and r² = inf, so d = −inf; v = 2 with d = 0 gives d = −0.
    EXPECT_TRUE(same(r.v[0], 0.5) && same(r.d[0], -0.0));
    EXPECT_TRUE(same(r.v[1], inf) && same(r.d[1], -inf));

    // (3, 1)² = (9, 6).
    auto sq = dual_filled<4>(3.0, 1.0);
    sq.powi(2);
    EXPECT_TRUE(same(sq.v[3], 9.0) && same(sq.d[3], 6.0));

    // (1.3, 0.1)³: the lone last lane ends one step above 0.507.
    auto odd = dual_filled<25>(1.3, 0.1);
    auto even = dual_filled<6>(1.3, 0.1);
    odd.powi(3);
    even.powi(3);
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_TRUE(same(odd.v[i], odd.v[0]));
        EXPECT_TRUE(same(odd.d[i], i == 24 ? std::nextafter(0.507, 1.0) : 0.507)) << i;
    }
    for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(same(even.d[i], 0.507)) << i;

    // −n equals n applied to the reciprocal; 2ᵏ is k plain squarings.
    for (std::int32_t n : {1, 2, 3, 7, 20}) {
        auto a = dual_filled<3>(1.7, 0.3);
        auto b = a;
        // powi(−n) takes the reciprocal first and then raises to n, so it matches recip followed
        // by powi(n) bit for bit.
        a.powi(-n);
        b.recip();
        b.powi(n);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(same(a.v[i], b.v[i]) && same(a.d[i], b.d[i])) << n;
    }
    auto p16 = filled<3>(1.1);
    auto sq4 = p16;
    p16.powi(16);
    for (int k = 0; k < 4; ++k) sq4.square();
    EXPECT_TRUE(same(p16[2], sq4[2]));

    // A zero value stays zero with a zero derivative.
    for (std::int32_t n : {2, 3, 7, 20}) {
        auto zz = dual_filled<3>(0.0, 5.0);
        zz.powi(n);
        // Squaring gives d = (0 + 0)·5 = 0, and each product in the odd step has a zero factor, so
        // the derivative stays 0; == ignores the sign of zero.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(zz.v[i] == 0.0 && zz.d[i] == 0.0) << n;
    }

    // The most negative exponent is the reciprocal raised to 2³¹.
    auto lo = filled<3>(1.0 + two_m30);
    // The most negative exponent becomes a reciprocal, and 2³¹ then halves down to 1 in 31 steps,
    // which makes 31 squarings.
    lo.powi(std::numeric_limits<std::int32_t>::min());
    auto lo2 = filled<3>(1.0 + two_m30);
    lo2.recip();
    for (int k = 0; k < 31; ++k) lo2.square();
    EXPECT_TRUE(same(lo[0], lo2[0]));
}

TEST(MyrReciprocal, WorkedValues) {
    // Reciprocals of zero keep its sign: 1/0 = inf and 1/−0 = −inf.
    MyrVec<4> r{{2.0, -4.0, 0.0, -0.0}};
    r.recip();
    EXPECT_TRUE(same(r[0], 0.5) && same(r[1], -0.25) && same(r[2], inf) && same(r[3], -inf));

    MyrDual<3> d{MyrVec<3>{{0.5, 0.0, 1e-160}}, MyrVec<3>{{3.0, 0.0, 1e-200}}};
    d.recip();
    EXPECT_TRUE(same(d.v[0], 2.0) && same(d.d[0], -12.0));
    // With v = 0 and d = 0, r² = inf and inf·0 is NaN.
    EXPECT_TRUE(same(d.v[1], inf) && same(d.d[1], nan_));
    EXPECT_TRUE(same(d.v[2], 1e160) && same(d.d[2], -inf));
}

TEST(MyrDivision, WorkedValues) {
    MyrVec<6> a{{49.0, 5.0, 3.0, 1e-300, 0.0, 1.0}};
    const MyrVec<6> w{{49.0, 3.0, 10.0, 5e-309, 0.0, 1.0}};
    // a/w is a·(1/w), so 49·(1/49) gives 0.9999999999999999. 1/5e−309 overflows to infinity, so
    // 1e−300/5e−309 gives inf although the true quotient is 2e8. 0·(1/0) is NaN.
    a.div_assign(w);
    EXPECT_TRUE(same(a[0], 0.9999999999999999));
    EXPECT_TRUE(same(a[1], 1.6666666666666665));
    EXPECT_TRUE(same(a[2], 0.30000000000000004));
    EXPECT_TRUE(same(a[3], inf));
    EXPECT_TRUE(same(a[4], nan_));
    EXPECT_TRUE(same(w[0], 49.0) && same(w[3], 5e-309)); // divisor untouched

    MyrDual<2> q{MyrVec<2>{{6.0, 6.0}}, MyrVec<2>{{1.0, 1.0}}};
    const MyrDual<2> qw = dual_filled<2>(2.0, 1.0);
    q.div_assign(qw);
    // (6, 1)/(2, 1): the reciprocal is (0.5, −0.25), then d = 6·(−0.25) + 0.5·1 = −1 and v = 3.
    EXPECT_TRUE(same(q.v[0], 3.0) && same(q.d[0], -1.0));
    EXPECT_TRUE(same(qw.v[0], 2.0) && same(qw.d[1], 1.0)); // divisor untouched

    auto odd = dual_filled<3>(3.0, 1.0);
    auto even = dual_filled<4>(3.0, 1.0);
    odd.div_assign(dual_filled<3>(3.0, 3.0));
    even.div_assign(dual_filled<4>(3.0, 3.0));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(same(odd.v[i], 1.0));
        // With 3 lanes, lane 2 rounds its product before adding and lands one step away from the
        // fused lanes.
        EXPECT_TRUE(same(odd.d[i], i == 2 ? -0.6666666666666667 : -0.6666666666666666)) << i;
    }
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same(even.d[i], -0.6666666666666666)) << i;
}

TEST(MyrScaleComplement, WorkedValues) {
    auto d = dual_filled<3>(1.5, -0.25);
    d.scale(2.0);
    EXPECT_TRUE(same(d.v[2], 3.0) && same(d.d[2], -0.5));
    MyrVec<2> z{{inf, 1.0}};
    z.scale(0.0);
    // inf·0 = NaN, so scaling by 0 does not skip the multiplication.
    EXPECT_TRUE(same(z[0], nan_) && same(z[1], 0.0));

    MyrVec<3> c{{1.0, 0.25, 2.0}};
    MyrVec<3>::scalar_minus(1.0, c);
    EXPECT_TRUE(same(c[0], 0.0) && same(c[1], 0.75) && same(c[2], -1.0));
    MyrDual<2> cd{MyrVec<2>{{0.25, 0.5}}, MyrVec<2>{{1.0, 0.0}}};
    MyrDual<2>::scalar_minus(1.0, cd);
    EXPECT_TRUE(same(cd.v[0], 0.75) && same(cd.d[0], -1.0));
    // The derivative is negated, so 0 becomes −0.
    EXPECT_TRUE(same(cd.d[1], -0.0));
}

TEST(MyrSums, AxpyAndFmaAssignByLaneGroup) {
    check_axpy_example<3>();
    check_axpy_example<6>();
    check_axpy_example<25>();
}

TEST(MyrSums, SubtractingACopy) {
    MyrVec<3> a{{1.5, inf, nan_}};
    auto b = a;
    a.sub_assign(b);
    // inf − inf is NaN, so subtracting a copy does not always give zero.
    EXPECT_TRUE(same(a[0], 0.0) && same(a[1], nan_) && same(a[2], nan_));
}

TEST(MyrDot, FixedOrderOfPartialSums) {
    {
        // Lane 0 puts −(1 + 2⁻²⁹) in accumulator 0. Lane 4 maps to the same accumulator and fuses
        // (1 + 2⁻³⁰)² onto it, leaving exactly 2⁻⁶⁰.
        MyrVec<12> a{}, b{};
        a[0] = -(1.0 + two_m29);
        b[0] = 1.0;
        a[4] = b[4] = 1.0 + two_m30;
        EXPECT_TRUE(same(MyrVec<12>::dot(a, b), two_m60));
    }
    {
        const MyrVec<3> a{{1e8, -1e8, 1.0}}, b{{1e8, 1e8, 1.0}};
        EXPECT_TRUE(same(MyrVec<3>::dot(a, b), 0.0));
    }
    {
        // Lanes 0 and 1 land in accumulators 0 and 1, and lane 24 is lone. Its 1 joins accumulator
        // 0's 1e16 first and is rounded away, giving 0. With 55 lanes, lane 52 also maps to
        // accumulator 0 and lane 54 is lone.
        MyrVec<25> a{}, b{};
        a[0] = b[0] = 1e8;
        a[1] = -1e8;
        b[1] = 1e8;
        a[24] = b[24] = 1.0;
        EXPECT_TRUE(same(MyrVec<25>::dot(a, b), 0.0));
    }
    {
        MyrVec<55> a{}, b{};
        a[52] = b[52] = 1e8;
        a[1] = -1e8;
        b[1] = 1e8;
        a[54] = b[54] = 1.0;
        EXPECT_TRUE(same(MyrVec<55>::dot(a, b), 0.0));
    }
    // (−1)·0 = −0, and fusing it onto +0 gives +0.
    EXPECT_TRUE(same(MyrVec<3>::dot(filled<3>(-1.0), filled<3>(0.0)), 0.0));
    // Each tiny product underflows to −0. With 12 lanes all four accumulators hold −0 and the sum
    // is −0. With 3 lanes, accumulators 2 and 3 stay at +0 and turn the sum into +0.
    EXPECT_TRUE(same(MyrVec<12>::dot(filled<12>(-1e-200), filled<12>(1e-200)), -0.0));
    EXPECT_TRUE(same(MyrVec<3>::dot(filled<3>(-1e-200), filled<3>(1e-200)), 0.0));
    {
        // A NaN lane, or inf and −inf in two accumulators, makes the whole dot NaN.
        auto a = filled<6>(1.0);
        a[3] = nan_;
        EXPECT_TRUE(std::isnan(MyrVec<6>::dot(a, filled<6>(1.0))));
        auto b = filled<6>(1.0);
        b[0] = inf;
        b[5] = -inf;
        EXPECT_TRUE(std::isnan(MyrVec<6>::dot(b, filled<6>(1.0))));
    }
}

TEST(MyrPairs, WorkedValues) {
    MyrVec2<5> swap{filled<5>(1.0), filled<5>(0.0)};
    swap.transform({0.0, 1.0, 1.0, 0.0});
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(same(swap.x[i], 0.0) && same(swap.y[i], 1.0));

    MyrVec2<3> id{MyrVec<3>{{-0.0, 2.5, inf}}, MyrVec<3>{{-0.0, -1.0, 4.0}}};
    id.transform({1.0, 0.0, 0.0, 1.0});
    // The identity maps −0 to +0, because 1·(−0) is fused onto the +0 start. In lane 2, y' gets
    // 0·inf = NaN.
    EXPECT_TRUE(same(id.x[0], 0.0) && same(id.y[0], 0.0));
    EXPECT_TRUE(same(id.x[1], 2.5) && same(id.y[1], -1.0));
    EXPECT_TRUE(same(id.x[2], inf) && same(id.y[2], nan_));

    check_transform_example<3>();
    check_transform_example<6>();

    MyrVec2<3> g{MyrVec<3>{{1.5, inf, -2.0}}, MyrVec<3>{{-3.0, 1.0, 0.25}}};
    g.mul_assign(MyrVec<3>{{2.0, 0.0, 2.0}});
    EXPECT_TRUE(same(g.x[0], 3.0) && same(g.y[0], -6.0) && same(g.x[2], -4.0));
    // Both x and y are multiplied by the weight: inf·0 gives NaN in x, while 1·0 gives 0 in y.
    EXPECT_TRUE(same(g.x[1], nan_) && same(g.y[1], 0.0));

    const MyrVec2<6> neg{filled<6>(-1e-200), filled<6>(-1e-200)};
    const MyrVec2<6> pos{filled<6>(1e-200), filled<6>(1e-200)};
    EXPECT_TRUE(same(MyrVec<6>::dot(neg.x, pos.x), -0.0));
    // The single dot keeps −0, but the pair dot adds it to +0 first and returns +0.
    EXPECT_TRUE(same(MyrVec2<6>::dot(neg, pos), 0.0));

    const MyrVec2<3> a{MyrVec<3>{{1e8, -1e8, 1.0}}, filled<3>(0.0)};
    const MyrVec2<3> b{MyrVec<3>{{1e8, 1e8, 1.0}}, filled<3>(0.0)};
    // The same cancellation as the 3-lane MyrVec dot, carried by the x lanes.
    EXPECT_TRUE(same(MyrVec2<3>::dot(a, b), 0.0));
}

// ---- Every catalogued lane count builds every operation it is used with -------------------------

namespace {

template <std::size_t N>
double exercise_all() {
    // Entries 0.5 + i/8 give distinct, nonzero starting lanes.
    std::array<double, N> raw{};
    for (std::size_t i = 0; i < N; ++i) raw[i] = 0.5 + double(i) / 8.0;
    auto a = MyrVec<N>::from_slice(raw.data(), N);
    auto b = MyrVec<N>::mul(a, a);
    a.mul_assign(b);
    a.powi(3);
    a.div_assign(b);
    a.scale(0.5);
    MyrVec<N>::scalar_minus(1.0, a);
    a.axpy(2.0, b);
    a.fma_assign(a, b);
    a.sub_assign(b);
    auto d = MyrDual<N>::var_from_slice(raw.data(), N);
    auto e = MyrDual<N>::var_from_array(raw);
    d.mul_assign(e);
    d.powi(5);
    d.div_assign(e);
    d.scale(2.0);
    MyrDual<N>::scalar_minus(1.0, d);
    MyrVec2<N> g{a, b};
    g.mul_assign(b);
    g.transform({1.0, 2.0, 3.0, 4.0});
    return MyrVec<N>::dot(a, b) + MyrVec2<N>::dot(g, g) + d.v[0];
}

// Folds over indices 0 to 19, instantiating exercise_all at each lane count of the triangle and
// edge catalogues, so both catalogues must hold at least 20 entries.
template <std::size_t... I>
void exercise_catalogue(std::index_sequence<I...>) {
    (exercise_all<tri_lane_counts[I]>(), ...);
    (exercise_all<edge_lane_counts[I]>(), ...);
}

} // namespace

TEST(MyrCatalogue, EveryLaneCountBuilds) {
    // Compile-time checks of the two ends of the triangle lane catalogue.
    static_assert(tri_lanes(1) == 3 && tri_lanes(20) == 295);
    exercise_catalogue(std::make_index_sequence<20>{});
    SUCCEED();
}
