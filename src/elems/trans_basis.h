#pragma once
/// `TransBasis`: the basis of a transition triangle, an element of degree P whose edge
/// (vertex 0, vertex 1) has a degree q of its own, at all points of the degree-P rule.
///
/// It is the uniform walk with two changes, both made by the numbering policy below: row 0 has
/// degree q, so its functions are (1 − u)^P·B(q, j)(t), and the blocks of the edges (0,2) and
/// (1,2) are numbered from the lower vertex id to the higher, as the edge map keys them. Rows
/// i ≥ 1 are the uniform degree-P functions, bit for bit, since the walk restarts its inner
/// iterator at P − 1 after row 0 whatever q is.

#include "elems/bern.h"
#include "elems/tri_basis.h"
#include "lacc/myr.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvolix {

/// Local numbers of a transition triangle: vertices 0, 1, 2; the q-edge block 3 … q + 1 from
/// vertex 0 to vertex 1; the edge (0,2) block q + 2 … q + P and the edge (1,2) block
/// q + P + 1 … q + 2P − 1, each ascending from the lower vertex id, which `orient` tells
/// (0: id2 < id0; 1: id0 ≤ id2 < id1; 2: id2 ≥ id1); the interior −1, −2, … in walk order.
struct TransNumbering {
    std::int32_t c3;
    std::int32_t c4;
    std::int32_t c5;
    std::int32_t c6;
    std::int32_t orient;

    /// Counters in 32-bit arithmetic; any orient other than 0 or 1 counts as 2.
    TransNumbering(std::int32_t P, std::int32_t q_, std::int32_t orient_)
        : c3(3), c4(orient_ == 0 ? q_ + P : q_ + 2),
          c5(orient_ == 0 || orient_ == 1 ? q_ + 2 * P - 1 : q_ + P + 1), c6(-1), orient(orient_) {}

    std::int32_t operator()(NodeKind kind) {
        switch (kind) {
        case 3:
            return c3++;
        case 4:
            return orient == 0 ? c4-- : c4++;
        case 5:
            return orient == 0 || orient == 1 ? c5-- : c5++;
        case 6:
            return c6--;
        default:
            return kind;
        }
    }
};

/// Gradient form: values, local number and physical gradient of every function.
template <std::size_t N>
using TransBasis = TriBasis<N, TransNumbering>;
/// Values form: values and local number only.
template <std::size_t N>
using TransBasisValues = TriBasisValues<N, TransNumbering>;

// The walks are built here rather than by the basis' own builders, since row 0 takes its
// degree from the element (q) rather than from the degree P.

/// A fresh gradient-form walk of the transition basis of degree P with q-edge degree q over the
/// rule points (X, T). `jinv` (row-major ∂ξ/∂x, ∂ξ/∂y, ∂η/∂x, ∂η/∂y) must outlive the walk.
/// X and then T must hold exactly N values, else "wrong length!".
template <std::size_t N>
TransBasis<N> trans_basis(std::int32_t P, std::int32_t q, std::int32_t orient,
                          std::span<const double> X, std::span<const double> T,
                          const std::array<double, 4>& jinv) {
    MyrDual<N>::var_from_slice(X);
    MyrDual<N>::var_from_slice(T);
    return TransBasis<N>{&jinv, TransBasis<N>::Walk::make(X, T, P, q),
                         TransNumbering(P, q, orient)};
}

/// A fresh values-form walk with the same functions, values and numbers.
template <std::size_t N>
TransBasisValues<N> trans_basis_values(std::int32_t P, std::int32_t q, std::int32_t orient,
                                       std::span<const double> X, std::span<const double> T) {
    MyrVec<N>::from_slice(X);
    MyrVec<N>::from_slice(T);
    return TransBasisValues<N>{TransBasisValues<N>::Walk::make(X, T, P, q),
                               TransNumbering(P, q, orient)};
}

} // namespace tarvolix
