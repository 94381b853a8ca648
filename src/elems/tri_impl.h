#pragma once
/// Bodies of the uniform triangle kernels, one instance per degree P (1..20). Included only by
/// the per-degree instantiation units and by tests and benchmarks.
///
/// The kernels integrate with the rule of degree P, whose Q points are the lanes of every point
/// vector. The basis at the rule points does not depend on the element: its values and its
/// derivatives by ξ and η are walked once per degree, by the very walk of `TriBasis`, and kept
/// in a table. Per element only the map to x and y, the weighting and the sums over the points
/// remain, each rounded exactly as the walk-per-row formulation rounds it, so both give the
/// same bits (the `*_walked` kernels below are that formulation, kept as the reference).

#include "elems/bern_dym.h"
#include "elems/elem.h"
#include "elems/kernels.h"
#include "elems/quad.h"
#include "elems/tri_basis.h"
#include "lacc/dym.h"
#include "lacc/dym_rows.h"
#include "lacc/exmat.h"
#include "lacc/fail.h"
#include "lacc/myr.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <new>
#include <span>
#include <string>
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
/// Row stride of the point tables: the lane count rounded up to whole blocks of four.
constexpr std::size_t padded(std::size_t q) {
    return (q + 3) / 4 * 4;
}

/// Determinant, inverse Jacobian and area factor of a triangle.
struct Geometry {
    double det;
    std::array<double, 4> jinv;
    double adet;
};

/// det = (y1 − y0)(x2 − x0) − (x1 − x0)(y2 − y0) from two separately rounded products; the
/// inverse Jacobian scales the adjugate by one rounded reciprocal. Nothing tests det for 0: a
/// degenerate triangle gives infinite or NaN gradients, as it should.
inline Geometry geometry(const std::array<double, 6>& c) {
    const double x0 = c[0], y0 = c[1], x1 = c[2], y1 = c[3], x2 = c[4], y2 = c[5];
    const double a = (y1 - y0) * (x2 - x0);
    const double b = (x1 - x0) * (y2 - y0);
    const double det = a - b;
    const double r = 1.0 / det;
    return Geometry{
        det, {(y1 - y0) * r, (x0 - x1) * r, (y0 - y2) * r, (x2 - x0) * r}, std::fabs(det)};
}

/// Doubles on 64-byte boundaries, grown on demand and never shrunk.
class AlignedBuf {
  public:
    double* get(std::size_t n) {
        if (n > cap_) {
            check_alloc(n, sizeof(double));
            const std::size_t bytes = (n * sizeof(double) + 63) / 64 * 64;
            void* p = std::aligned_alloc(64, bytes);
            if (p == nullptr) fail_alloc(bytes);
            mem_.reset(static_cast<double*>(p));
            cap_ = n;
        }
        return mem_.get();
    }

  private:
    struct Free {
        void operator()(double* p) const { std::free(p); }
    };
    std::unique_ptr<double, Free> mem_;
    std::size_t cap_ = 0;
};

/// Per-thread scratch of the kernels, so that no element allocates once the largest degree
/// has been seen on that thread.
inline AlignedBuf& scratch() {
    thread_local AlignedBuf buf;
    return buf;
}

/// The basis of degree P at the rule points, in walk order: local number, value and the
/// derivatives by ξ and η, each row padded with zeros to `S` lanes.
template <int P>
struct RefTable {
    static constexpr std::size_t Q = QuadRule<P>::Q;
    static constexpr std::size_t S = padded(Q);
    static constexpr std::size_t NF = function_count(P);

    std::array<std::int32_t, NF> index{};
    std::vector<double> value; ///< NF × S
    std::vector<double> du;    ///< NF × S
    std::vector<double> dv;    ///< NF × S

    /// Built on first use, by one walk of the gradient form over the rule points.
    static const RefTable& get() {
        static const RefTable table = build();
        return table;
    }

