#pragma once
/// Bodies of the transition triangle kernels, one instance per degree P (2..20). Included only
/// by the per-degree instantiation units and by tests and benchmarks.
///
/// A transition triangle integrates with the rule of its degree P whatever q is. Its basis at
/// the rule points depends on q (row 0) and not on the element, so it is walked once per (P, q)
/// and kept in a table; the orientation code only permutes the local numbers, so the table
/// holds the numbers of all three codes. Per element only the map to x and y, the weighting and
/// the sums over the points remain, rounded exactly as the walk-per-row formulation rounds them
/// (the `*_walked` kernels below), so both give the same bits.

#include "elems/bern_dym.h"
#include "elems/elem.h"
#include "elems/kernels.h"
#include "elems/quad.h"
#include "elems/trans_basis.h"
#include "elems/tri_impl.h"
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

using tri_detail::Geometry;
using tri_detail::interior_row;
using tri_detail::is_boundary;
using tri_detail::padded;
using tri_detail::round_up;

/// Largest q-edge degree: the edge powers of a mesh are 1..20.
inline constexpr std::int32_t max_q = 20;

constexpr std::size_t interior_count(int P) {
    return std::size_t((P - 1) * (P - 2) / 2);
}
constexpr std::size_t function_count(int P, std::int32_t q) {
    return std::size_t(q) + 1 + std::size_t(P * (P + 1) / 2);
}

/// The element's q, refused outside the range the per-q tables cover. A q the mesh cannot hold
/// (edge powers are 1..20) would otherwise give blocks and numbers that disagree with its runs.
inline void check_q(std::int32_t q) {
    if (q < 1 || q > max_q) [[unlikely]]
        fail("transition edge degree out of range 1..20");
}

/// Which of the three numberings `orient` selects: 0 and 1 as given, anything else as 2.
inline std::size_t orient_slot(std::int32_t orient) {
    return orient == 0 ? 0 : orient == 1 ? 1 : 2;
}

/// The basis of degree P with q-edge degree q at the rule points, in walk order: the local
/// numbers under each orientation code, the value and the derivatives by ξ and η, each row
/// padded with zeros to `S` lanes.
template <int P>
struct TransTable {
    static constexpr std::size_t Q = QuadRule<P>::Q;
    static constexpr std::size_t S = padded(Q);

    std::int32_t q = 0;
    std::size_t nf = 0;
    std::array<std::vector<std::int32_t>, 3> index;
    std::vector<double> value; ///< nf × S
    std::vector<double> du;    ///< nf × S
    std::vector<double> dv;    ///< nf × S

    /// The table of q (1..20), built on first use by one walk of the gradient form.
    static const TransTable& get(std::int32_t q) {
        check_q(q);
        static std::array<std::once_flag, max_q + 1> once;
        static std::array<std::unique_ptr<const TransTable>, max_q + 1> tables;
        const std::size_t k = std::size_t(q);
        std::call_once(once[k], [&] { tables[k] = std::make_unique<const TransTable>(build(q)); });
        return *tables[k];
    }

  private:
    static TransTable build(std::int32_t q) {
        TransTable t;
        t.q = q;
        t.nf = function_count(P, q);
        t.value.assign(t.nf * S, 0.0);
        t.du.assign(t.nf * S, 0.0);
        t.dv.assign(t.nf * S, 0.0);
        std::vector<NodeKind> kinds(t.nf);
        // The identity stands in for the element map: only the reference derivatives are kept.
        const std::array<double, 4> unit{1.0, 0.0, 0.0, 1.0};
        auto basis = trans_basis<Q>(P, q, 0, QuadRule<P>::X, QuadRule<P>::T, unit);
        typename TransBasis<Q>::Walk::Item w;
        std::size_t a = 0;
        while (basis.bernstein.next(w)) {
            kinds[a] = w.kind;
            std::memcpy(&t.value[a * S], w.value.lanes, Q * sizeof(double));
            std::memcpy(&t.du[a * S], w.du.lanes, Q * sizeof(double));
            std::memcpy(&t.dv[a * S], w.dv.lanes, Q * sizeof(double));
            ++a;
        }
        for (std::int32_t o = 0; o < 3; ++o) {
            TransNumbering number(P, q, o);
            auto& idx = t.index[std::size_t(o)];
            idx.resize(t.nf);
            for (std::size_t b = 0; b < t.nf; ++b) idx[b] = number(kinds[b]);
        }
        return t;
    }
};

