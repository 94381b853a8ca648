#pragma once
/// `TriBasis`: the Bernstein–Bézier basis of one triangle element at all points of its
/// quadrature rule, one lane per point, handed out one function at a time with its local dof
/// number.
///
/// The walk is the triangle Bernstein walk (rows i = 0 … p over u = ξ, in each row j over
/// t = η/(1 − ξ)); this header only adds the local numbering and, in the gradient form, the map
/// of the reference derivatives to x and y. The numbering is a policy, so that a triangle with
/// another numbering of its first row reuses the same walk: the interior functions and the rows
/// i ≥ 1 come out identically.

#include "elems/bern.h"
#include "lacc/myr.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvolix {

/// Local numbers of a uniform triangle of degree p: the vertices 0, 1, 2; the three edges in
/// the order (v0, v1), (v0, v2), (v1, v2), each from its first vertex, as 3 … 3p − 1; the
/// interior functions −1, −2, … in walk order.
struct UniformNumbering {
    std::int32_t c3;
    std::int32_t c4;
    std::int32_t c5;
    std::int32_t c6;

    explicit UniformNumbering(std::int32_t p) : c3(3), c4(p + 2), c5(2 * p + 1), c6(-1) {}

    /// Degree of the first row of the walk.
    static std::int32_t first_row_degree(std::int32_t p) { return p; }

    std::int32_t operator()(NodeKind kind) {
        switch (kind) {
        case 3:
            return c3++;
        case 4:
            return c4++;
        case 5:
            return c5++;
        case 6:
            return c6--;
        default:
            return kind;
        }
    }
};

template <std::size_t N, class Numbering>
struct TriBasisValues;

/// The basis of degree p over N points, gradient form: every function with its values, its
/// local number and its physical gradient. `Numbering` turns walk kinds into local numbers.
template <std::size_t N, class Numbering = UniformNumbering>
struct TriBasis {
    using Vec = MyrVec<N>;
    using Walk = BernsteinTri<MyrDual<N>>;

    struct Item {
        Vec value;
        std::int32_t index;
        MyrVec2<N> grad;
    };
    /// A function before the map to x and y: derivatives by ξ (du) and η (dv).
    struct RefItem {
        Vec value;
        std::int32_t index;
        Vec du;
        Vec dv;
    };

    /// Row-major ∂ξ/∂x, ∂ξ/∂y, ∂η/∂x, ∂η/∂y; owned by the caller for the whole walk.
    const std::array<double, 4>* jinv;
    Walk bernstein;
    Numbering numbering;

    /// Walk of degree p over the rule points (X, T), with the element's inverse Jacobian. X and
    /// then T must hold exactly N values, else "wrong length!" before anything is built.
    static TriBasis make(std::int32_t p, std::span<const double> X, std::span<const double> T,
                         const std::array<double, 4>& jinv) {
        return make(p, X, T, jinv, Numbering(p));
    }
    static TriBasis make(std::int32_t p, std::span<const double> X, std::span<const double> T,
                         const std::array<double, 4>& jinv, Numbering numbering) {
        MyrDual<N>::var_from_slice(X);
        MyrDual<N>::var_from_slice(T);
        return TriBasis{&jinv, Walk::make(X, T, p, Numbering::first_row_degree(p)), numbering};
    }

    /// The values form of the same basis (no inverse Jacobian, no derivatives).
    static TriBasisValues<N, Numbering> new_values(std::int32_t p, std::span<const double> X,
                                                   std::span<const double> T) {
        return TriBasisValues<N, Numbering>::make(p, X, T);
    }

    /// The next function with its reference derivatives, or false after the last one.
    bool next_ref(RefItem& out) {
        typename Walk::Item w;
        if (!bernstein.next(w)) return false;
        out.value = w.value;
        out.index = numbering(w.kind);
        out.du = w.du;
        out.dv = w.dv;
        return true;
    }

    /// The next function with its physical gradient, or false after the last one.
    bool next(Item& out) {
        typename Walk::Item w;
        if (!bernstein.next(w)) return false;
        out.value = w.value;
        out.index = numbering(w.kind);
        out.grad.x = w.du;
        out.grad.y = w.dv;
        out.grad.transform(*jinv);
        return true;
    }
    std::optional<Item> next() {
        Item it;
        if (!next(it)) return std::nullopt;
        return it;
    }
};

/// The same basis without derivatives: values and local numbers only.
template <std::size_t N, class Numbering = UniformNumbering>
struct TriBasisValues {
    using Vec = MyrVec<N>;
    using Walk = BernsteinTri<MyrVec<N>>;

    struct Item {
        Vec value;
        std::int32_t index;
    };

    Walk bernstein;
    Numbering numbering;

    static TriBasisValues make(std::int32_t p, std::span<const double> X,
                               std::span<const double> T) {
        return make(p, X, T, Numbering(p));
    }
    static TriBasisValues make(std::int32_t p, std::span<const double> X, std::span<const double> T,
                               Numbering numbering) {
        MyrVec<N>::from_slice(X);
        MyrVec<N>::from_slice(T);
        return TriBasisValues{Walk::make(X, T, p, Numbering::first_row_degree(p)), numbering};
    }

    bool next(Item& out) {
        typename Walk::Item w;
        if (!bernstein.next(w)) return false;
        out.value = w.value;
        out.index = numbering(w.kind);
        return true;
    }
    std::optional<Item> next() {
        Item it;
        if (!next(it)) return std::nullopt;
        return it;
    }
};

} // namespace tarvolix