  private:
    static RefTable build() {
        RefTable t;
        t.value.assign(NF * S, 0.0);
        t.du.assign(NF * S, 0.0);
        t.dv.assign(NF * S, 0.0);
        // The identity stands in for the element map: only the reference items are read.
        const std::array<double, 4> unit{1.0, 0.0, 0.0, 1.0};
        auto basis = TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, unit);
        typename TriBasis<Q>::RefItem it;
        std::size_t a = 0;
        while (basis.next_ref(it)) {
            t.index[a] = it.index;
            std::memcpy(&t.value[a * S], it.value.lanes, Q * sizeof(double));
            std::memcpy(&t.du[a * S], it.du.lanes, Q * sizeof(double));
            std::memcpy(&t.dv[a * S], it.dv.lanes, Q * sizeof(double));
            ++a;
        }
        return t;
    }
};

/// Row 0 of a tape value, tested as the kernels must: the stated column count must lie within
/// the data, and the Q values read from its start must exist.
inline const double* source_row(const Dym& value, std::size_t q) {
    if (value.cols > value.data.size()) [[unlikely]]
        fail("range end index " + std::to_string(value.cols) +
             " out of range for slice of length " + std::to_string(value.data.size()));
    check_index(q - 1, value.data.size());
    return value.data.data();
}

/// The tape of the element's group, or "undefined group!".
inline ExMat& group_tape(GroupForces& forces, std::int32_t group) {
    auto it = forces.find(group);
    if (it == forces.end()) [[unlikely]]
        fail("undefined group!");
    return it->second;
}

inline void reshape(Dym& m, std::size_t rows, std::size_t cols) {
    m.rows = rows;
    m.cols = cols;
    m.data.assign(rows * cols, 0.0);
}

// Sums over the points for a block of MI rows of A against MJ rows of B, each sum in the order
// of the lane-vector dot product: lane 4k + j feeds partial sum j by a fused multiply-add, the
// remainder pair feeds partial sums 0 and 1, the lone last lane's rounded product joins partial
// sum 0 after it, and the result is ((s0 + s1) + s2) + s3. Rows are S doubles apart and hold at
// least the padded block that the remainder lies in.
template <std::size_t Q, int MI, int MJ>
inline __attribute__((always_inline)) void dot_tile(const double* A, const double* B, std::size_t S,
                                                    double (&out)[MI][MJ]) {
    constexpr std::size_t e = Q / 4 * 4;
    __m256d acc[MI][MJ];
    for (int a = 0; a < MI; ++a)
        for (int b = 0; b < MJ; ++b) acc[a][b] = _mm256_setzero_pd();
    for (std::size_t l = 0; l < e; l += 4) {
        __m256d vb[MJ];
        for (int b = 0; b < MJ; ++b) vb[b] = _mm256_load_pd(B + b * S + l);
        for (int a = 0; a < MI; ++a) {
            const __m256d va = _mm256_load_pd(A + a * S + l);
            for (int b = 0; b < MJ; ++b) acc[a][b] = _mm256_fmadd_pd(va, vb[b], acc[a][b]);
        }
    }
    if constexpr (Q % 4 >= 2) {
        // Only lanes e and e + 1 take part; the blend keeps partial sums 2 and 3 bit for bit.
        for (int a = 0; a < MI; ++a) {
            const __m256d va = _mm256_load_pd(A + a * S + e);
            for (int b = 0; b < MJ; ++b) {
                const __m256d f = _mm256_fmadd_pd(va, _mm256_load_pd(B + b * S + e), acc[a][b]);
                acc[a][b] = _mm256_blend_pd(acc[a][b], f, 0b0011);
            }
        }
    }
    for (int a = 0; a < MI; ++a)
        for (int b = 0; b < MJ; ++b) {
            alignas(32) double s[4];
            _mm256_store_pd(s, acc[a][b]);
            if constexpr (Q % 2 == 1) {
                const double p = A[a * S + Q - 1] * B[b * S + Q - 1];
                s[0] = s[0] + p;
            }
            out[a][b] = ((s[0] + s[1]) + s[2]) + s[3];
        }
}

