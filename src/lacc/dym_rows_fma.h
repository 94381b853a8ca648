#pragma once
/// The fused product-rule update shared by the derivative-row product and the tape product.

#include <cstddef>
#include <immintrin.h>

namespace tarvolix::rows_fma {

/// y[j] ← x[j]·z[j] + y[j] in entry-sweep order: blocks of four and the remainder pair fused,
/// the lone last entry of an odd count rounded as a product and then as a sum.
inline void fma_into(double* y, const double* x, const double* z, std::size_t m) {
    const std::size_t m2 = m & ~std::size_t{1};
    std::size_t t = 0;
    for (; t + 4 <= m2; t += 4)
        _mm256_storeu_pd(y + t, _mm256_fmadd_pd(_mm256_loadu_pd(x + t), _mm256_loadu_pd(z + t),
                                                _mm256_loadu_pd(y + t)));
    for (; t < m2; ++t) y[t] = __builtin_fma(x[t], z[t], y[t]);
    if (t < m) {
        const double p = x[t] * z[t];
        y[t] = p + y[t];
    }
}

} // namespace tarvolix::rows_fma
