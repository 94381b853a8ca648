#pragma once
/// Bodies of the transition triangle kernels, one instance per degree P (2..20). Included only
/// by the per-degree instantiation units and by tests and benchmarks.
///
/// A transition triangle integrates with the rule of its degree P whatever q is. Its basis at
/// the rule points depends on q (row 0) and on the orientation code (the numbering), not on the
/// element, so it is walked once per (P, q, code) into the table that the uniform kernels read
/// too (tri_kernels.h); the element systems, the condensation, the sampling and the error sum
/// are theirs. The `*_walked` kernels at the end walk the basis afresh for every row function
/// instead; they are the reference that the table kernels match bit for bit.

#include "elems/elem.h"
#include "elems/kernels.h"
#include "elems/quad.h"
#include "elems/trans_basis.h"
#include "elems/tri_impl.h"
#include "elems/tri_kernels.h"
#include "lacc/dym.h"
#include "lacc/exmat.h"
#include "lacc/fail.h"
#include "lacc/myr.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace tarvolix::trans_detail {

using tri_detail::BasisTable;
/// The interior functions are those of the uniform triangle of degree P, whatever q is.
using tri_detail::interior_count;

/// Largest q-edge degree: the edge powers of a mesh are 1..20.
inline constexpr std::int32_t max_q = 20;

/// The element's q, refused outside the range the per-q tables cover. A q the mesh cannot hold
/// (edge powers are 1..20) would otherwise size blocks and numbers that disagree with its runs.
inline void check_q(std::int32_t q) {
    if (q < 1 || q > max_q) [[unlikely]]
        fail("transition edge degree out of range 1..20");
}

/// Which of the three numberings `orient` selects: 0 and 1 as given, anything else as 2.
inline std::size_t orient_slot(std::int32_t orient) {
    return orient == 0 ? 0 : orient == 1 ? 1 : 2;
}

/// The transition basis of degree P with q-edge degree q (1..20) and orientation code `orient`
/// at the points of the degree-P rule, walked once per (q, code) on first use.
template <int P>
const BasisTable<QuadRule<P>::Q>& trans_table(std::int32_t q, std::int32_t orient) {
    constexpr std::size_t Q = QuadRule<P>::Q;
    check_q(q);
    static std::array<std::once_flag, 3 * (max_q + 1)> once;
    static std::array<std::unique_ptr<const BasisTable<Q>>, 3 * (max_q + 1)> tables;
    const std::size_t o = orient_slot(orient);
    const std::size_t k = 3 * std::size_t(q) + o;
    std::call_once(once[k], [&] {
        // Only the reference items are read, so any inverse Jacobian serves.
        const std::array<double, 4> unit{1.0, 0.0, 0.0, 1.0};
        tables[k] = std::make_unique<const BasisTable<Q>>(BasisTable<Q>::walk(
            trans_basis<Q>(P, q, std::int32_t(o), QuadRule<P>::X, QuadRule<P>::T, unit)));
    });
    return *tables[k];
}

/// nb = q + 2P; a negative count cannot size the coefficients.
inline std::size_t boundary_count(std::int32_t P, std::int32_t q) {
    const std::int64_t nb = std::int64_t(q) + 2 * std::int64_t(P);
    if (nb < 0 || nb > INT32_MAX) [[unlikely]]
        fail("capacity overflow");
    return std::size_t(nb);
}

} // namespace tarvolix::trans_detail