inline constexpr int tile_rows = 3; ///< rows of A per tile
inline constexpr int tile_cols = 4; ///< rows of B per tile

/// For every row a < na of (Ax, Ay) and every row b < nbr of (Bx, By), calls emit(a, b, V) with
/// V = (0.0 + Ax[a]·Bx[b]) + Ay[a]·By[b], the gradient product of the kernels. Both row counts
/// must be padded with zero rows to whole tiles.
template <std::size_t Q, class Emit>
void gradient_products(const double* Ax, const double* Ay, std::size_t na, const double* Bx,
                       const double* By, std::size_t nbr, std::size_t S, Emit&& emit) {
    // Panels of B rows small enough to stay in the core's second-level cache while every tile
    // of A passes over them.
    constexpr std::size_t panel = std::size_t(tile_cols) * 12;
    for (std::size_t p0 = 0; p0 < nbr; p0 += panel)
        for (std::size_t a0 = 0; a0 < na; a0 += tile_rows)
            for (std::size_t b0 = p0; b0 < std::min(nbr, p0 + panel); b0 += tile_cols) {
                double dx[tile_rows][tile_cols];
                double dy[tile_rows][tile_cols];
                dot_tile<Q, tile_rows, tile_cols>(Ax + a0 * S, Bx + b0 * S, S, dx);
                dot_tile<Q, tile_rows, tile_cols>(Ay + a0 * S, By + b0 * S, S, dy);
                for (int a = 0; a < tile_rows; ++a)
                    for (int b = 0; b < tile_cols; ++b) {
                        double v = 0.0;
                        v = v + dx[a][b];
                        v = v + dy[a][b];
                        emit(a0 + std::size_t(a), b0 + std::size_t(b), v);
                    }
            }
}

constexpr std::size_t round_up(std::size_t n, std::size_t m) {
    return (n + m - 1) / m * m;
}

/// The element's gradients at the rule points, plain and weighted, and its weighted values.
/// Rows of the tables follow `rows` (walk positions); the plain gradients cover every function.
template <int P>
struct ElemPoints {
    static constexpr std::size_t Q = RefTable<P>::Q;
    static constexpr std::size_t S = RefTable<P>::S;
    static constexpr std::size_t NF = RefTable<P>::NF;

    double* gx; ///< all functions, rows padded to whole tiles
    double* gy;
    double* wgx; ///< the selected row functions, weighted
    double* wgy;
    double* wphi;
    std::size_t nrows; ///< selected row functions
    std::size_t nb_rows_padded;
    std::size_t na_rows_padded;

