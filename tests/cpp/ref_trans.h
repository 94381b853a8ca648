#pragma once
// A scalar emulation of the transition triangle kernels, written from their rules with the
// degree P, the q-edge degree q and the orientation code as run-time values: the geometry, the
// Bernstein walk with its dual-number derivatives, the local numbering, the source at the mapped
// rule points, the element system and its condensation, the coefficient recovery, the sampling
// and the squared error. Every operation is a plain scalar one, rounded once, with every fused
// multiply-add written out; a lane count's lone last lane (odd counts) rounds its product on its
// own, as the lane kernels do. The dense steps use the references of ref_dym.h.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "elems/quad.h"
#include "lacc/dofrun.h"
#include "lacc/dym.h"

#include "ref_dym.h"

namespace tarvolix::testing_ref {

/// A scalar function of the physical point, as a tape computes it.
using PointFn = std::function<double(double, double)>;

/// True for the lane whose product a lane multiply-add rounds on its own: the last of an odd
/// count.
inline bool lone_lane(std::size_t l, std::size_t n) {
    return n % 2 == 1 && l == n - 1;
}

/// y[l] ← y[l] + a·x[l] lane by lane, fused except in the lone last lane.
inline void lane_axpy(Vec& y, double a, const Vec& x) {
    const std::size_t n = y.size();
    for (std::size_t l = 0; l < n; ++l) {
        if (lone_lane(l, n)) {
            const double p = a * x[l];
            y[l] = y[l] + p;
        } else {
            y[l] = std::fma(a, x[l], y[l]);
        }
    }
}

/// Dual numbers lane by lane: value v and derivative d by the walk's own coordinate.
struct Duals {
    Vec v;
    Vec d;

    static Duals variable(const double* x, std::size_t n) {
        return Duals{Vec(x, x + n), Vec(n, 1.0)};
    }
    void one_minus() {
        for (std::size_t l = 0; l < v.size(); ++l) {
            v[l] = 1.0 - v[l];
            d[l] = -d[l];
        }
    }
    void recip() {
        for (std::size_t l = 0; l < v.size(); ++l) {
            const double r = 1.0 / v[l];
            const double rr = r * r;
            d[l] = -(rr * d[l]);
            v[l] = r;
        }
    }
    /// The product rule: d ← v·o.d + o.v·d with o.v·d rounded and v·o.d fused onto it (both
    /// rounded in the lone last lane), then v ← v·o.v.
    void mul(const Duals& o) {
        const std::size_t n = v.size();
        for (std::size_t l = 0; l < n; ++l) {
            const double p = o.v[l] * d[l];
            if (lone_lane(l, n)) {
                const double p2 = v[l] * o.d[l];
                d[l] = p2 + p;
            } else {
                d[l] = std::fma(v[l], o.d[l], p);
            }
            v[l] = v[l] * o.v[l];
        }
    }
    void scale(double f) {
        for (std::size_t l = 0; l < v.size(); ++l) {
            v[l] = v[l] * f;
            d[l] = d[l] * f;
        }
    }
    /// Integer power by repeated squaring: a negative exponent inverts first, an even one
    /// squares (d ← (v + v)·d, then v ← v·v), an odd one ≥ 3 raises a saved copy's power n − 1
    /// and multiplies the copy back in.
    void powi(std::int32_t n) {
        for (;;) {
            if (n < 0) {
                recip();
                n = -n;
            } else if (n == 0) {
                for (std::size_t l = 0; l < v.size(); ++l) {
                    v[l] = 1.0;
                    d[l] = 0.0;
                }
                return;
            } else if (n == 1) {
                return;
            } else if (n % 2 == 0) {
                for (std::size_t l = 0; l < v.size(); ++l) {
                    d[l] = (v[l] + v[l]) * d[l];
                    v[l] = v[l] * v[l];
                }
                n /= 2;
            } else {
                const Duals saved = *this;
                powi(n - 1);
                mul(saved);
                return;
            }
        }
    }
};

/// B(n, k) over one coordinate array, k = 0 … n, by B(n, k + 1) = (B(n, k)·ratio)·((n − k)/(k + 1))
/// from B(n, 0) = (1 − x)^n, with ratio = x·(1/(1 − x)).
struct RefIter {
    const double* x;
    std::size_t n;
    Duals ratio;
    Duals current;
    std::int32_t count = 0;
    std::int32_t degree = 0;