/// A basis at the rule points as the kernels read it: nf functions in walk order, each with its
/// local number and rows of `stride` doubles of values and reference derivatives.
struct BasisRows {
    std::size_t nf;
    std::size_t stride;
    const std::int32_t* index;
    const double* value;
    const double* du;
    const double* dv;
};

template <int P>
BasisRows rows_of(const TransTable<P>& tab, std::int32_t orient) {
    return BasisRows{tab.nf,           TransTable<P>::S, tab.index[orient_slot(orient)].data(),
                     tab.value.data(), tab.du.data(),    tab.dv.data()};
}

/// The element's gradients at the rule points, plain and weighted, and its weighted values.
/// The plain gradients cover every function; the weighted tables the selected row functions,
/// in walk order. All rows are padded to whole tiles of `gradient_products`.
template <int P>
struct Points {
    static constexpr std::size_t Q = QuadRule<P>::Q;
    static constexpr std::size_t S = padded(Q);

    double* gx;
    double* gy;
    double* wgx;
    double* wgy;
    double* wphi;
    std::size_t nrows;
    std::size_t nb_rows_padded;
    std::size_t na_rows_padded;

    template <class Select>
    static Points make(const BasisRows& rows, const std::array<double, 4>& jinv, Select&& selected,
                       std::size_t nsel) {
        Points e{};
        e.nb_rows_padded = round_up(rows.nf, tri_detail::tile_cols);
        e.na_rows_padded = round_up(nsel, tri_detail::tile_rows);
        e.nrows = nsel;
        const std::size_t total = (2 * e.nb_rows_padded + 3 * e.na_rows_padded) * S;
        double* base = tri_detail::scratch().get(total);
        std::memset(base, 0, total * sizeof(double));
        e.gx = base;
        e.gy = e.gx + e.nb_rows_padded * S;
        e.wgx = e.gy + e.nb_rows_padded * S;
        e.wgy = e.wgx + e.na_rows_padded * S;
        e.wphi = e.wgy + e.na_rows_padded * S;
        const double* w = QuadRule<P>::W.data();
        const MyrVec<Q> wv = MyrVec<Q>::from_slice(QuadRule<P>::W);
        std::size_t r = 0;
        for (std::size_t a = 0; a < rows.nf; ++a) {
            MyrVec2<Q> g;
            std::memcpy(g.x.lanes, rows.du + a * rows.stride, Q * sizeof(double));
            std::memcpy(g.y.lanes, rows.dv + a * rows.stride, Q * sizeof(double));
            g.transform(jinv);
            std::memcpy(e.gx + a * S, g.x.lanes, Q * sizeof(double));
            std::memcpy(e.gy + a * S, g.y.lanes, Q * sizeof(double));
            if (!selected(a)) continue;
            g.mul_assign(wv);
            std::memcpy(e.wgx + r * S, g.x.lanes, Q * sizeof(double));
            std::memcpy(e.wgy + r * S, g.y.lanes, Q * sizeof(double));
            double* wp = e.wphi + r * S;
            std::memcpy(wp, rows.value + a * rows.stride, Q * sizeof(double));
            lanes::mul<Q>(wp, w);
            ++r;
        }
        return e;
    }
};

