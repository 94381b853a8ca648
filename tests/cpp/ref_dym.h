/*
 * Reference kernels that build on one another: ref_dot and ref_sub_scaled fix the rounding order,
 * and the matrix routines reach the data only through them or through plain divisions and square
 * roots. ref_cholesky overwrites the lower triangle in place. ref_solve and ref_solve_mat use that
 * factor for a forward pass with L and a backward pass with Lᵀ. expect_bits then compares results
 * by their bit patterns.
 */
#pragma once
// Scalar references of the dense kernels, written from their rules: the entry sweep (blocks and
// the remainder pair fused, the lone last entry rounded on its own, four partial sums joined as
// ((s0 + s1) + s2) + s3), the row updates, Cholesky and the triangular solves. Tests compare the
// compiled kernels, and the code built on them, with these bit for bit.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "lacc/dym.h"

namespace tarvolix::testing_ref {

using Vec = std::vector<double>;

// Entry t of the fused part goes to s[t % 4], which matches blocks then the pair. For m = 7: fused
// = 6, entries 0–3 go to s0–s3, 4 and 5 go to s0 and s1, and entry 6 is rounded, then added to s0.
inline double ref_dot(const double* x, const double* y, std::size_t m) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    const std::size_t fused = m - m % 2;
    for (std::size_t t = 0; t < fused; ++t) s[t % 4] = std::fma(x[t], y[t], s[t % 4]);
    if (m % 2 == 1) {
        const double p = x[m - 1] * y[m - 1];
        s[0] = s[0] + p;
    }
    return ((s[0] + s[1]) + s[2]) + s[3];
}

inline void ref_sub_scaled(double* y, double a, const double* x, std::size_t m) {
    for (std::size_t t = 0; t < m; ++t) {
        // Only an odd m has a lone last entry. For m = 5, entries 0–3 are fused and entry 4 is
        // rounded apart.
        if (m % 2 == 1 && t == m - 1) {
            const double p = a * x[t];
            y[t] = y[t] - p;
        } else {
            y[t] = std::fma(-a, x[t], y[t]);
        }
    }
}

inline void ref_sub_mul(Dym& c, const Dym& a, const Dym& b) {
    for (std::size_t j = 0; j < c.rows; ++j) {
        // A single-column b subtracts one rounded dot per row; wider b subtracts a scaled row of b
        // for each k.
        if (b.cols == 1) {
            const double s = ref_dot(a.data.data() + j * a.cols, b.data.data(), a.cols);
            c.data[j * c.cols] = c.data[j * c.cols] - s;
            continue;
        }
        for (std::size_t k = 0; k < a.cols; ++k)
            ref_sub_scaled(&c.data[j * c.cols], a.data[j * a.cols + k], &b.data[k * b.cols],
                           c.cols);
    }
}

inline void ref_cholesky(Dym& a) {
    const std::size_t n = a.rows, st = a.cols;
    for (std::size_t i = 0; i < n; ++i) {
        // Reads only entries left of the diagonal, which are already factored, so the upper
        // triangle is never touched.
        for (std::size_t j = 0; j < i; ++j) {
            const double s = ref_dot(&a.data[i * st], &a.data[j * st], j);
            a.data[i * st + j] = (a.data[i * st + j] - s) / a.data[j * st + j];
        }
        const double s = ref_dot(&a.data[i * st], &a.data[i * st], i);
        a.data[i * st + i] = std::sqrt(a.data[i * st + i] - s);
    }
}

inline void ref_solve(const Dym& l, Vec& b) {
    const std::size_t n = l.rows, st = l.cols;
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = b[i] - ref_dot(&l.data[i * st], b.data(), i);
        b[i] = b[i] / l.data[i * st + i];
    }
    // Backward pass by columns: once b[k] is final, row k of L, which is column k of Lᵀ, times
    // b[k] is taken from b[0 … k).
    for (std::size_t k = n - 1; k >= 1; --k) {
        b[k] = b[k] / l.data[k * st + k];
        ref_sub_scaled(b.data(), b[k], &l.data[k * st], k);
    }
    b[0] = b[0] / l.data[0];
}

inline void ref_solve_mat(const Dym& l, Dym& b) {
    const std::size_t n = l.rows, st = l.cols, m = b.cols;
    const auto row = [&](std::size_t i) { return &b.data[i * m]; };
    const auto scale = [&](std::size_t i) {
        // Multiplies by a reciprocal, so results may differ from ref_solve's division.
        const double r = 1.0 / l.data[i * st + i];
        for (std::size_t t = 0; t < m; ++t) row(i)[t] = row(i)[t] * r;
    };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) ref_sub_scaled(row(i), l.data[i * st + j], row(j), m);
        scale(i);
    }
    for (std::size_t k = n - 1; k >= 1; --k) {
        scale(k);
        for (std::size_t j = 0; j < k; ++j) ref_sub_scaled(row(j), l.data[k * st + j], row(k), m);
    }
    scale(0);
}

inline void expect_bits(const Vec& got, const Vec& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
            << "entry " << i << ": " << got[i] << " vs " << want[i];
}

} // namespace tarvolix::testing_ref
