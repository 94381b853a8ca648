#pragma once
/// Bodies of the transition triangle kernels, one instance per degree P (2..20). Included only
/// by the per-degree instantiation units and by tests and benchmarks.
///
/// A transition triangle integrates with the rule of its degree P whatever q is. Its basis at
/// the rule points depends on q (row 0) and on the orientation code (the numbering), not on the
/// element, so it is walked once per (P, q, code) into the table that the uniform kernels read
/// too (tri_kernels.h); the element systems, the condensation and the error sum are theirs.
/// The `*_walked` kernels at the end walk the basis afresh for every row function instead; they
/// are the reference that the table kernels match bit for bit.

#include "elems/bern_dym.h"
#include "elems/elem.h"
#include "elems/kernels.h"
#include "elems/quad.h"
#include "elems/trans_basis.h"
#include "elems/tri_kernels.h"
#include "lacc/dym.h"
#include "lacc/dym_rows.h"
#include "lacc/exmat.h"
#include "lacc/fail.h"
#include "lacc/myr.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tarvolix::trans_detail {

using tri_detail::BasisTable;
using tri_detail::Geometry;
using tri_detail::interior_row;
using tri_detail::is_boundary;

/// Largest q-edge degree: the edge powers of a mesh are 1..20.
inline constexpr std::int32_t max_q = 20;

constexpr std::size_t interior_count(int P) {
    return std::size_t((P - 1) * (P - 2) / 2);
}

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
    using trans_detail::boundary_count;
    using trans_detail::interior_count;
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    constexpr std::size_t Q = QuadRule<P>::Q;
    const auto& tab = trans_detail::trans_table<P>(el.q, el.orient);
    const Geometry g = geometry(el.coords);
    ExMat& tape = group_tape(forces, el.group);
    eval_at_quad<P>(el.coords, tape);
    const double* f = source_row(tape.output(0), Q);
    element_system<Q>(tab, QuadRule<P>::W, g, boundary_count(P, el.q), interior_count(P), consts[0],
                      f, mats, vecs);
    condense(mats, vecs);
}

template <int P>
void trans_set_vals(TransElem& el, std::span<const double> x, std::span<const double> fixed_vals,
                    std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    using trans_detail::interior_count;
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t ni = interior_count(P);
    const std::size_t nb = trans_detail::boundary_count(P, el.q);
    // Before anything is sized by nb: a q no mesh edge can carry is refused, not gathered for.
    trans_detail::check_q(el.q);
    Dym u_b = column(gather(el.runs, x, fixed_vals, nb));
    if constexpr (ni == 0) {
        // Gathering is all there is: the constant and the group are not looked at.
        el.u_b = std::move(u_b);
        el.u_i = Dym{0, 1, {}};
    } else {
        const auto& tab = trans_detail::trans_table<P>(el.q, el.orient);
        ExMat& tape = group_tape(forces, el.group);
        eval_at_quad<P>(el.coords, tape);
        const double* f = source_row(tape.output(0), Q);
        Dym f_i, k_ib, k_ii;
        interior_system<Q>(tab, QuadRule<P>::W, geometry(el.coords), nb, ni, consts[0], f, f_i,
                           k_ib, k_ii);
        Dym::sub_mul(f_i, k_ib, u_b);
        Dym::cholesky(k_ii);
        Dym::cholesky_solve(k_ii, f_i);
        el.u_b = std::move(u_b);
        el.u_i = std::move(f_i);
    }
}

template <int P>
DispSamples trans_plot_disp(const TransElem& el, std::span<const double> X,
                            std::span<const double> T) {
    using namespace trans_detail;
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    // The points come in (X, T) pairs; a T shorter than X would be read past its end.
    if (T.size() != X.size()) [[unlikely]]
        fail("wrong length!");
    const std::size_t n = X.size();
    DispSamples out;
    out.x = Dym{1, n, std::vector<double>(n, 0.0)};
    out.y = Dym{1, n, std::vector<double>(n, 0.0)};
    {
        auto walk = BernsteinTri<Dym>::make(X, T, 1, 1, false);
        for (std::size_t k = 0; k < 3; ++k) {
            auto item = walk.next();
            add_scaled(out.x, el.coords[2 * k], item->value);
            add_scaled(out.y, el.coords[2 * k + 1], item->value);
        }
    }
    out.u = Dym{1, n, std::vector<double>(n, 0.0)};
    auto walk = BernsteinTri<Dym>::make(X, T, P, el.q, el.q != P);
    TransNumbering number(P, el.q, el.orient);
    while (auto item = walk.next()) {
        const double c = tri_detail::coefficient(el.u_b, el.u_i, number(item->kind));
        add_scaled(out.u, c, item->value);
    }
    return out;
}

template <int P>
double trans_err(const TransElem& el, ExMat& tape) {
    using namespace tri_detail;
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    constexpr std::size_t Q = QuadRule<P>::Q;
    const auto& tab = trans_detail::trans_table<P>(el.q, el.orient);
    eval_at_quad<P>(el.coords, tape);
    MyrVec<Q> uh = expand<Q>(tab, [&](std::int32_t k) { return coefficient(el.u_b, el.u_i, k); });
    const double* uref = source_row(tape.output(0), Q);
    const double area = area_factor(el.coords);
    uh.sub_assign(uref);
    uh.square();
    return area * lanes::dot<Q>(QuadRule<P>::W.data(), uh.lanes);
}

// The walk-per-row formulation, function by function as the basis yields them, with a fresh
// walk for every row function. The kernels above must agree with these bit for bit; tests and
// benchmarks hold them side by side.