    /// Fills the tables for the element with inverse Jacobian `jinv`; `selected[a]` tells
    /// whether walk position a is a row function.
    template <class Select>
    static ElemPoints make(const RefTable<P>& tab, const std::array<double, 4>& jinv,
                           Select&& selected, std::size_t nsel) {
        ElemPoints e{};
        e.nb_rows_padded = round_up(NF, tile_cols);
        e.na_rows_padded = round_up(nsel, tile_rows);
        e.nrows = nsel;
        const std::size_t total = (2 * e.nb_rows_padded + 3 * e.na_rows_padded) * S;
        double* base = scratch().get(total);
        e.gx = base;
        e.gy = e.gx + e.nb_rows_padded * S;
        e.wgx = e.gy + e.nb_rows_padded * S;
        e.wgy = e.wgx + e.na_rows_padded * S;
        e.wphi = e.wgy + e.na_rows_padded * S;
        const double* w = QuadRule<P>::W.data();
        const MyrVec<Q> wv = MyrVec<Q>::from_slice(QuadRule<P>::W);
        std::size_t r = 0;
        for (std::size_t a = 0; a < NF; ++a) {
            MyrVec2<Q> g;
            std::memcpy(g.x.lanes, &tab.du[a * S], Q * sizeof(double));
            std::memcpy(g.y.lanes, &tab.dv[a * S], Q * sizeof(double));
            g.transform(jinv);
            std::memcpy(e.gx + a * S, g.x.lanes, Q * sizeof(double));
            std::memcpy(e.gy + a * S, g.y.lanes, Q * sizeof(double));
            if (!selected(a)) continue;
            g.mul_assign(wv);
            std::memcpy(e.wgx + r * S, g.x.lanes, Q * sizeof(double));
            std::memcpy(e.wgy + r * S, g.y.lanes, Q * sizeof(double));
            double* wp = e.wphi + r * S;
            std::memcpy(wp, &tab.value[a * S], Q * sizeof(double));
            lanes::mul<Q>(wp, w);
            ++r;
        }
        // The tiles read whole padded rows: the pad lanes and the pad rows hold zeros.
        auto clear = [](double* rows, std::size_t from, std::size_t to) {
            if constexpr (S > Q)
                for (std::size_t a = 0; a < from; ++a)
                    std::memset(rows + a * S + Q, 0, (S - Q) * sizeof(double));
            std::memset(rows + from * S, 0, (to - from) * S * sizeof(double));
        };
        clear(e.gx, NF, e.nb_rows_padded);
        clear(e.gy, NF, e.nb_rows_padded);
        clear(e.wgx, nsel, e.na_rows_padded);
        clear(e.wgy, nsel, e.na_rows_padded);
        clear(e.wphi, nsel, e.na_rows_padded);
        return e;
    }
};

/// Local number → (block, row or column) for the boundary/interior split.
inline bool is_boundary(std::int32_t k) {
    return k >= 0;
}
inline std::size_t interior_row(std::int32_t k) {
    return std::size_t(-std::int64_t(k) - 1);
}

/// The element blocks and loads of degree P, uncondensed.
template <int P>
void element_system(const TriElem& el, ElemMats& m, ElemVecs& v, double c, const double* f) {
    constexpr std::size_t nb = boundary_count(P);
    constexpr std::size_t ni = interior_count(P);
    constexpr std::size_t Q = RefTable<P>::Q;
    constexpr std::size_t S = RefTable<P>::S;
    constexpr std::size_t NF = RefTable<P>::NF;
    const RefTable<P>& tab = RefTable<P>::get();
    const Geometry g = geometry(el.coords);

    reshape(m.k_bb, nb, nb);
    reshape(m.k_bi, nb, ni);
    reshape(m.k_ib, ni, nb);
    reshape(m.k_ii, ni, ni);
    reshape(v.f_b, nb, 1);
    reshape(v.f_i, ni, 1);
    const double s = g.adet * c;

    const auto pts = ElemPoints<P>::make(
        tab, g.jinv, [](std::size_t) { return true; }, NF);

    for (std::size_t a = 0; a < NF; ++a) {
        const double l = g.adet * lanes::dot<Q>(pts.wphi + a * S, f);
        const std::int32_t k = tab.index[a];
        double& slot = is_boundary(k) ? v.f_b.data[std::size_t(k)] : v.f_i.data[interior_row(k)];
        slot = slot + l;
    }

    double* kbb = m.k_bb.data.data();
    double* kbi = m.k_bi.data.data();
    double* kib = m.k_ib.data.data();
    double* kii = m.k_ii.data.data();
    gradient_products<Q>(pts.wgx, pts.wgy, pts.na_rows_padded, pts.gx, pts.gy, pts.nb_rows_padded,
                         S, [&](std::size_t a, std::size_t b, double val) {
                             if (a >= NF || b >= NF) return;
                             const std::int32_t i = tab.index[a];
                             const std::int32_t j = tab.index[b];
                             double* slot;
                             if (is_boundary(i))
                                 slot = is_boundary(j)
                                            ? &kbb[std::size_t(i) * nb + std::size_t(j)]
                                            : &kbi[std::size_t(i) * ni + interior_row(j)];
                             else
                                 slot = is_boundary(j)
                                            ? &kib[interior_row(i) * nb + std::size_t(j)]
                                            : &kii[interior_row(i) * ni + interior_row(j)];
                             const double t = s * val;
                             *slot = *slot + t;
                         });
}

