#include "lacc/dym_rows.h"

#include "lacc/dym_rows_fma.h"
#include "lacc/sweep.h"

#include <algorithm>
#include <cstddef>

namespace tarvolix {

namespace {

// Reciprocal of row 0 and the matching derivative update, shared by `inv_in_place` and the
// power; `r` is the stored reciprocal, so the derivative uses exactly what row 0 now holds.
void inv_rows(Dym& self) {
    const std::size_t m = self.cols;
    double* v = self.data.data();
    for (std::size_t j = 0; j < m; ++j) v[j] = 1.0 / v[j];
    for (std::uint64_t k = 1; k < self.rows; ++k) {
        double* d = v + k * m;
        for (std::size_t j = 0; j < m; ++j) {
            const double rr = v[j] * v[j];
            d[j] = -(rr * d[j]);
        }
    }
}

// The exponent runs in 64 bits so that −2^31 has a positive counterpart: its reciprocal is
// then squared 31 times like any other even exponent.
void powi_wide(Dym& self, std::int64_t n) {
    const std::size_t m = self.cols;
    for (;;) {
        if (n < 0) {
            inv_rows(self);
            n = -n;
            continue;
        }
        if (n == 0) {
            std::fill_n(self.data.begin(), m, 1.0);
            std::fill(self.data.begin() + static_cast<std::ptrdiff_t>(m),
                      self.data.begin() + static_cast<std::ptrdiff_t>(self.rows * m), 0.0);
            return;
        }
        if (n == 1) return;
        if ((n & 1) == 0) {
            double* v = self.data.data();
            for (std::uint64_t k = 1; k < self.rows; ++k) {
                double* d = v + k * m;
                for (std::size_t j = 0; j < m; ++j) {
                    const double twice = v[j] + v[j];
                    d[j] = twice * d[j];
                }
            }
            for (std::size_t j = 0; j < m; ++j) v[j] = v[j] * v[j];
            n /= 2;
            continue;
        }
        const Dym x = self;
        powi_wide(self, n - 1);
        mul_in_place(self, x);
        return;
    }
}

} // namespace

void seed_var(Dym& self, const double* values, std::uint64_t seed) {
    const std::size_t m = self.cols;
    double* v = self.data.data();
    std::copy_n(values, m, v);
    for (std::uint64_t k = 1; k < self.rows; ++k) std::fill_n(v + k * m, m, k == seed ? 1.0 : 0.0);
}

void seed_const(Dym& self, double c, std::uint64_t k) {
    const std::size_t m = self.cols;
    double* v = self.data.data();
    std::fill_n(v, m, c);
    for (std::uint64_t i = 1; i < self.rows; ++i) std::fill_n(v + i * m, m, i == k ? 1.0 : 0.0);
}

void inv_in_place(Dym& self) {
    inv_rows(self);
}

void powi_in_place(Dym& self, std::int32_t n) {
    powi_wide(self, n);
}

void mul_in_place(Dym& self, const Dym& b) {
    const std::size_t m = self.cols;
    double* s0 = self.data.data();
    const double* b0 = b.data.data();
    // The derivative rows go first, so that the product rule sees the old values of self.
    for (std::uint64_t k = 1; k < self.rows; ++k) {
        double* sk = s0 + k * m;
        const double* bk = b0 + k * b.cols;
        for (std::size_t j = 0; j < m; ++j) sk[j] = sk[j] * b0[j];
        rows_fma::fma_into(sk, s0, bk, m);
    }
    for (std::size_t j = 0; j < m; ++j) s0[j] = s0[j] * b0[j];
}

void rsub_scalar_in_place(double c, Dym& self) {
    const std::size_t m = self.cols;
    double* v = self.data.data();
    for (std::size_t j = 0; j < m; ++j) v[j] = c - v[j];
    const std::size_t total = self.rows * m;
    for (std::size_t i = m; i < total; ++i) v[i] = -v[i];
}

void add_scaled(Dym& self, double s, const Dym& other) {
    sweep::add_scaled(self.data.data(), s, other.data.data(), self.rows * self.cols);
}

} // namespace tarvolix