namespace tarvolix {

template <int P>
void trans_assemble(const TransElem& el, ElemMats& mats, ElemVecs& vecs,
                    std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    constexpr std::size_t Q = QuadRule<P>::Q;
    const auto& tab = trans_detail::trans_table<P>(el.q, el.orient);
    const double* f = source_at<P>(el.coords, el.group, forces);
    element_system<Q>(tab, QuadRule<P>::W, geometry(el.coords),
                      trans_detail::boundary_count(P, el.q), trans_detail::interior_count(P),
                      consts[0], f, mats, vecs);
    condense(mats, vecs);
}

template <int P>
void trans_set_vals(TransElem& el, std::span<const double> x, std::span<const double> fixed_vals,
                    std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t ni = trans_detail::interior_count(P);
    const std::size_t nb = trans_detail::boundary_count(P, el.q);
    // Before anything is sized by nb: a q no mesh edge can carry is refused, not gathered for.
    trans_detail::check_q(el.q);
    recover<ni>(el, x, fixed_vals, nb, [&](Dym& f_i, Dym& k_ib, Dym& k_ii) {
        const auto& tab = trans_detail::trans_table<P>(el.q, el.orient);
        const double* f = source_at<P>(el.coords, el.group, forces);
        interior_system<Q>(tab, QuadRule<P>::W, geometry(el.coords), nb, ni, consts[0], f, f_i,
                           k_ib, k_ii);
    });
}

template <int P>
DispSamples trans_plot_disp(const TransElem& el, std::span<const double> X,
                            std::span<const double> T) {
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    // Row 0 has degree q; the first row change drops to P − 1 whatever q is.
    return tri_detail::sample_solution(el.coords, el.u_b, el.u_i, X, T, P, el.q, el.q != P,
                                       TransNumbering(P, el.q, el.orient));
}

template <int P>
double trans_err(const TransElem& el, ExMat& tape) {
    using namespace tri_detail;
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    constexpr std::size_t Q = QuadRule<P>::Q;
    const auto& tab = trans_detail::trans_table<P>(el.q, el.orient);
    eval_at_quad<P>(el.coords, tape);
    const MyrVec<Q> uh =
        expand<Q>(tab, [&](std::int32_t k) { return coefficient(el.u_b, el.u_i, k); });
    return squared_error<Q>(uh, tape.output(0), el.coords, QuadRule<P>::W);
}

// The walk-per-row formulation, function by function as the basis yields them.

template <int P>
void trans_assemble_walked(const TransElem& el, ElemMats& m, ElemVecs& v,
                           std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    const double* f = source_at<P>(el.coords, el.group, forces);
    element_system_walked<Q>(
        [&](const std::array<double, 4>& jinv) {
            return trans_basis<Q>(P, el.q, el.orient, QuadRule<P>::X, QuadRule<P>::T, jinv);
        },
        QuadRule<P>::W, geometry(el.coords), trans_detail::boundary_count(P, el.q),
        trans_detail::interior_count(P), consts[0], f, m, v);
    condense(m, v);
}

template <int P>
void trans_set_vals_walked(TransElem& el, std::span<const double> x,
                           std::span<const double> fixed_vals, std::span<const double, 1> consts,
                           GroupForces& forces) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t ni = trans_detail::interior_count(P);
    const std::size_t nb = trans_detail::boundary_count(P, el.q);
    recover<ni>(el, x, fixed_vals, nb, [&](Dym& f_i, Dym& k_ib, Dym& k_ii) {
        const double* f = source_at<P>(el.coords, el.group, forces);
        interior_system_walked<Q>(
            [&](const std::array<double, 4>& jinv) {
                return trans_basis<Q>(P, el.q, el.orient, QuadRule<P>::X, QuadRule<P>::T, jinv);
            },
            QuadRule<P>::W, geometry(el.coords), nb, ni, consts[0], f, f_i, k_ib, k_ii);
    });
}

template <int P>
double trans_err_walked(const TransElem& el, ExMat& tape) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    eval_at_quad<P>(el.coords, tape);
    const MyrVec<Q> uh = expand_walked<Q>(
        trans_basis_values<Q>(P, el.q, el.orient, QuadRule<P>::X, QuadRule<P>::T), el.u_b, el.u_i);
    return squared_error<Q>(uh, tape.output(0), el.coords, QuadRule<P>::W);
}

} // namespace tarvolix