/// Static condensation of the interior block, in place.
inline void condense(ElemMats& m, ElemVecs& v) {
    if (m.k_ii.data.empty()) return;
    Dym::cholesky(m.k_ii);
    Dym::cholesky_solve_mat(m.k_ii, m.k_ib);
    Dym::cholesky_solve(m.k_ii, v.f_i);
    Dym::sub_mul(m.k_bb, m.k_bi, m.k_ib);
    Dym::sub_mul(v.f_b, m.k_bi, v.f_i);
}

/// The boundary coefficients along the element's runs: free dof d → x[d], prescribed −k →
/// fixed[k]. Every position is tested, and the runs must hold exactly nb dofs: the interior
/// solve reads nb of them.
inline std::vector<double> gather(std::span<const DofRun> runs, std::span<const double> x,
                                  std::span<const double> fixed, std::size_t nb) {
    std::vector<double> out;
    out.reserve(nb);
    for (const DofRun& run : runs) {
        const auto [first, count] = run.unpack();
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t d = first >= 0 ? std::int64_t(first) + i : std::int64_t(first) - i;
            if (d >= 0) {
                check_index(std::uint64_t(d), x.size());
                out.push_back(x[std::size_t(d)]);
            } else {
                check_index(std::uint64_t(-d), fixed.size());
                out.push_back(fixed[std::size_t(-d)]);
            }
        }
    }
    if (out.size() != nb) [[unlikely]]
        fail("element runs do not hold one dof per boundary function");
    return out;
}

inline Dym column(std::vector<double> values) {
    Dym d;
    d.rows = values.size();
    d.cols = 1;
    d.data = std::move(values);
    return d;
}

/// Coefficient of local number k, its position tested against the data it is read from.
inline double coefficient(const TriElem& el, std::int32_t k) {
    const Dym& src = is_boundary(k) ? el.u_b : el.u_i;
    const std::uint64_t row = is_boundary(k) ? std::uint64_t(k) : interior_row(k);
    const std::uint64_t pos = row * src.cols;
    check_index(pos, src.data.size());
    return src.data[pos];
}

} // namespace tarvolix::tri_detail