/// The element blocks and loads, uncondensed, for nb boundary and ni interior functions.
template <int P>
void element_system(const Geometry& g, const BasisRows& rows, std::size_t nb, std::size_t ni,
                    ElemMats& m, ElemVecs& v, double c, const double* f) {
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t S = padded(Q);
    tri_detail::reshape(m.k_bb, nb, nb);
    tri_detail::reshape(m.k_bi, nb, ni);
    tri_detail::reshape(m.k_ib, ni, nb);
    tri_detail::reshape(m.k_ii, ni, ni);
    tri_detail::reshape(v.f_b, nb, 1);
    tri_detail::reshape(v.f_i, ni, 1);
    const double s = g.adet * c;
    const std::size_t nf = rows.nf;
    const std::int32_t* index = rows.index;

    const auto pts = Points<P>::make(
        rows, g.jinv, [](std::size_t) { return true; }, nf);

    for (std::size_t a = 0; a < nf; ++a) {
        const double l = g.adet * lanes::dot<Q>(pts.wphi + a * S, f);
        const std::int32_t k = index[a];
        double& slot = is_boundary(k) ? v.f_b.data[std::size_t(k)] : v.f_i.data[interior_row(k)];
        slot = slot + l;
    }

    double* kbb = m.k_bb.data.data();
    double* kbi = m.k_bi.data.data();
    double* kib = m.k_ib.data.data();
    double* kii = m.k_ii.data.data();
    tri_detail::gradient_products<Q>(
        pts.wgx, pts.wgy, pts.na_rows_padded, pts.gx, pts.gy, pts.nb_rows_padded, S,
        [&](std::size_t a, std::size_t b, double val) {
            if (a >= nf || b >= nf) return;
            const std::int32_t i = index[a];
            const std::int32_t j = index[b];
            double* slot;
            if (is_boundary(i))
                slot = is_boundary(j) ? &kbb[std::size_t(i) * nb + std::size_t(j)]
                                      : &kbi[std::size_t(i) * ni + interior_row(j)];
            else
                slot = is_boundary(j) ? &kib[interior_row(i) * nb + std::size_t(j)]
                                      : &kii[interior_row(i) * ni + interior_row(j)];
            const double t = s * val;
            *slot = *slot + t;
        });
}

/// The interior rows of the element system against every function: the load f_i (ni × 1),
/// K_ib (ni × nb) and K_ii (ni × ni), all zero on entry.
template <int P>
void interior_system(const Geometry& g, const BasisRows& rows, std::size_t nb, std::size_t ni,
                     double c, const double* f, Dym& f_i, Dym& k_ib, Dym& k_ii) {
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t S = padded(Q);
    const std::size_t nf = rows.nf;
    const std::int32_t* index = rows.index;
    const double s = g.adet * c;
    // Row functions: the interior ones, in walk order.
    std::vector<std::int32_t> row_index;
    row_index.reserve(ni);
    for (std::size_t a = 0; a < nf; ++a)
        if (!is_boundary(index[a])) row_index.push_back(index[a]);
    const auto pts = Points<P>::make(
        rows, g.jinv, [&](std::size_t a) { return !is_boundary(index[a]); }, row_index.size());
    for (std::size_t r = 0; r < row_index.size(); ++r) {
        const double l = g.adet * lanes::dot<Q>(pts.wphi + r * S, f);
        double& slot = f_i.data[interior_row(row_index[r])];
        slot = slot + l;
    }
    tri_detail::gradient_products<Q>(pts.wgx, pts.wgy, pts.na_rows_padded, pts.gx, pts.gy,
                                     pts.nb_rows_padded, S,
                                     [&](std::size_t a, std::size_t b, double v) {
                                         if (a >= row_index.size() || b >= nf) return;
                                         const std::size_t r = interior_row(row_index[a]);
                                         const std::int32_t j = index[b];
                                         double& slot = is_boundary(j)
                                                            ? k_ib.data[r * nb + std::size_t(j)]
                                                            : k_ii.data[r * ni + interior_row(j)];
                                         const double t = s * v;
                                         slot = slot + t;
                                     });
}

/// nb = q + 2P in 32-bit arithmetic; a negative count cannot size the coefficients.
inline std::size_t boundary_count(std::int32_t P, std::int32_t q) {
    const std::int64_t nb = std::int64_t(q) + 2 * std::int64_t(P);
    if (nb < 0 || nb > INT32_MAX) [[unlikely]]
        fail("capacity overflow");
    return std::size_t(nb);
}

/// Coefficient of local number k, its position tested against the data it is read from.
inline double coefficient(const TransElem& el, std::int32_t k) {
    const Dym& src = is_boundary(k) ? el.u_b : el.u_i;
    const std::uint64_t row = is_boundary(k) ? std::uint64_t(k) : interior_row(k);
    const std::uint64_t pos = row * src.cols;
    check_index(pos, src.data.size());
    return src.data[pos];
}

