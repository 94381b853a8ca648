#pragma once
/// The entry sweep: the one order in which every vectorised loop over the m entries of a row
/// visits them and rounds its products.
///
/// Entries go in full blocks of four from the start, then the remainder pair (m mod 4 is 2 or 3),
/// then the lone last entry (m odd). In blocks and in the pair a product and the sum it goes into
/// are one fused multiply-add; the lone last entry rounds the product, then the sum. A dot
/// product keeps four partial sums: entry 4q + j goes to s_j, the pair to s0 and s1, the lone
/// last product to s0 after the pair; the result is ((s0 + s1) + s2) + s3.

#include <cstddef>
#include <immintrin.h>

namespace tarvolix::sweep {

/// Σ x[t]·y[t] over m entries.
inline double dot(const double* x, const double* y, std::size_t m) {
    const std::size_t m4 = m & ~std::size_t{3};
    __m256d acc = _mm256_setzero_pd();
    for (std::size_t t = 0; t < m4; t += 4)
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(x + t), _mm256_loadu_pd(y + t), acc);
    alignas(32) double s[4];
    _mm256_store_pd(s, acc);
    std::size_t t = m4;
    if (m - t >= 2) {
        s[0] = __builtin_fma(x[t], y[t], s[0]);
        s[1] = __builtin_fma(x[t + 1], y[t + 1], s[1]);
        t += 2;
    }
    if (t < m) {
        const double p = x[t] * y[t];
        s[0] = s[0] + p;
    }
    return ((s[0] + s[1]) + s[2]) + s[3];
}

/// Σ x[t]² over m entries.
inline double norm2(const double* x, std::size_t m) {
    return dot(x, x, m);
}

/// y[t] ← y[t] + a·x[t].
inline void add_scaled(double* y, double a, const double* x, std::size_t m) {
    const std::size_t m2 = m & ~std::size_t{1};
    const __m256d va = _mm256_set1_pd(a);
    std::size_t t = 0;
    for (; t + 4 <= m2; t += 4)
        _mm256_storeu_pd(y + t,
                         _mm256_fmadd_pd(va, _mm256_loadu_pd(x + t), _mm256_loadu_pd(y + t)));
    for (; t < m2; ++t) y[t] = __builtin_fma(a, x[t], y[t]);
    if (t < m) {
        const double p = a * x[t];
        y[t] = y[t] + p;
    }
}

/// y[t] ← y[t] − a·x[t].
inline void sub_scaled(double* y, double a, const double* x, std::size_t m) {
    const std::size_t m2 = m & ~std::size_t{1};
    const __m256d va = _mm256_set1_pd(a);
    std::size_t t = 0;
    for (; t + 4 <= m2; t += 4)
        _mm256_storeu_pd(y + t,
                         _mm256_fnmadd_pd(va, _mm256_loadu_pd(x + t), _mm256_loadu_pd(y + t)));
    for (; t < m2; ++t) y[t] = __builtin_fma(-a, x[t], y[t]);
    if (t < m) {
        const double p = a * x[t];
        y[t] = y[t] - p;
    }
}

/// y[t] ← a·y[t] + x[t].
inline void xpay(double* y, double a, const double* x, std::size_t m) {
    const std::size_t m2 = m & ~std::size_t{1};
    const __m256d va = _mm256_set1_pd(a);
    std::size_t t = 0;
    for (; t + 4 <= m2; t += 4)
        _mm256_storeu_pd(y + t,
                         _mm256_fmadd_pd(va, _mm256_loadu_pd(y + t), _mm256_loadu_pd(x + t)));
    for (; t < m2; ++t) y[t] = __builtin_fma(a, y[t], x[t]);
    if (t < m) {
        const double p = a * y[t];
        y[t] = p + x[t];
    }
}

} // namespace tarvolix::sweep
