#pragma once
// Scalar references of the triangle kernels that every triangle kind shares, one point at a time,
// written from their rules rather than from the lane and table code they check:
//  - the element geometry (det from two rounded products, the inverse Jacobian scaled by one
//    rounded reciprocal, |det| as the area factor of the integrals and of the error);
//  - the map of the rule's collapsed points into the element (complements taken twice, the
//    vertex terms summed from zero by multiply-adds);
//  - the Bernstein walk as dual numbers in collapsed coordinates, with a row 0 of its own degree,
//    its reference derivatives and their map to x and y;
//  - the local numbering of a triangle of degree p whose edge (0,1) has degree q, and on top of
//    it the element system with static condensation, the interior recovery, the solution samples
//    and the squared error.
// Wherever a lane or row operation adds a product to a sum, lane i of n takes one fused
// multiply-add, except the lone last lane of an odd n, which rounds the product first. The sums
// over points and the dense steps are the entry-sweep references of ref_dym.h.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lacc/dofrun.h"
#include "lacc/dym.h"
#include "ref_dym.h"

namespace tarvolix::testing_ref {

/// Whether lane i of an n-lane multiply-add is fused: all but the lone last lane of an odd n.
inline bool fused_lane(std::size_t i, std::size_t n) {
    return n % 2 == 0 || i + 1 < n;
}

/// c + a·b, in one rounding when fused, else the product rounded and then the sum.
inline double mul_add(double a, double b, double c, bool fused) {
    if (fused) return std::fma(a, b, c);
    const double p = a * b;
    return c + p;
}

struct RefGeometry {
    double det;
    std::array<double, 4> jinv; ///< ∂ξ/∂x, ∂ξ/∂y, ∂η/∂x, ∂η/∂y
    double adet;
};

/// det = (y1 − y0)(x2 − x0) − (x1 − x0)(y2 − y0), each product rounded; the adjugate entries
/// times the rounded reciprocal 1/det.
inline RefGeometry ref_geometry(const std::array<double, 6>& c) {
    const double x0 = c[0], y0 = c[1], x1 = c[2], y1 = c[3], x2 = c[4], y2 = c[5];
    const double p1 = (y1 - y0) * (x2 - x0);
    const double p2 = (x1 - x0) * (y2 - y0);
    const double det = p1 - p2;
    const double r = 1.0 / det;
    return {det, {(y1 - y0) * r, (x0 - x1) * r, (y0 - y2) * r, (x2 - x0) * r}, std::fabs(det)};
}

/// Physical coordinates of the rule points (X, T): l0 = (1 − X)(1 − T), l1 = (1 − X)(1 − (1 − T)),
/// l2 = 1 − (1 − X), and x = ((0 + x0·l0) + x1·l1) + x2·l2 by multiply-adds, y likewise.
struct RefPoints {
    std::vector<double> x, y;
};
inline RefPoints ref_quad_points(const std::array<double, 6>& c, std::span<const double> X,
                                 std::span<const double> T) {
    const std::size_t n = X.size();
    RefPoints pts{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t q = 0; q < n; ++q) {
        const bool fz = fused_lane(q, n);
        double a = 1.0 - X[q];
        double b = 1.0 - T[q];
        const double l0 = a * b;
        b = 1.0 - b;
        const double l1 = a * b;
        a = 1.0 - a;
        const double l[3] = {l0, l1, a};
        double x = 0.0, y = 0.0;
        for (int k = 0; k < 3; ++k) {
            x = mul_add(c[2 * k], l[k], x, fz);
            y = mul_add(c[2 * k + 1], l[k], y, fz);
        }
        pts.x[q] = x;
        pts.y[q] = y;
    }
    return pts;
}

/// One lane of a dual number: value and derivative by the walk's own coordinate.
struct Dual {
    double v;
    double d;
};

/// Product rule: o.v·d rounded, then v·o.d added to it (fused unless `fused` is false); the
/// value last, so the derivative sees the old one.
inline void dual_mul(Dual& s, const Dual& o, bool fused) {
    const double t = o.v * s.d;
    s.d = mul_add(s.v, o.d, t, fused);
    s.v = s.v * o.v;
}

/// r = 1/v by a true division; d ← −((r·r)·d).
inline void dual_recip(Dual& s) {
    const double r = 1.0 / s.v;
    s.v = r;
    const double rr = r * r;
    s.d = -(rr * s.d);
}

/// The integer power by squaring: reciprocal first for n < 0; a square step takes
/// d ← (v + v)·d, v ← v·v; an odd step saves a copy, raises to n − 1 and multiplies by the copy.
inline void dual_powi(Dual& s, std::int32_t n, bool fused) {
    for (;;) {
        if (n < 0) {
            dual_recip(s);
            n = -n;
        } else if (n == 0) {
            s = {1.0, 0.0};
            return;
        } else if (n == 1) {
            return;
        } else if (n % 2 == 0) {
            s.d = (s.v + s.v) * s.d;
            s.v = s.v * s.v;
            n /= 2;
        } else {
            const Dual copy = s;
            dual_powi(s, n - 1, fused);
            dual_mul(s, copy, fused);
            return;
        }
    }
}

/// The univariate Bernstein recurrence at one coordinate x: B(n, 0) = (1 − x)^n, then
/// B(n, k + 1) = (B(n, k)·ratio)·((n − k)/(k + 1)), ratio = x·(1/(1 − x)), all as duals.
struct RefIter {
    double x;
    Dual ratio{};
    Dual current{};
    std::int32_t count = 0;
    std::int32_t degree = 0;

