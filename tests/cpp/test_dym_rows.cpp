#include "lacc/dym_rows.h"

#include <gtest/gtest.h>

#include "checks.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarvolix {
namespace {

using testing_checks::expect_same;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

Dym make(std::uint64_t rows, std::uint64_t cols, std::vector<double> data) {
    return Dym{rows, cols, std::move(data)};
}

TEST(DymRows, SeedVarAndSeedConst) {
    const double values[] = {5, 7};
    Dym d = make(3, 2, std::vector<double>(6, 9.0));
    seed_var(d, values, 2);
    expect_same(d.data, {5, 7, 0, 0, 1, 1});
    seed_var(d, values, 0);
    expect_same(d.data, {5, 7, 0, 0, 0, 0});
    seed_var(d, values, 3); // past the rows: a plain value
    expect_same(d.data, {5, 7, 0, 0, 0, 0});

    Dym one = make(1, 2, {0, 0});
    seed_var(one, values, 1);
    expect_same(one.data, {5, 7});

    seed_const(d, 4, 0);
    expect_same(d.data, {4, 4, 0, 0, 0, 0});
    seed_const(d, 4, 1);
    expect_same(d.data, {4, 4, 1, 1, 0, 0});
}

TEST(DymRows, Reciprocal) {
    Dym d = make(2, 1, {0.5, 3});
    inv_in_place(d);
    expect_same(d.data, {2, -12});

    Dym z = make(2, 1, {0, 0});
    inv_in_place(z);
    expect_same(z.data, {inf, nan});

    // Below ~7.46e-155 the square of the reciprocal overflows while the value stays finite.
    Dym tiny = make(2, 1, {1e-160, 1});
    inv_in_place(tiny);
    EXPECT_EQ(tiny.data[0], 1.0 / 1e-160);
    EXPECT_EQ(tiny.data[1], -inf);
}

TEST(DymRows, PowerSmallExponents) {
    struct Case {
        std::int32_t n;
        std::vector<double> in, want;
    };
    const Case cases[] = {
        {0, {0, 5}, {1, 0}},      {0, {nan, nan}, {1, 0}},  {0, {inf, 1}, {1, 0}},
        {1, {3, 7}, {3, 7}},      {2, {3, 1}, {9, 6}},      {3, {2, 1}, {8, 12}},
        {-1, {0.5, 3}, {2, -12}}, {-1, {0, 0}, {inf, nan}}, {-2, {2, 1}, {0.25, -0.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        Dym d = make(2, 1, c.in);
        powi_in_place(d, c.n);
        expect_same(d.data, c.want);
    }
}

// n = 6 squares, copies x², squares again and multiplies by the copy; the product rule fuses
// in the block of four and rounds separately in a lone last entry.
TEST(DymRows, PowerFollowsSquaringsCopiesAndProducts) {
    const double xs[] = {1.1, 0.7, -1.3, 2.9, 1.7};
    const double ds[] = {0.3, -1.9, 0.1, 1.0, 3.3};
    Dym d = make(2, 5, {});
    d.data.assign(xs, xs + 5);
    d.data.insert(d.data.end(), ds, ds + 5);
    powi_in_place(d, 6);
    for (int j = 0; j < 5; ++j) {
        const double t1 = xs[j] + xs[j];
        const double d1 = t1 * ds[j], v1 = xs[j] * xs[j];
        const double t2 = v1 + v1;
        const double d2 = t2 * d1, v2 = v1 * v1;
        const double s = d2 * v1;
        double d6;
        if (j < 4) {
            d6 = std::fma(v2, d1, s);
        } else {
            const double p = v2 * d1;
            d6 = p + s;
        }
        EXPECT_EQ(d.data[j], v2 * v1) << j;
        EXPECT_EQ(d.data[5 + j], d6) << j;
    }
}

// The most negative exponent has no 32-bit positive counterpart; it is the reciprocal raised
// to 2^31 and so agrees with x^n.
TEST(DymRows, PowerOfMostNegativeExponent) {
    const std::int32_t n = std::numeric_limits<std::int32_t>::min();
    Dym one = make(2, 2, {1, -1, 1, 1});
    powi_in_place(one, n);
    expect_same(one.data, {1, 1, -2147483648.0, 2147483648.0});

    const double x = 1.0 + 0x1p-40;
    Dym d = make(2, 1, {x, 1});
    powi_in_place(d, n);
    const double want = std::pow(x, -2147483648.0);
    EXPECT_NEAR(d.data[0], want, 1e-6 * want);
    const double dwant = -2147483648.0 * std::pow(x, -2147483649.0);
    EXPECT_NEAR(d.data[1], dwant, 1e-6 * std::fabs(dwant));

    Dym big = make(1, 1, {2});
    powi_in_place(big, n);
    EXPECT_EQ(big.data[0], 0.0);
}

TEST(DymRows, Product) {
    Dym a = make(2, 1, {2, 1});
    mul_in_place(a, make(2, 1, {3, 5}));
    expect_same(a.data, {6, 13});

    // The remainder pair is fused, the lone last entry is not.
    Dym s = make(2, 3, {0.1, 0.1, 0.1, -1, -1, -1});
    mul_in_place(s, make(2, 3, {1, 1, 1, 10, 10, 10}));
    expect_same(s.data, {0.1, 0.1, 0.1, 5.551115123125783e-17, 5.551115123125783e-17, 0});

    // b is read at its own stride.
    Dym t = make(2, 1, {2, 1});
    mul_in_place(t, make(2, 2, {3, 99, 5, 99}));
    expect_same(t.data, {6, 13});

    Dym row = make(1, 3, {1, 2, 3});
    mul_in_place(row, make(1, 3, {4, 5, 6}));
    expect_same(row.data, {4, 10, 18});
}

TEST(DymRows, ComplementFlipsDerivativeSigns) {
    Dym d = make(3, 1, {0.25, 1, 0});
    rsub_scalar_in_place(1.0, d);
    expect_same(d.data, {0.75, -1, -0.0});
}

TEST(DymRows, ScaledSumIsFlatAndFusedExceptTheLoneLastEntry) {
    Dym a = make(1, 3, {1, 2, 3});
    add_scaled(a, 2, make(1, 3, {1, 1, 1}));
    expect_same(a.data, {3, 4, 5});

    Dym b = make(1, 3, {-1, -1, -1});
    add_scaled(b, 0.1, make(1, 3, {10, 10, 10}));
    expect_same(b.data, {5.551115123125783e-17, 5.551115123125783e-17, 0});

    // Flat over rows·cols: a 5-entry matrix has one block of four and a lone last entry.
    const double e = 5.551115123125783e-17;
    Dym c = make(5, 1, {-1, -1, -1, -1, -1});
    add_scaled(c, 0.1, make(5, 1, {10, 10, 10, 10, 10}));
    expect_same(c.data, {e, e, e, e, 0});
}

} // namespace
} // namespace tarvolix
