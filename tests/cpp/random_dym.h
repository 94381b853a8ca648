#pragma once
// Random dense matrices for the dense kernel tests and benchmarks: entries uniform in [−1, 1),
// drawn row by row from the caller's generator, so a seed fixes the matrix.

#include <cstddef>
#include <random>
#include <vector>

#include "lacc/dym.h"

namespace tarvolix::testing_dym {

inline Dym random_dym(std::size_t rows, std::size_t cols, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Dym d{rows, cols, std::vector<double>(rows * cols)};
    for (double& x : d.data) x = u(rng);
    return d;
}

// A well-conditioned symmetric positive definite matrix: G·Gᵀ plus n on the diagonal.
inline Dym random_spd(std::size_t n, std::mt19937_64& rng) {
    const Dym g = random_dym(n, n, rng);
    Dym a{n, n, std::vector<double>(n * n)};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k) s += g.data[i * n + k] * g.data[j * n + k];
            a.data[i * n + j] = s + (i == j ? double(n) : 0.0);
        }
    return a;
}

} // namespace tarvolix::testing_dym
