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

} // namespace tarvolix::tri_detail

namespace tarvolix {

template <int P>
void tri_assemble(const TriElem& el, ElemMats& mats, ElemVecs& vecs,
                  std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    ExMat& tape = group_tape(forces, el.group);
    eval_at_quad<P>(el.coords, tape);
    const double* f = source_row(tape.output(0), Q);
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
    Dym u_b = column(gather(el.runs, x, fixed_vals, nb));
    if constexpr (ni == 0) {
        el.u_b = std::move(u_b);
        el.u_i = Dym{0, 1, {}};
    } else {
        ExMat& tape = group_tape(forces, el.group);
        eval_at_quad<P>(el.coords, tape);
        const double* f = source_row(tape.output(0), Q);
        Dym f_i, k_ib, k_ii;
        interior_system<Q>(uniform_table<P>(), QuadRule<P>::W, geometry(el.coords), nb, ni,
                           consts[0], f, f_i, k_ib, k_ii);
        Dym::sub_mul(f_i, k_ib, u_b);
        Dym::cholesky(k_ii);
        Dym::cholesky_solve(k_ii, f_i);
        el.u_b = std::move(u_b);
        el.u_i = std::move(f_i);
    }
}

template <int P>
DispSamples tri_plot_disp(const TriElem& el, std::span<const double> X, std::span<const double> T) {
    using namespace tri_detail;
    // The points come in (X, T) pairs; a T shorter than X would be read past its end.
    if (T.size() != X.size()) [[unlikely]]
        fail("wrong length!");
    const std::size_t n = X.size();
    DispSamples out;
    out.x = Dym{1, n, std::vector<double>(n, 0.0)};
    out.y = Dym{1, n, std::vector<double>(n, 0.0)};
    {
        // The vertices weighted by their degree-1 functions, in vertex order.
        auto walk = BernsteinTri<Dym>::make(X, T, 1, 1, false);
        for (std::size_t k = 0; k < 3; ++k) {
            auto item = walk.next();
            add_scaled(out.x, el.coords[2 * k], item->value);
            add_scaled(out.y, el.coords[2 * k + 1], item->value);
        }
    }
    out.u = Dym{1, n, std::vector<double>(n, 0.0)};
    auto walk = BernsteinTri<Dym>::make(X, T, P, P, false);
    UniformNumbering number(P);
    while (auto item = walk.next()) {
        const double c = coefficient(el.u_b, el.u_i, number(item->kind));
        add_scaled(out.u, c, item->value);
    }
    return out;
}

template <int P>
double tri_err(const TriElem& el, ExMat& tape) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    eval_at_quad<P>(el.coords, tape);
    MyrVec<Q> uh = expand<Q>(uniform_table<P>(),
                             [&](std::int32_t k) { return coefficient(el.u_b, el.u_i, k); });
    const double* uref = source_row(tape.output(0), Q);
    const double area = area_factor(el.coords);
    uh.sub_assign(uref);
    uh.square();
    return area * lanes::dot<Q>(QuadRule<P>::W.data(), uh.lanes);
}

// The walk-per-row formulation, function by function as the basis yields them.

template <int P>
void tri_assemble_walked(const TriElem& el, ElemMats& m, ElemVecs& v,
                         std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t nb = boundary_count(P);
    constexpr std::size_t ni = interior_count(P);
    ExMat& tape = group_tape(forces, el.group);
    eval_at_quad<P>(el.coords, tape);
    const double* f = source_row(tape.output(0), Q);
    const Geometry g = geometry(el.coords);
    reshape(m.k_bb, nb, nb);
    reshape(m.k_bi, nb, ni);
    reshape(m.k_ib, ni, nb);
    reshape(m.k_ii, ni, ni);
    reshape(v.f_b, nb, 1);
    reshape(v.f_i, ni, 1);
    const double s = g.adet * consts[0];
    const MyrVec<Q> w = MyrVec<Q>::from_slice(QuadRule<P>::W);
    auto rows = TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, g.jinv);
    while (auto fi = rows.next()) {
        fi->value.mul_assign(w);
        fi->grad.mul_assign(w);
        const double l = g.adet * MyrVec<Q>::dot(fi->value, f);
        const std::int32_t i = fi->index;
        double& li = is_boundary(i) ? v.f_b.data[std::size_t(i)] : v.f_i.data[interior_row(i)];
        li = li + l;
        auto cols = TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, g.jinv);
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
    condense(m, v);
}

template <int P>
void tri_set_vals_walked(TriElem& el, std::span<const double> x, std::span<const double> fixed_vals,
                         std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t nb = boundary_count(P);
    constexpr std::size_t ni = interior_count(P);
    Dym u_b = column(gather(el.runs, x, fixed_vals, nb));
    if constexpr (ni == 0) {
        el.u_b = std::move(u_b);
        el.u_i = Dym{0, 1, {}};
    } else {
        Dym f_i{ni, 1, std::vector<double>(ni, 0.0)};
        ExMat& tape = group_tape(forces, el.group);
        eval_at_quad<P>(el.coords, tape);
        const double* f = source_row(tape.output(0), Q);
        const Geometry g = geometry(el.coords);
        const double s = g.adet * consts[0];
        const MyrVec<Q> w = MyrVec<Q>::from_slice(QuadRule<P>::W);
        Dym k_ib{ni, nb, std::vector<double>(ni * nb, 0.0)};
        Dym k_ii{ni, ni, std::vector<double>(ni * ni, 0.0)};
        auto rows = TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, g.jinv);
        while (auto fi = rows.next()) {
            if (is_boundary(fi->index)) continue;
            const std::size_t r = interior_row(fi->index);
            fi->value.mul_assign(w);
            fi->grad.mul_assign(w);
            f_i.data[r] = g.adet * MyrVec<Q>::dot(fi->value, f) + f_i.data[r];
            auto cols = TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, g.jinv);
            while (auto fj = cols.next()) {
                const double val = MyrVec2<Q>::dot(fi->grad, fj->grad, 0.0);
                double& slot = is_boundary(fj->index) ? k_ib.data[r * nb + std::size_t(fj->index)]
                                                      : k_ii.data[r * ni + interior_row(fj->index)];
                slot = s * val + slot;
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
double tri_err_walked(const TriElem& el, ExMat& tape) {
    using namespace tri_detail;
    constexpr std::size_t Q = QuadRule<P>::Q;
    eval_at_quad<P>(el.coords, tape);
    MyrVec<Q> uh;
    for (std::size_t i = 0; i < Q; ++i) uh[i] = 0.0;
    auto basis = TriBasis<Q>::new_values(P, QuadRule<P>::X, QuadRule<P>::T);
    while (auto it = basis.next()) uh.axpy(coefficient(el.u_b, el.u_i, it->index), it->value);
    const double* uref = source_row(tape.output(0), Q);
    const double area = area_factor(el.coords);
    uh.sub_assign(uref);
    uh.square();
    const MyrVec<Q> w = MyrVec<Q>::from_slice(QuadRule<P>::W);
    return area * MyrVec<Q>::dot(w, uh);
}

} // namespace tarvolix
