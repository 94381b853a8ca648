#pragma once
// Scalar references of the transition triangle kernels: the steps of ref_elem.h on the layout of
// degree P whose edge (0,1), the q-edge, has degree q, the orientation code saying which of the
// other two edges number their functions downwards. The source and the reference solution are
// functions of the physical point, taken at the degree-P rule's points mapped into the element.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "elems/quad.h"
#include "lacc/dofrun.h"

#include "ref_elem.h"

namespace tarvolix::testing_ref {

/// A scalar function of the physical point, as a tape computes it.
using PointFn = std::function<double(double, double)>;

/// Orientation 0 runs the edges (0,2) and (1,2) downwards, 1 only the edge (1,2), 2 neither.
inline RefLayout trans_layout(std::int32_t P, std::int32_t q, std::int32_t orient) {
    return RefLayout{P, q, orient == 0, orient == 0 || orient == 1};
}

/// g at the points of the degree-P rule mapped into the triangle.
inline Vec ref_at_points(std::int32_t P, const std::array<double, 6>& c, const PointFn& g) {
    const QuadView rule = quad_rule(P);
    const RefPoints pts = ref_quad_points(c, rule.X, rule.T);
    Vec out(pts.x.size());
    for (std::size_t l = 0; l < out.size(); ++l) out[l] = g(pts.x[l], pts.y[l]);
    return out;
}

/// The transition basis at the points of the degree-P rule, in walk order.
inline std::vector<RefBasisFn> ref_trans_basis(std::int32_t P, std::int32_t q, std::int32_t orient,
                                               const std::array<double, 4>& jinv) {
    const QuadView rule = quad_rule(P);
    return ref_basis(trans_layout(P, q, orient), rule.X, rule.T, jinv);
}

/// The element system of −c·Δu = f after static condensation of the interior block (when there
/// is one).
inline RefSystem ref_assemble(std::int32_t P, std::int32_t q, std::int32_t orient,
                              const std::array<double, 6>& coords, double c, const PointFn& f) {
    const QuadView rule = quad_rule(P);
    RefSystem s = ref_element_system(trans_layout(P, q, orient), rule.X, rule.T, rule.W, coords, c,
                                     ref_at_points(P, coords, f));
    ref_condense(s);
    return s;
}

/// The boundary coefficients gathered along the runs and the interior ones solved from
/// K_ii·u_i = f_i − K_ib·u_b.
struct RefCoefficients {
    Vec ub;
    Vec ui;
};

inline RefCoefficients ref_set_vals(std::int32_t P, std::int32_t q, std::int32_t orient,
                                    const std::array<double, 6>& coords, double c, const PointFn& f,
                                    const std::vector<DofRun>& runs, const Vec& x,
                                    const Vec& fixed) {
    const QuadView rule = quad_rule(P);
    RefCoefficients out;
    out.ub = ref_gather(runs, x, fixed);
    out.ui = ref_recover_interior(trans_layout(P, q, orient), rule.X, rule.T, rule.W, coords, c,
                                  ref_at_points(P, coords, f), out.ub);
    return out;
}

/// Positions and solution at the points (X, T); the walk sets its first-row flag only when the
/// q-edge's degree differs from P.
inline RefSamples ref_plot_disp(std::int32_t P, std::int32_t q, std::int32_t orient,
                                const std::array<double, 6>& coords, const RefCoefficients& cf,
                                const Vec& X, const Vec& T) {
    return ref_samples(trans_layout(P, q, orient), q != P, coords, cf.ub, cf.ui, X, T);
}

/// |det|·Σ W·(u_h − u_ref)² over the degree-P rule.
inline double ref_err(std::int32_t P, std::int32_t q, std::int32_t orient,
                      const std::array<double, 6>& coords, const RefCoefficients& cf,
                      const PointFn& reference) {
    const QuadView rule = quad_rule(P);
    return ref_squared_error(trans_layout(P, q, orient), rule.X, rule.T, rule.W, coords, cf.ub,
                             cf.ui, ref_at_points(P, coords, reference));
}

} // namespace tarvolix::testing_ref