template <int P>
void trans_assemble_walked(const TransElem& el, ElemMats& m, ElemVecs& v,
                           std::span<const double, 1> consts, GroupForces& forces) {
    using namespace trans_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t ni = interior_count(P);
    const std::size_t nb = boundary_count(P, el.q);
    const Geometry g = tri_detail::geometry(el.coords);
    ExMat& tape = tri_detail::group_tape(forces, el.group);
    eval_at_quad<P>(el.coords, tape);
    const double* f = tri_detail::source_row(tape.output(0), Q);
    tri_detail::reshape(m.k_bb, nb, nb);
    tri_detail::reshape(m.k_bi, nb, ni);
    tri_detail::reshape(m.k_ib, ni, nb);
    tri_detail::reshape(m.k_ii, ni, ni);
    tri_detail::reshape(v.f_b, nb, 1);
    tri_detail::reshape(v.f_i, ni, 1);
    const double s = g.adet * consts[0];
    const MyrVec<Q> w = MyrVec<Q>::from_slice(QuadRule<P>::W);
    auto rows = trans_basis<Q>(P, el.q, el.orient, QuadRule<P>::X, QuadRule<P>::T, g.jinv);
    while (auto fi = rows.next()) {
        fi->value.mul_assign(w);
        fi->grad.mul_assign(w);
        const double l = g.adet * MyrVec<Q>::dot(fi->value, f);
        const std::int32_t i = fi->index;
        double& li = is_boundary(i) ? v.f_b.data[std::size_t(i)] : v.f_i.data[interior_row(i)];
        li = li + l;
        auto cols = trans_basis<Q>(P, el.q, el.orient, QuadRule<P>::X, QuadRule<P>::T, g.jinv);
        while (auto fj = cols.next()) {
            const double val = MyrVec2<Q>::dot(fi->grad, fj->grad, 0.0);
            const std::int32_t j = fj->index;
            double* slot;
            if (is_boundary(i))
                slot = is_boundary(j) ? &m.k_bb.data[std::size_t(i) * nb + std::size_t(j)]
                                      : &m.k_bi.data[std::size_t(i) * ni + interior_row(j)];
            else
                slot = is_boundary(j) ? &m.k_ib.data[interior_row(i) * nb + std::size_t(j)]
                                      : &m.k_ii.data[interior_row(i) * ni + interior_row(j)];
            const double t = s * val;
            *slot = *slot + t;
        }
    }
    tri_detail::condense(m, v);
}

template <int P>
void trans_set_vals_walked(TransElem& el, std::span<const double> x,
                           std::span<const double> fixed_vals, std::span<const double, 1> consts,
                           GroupForces& forces) {
    using namespace trans_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t ni = interior_count(P);
    const std::size_t nb = boundary_count(P, el.q);
    Dym u_b = tri_detail::column(tri_detail::gather(el.runs, x, fixed_vals, nb));
    if constexpr (ni == 0) {
        el.u_b = std::move(u_b);
        el.u_i = Dym{0, 1, {}};
    } else {
        Dym f_i{ni, 1, std::vector<double>(ni, 0.0)};
        ExMat& tape = tri_detail::group_tape(forces, el.group);
        eval_at_quad<P>(el.coords, tape);
        const double* f = tri_detail::source_row(tape.output(0), Q);
        const Geometry g = tri_detail::geometry(el.coords);
        const double s = g.adet * consts[0];
        const MyrVec<Q> w = MyrVec<Q>::from_slice(QuadRule<P>::W);
        Dym k_ib{ni, nb, std::vector<double>(ni * nb, 0.0)};
        Dym k_ii{ni, ni, std::vector<double>(ni * ni, 0.0)};
        auto rows = trans_basis<Q>(P, el.q, el.orient, QuadRule<P>::X, QuadRule<P>::T, g.jinv);
        while (auto fi = rows.next()) {
            if (is_boundary(fi->index)) continue;
            const std::size_t r = interior_row(fi->index);
            fi->value.mul_assign(w);
            fi->grad.mul_assign(w);
            f_i.data[r] = f_i.data[r] + g.adet * MyrVec<Q>::dot(fi->value, f);
            auto cols = trans_basis<Q>(P, el.q, el.orient, QuadRule<P>::X, QuadRule<P>::T, g.jinv);
            while (auto fj = cols.next()) {
                const double val = MyrVec2<Q>::dot(fi->grad, fj->grad, 0.0);
                double& slot = is_boundary(fj->index) ? k_ib.data[r * nb + std::size_t(fj->index)]
                                                      : k_ii.data[r * ni + interior_row(fj->index)];
                slot = slot + s * val;
            }
        }
        Dym::sub_mul(f_i, k_ib, u_b);
        Dym::cholesky(k_ii);
        Dym::cholesky_solve(k_ii, f_i);
        el.u_b = std::move(u_b);
        el.u_i = std::move(f_i);
    }
}

template <int P>
double trans_err_walked(const TransElem& el, ExMat& tape) {
    using namespace trans_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    eval_at_quad<P>(el.coords, tape);
    MyrVec<Q> uh;
    for (std::size_t i = 0; i < Q; ++i) uh[i] = 0.0;
    auto basis = trans_basis_values<Q>(P, el.q, el.orient, QuadRule<P>::X, QuadRule<P>::T);
    while (auto it = basis.next())
        uh.axpy(tri_detail::coefficient(el.u_b, el.u_i, it->index), it->value);
    const double* uref = tri_detail::source_row(tape.output(0), Q);
    const double area = tri_detail::area_factor(el.coords);
    uh.sub_assign(uref);
    uh.square();
    const MyrVec<Q> w = MyrVec<Q>::from_slice(QuadRule<P>::W);
    return area * MyrVec<Q>::dot(w, uh);
}

} // namespace tarvolix
