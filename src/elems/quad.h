#pragma once
/// The quadrature rules of the elements: one symmetric triangle rule per element degree
/// p = 1..20, exact to total degree 2p, and one 2P-point Gauss–Legendre rule on [0, 1] per
/// edge power P = 1..20. Both are static read-only data, looked up at compile time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvolix {

struct ExMat;

/// Point count of the triangle rule of degree p = 1..20.
inline constexpr std::array<std::size_t, 20> quad_sizes = {
    3, 6, 12, 16, 25, 33, 42, 55, 67, 79, 96, 112, 130, 150, 171, 193, 214, 243, 267, 295};

inline constexpr std::size_t quad_total = 2209;
inline constexpr std::size_t edge_total = 420;

/// All twenty triangle rules back to back, degree 1 first. Every value is the double nearest to
/// a 15-decimal number; the weights of a rule sum to 1/2 only up to that rounding.
extern const double quad_x[quad_total];
extern const double quad_t[quad_total];
extern const double quad_w[quad_total];
/// All twenty edge rules back to back, power 1 first, points ascending.
extern const double edge_t[edge_total];
extern const double edge_w[edge_total];

constexpr std::size_t quad_offset(int p) {
    std::size_t off = 0;
    for (int k = 1; k < p; ++k) off += quad_sizes[static_cast<std::size_t>(k - 1)];
    return off;
}

/// The triangle rule of degree P. Point i has the collapsed coordinates (X[i], T[i]): its
/// barycentric weights are (1 − X)(1 − T), (1 − X)·T and X for vertices 0, 1 and 2, so on the
/// reference triangle it is (ξ, η) = (X, (1 − X)·T). W[i] is its weight; the weights refer to
/// the reference triangle of area 1/2.
template <int P>
struct QuadRule {
    static_assert(P >= 1 && P <= 20, "triangle rules exist for degrees 1..20");
    static constexpr std::size_t Q = quad_sizes[P - 1];
    static constexpr std::span<const double, Q> X{quad_x + quad_offset(P), Q};
    static constexpr std::span<const double, Q> T{quad_t + quad_offset(P), Q};
    static constexpr std::span<const double, Q> W{quad_w + quad_offset(P), Q};
};

/// The 2P-point Gauss–Legendre rule mapped to [0, 1]: points t ascending, weights w summing
/// to 1, exact for polynomials of degree up to 4P − 1.
template <int P>
struct EdgeQuadRule {
    static_assert(P >= 1 && P <= 20, "edge rules exist for powers 1..20");
    static constexpr std::size_t N = 2 * P;
    static constexpr std::size_t offset = static_cast<std::size_t>(P) * (P - 1);
    static constexpr std::span<const double, N> t{edge_t + offset, N};
    static constexpr std::span<const double, N> w{edge_w + offset, N};
};

/// A rule chosen at run time, for tests and tools; the kernels use the templates above.
struct QuadView {
    std::span<const double> X;
    std::span<const double> T;
    std::span<const double> W;
};
struct EdgeQuadView {
    std::span<const double> t;
    std::span<const double> w;
};

/// The triangle rule of degree p; p outside 1..20 is an internal failure.
QuadView quad_rule(int p);
/// The edge rule of power P; P outside 1..20 is an internal failure.
EdgeQuadView edge_quad_rule(int P);

/// Evaluates the tape at the Q points of the degree-P rule mapped into the triangle with
/// vertex coordinates `coords` (x0, y0, x1, y1, x2, y2). Afterwards every node holds a 1 × Q
/// value: node 0 the points' x, node 1 their y, the others what the tape computes there.
template <int P>
void eval_at_quad(const std::array<double, 6>& coords, ExMat& tape);

} // namespace tarvolix