namespace tarvolix {

template <int P>
void tri_assemble(const TriElem& el, ElemMats& mats, ElemVecs& vecs,
                  std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    ExMat& tape = group_tape(forces, el.group);
    eval_at_quad<P>(el.coords, tape);
    const double* f = source_row(tape.output(0), QuadRule<P>::Q);
    element_system<P>(el, mats, vecs, consts[0], f);
    condense(mats, vecs);
}

template <int P>
void tri_set_vals(TriElem& el, std::span<const double> x, std::span<const double> fixed_vals,
                  std::span<const double, 1> consts, GroupForces& forces) {
    using namespace tri_detail;
    constexpr std::size_t nb = boundary_count(P);
    constexpr std::size_t ni = interior_count(P);
    std::vector<double> ub = gather(el.runs, x, fixed_vals, nb);
    if constexpr (ni == 0) {
        el.u_b = column(std::move(ub));
        el.u_i = Dym{0, 1, {}};
    } else {
        constexpr std::size_t Q = RefTable<P>::Q;
        constexpr std::size_t S = RefTable<P>::S;
        constexpr std::size_t NF = RefTable<P>::NF;
        Dym u_b = column(std::move(ub));
        Dym f_i{ni, 1, std::vector<double>(ni, 0.0)};
        ExMat& tape = group_tape(forces, el.group);
        eval_at_quad<P>(el.coords, tape);
        const double* f = source_row(tape.output(0), Q);
        const RefTable<P>& tab = RefTable<P>::get();
        const Geometry g = geometry(el.coords);
        const double s = g.adet * consts[0];
        Dym k_ib{ni, nb, std::vector<double>(ni * nb, 0.0)};
        Dym k_ii{ni, ni, std::vector<double>(ni * ni, 0.0)};

        // Row functions: the interior ones, in walk order.
        std::array<std::int32_t, ni> rows{};
        {
            std::size_t r = 0;
            for (std::size_t a = 0; a < NF; ++a)
                if (!is_boundary(tab.index[a])) rows[r++] = tab.index[a];
        }
        const auto pts = ElemPoints<P>::make(
            tab, g.jinv, [&](std::size_t a) { return !is_boundary(tab.index[a]); }, ni);
        for (std::size_t r = 0; r < ni; ++r) {
            const double l = g.adet * lanes::dot<Q>(pts.wphi + r * S, f);
            double& slot = f_i.data[interior_row(rows[r])];
            slot = l + slot;
        }
        gradient_products<Q>(pts.wgx, pts.wgy, pts.na_rows_padded, pts.gx, pts.gy,
                             pts.nb_rows_padded, S, [&](std::size_t a, std::size_t b, double v) {
                                 if (a >= ni || b >= NF) return;
                                 const std::size_t r = interior_row(rows[a]);
                                 const std::int32_t j = tab.index[b];
                                 double& slot = is_boundary(j)
                                                    ? k_ib.data[r * nb + std::size_t(j)]
                                                    : k_ii.data[r * ni + interior_row(j)];
                                 const double t = s * v;
                                 slot = t + slot;
                             });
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
        auto walk = BernsteinTri<Dym>::make(X, T, 1, 1, false);
        for (int k = 0; k < 3; ++k) {
            auto item = walk.next();
            add_scaled(out.x, el.coords[2 * k], item->value);
            add_scaled(out.y, el.coords[2 * k + 1], item->value);
        }
    }
    out.u = Dym{1, n, std::vector<double>(n, 0.0)};
    auto walk = BernsteinTri<Dym>::make(X, T, P, P, false);
    UniformNumbering number(P);
    while (auto item = walk.next()) {
        const double c = coefficient(el, number(item->kind));
        add_scaled(out.u, c, item->value);
    }
    return out;
}

template <int P>
double tri_err(const TriElem& el, ExMat& tape) {
    using namespace tri_detail;
    constexpr std::size_t Q = RefTable<P>::Q;
    constexpr std::size_t S = RefTable<P>::S;
    constexpr std::size_t NF = RefTable<P>::NF;
    eval_at_quad<P>(el.coords, tape);
    const RefTable<P>& tab = RefTable<P>::get();
    MyrVec<Q> uh;
    for (std::size_t i = 0; i < Q; ++i) uh[i] = 0.0;
    for (std::size_t a = 0; a < NF; ++a) uh.axpy(coefficient(el, tab.index[a]), &tab.value[a * S]);
    const double* uref = source_row(tape.output(0), Q);
    const auto& c = el.coords;
    const double a1 = (c[4] - c[0]) * (c[3] - c[1]);
    const double a2 = (c[2] - c[0]) * (c[5] - c[1]);
    const double area = std::fabs(a1 - a2);
    uh.sub_assign(uref);
    uh.square();
    const double sum = lanes::dot<Q>(QuadRule<P>::W.data(), uh.lanes);
    return area * sum;
}

// The walk-per-row formulation, function by function as the basis yields them. The kernels
// above must agree with these bit for bit; tests and benchmarks hold them side by side.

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
    auto basis = TriBasisValues<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T);
    while (auto it = basis.next()) uh.axpy(coefficient(el, it->index), it->value);
    const double* uref = source_row(tape.output(0), Q);
    const auto& c = el.coords;
    const double a1 = (c[4] - c[0]) * (c[3] - c[1]);
    const double a2 = (c[2] - c[0]) * (c[5] - c[1]);
    const double area = std::fabs(a1 - a2);
    uh.sub_assign(uref);
    uh.square();
    const MyrVec<Q> w = MyrVec<Q>::from_slice(QuadRule<P>::W);
    return area * MyrVec<Q>::dot(w, uh);
}

} // namespace tarvolix
