#pragma once
// Scalar references of the uniform triangle kernels: the steps of ref_elem.h on the uniform
// layout of degree p, whose edges (0,1), (0,2), (1,2) number their functions upwards from 3,
// p + 2 and 2p + 1.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ref_elem.h"

namespace tarvolix::testing_ref {

/// The uncondensed element system of degree p; see the layout form.
inline RefSystem ref_element_system(std::int32_t p, std::span<const double> X,
                                    std::span<const double> T, std::span<const double> W,
                                    const std::array<double, 6>& coords, double c,
                                    const std::vector<double>& f) {
    return ref_element_system(uniform_layout(p), X, T, W, coords, c, f);
}

/// The interior coefficients of degree p; see the layout form.
inline Vec ref_recover_interior(std::int32_t p, std::span<const double> X,
                                std::span<const double> T, std::span<const double> W,
                                const std::array<double, 6>& coords, double c,
                                const std::vector<double>& f, const Vec& u_b) {
    return ref_recover_interior(uniform_layout(p), X, T, W, coords, c, f, u_b);
}

/// Samples of degree p; the walk runs with its first-row flag clear.
inline RefSamples ref_samples(std::int32_t p, const std::array<double, 6>& coords, const Vec& u_b,
                              const Vec& u_i, std::span<const double> X,
                              std::span<const double> T) {
    return ref_samples(uniform_layout(p), false, coords, u_b, u_i, X, T);
}

/// The squared error of degree p; see the layout form.
inline double ref_squared_error(std::int32_t p, std::span<const double> X,
                                std::span<const double> T, std::span<const double> W,
                                const std::array<double, 6>& coords, const Vec& u_b, const Vec& u_i,
                                const std::vector<double>& u_ref) {
    return ref_squared_error(uniform_layout(p), X, T, W, coords, u_b, u_i, u_ref);
}

} // namespace tarvolix::testing_ref