    void restart(std::int32_t n, bool fused) {
        count = 0;
        degree = n;
        ratio = {x, 1.0};
        current = {1.0 - x, -1.0};
        Dual inv = current;
        dual_recip(inv);
        dual_mul(ratio, inv, fused);
        dual_powi(current, n, fused);
    }

    /// Position class and value of the next function; false once the count passes the degree.
    bool next(int& cls, Dual& value, bool fused) {
        const std::int32_t k = count, n = degree;
        if (k > n) return false;
        cls = k == 0 ? 0 : (k < n ? 1 : 2);
        value = current;
        dual_mul(current, ratio, fused);
        const double f = double(n - k) / (double(k) + 1.0);
        current.v = current.v * f;
        current.d = current.d * f;
        count = k + 1;
        return true;
    }
};

/// One function of the triangle walk at one point: its kind, value and derivatives by ξ and η.
struct RefFn {
    std::int32_t kind;
    double value;
    double dxi;
    double deta;
};

/// The triangle walk of degree p at the collapsed point (u, t), rows over u, in each row over t;
/// row 0 has degree d0, and the inner walk restarts at (outer degree − 1) the first time when
/// `first` is set, else one below its previous degree. ∂/∂η = (Bi′·Bo)·(1/(1 − u)) and
/// ∂/∂ξ = round(Bo′·Bi) + t·∂/∂η, the latter a multiply-add.
inline std::vector<RefFn> ref_walk(std::int32_t p, std::int32_t d0, bool first, double u, double t,
                                   bool fused) {
    static constexpr std::int32_t kinds[3][3] = {{0, 3, 1}, {4, 6, 5}, {2, 6, 6}};
    RefIter outer{u}, inner{t};
    outer.restart(p, fused);
    inner.restart(d0, fused);
    const double r = 1.0 / (1.0 - u);
    std::vector<RefFn> out;
    for (;;) {
        int c;
        Dual bi;
        if (inner.next(c, bi, fused)) {
            const std::int32_t i = outer.count;
            const int o = i == 0 ? 0 : (i < outer.degree ? 1 : 2);
            const Dual& bo = outer.current;
            RefFn fn;
            fn.kind = kinds[o][c];
            fn.value = bo.v * bi.v;
            const double e = bi.d * bo.v;
            fn.deta = e * r;
            const double g = bo.d * bi.v;
            fn.dxi = mul_add(t, fn.deta, g, fused);
            out.push_back(fn);
            continue;
        }
        int oc;
        Dual skipped;
        if (!outer.next(oc, skipped, fused)) return out;
        inner.restart(first ? outer.degree - 1 : inner.degree - 1, fused);
        first = false;
    }
}

/// A triangle of degree p whose edge (0,1) has degree q, which is also the degree of row 0 of
/// its walk (q = p on a uniform triangle), and whether the edges (0,2) and (1,2) number their
/// functions downwards.
struct RefLayout {
    std::int32_t p;
    std::int32_t q;
    bool down02;
    bool down12;

    std::size_t boundary() const { return std::size_t(q + 2 * p); }
    std::size_t interior() const { return std::size_t((p - 1) * (p - 2) / 2); }
};

/// The uniform triangle of degree p: every edge of degree p, every run upwards.
inline RefLayout uniform_layout(std::int32_t p) {
    return RefLayout{p, p, false, false};
}

/// Local numbers by kind: the vertices 0, 1, 2; the edge (0,1) 3 … q + 1 up from vertex 0; the
/// edges (0,2) and (1,2) q + 2 … q + p and q + p + 1 … q + 2p − 1, each run up or down as the
/// layout says; the interior functions −1, −2, … in walk order.
struct RefNumbering {
    std::int32_t c3, c4, c5, c6;
    bool down4, down5;

    explicit RefNumbering(const RefLayout& k)
        : c3(3), c4(k.down02 ? k.q + k.p : k.q + 2),
          c5(k.down12 ? k.q + 2 * k.p - 1 : k.q + k.p + 1), c6(-1), down4(k.down02),
          down5(k.down12) {}
    /// The uniform numbering of degree p.
    explicit RefNumbering(std::int32_t p) : RefNumbering(uniform_layout(p)) {}