    void restart(std::int32_t deg) {
        count = 0;
        degree = deg;
        ratio = Duals::variable(x, n);
        current = ratio;
        current.one_minus();
        Duals inv = current;
        inv.recip();
        ratio.mul(inv);
        current.powi(deg);
    }
    /// The position class and value of the next function, or false past the last.
    bool next(std::int32_t& cls, Duals& value) {
        const std::int32_t k = count, deg = degree;
        if (k > deg) return false;
        cls = k == 0 ? 0 : k < deg ? 1 : 2;
        value = current;
        current.mul(ratio);
        current.scale(double(deg - k) / (double(k) + 1.0));
        count = k + 1;
        return true;
    }
};

/// One function of a triangle walk: its kind, value and derivatives by ξ (du) and η (dv).
struct WalkFn {
    std::int32_t kind;
    Vec value;
    Vec du;
    Vec dv;
};

/// The triangle walk of outer degree p over u = X and inner degree d0 in row 0 over t = T, in
/// walk order. While `first` is set the first row change restarts the inner walk at p − 1;
/// every other row change lowers the inner degree by one.
inline std::vector<WalkFn> ref_walk(const double* X, const double* T, std::size_t n, std::int32_t p,
                                    std::int32_t d0, bool first) {
    static constexpr std::int32_t kinds[3][3] = {{0, 3, 1}, {4, 6, 5}, {2, 6, 6}};
    RefIter outer{X, n, {}, {}}, inner{T, n, {}, {}};
    outer.restart(p);
    inner.restart(d0);
    Vec r(n);
    for (std::size_t l = 0; l < n; ++l) r[l] = 1.0 / (1.0 - X[l]);
    std::vector<WalkFn> out;
    for (;;) {
        std::int32_t c;
        Duals bi;
        if (!inner.next(c, bi)) {
            if (!outer.next(c, bi)) return out;
            inner.restart(first ? outer.degree - 1 : inner.degree - 1);
            first = false;
            continue;
        }
        const std::int32_t i = outer.count;
        const std::int32_t o = i == 0 ? 0 : i < outer.degree ? 1 : 2;
        const Duals& bo = outer.current;
        WalkFn f{kinds[o][c], Vec(n), Vec(n), Vec(n)};
        for (std::size_t l = 0; l < n; ++l) {
            f.value[l] = bo.v[l] * bi.v[l];
            const double a = bi.d[l] * bo.v[l];
            f.dv[l] = a * r[l];
            const double b = bo.d[l] * bi.v[l];
            if (lone_lane(l, n)) {
                const double tb = T[l] * f.dv[l];
                f.du[l] = b + tb;
            } else {
                f.du[l] = std::fma(T[l], f.dv[l], b);
            }
        }
        out.push_back(std::move(f));
    }
}

/// Local number of each kind of a transition triangle: vertices 0, 1, 2; the q-edge 3 … q + 1
/// from vertex 0; the edges (0,2) and (1,2) q + 2 … q + P and q + P + 1 … q + 2P − 1, running
/// down in i for orient 0 (edge (0,2)) and orient 0 or 1 (edge (1,2)); the interior −1, −2, ….
struct RefNumbers {
    std::int32_t c3, c4, c5, c6;
    bool down4, down5;

