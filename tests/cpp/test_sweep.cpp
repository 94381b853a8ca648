/*
 * Checks sweep::dot, add_scaled, sub_scaled and xpay bit for bit against scalar formulas: fused
 * multiply-adds in blocks of four and in pairs, with the lone last entry of an odd length taken as
 * a rounded product plus an add.
 */
#include "lacc/sweep.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvolix;

namespace {

// Scalar reference of the entry sweep, written from its rules.
double ref_dot(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t m = x.size();
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t t = 0;
    for (; t + 4 <= m; t += 4)
        for (int j = 0; j < 4; ++j) s[j] = std::fma(x[t + j], y[t + j], s[j]);
    if (m - t >= 2) {
        s[0] = std::fma(x[t], y[t], s[0]);
        s[1] = std::fma(x[t + 1], y[t + 1], s[1]);
        t += 2;
    }
    if (t < m) {
        // volatile stores the rounded product, so the compiler cannot fuse it into the add that
        // follows.
        volatile double p = x[t] * y[t];
        s[0] = s[0] + p;
    }
    // The summation order is fixed, since the test compares with EXPECT_EQ.
    return ((s[0] + s[1]) + s[2]) + s[3];
}

std::vector<double> data(std::size_t m, double seed) {
    std::vector<double> v(m);
    for (std::size_t i = 0; i < m; ++i) v[i] = std::sin(seed * double(i + 1)) * 1e3 / 7.0;
    return v;
}

} // namespace

class Sweep : public testing::TestWithParam<std::size_t> {};

TEST_P(Sweep, MatchesScalarReference) {
    const std::size_t m = GetParam();
    const auto x = data(m, 0.37), y = data(m, 1.91);
    EXPECT_EQ(sweep::dot(x.data(), y.data(), m), ref_dot(x, y));
    const double a = 0.3141592653589793;
    auto ya = y, ys = y, yx = y;
    sweep::add_scaled(ya.data(), a, x.data(), m);
    sweep::sub_scaled(ys.data(), a, x.data(), m);
    sweep::xpay(yx.data(), a, x.data(), m);
    for (std::size_t t = 0; t < m; ++t) {
        // Only the last entry of an odd length is lone; for example, m = 5 gives t = 4.
        const bool lone = (m % 2 == 1) && t == m - 1;
        volatile double p = a * x[t];
        volatile double q = a * y[t];
        EXPECT_EQ(ya[t], lone ? y[t] + p : std::fma(a, x[t], y[t])) << t;
        EXPECT_EQ(ys[t], lone ? y[t] - p : std::fma(-a, x[t], y[t])) << t;
        EXPECT_EQ(yx[t], lone ? q + x[t] : std::fma(a, y[t], x[t])) << t;
    }
}

// The lengths cover empty input, each remainder mod 4 and longer runs.
INSTANTIATE_TEST_SUITE_P(Lengths, Sweep, testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 25, 40, 55, 295));
