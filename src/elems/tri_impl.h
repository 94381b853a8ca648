#pragma once
/// Bodies of the uniform triangle kernels, one instance per degree P (1..20). Included by the
/// per-degree instantiation units under gen/ and by tests and benchmarks.
///
/// The kernels integrate with the rule of degree P, whose Q points are the lanes of every point
/// vector, and read the basis from a table that one walk of `TriBasis` fills per degree (see
/// tri_kernels.h). The `*_walked` kernels at the end walk the basis afresh for every row
/// function instead; they are the reference that the table kernels match bit for bit.

#include "elems/bern_dym.h"
#include "elems/elem.h"
#include "elems/kernels.h"
#include "elems/quad.h"
#include "elems/tri_basis.h"
#include "elems/tri_kernels.h"
#include "lacc/dym.h"
#include "lacc/dym_rows.h"
#include "lacc/exmat.h"
#include "lacc/fail.h"
#include "lacc/myr.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvolix::tri_detail {

constexpr std::size_t boundary_count(int p) {
    return std::size_t(3 * p);
}
constexpr std::size_t interior_count(int p) {
    return std::size_t((p - 1) * (p - 2) / 2);
}
constexpr std::size_t function_count(int p) {
    return std::size_t((p + 1) * (p + 2) / 2);
}

/// The uniform basis of degree P at the points of its rule, walked once on first use.
template <int P>
const BasisTable<QuadRule<P>::Q>& uniform_table() {
    constexpr std::size_t Q = QuadRule<P>::Q;
    static const BasisTable<Q> table = [] {
        // Only the reference items are read, so any inverse Jacobian serves.
        const std::array<double, 4> unit{1.0, 0.0, 0.0, 1.0};
        return BasisTable<Q>::walk(TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, unit));
    }();
    return table;
}

/// The source term of the element's group at the points of the degree-P rule mapped into the
/// element: "undefined group!" without an entry, and the extent of the value row tested.
template <int P>
const double* source_at(const std::array<double, 6>& coords, std::int32_t group,
                        GroupForces& forces) {
    ExMat& tape = group_tape(forces, group);
    eval_at_quad<P>(coords, tape);
    return source_row(tape.output(0), QuadRule<P>::Q);
}

} // namespace tarvolix::tri_detail

namespace tarvolix {

template <int P>
void tri_assemble(const TriElem& el, ElemMats& mats, ElemVecs& vecs,
                  std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    const double* f = source_at<P>(el.coords, el.group, forces);
    element_system<Q>(uniform_table<P>(), QuadRule<P>::W, geometry(el.coords), boundary_count(P),
                      interior_count(P), consts[0], f, mats, vecs);
    condense(mats, vecs);
}

template <int P>
void tri_set_vals(TriElem& el, std::span<const double> x, std::span<const double> fixed_vals,
                  std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t nb = boundary_count(P);
    constexpr std::size_t ni = interior_count(P);
    recover<ni>(el, x, fixed_vals, nb, [&](Dym& f_i, Dym& k_ib, Dym& k_ii) {
        const double* f = source_at<P>(el.coords, el.group, forces);
        interior_system<Q>(uniform_table<P>(), QuadRule<P>::W, geometry(el.coords), nb, ni,
                           consts[0], f, f_i, k_ib, k_ii);
    });
}

template <int P>
DispSamples tri_plot_disp(const TriElem& el, std::span<const double> X, std::span<const double> T) {
    return tri_detail::sample_solution(el.coords, el.u_b, el.u_i, X, T, P, P, false,
                                       UniformNumbering(P));
}

template <int P>
double tri_err(const TriElem& el, ExMat& tape) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    eval_at_quad<P>(el.coords, tape);
    const MyrVec<Q> uh = expand<Q>(uniform_table<P>(),
                                   [&](std::int32_t k) { return coefficient(el.u_b, el.u_i, k); });
    return squared_error<Q>(uh, tape.output(0), el.coords, QuadRule<P>::W);
}

// The walk-per-row formulation, function by function as the basis yields them.

template <int P>
void tri_assemble_walked(const TriElem& el, ElemMats& m, ElemVecs& v,
                         std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    const double* f = source_at<P>(el.coords, el.group, forces);
    element_system_walked<Q>(
        [](const std::array<double, 4>& jinv) {
            return TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, jinv);
        },
        QuadRule<P>::W, geometry(el.coords), boundary_count(P), interior_count(P), consts[0], f, m,
        v);
    condense(m, v);
}

template <int P>
void tri_set_vals_walked(TriElem& el, std::span<const double> x, std::span<const double> fixed_vals,
                         std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t nb = boundary_count(P);
    constexpr std::size_t ni = interior_count(P);
    recover<ni>(el, x, fixed_vals, nb, [&](Dym& f_i, Dym& k_ib, Dym& k_ii) {
        const double* f = source_at<P>(el.coords, el.group, forces);
        interior_system_walked<Q>(
            [&](const std::array<double, 4>& jinv) {
                return TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, jinv);
            },
            QuadRule<P>::W, geometry(el.coords), nb, ni, consts[0], f, f_i, k_ib, k_ii);
    });
}

template <int P>
double tri_err_walked(const TriElem& el, ExMat& tape) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    eval_at_quad<P>(el.coords, tape);
    const MyrVec<Q> uh = expand_walked<Q>(
        TriBasis<Q>::new_values(P, QuadRule<P>::X, QuadRule<P>::T), el.u_b, el.u_i);
    return squared_error<Q>(uh, tape.output(0), el.coords, QuadRule<P>::W);
}

} // namespace tarvolix