    RefNumbers(std::int32_t P, std::int32_t q, std::int32_t orient)
        : c3(3), c4(orient == 0 ? q + P : q + 2),
          c5(orient == 0 || orient == 1 ? q + 2 * P - 1 : q + P + 1), c6(-1), down4(orient == 0),
          down5(orient == 0 || orient == 1) {}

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

/// det, the inverse Jacobian (row-major ∂ξ/∂x, ∂ξ/∂y, ∂η/∂x, ∂η/∂y) and |det|.
struct RefGeometry {
    double det;
    std::array<double, 4> jinv;
    double adet;
};

inline RefGeometry ref_geometry(const std::array<double, 6>& c) {
    const double dx1 = c[2] - c[0], dy1 = c[3] - c[1];
    const double dx2 = c[4] - c[0], dy2 = c[5] - c[1];
    const double p1 = dy1 * dx2;
    const double p2 = dx1 * dy2;
    const double det = p1 - p2;
    const double r = 1.0 / det;
    const double x01 = c[0] - c[2], y02 = c[1] - c[5];
    return RefGeometry{det, {dy1 * r, x01 * r, y02 * r, dx2 * r}, std::fabs(det)};
}

/// One basis function at the rule points with its local number and physical gradient.
struct RefFn {
    std::int32_t index;
    Vec value;
    Vec gx;
    Vec gy;
};

/// The transition basis of degree P with q-edge degree q at the points of the degree-P rule, in
/// walk order. Each gradient component is summed from zero lanes, the ∂/∂ξ term first.
inline std::vector<RefFn> ref_trans_basis(std::int32_t P, std::int32_t q, std::int32_t orient,
                                          const std::array<double, 4>& jinv) {
    const QuadView rule = quad_rule(P);
    const std::size_t n = rule.X.size();
    RefNumbers number(P, q, orient);
    std::vector<RefFn> out;
    for (WalkFn& w : ref_walk(rule.X.data(), rule.T.data(), n, P, q, true)) {
        RefFn f{number(w.kind), std::move(w.value), Vec(n, 0.0), Vec(n, 0.0)};
        lane_axpy(f.gx, jinv[0], w.du);
        lane_axpy(f.gx, jinv[2], w.dv);
        lane_axpy(f.gy, jinv[1], w.du);
        lane_axpy(f.gy, jinv[3], w.dv);
        out.push_back(std::move(f));
    }
    return out;
}

/// g at the rule points mapped into the triangle: the barycentric factors
/// (1 − X)(1 − T), (1 − X)(1 − (1 − T)) and 1 − (1 − X), each step rounded, weight the vertices
/// in vertex order onto zero lanes.
inline Vec ref_at_points(std::int32_t P, const std::array<double, 6>& c, const PointFn& g) {
    const QuadView rule = quad_rule(P);
    const std::size_t n = rule.X.size();
    Vec l0(n), l1(n), l2(n);
    for (std::size_t l = 0; l < n; ++l) {
        double a = 1.0 - rule.X[l];
        double b = 1.0 - rule.T[l];
        l0[l] = a * b;
        b = 1.0 - b;
        l1[l] = a * b;
        a = 1.0 - a;
        l2[l] = a;
    }
    Vec x(n, 0.0), y(n, 0.0), out(n);
    lane_axpy(x, c[0], l0);
    lane_axpy(y, c[1], l0);
    lane_axpy(x, c[2], l1);
    lane_axpy(y, c[3], l1);
    lane_axpy(x, c[4], l2);
    lane_axpy(y, c[5], l2);
    for (std::size_t l = 0; l < n; ++l) out[l] = g(x[l], y[l]);
    return out;
}

inline std::size_t ref_interior_count(std::int32_t P) {
    return std::size_t((P - 1) * (P - 2) / 2);
}

/// The element blocks and loads of one transition triangle.
struct RefSystem {
    Dym kbb, kbi, kib, kii, fb, fi;
};

/// The uncondensed element system of −c·Δu = f: load |det|·Σ (W·φi)·f and stiffness
/// (c·|det|)·((0 + Σ (W·∂xφi)·∂xφj) + Σ (W·∂yφi)·∂yφj), each added to its zero entry as a
/// rounded product, for every ordered pair (i, j) of the walk.
inline RefSystem ref_system(std::int32_t P, std::int32_t q, std::int32_t orient,
                            const std::array<double, 6>& coords, double c, const PointFn& f) {
    const QuadView rule = quad_rule(P);
    const std::size_t n = rule.X.size();
    const RefGeometry g = ref_geometry(coords);
    const std::vector<RefFn> basis = ref_trans_basis(P, q, orient, g.jinv);
    const Vec fv = ref_at_points(P, coords, f);
    const std::size_t nb = std::size_t(q + 2 * P), ni = ref_interior_count(P);
    const auto block = [](std::size_t r, std::size_t k) { return Dym{r, k, Vec(r * k, 0.0)}; };
    RefSystem s{block(nb, nb), block(nb, ni), block(ni, nb),
                block(ni, ni), block(nb, 1),  block(ni, 1)};
    const double stiff = g.adet * c;
    const auto row = [](std::int32_t k) { return std::size_t(-k - 1); };
    for (const RefFn& a : basis) {
        Vec wv(n), wx(n), wy(n);
        for (std::size_t l = 0; l < n; ++l) {
            wv[l] = a.value[l] * rule.W[l];
            wx[l] = a.gx[l] * rule.W[l];
            wy[l] = a.gy[l] * rule.W[l];
        }
        const double load = g.adet * ref_dot(wv.data(), fv.data(), n);
        double& li = a.index >= 0 ? s.fb.data[std::size_t(a.index)] : s.fi.data[row(a.index)];
        li = li + load;
        for (const RefFn& b : basis) {
            double t = 0.0;
            t = t + ref_dot(wx.data(), b.gx.data(), n);
            t = t + ref_dot(wy.data(), b.gy.data(), n);
            const std::int32_t i = a.index, j = b.index;
            double* slot;
            if (i >= 0)
                slot = j >= 0 ? &s.kbb.data[std::size_t(i) * nb + std::size_t(j)]
                              : &s.kbi.data[std::size_t(i) * ni + row(j)];
            else
                slot = j >= 0 ? &s.kib.data[row(i) * nb + std::size_t(j)]
                              : &s.kii.data[row(i) * ni + row(j)];
            const double term = stiff * t;
            *slot = *slot + term;
        }
    }
    return s;
}

/// The system after static condensation of the interior block (when there is one).
inline RefSystem ref_assemble(std::int32_t P, std::int32_t q, std::int32_t orient,
                              const std::array<double, 6>& coords, double c, const PointFn& f) {
    RefSystem s = ref_system(P, q, orient, coords, c, f);
    if (s.kii.data.empty()) return s;
    ref_cholesky(s.kii);
    ref_solve_mat(s.kii, s.kib);
    ref_solve(s.kii, s.fi.data);
    ref_sub_mul(s.kbb, s.kbi, s.kib);
    ref_sub_mul(s.fb, s.kbi, s.fi);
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
    RefCoefficients out;
    for (const DofRun& run : runs)
        for (std::int32_t j = 0; j < run.count; ++j) {
            const std::int32_t d = run.first >= 0 ? run.first + j : run.first - j;
            out.ub.push_back(d >= 0 ? x[std::size_t(d)] : fixed[std::size_t(-d)]);
        }
    if (ref_interior_count(P) == 0) return out;
    RefSystem s = ref_system(P, q, orient, coords, c, f);
    const Dym ub{out.ub.size(), 1, out.ub};
    ref_sub_mul(s.fi, s.kib, ub);
    ref_cholesky(s.kii);
    ref_solve(s.kii, s.fi.data);
    out.ui = s.fi.data;
    return out;
}

/// Samples of one element: positions and solution at the points (X, T).
struct RefSamples {
    Vec x, y, u;
};

inline RefSamples ref_plot_disp(std::int32_t P, std::int32_t q, std::int32_t orient,
                                const std::array<double, 6>& coords, const RefCoefficients& cf,
                                const Vec& X, const Vec& T) {
    const std::size_t n = X.size();
    RefSamples s{Vec(n, 0.0), Vec(n, 0.0), Vec(n, 0.0)};
    const std::vector<WalkFn> linear = ref_walk(X.data(), T.data(), n, 1, 1, false);
    for (std::size_t k = 0; k < 3; ++k) {
        lane_axpy(s.x, coords[2 * k], linear[k].value);
        lane_axpy(s.y, coords[2 * k + 1], linear[k].value);
    }
    RefNumbers number(P, q, orient);
    for (const WalkFn& w : ref_walk(X.data(), T.data(), n, P, q, q != P)) {
        const std::int32_t k = number(w.kind);
        lane_axpy(s.u, k >= 0 ? cf.ub[std::size_t(k)] : cf.ui[std::size_t(-k - 1)], w.value);
    }
    return s;
}

/// |det|·Σ W·(u_h − u_ref)², u_h summed in walk order onto zero lanes, the weighted sum in the
/// order of the lane dot product with the weights first, |det| applied last.
inline double ref_err(std::int32_t P, std::int32_t q, std::int32_t orient,
                      const std::array<double, 6>& coords, const RefCoefficients& cf,
                      const PointFn& reference) {
    const QuadView rule = quad_rule(P);
    const std::size_t n = rule.X.size();
    const std::array<double, 4> unused{1.0, 0.0, 0.0, 1.0};
    Vec e(n, 0.0);
    for (const RefFn& fn : ref_trans_basis(P, q, orient, unused)) {
        const std::int32_t k = fn.index;
        lane_axpy(e, k >= 0 ? cf.ub[std::size_t(k)] : cf.ui[std::size_t(-k - 1)], fn.value);
    }
    const Vec uref = ref_at_points(P, coords, reference);
    for (std::size_t l = 0; l < n; ++l) {
        e[l] = e[l] - uref[l];
        e[l] = e[l] * e[l];
    }
    const double area = ref_geometry(coords).adet;
    return area * ref_dot(rule.W.data(), e.data(), n);
}

} // namespace tarvolix::testing_ref