/// |det| from two separately rounded products, the area factor of the error integral.
inline double area_factor(const std::array<double, 6>& c) {
    const double a1 = (c[3] - c[1]) * (c[4] - c[0]);
    const double a2 = (c[2] - c[0]) * (c[5] - c[1]);
    return std::fabs(a1 - a2);
}

} // namespace tarvolix::trans_detail

namespace tarvolix {

template <int P>
void trans_assemble(const TransElem& el, ElemMats& mats, ElemVecs& vecs,
                    std::span<const double, 1> consts, GroupForces& forces) {
    using namespace trans_detail;
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    const TransTable<P>& tab = TransTable<P>::get(el.q);
    const Geometry g = tri_detail::geometry(el.coords);
    ExMat& tape = tri_detail::group_tape(forces, el.group);
    eval_at_quad<P>(el.coords, tape);
    const double* f = tri_detail::source_row(tape.output(0), QuadRule<P>::Q);
    element_system<P>(g, rows_of(tab, el.orient), boundary_count(P, el.q), interior_count(P), mats,
                      vecs, consts[0], f);
    tri_detail::condense(mats, vecs);
}

template <int P>
void trans_set_vals(TransElem& el, std::span<const double> x, std::span<const double> fixed_vals,
                    std::span<const double, 1> consts, GroupForces& forces) {
    using namespace trans_detail;
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    constexpr std::size_t ni = interior_count(P);
    const std::size_t nb = boundary_count(P, el.q);
    // Before anything is sized by nb: a q no mesh edge can carry is refused, not gathered for.
    check_q(el.q);
    Dym u_b = tri_detail::column(tri_detail::gather(el.runs, x, fixed_vals, nb));
    if constexpr (ni == 0) {
        // Gathering is all there is: the constant and the group are not looked at.
        el.u_b = std::move(u_b);
        el.u_i = Dym{0, 1, {}};
    } else {
        const TransTable<P>& tab = TransTable<P>::get(el.q);
        Dym f_i{ni, 1, std::vector<double>(ni, 0.0)};
        ExMat& tape = tri_detail::group_tape(forces, el.group);
        eval_at_quad<P>(el.coords, tape);
        const double* f = tri_detail::source_row(tape.output(0), QuadRule<P>::Q);
        const Geometry g = tri_detail::geometry(el.coords);
        Dym k_ib{ni, nb, std::vector<double>(ni * nb, 0.0)};
        Dym k_ii{ni, ni, std::vector<double>(ni * ni, 0.0)};
        interior_system<P>(g, rows_of(tab, el.orient), nb, ni, consts[0], f, f_i, k_ib, k_ii);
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
        const double c = coefficient(el, number(item->kind));
        add_scaled(out.u, c, item->value);
    }
    return out;
}

template <int P>
double trans_err(const TransElem& el, ExMat& tape) {
    using namespace trans_detail;
    static_assert(P >= 2 && P <= 20, "transition triangles have degree 2..20");
    constexpr std::size_t Q = QuadRule<P>::Q;
    constexpr std::size_t S = TransTable<P>::S;
    const TransTable<P>& tab = TransTable<P>::get(el.q);
    eval_at_quad<P>(el.coords, tape);
    const std::int32_t* index = tab.index[orient_slot(el.orient)].data();
    MyrVec<Q> uh;
    for (std::size_t i = 0; i < Q; ++i) uh[i] = 0.0;
    for (std::size_t a = 0; a < tab.nf; ++a) uh.axpy(coefficient(el, index[a]), &tab.value[a * S]);
    const double* uref = tri_detail::source_row(tape.output(0), Q);
    const double area = area_factor(el.coords);
    uh.sub_assign(uref);
    uh.square();
    const double sum = lanes::dot<Q>(QuadRule<P>::W.data(), uh.lanes);
    return area * sum;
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
    while (auto it = basis.next()) uh.axpy(coefficient(el, it->index), it->value);
    const double* uref = tri_detail::source_row(tape.output(0), Q);
    const double area = area_factor(el.coords);
    uh.sub_assign(uref);
    uh.square();
    const MyrVec<Q> w = MyrVec<Q>::from_slice(QuadRule<P>::W);
    return area * MyrVec<Q>::dot(w, uh);
}

} // namespace tarvolix