    std::int32_t operator()(std::int32_t kind) {
        switch (kind) {
        case 3:
            return c3++;
        case 4:
            return down4 ? c4-- : c4++;
        case 5:
            return down5 ? c5-- : c5++;
        case 6:
            return c6--;
        default:
            return kind;
        }
    }
};

/// One basis function at the rule points: its local number, values and physical gradient.
struct RefBasisFn {
    std::int32_t index;
    Vec value, gx, gy;
};

/// The basis of the layout at the collapsed points (X, T) in walk order, the first-row flag set.
/// Each gradient component from zero, the ∂/∂ξ term and then the ∂/∂η term added by
/// multiply-adds.
inline std::vector<RefBasisFn> ref_basis(const RefLayout& k, std::span<const double> X,
                                         std::span<const double> T,
                                         const std::array<double, 4>& jinv) {
    const std::size_t n = X.size();
    std::vector<RefBasisFn> b;
    for (std::size_t q = 0; q < n; ++q) {
        const bool fz = fused_lane(q, n);
        const std::vector<RefFn> fns = ref_walk(k.p, k.q, true, X[q], T[q], fz);
        if (q == 0) {
            RefNumbering number(k);
            for (const RefFn& fn : fns) b.push_back({number(fn.kind), Vec(n), Vec(n), Vec(n)});
        }
        for (std::size_t a = 0; a < fns.size(); ++a) {
            b[a].value[q] = fns[a].value;
            b[a].gx[q] = mul_add(jinv[2], fns[a].deta, mul_add(jinv[0], fns[a].dxi, 0.0, fz), fz);
            b[a].gy[q] = mul_add(jinv[3], fns[a].deta, mul_add(jinv[1], fns[a].dxi, 0.0, fz), fz);
        }
    }
    return b;
}

/// The six element blocks; column vectors as n × 1.
struct RefSystem {
    Dym k_bb, k_bi, k_ib, k_ii, f_b, f_i;
};

inline Dym zeros(std::size_t rows, std::size_t cols) {
    return Dym{rows, cols, std::vector<double>(rows * cols, 0.0)};
}

/// The uncondensed element system over the rule (X, T, W) with the source values f at its
/// points: load |det|·dot(W·φi, f), stiffness (|det|·c)·((0 + dot(W·∂xφi, ∂xφj)) +
/// dot(W·∂yφi, ∂yφj)), each added as a product then a sum onto its cleared entry, for every
/// ordered pair of the walk.
inline RefSystem ref_element_system(const RefLayout& k, std::span<const double> X,
                                    std::span<const double> T, std::span<const double> W,
                                    const std::array<double, 6>& coords, double c,
                                    const std::vector<double>& f) {
    const std::size_t nb = k.boundary(), ni = k.interior();
    const std::size_t n = X.size();
    RefSystem s{zeros(nb, nb), zeros(nb, ni), zeros(ni, nb),
                zeros(ni, ni), zeros(nb, 1),  zeros(ni, 1)};
    const RefGeometry g = ref_geometry(coords);
    // Every walk of the basis gives the same bits, so one serves the rows and the columns.
    const std::vector<RefBasisFn> b = ref_basis(k, X, T, g.jinv);
    const double sc = g.adet * c;
    const auto row = [](std::int32_t i) { return std::size_t(i >= 0 ? i : -i - 1); };
    const auto at = [](Dym& m, std::size_t r, std::size_t col) -> double& {
        return m.data[r * m.cols + col];
    };
    std::vector<double> wphi(n), wgx(n), wgy(n);
    for (const RefBasisFn& fa : b) {
        for (std::size_t q = 0; q < n; ++q) {
            wphi[q] = fa.value[q] * W[q];
            wgx[q] = fa.gx[q] * W[q];
            wgy[q] = fa.gy[q] * W[q];
        }
        const double load = g.adet * ref_dot(wphi.data(), f.data(), n);
        const std::int32_t i = fa.index;
        double& fl = at(i >= 0 ? s.f_b : s.f_i, row(i), 0);
        fl = fl + load;
        for (const RefBasisFn& fe : b) {
            double v = 0.0;
            v = v + ref_dot(wgx.data(), fe.gx.data(), n);
            v = v + ref_dot(wgy.data(), fe.gy.data(), n);
            const double t = sc * v;
            const std::int32_t j = fe.index;
            double& kij = at(i >= 0 ? (j >= 0 ? s.k_bb : s.k_bi) : (j >= 0 ? s.k_ib : s.k_ii),
                             row(i), row(j));
            kij = kij + t;
        }
    }
    return s;
}

/// Static condensation in place: K_ii → its factor, K_ib → K_ii⁻¹·K_ib, f_i → K_ii⁻¹·f_i, then
/// K_bb − K_bi·(K_ii⁻¹·K_ib) and f_b − K_bi·(K_ii⁻¹·f_i).
inline void ref_condense(RefSystem& s) {
    if (s.k_ii.data.empty()) return;
    ref_cholesky(s.k_ii);
    ref_solve_mat(s.k_ii, s.k_ib);
    ref_solve(s.k_ii, s.f_i.data);
    ref_sub_mul(s.k_bb, s.k_bi, s.k_ib);
    ref_sub_mul(s.f_b, s.k_bi, s.f_i);
}

/// The boundary coefficients along the runs: free d from x[d], prescribed −k from fixed[k].
inline Vec ref_gather(std::span<const DofRun> runs, std::span<const double> x,
                      std::span<const double> fixed) {
    Vec out;
    for (const DofRun& r : runs)
        for (std::int32_t i = 0; i < r.count; ++i) {
            const std::int32_t d = r.first >= 0 ? r.first + i : r.first - i;
            out.push_back(d >= 0 ? x[std::size_t(d)] : fixed[std::size_t(-d)]);
        }
    return out;
}

/// The interior coefficients: f_i − K_ib·u_b with the unfactored K_ib, then K_ii factored afresh
/// and solved once. The interior rows are those of the element system (the same sums onto zero).
inline Vec ref_recover_interior(const RefLayout& k, std::span<const double> X,
                                std::span<const double> T, std::span<const double> W,
                                const std::array<double, 6>& coords, double c,
                                const std::vector<double>& f, const Vec& u_b) {
    if (k.interior() == 0) return {};
    RefSystem s = ref_element_system(k, X, T, W, coords, c, f);
    ref_sub_mul(s.f_i, s.k_ib, Dym{u_b.size(), 1, u_b});
    ref_cholesky(s.k_ii);
    ref_solve(s.k_ii, s.f_i.data);
    return s.f_i.data;
}

inline double ref_coefficient(const Vec& u_b, const Vec& u_i, std::int32_t k) {
    return k >= 0 ? u_b[std::size_t(k)] : u_i[std::size_t(-k - 1)];
}

/// Samples at the collapsed points (X, T): the vertices weighted by the degree-1 walk, then the
/// coefficients times the walk of the layout with the given first-row flag, each summed from
/// zero in walk order by the row multiply-add over n entries.
struct RefSamples {
    Vec x, y, u;
};
inline RefSamples ref_samples(const RefLayout& k, bool first, const std::array<double, 6>& coords,
                              const Vec& u_b, const Vec& u_i, std::span<const double> X,
                              std::span<const double> T) {
    const std::size_t n = X.size();
    RefSamples s{Vec(n, 0.0), Vec(n, 0.0), Vec(n, 0.0)};
    for (std::size_t q = 0; q < n; ++q) {
        const bool fz = fused_lane(q, n);
        const std::vector<RefFn> geo = ref_walk(1, 1, false, X[q], T[q], fz);
        for (int v = 0; v < 3; ++v) {
            s.x[q] = mul_add(coords[2 * v], geo[std::size_t(v)].value, s.x[q], fz);
            s.y[q] = mul_add(coords[2 * v + 1], geo[std::size_t(v)].value, s.y[q], fz);
        }
        RefNumbering number(k);
        for (const RefFn& fn : ref_walk(k.p, k.q, first, X[q], T[q], fz))
            s.u[q] = mul_add(ref_coefficient(u_b, u_i, number(fn.kind)), fn.value, s.u[q], fz);
    }
    return s;
}

/// The element's squared error against u_ref at the rule points: u_h summed in walk order by
/// multiply-adds (first-row flag set), (u_h − u_ref)² per point, the dot with the weights first,
/// |det| last.
inline double ref_squared_error(const RefLayout& k, std::span<const double> X,
                                std::span<const double> T, std::span<const double> W,
                                const std::array<double, 6>& coords, const Vec& u_b, const Vec& u_i,
                                const std::vector<double>& u_ref) {
    const std::size_t n = X.size();
    Vec e(n);
    for (std::size_t q = 0; q < n; ++q) {
        const bool fz = fused_lane(q, n);
        RefNumbering number(k);
        double uh = 0.0;
        for (const RefFn& fn : ref_walk(k.p, k.q, true, X[q], T[q], fz))
            uh = mul_add(ref_coefficient(u_b, u_i, number(fn.kind)), fn.value, uh, fz);
        const double d = uh - u_ref[q];
        e[q] = d * d;
    }
    const double sum = ref_dot(W.data(), e.data(), n);
    return ref_geometry(coords).adet * sum;
}

} // namespace tarvolix::testing_ref
