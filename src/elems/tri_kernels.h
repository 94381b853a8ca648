#pragma once
/// The arithmetic core of the triangle element kernels, over a basis held as a table.
///
/// A triangle basis at the points of a quadrature rule does not depend on the element: its
/// values and its derivatives by ξ and η are walked once (by the basis walk itself) and kept in
/// a `BasisTable` together with each function's local number. Per element only the map to x
/// and y, the weighting and the sums over the points remain. Each of them is rounded exactly as
/// the walk-per-row formulation rounds it (the same lane operations in the same order), so a
/// kernel on a table gives the bits of a kernel that walks the basis for every row.
///
/// Nothing here knows the numbering of a particular element kind: boundary functions carry
/// local numbers k ≥ 0 (boundary row k), interior ones −1, −2, … (interior row −k − 1).

#include "elems/bern_dym.h"
#include "elems/elem.h"
#include "lacc/dym.h"
#include "lacc/dym_rows.h"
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
#include <span>
#include <string>
#include <vector>

namespace tarvolix::tri_detail {

/// Row stride of the point tables: the lane count rounded up to whole blocks of four.
constexpr std::size_t padded(std::size_t q) {
    return (q + 3) / 4 * 4;
}
constexpr std::size_t round_up(std::size_t n, std::size_t m) {
    return (n + m - 1) / m * m;
}

inline bool is_boundary(std::int32_t k) {
    return k >= 0;
}
inline std::size_t interior_row(std::int32_t k) {
    return std::size_t(-std::int64_t(k) - 1);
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

/// A basis at the Q points of a rule, in walk order: local number, value and the derivatives
/// by ξ and η, each row padded with zeros to S lanes.
template <std::size_t Q>
struct BasisTable {
    static constexpr std::size_t S = padded(Q);

    std::vector<std::int32_t> index;
    std::vector<double> value; ///< size() × S
    std::vector<double> du;    ///< size() × S
    std::vector<double> dv;    ///< size() × S

    std::size_t size() const { return index.size(); }

    /// Walks a gradient-form basis to its end through its reference items (`next_ref`).
    template <class Basis>
    static BasisTable walk(Basis basis) {
        BasisTable t;
        typename Basis::RefItem it;
        while (basis.next_ref(it)) {
            t.index.push_back(it.index);
            auto push = [](std::vector<double>& dst, const MyrVec<Q>& src) {
                dst.insert(dst.end(), src.lanes, src.lanes + Q);
                dst.resize(dst.size() + (S - Q), 0.0);
            };
            push(t.value, it.value);
            push(t.du, it.du);
            push(t.dv, it.dv);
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

/// The six element blocks for nb boundary and ni interior functions, shaped and cleared; the
/// storage of the previous element is reused.
inline void clear_blocks(ElemMats& m, ElemVecs& v, std::size_t nb, std::size_t ni) {
    reshape(m.k_bb, nb, nb);
    reshape(m.k_bi, nb, ni);
    reshape(m.k_ib, ni, nb);
    reshape(m.k_ii, ni, ni);
    reshape(v.f_b, nb, 1);
    reshape(v.f_i, ni, 1);
}

/// The interior rows alone, fresh and cleared: f_i (ni × 1), K_ib (ni × nb) and K_ii (ni × ni).
inline void clear_interior(Dym& f_i, Dym& k_ib, Dym& k_ii, std::size_t nb, std::size_t ni) {
    f_i = Dym{ni, 1, std::vector<double>(ni, 0.0)};
    k_ib = Dym{ni, nb, std::vector<double>(ni * nb, 0.0)};
    k_ii = Dym{ni, ni, std::vector<double>(ni * ni, 0.0)};
}

// Sums over the points for a block of MI rows of A against MJ rows of B, each sum in the order
// of the lane-vector dot product: lane 4k + j feeds partial sum j by a fused multiply-add, the
// remainder pair feeds partial sums 0 and 1, the lone last lane's rounded product joins partial
// sum 0 after it, and the result is ((s0 + s1) + s2) + s3. Rows are S doubles apart, aligned
// to 32 bytes, and readable up to the end of the padded block that the remainder lies in.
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
    if constexpr (MJ == 4) {
        // Four pairs at once: transposed, lane b of s_j holds partial sum j of pair (a, b).
        __m256d lone = _mm256_setzero_pd();
        if constexpr (Q % 2 == 1)
            lone = _mm256_setr_pd(B[Q - 1], B[S + Q - 1], B[2 * S + Q - 1], B[3 * S + Q - 1]);
        for (int a = 0; a < MI; ++a) {
            const __m256d t0 = _mm256_unpacklo_pd(acc[a][0], acc[a][1]);
            const __m256d t1 = _mm256_unpackhi_pd(acc[a][0], acc[a][1]);
            const __m256d t2 = _mm256_unpacklo_pd(acc[a][2], acc[a][3]);
            const __m256d t3 = _mm256_unpackhi_pd(acc[a][2], acc[a][3]);
            __m256d s0 = _mm256_permute2f128_pd(t0, t2, 0x20);
            const __m256d s1 = _mm256_permute2f128_pd(t1, t3, 0x20);
            const __m256d s2 = _mm256_permute2f128_pd(t0, t2, 0x31);
            const __m256d s3 = _mm256_permute2f128_pd(t1, t3, 0x31);
            if constexpr (Q % 2 == 1) {
                const __m256d p = _mm256_mul_pd(_mm256_set1_pd(A[a * S + Q - 1]), lone);
                s0 = _mm256_add_pd(s0, p);
            }
            const __m256d r = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(s0, s1), s2), s3);
            _mm256_storeu_pd(out[a], r);
        }
    } else {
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

/// The element's gradients at the rule points for every function, and the weighted gradients
/// and weighted values of the row functions, in per-thread scratch.
template <std::size_t Q>
struct ElemPoints {
    static constexpr std::size_t S = padded(Q);

    double* gx; ///< every function, rows padded to whole tiles
    double* gy;
    double* wgx; ///< the row functions in walk order, weighted
    double* wgy;
    double* wphi;
    std::size_t nb_rows_padded;
    std::size_t na_rows_padded;

    /// ∇φ = the map of (∂φ/∂ξ, ∂φ/∂η) by `jinv` (the gradient step of the basis walk), then
    /// W·φ and W·∇φ for the functions that `selected(a)` picks (nsel of them).
    template <class Select>
    static ElemPoints make(const BasisTable<Q>& tab, std::span<const double, Q> w,
                           const std::array<double, 4>& jinv, Select&& selected, std::size_t nsel) {
        const std::size_t nf = tab.size();
        ElemPoints e{};
        e.nb_rows_padded = round_up(nf, tile_cols);
        e.na_rows_padded = round_up(nsel, tile_rows);
        const std::size_t total = (2 * e.nb_rows_padded + 3 * e.na_rows_padded) * S;
        double* base = scratch().get(total);
        e.gx = base;
        e.gy = e.gx + e.nb_rows_padded * S;
        e.wgx = e.gy + e.nb_rows_padded * S;
        e.wgy = e.wgx + e.na_rows_padded * S;
        e.wphi = e.wgy + e.na_rows_padded * S;
        const double* wv = w.data();
        std::size_t r = 0;
        for (std::size_t a = 0; a < nf; ++a) {
            // The gradient map of the walk: each component summed from zero lanes, first the
            // ∂/∂ξ term, then the ∂/∂η term, by the lane multiply-add.
            double* gx = e.gx + a * S;
            double* gy = e.gy + a * S;
            const double* du = &tab.du[a * S];
            const double* dv = &tab.dv[a * S];
            std::memset(gx, 0, Q * sizeof(double));
            std::memset(gy, 0, Q * sizeof(double));
            lanes::axpy<Q>(gx, jinv[0], du);
            lanes::axpy<Q>(gx, jinv[2], dv);
            lanes::axpy<Q>(gy, jinv[1], du);
            lanes::axpy<Q>(gy, jinv[3], dv);
            if (!selected(a)) continue;
            double* wx = e.wgx + r * S;
            double* wy = e.wgy + r * S;
            double* wp = e.wphi + r * S;
            std::memcpy(wx, gx, Q * sizeof(double));
            std::memcpy(wy, gy, Q * sizeof(double));
            std::memcpy(wp, &tab.value[a * S], Q * sizeof(double));
            lanes::mul<Q>(wx, wv);
            lanes::mul<Q>(wy, wv);
            lanes::mul<Q>(wp, wv);
            ++r;
        }
        // The tiles read whole padded rows: the pad lanes and the pad rows hold zeros.
        auto clear = [](double* rows, std::size_t from, std::size_t to) {
            if constexpr (S > Q)
                for (std::size_t a = 0; a < from; ++a)
                    std::memset(rows + a * S + Q, 0, (S - Q) * sizeof(double));
            std::memset(rows + from * S, 0, (to - from) * S * sizeof(double));
        };
        clear(e.gx, nf, e.nb_rows_padded);
        clear(e.gy, nf, e.nb_rows_padded);
        clear(e.wgx, nsel, e.na_rows_padded);
        clear(e.wgy, nsel, e.na_rows_padded);
        clear(e.wphi, nsel, e.na_rows_padded);
        return e;
    }
};

/// The six element blocks for nb boundary and ni interior functions, uncondensed:
/// load[i] = |det|·Σ (W·φi)·f and K[i][j] = (c·|det|)·((0 + Σ (W·∂xφi)·∂xφj) + Σ (W·∂yφi)·∂yφj),
/// each added as a product then a sum onto its cleared entry.
template <std::size_t Q>
void element_system(const BasisTable<Q>& tab, std::span<const double, Q> w, const Geometry& g,
                    std::size_t nb, std::size_t ni, double c, const double* f, ElemMats& m,
                    ElemVecs& v) {
    constexpr std::size_t S = padded(Q);
    const std::size_t nf = tab.size();
    clear_blocks(m, v, nb, ni);
    const double s = g.adet * c;
    const auto pts = ElemPoints<Q>::make(
        tab, w, g.jinv, [](std::size_t) { return true; }, nf);

    for (std::size_t a = 0; a < nf; ++a) {
        const double l = g.adet * lanes::dot<Q>(pts.wphi + a * S, f);
        const std::int32_t k = tab.index[a];
        double& slot = is_boundary(k) ? v.f_b.data[std::size_t(k)] : v.f_i.data[interior_row(k)];
        slot = slot + l;
    }

    double* kbb = m.k_bb.data.data();
    double* kbi = m.k_bi.data.data();
    double* kib = m.k_ib.data.data();
    double* kii = m.k_ii.data.data();
    const std::int32_t* idx = tab.index.data();
    gradient_products<Q>(pts.wgx, pts.wgy, pts.na_rows_padded, pts.gx, pts.gy, pts.nb_rows_padded,
                         S, [&](std::size_t a, std::size_t b, double val) {
                             if (a >= nf || b >= nf) return;
                             const std::int32_t i = idx[a];
                             const std::int32_t j = idx[b];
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

/// Static condensation of the interior block, in place: k_ii becomes its Cholesky factor,
/// k_ib := K_ii⁻¹·K_ib, f_i := K_ii⁻¹·f_i, then the Schur complement into k_bb and f_b.
inline void condense(ElemMats& m, ElemVecs& v) {
    if (m.k_ii.data.empty()) return;
    Dym::cholesky(m.k_ii);
    Dym::cholesky_solve_mat(m.k_ii, m.k_ib);
    Dym::cholesky_solve(m.k_ii, v.f_i);
    Dym::sub_mul(m.k_bb, m.k_bi, m.k_ib);
    Dym::sub_mul(v.f_b, m.k_bi, v.f_i);
}

/// The interior rows of the element system alone (ni ≥ 1): f_i (ni × 1), K_ib (ni × nb) and
/// K_ii (ni × ni), fresh and with the bits of the same rows of `element_system`.
template <std::size_t Q>
void interior_system(const BasisTable<Q>& tab, std::span<const double, Q> w, const Geometry& g,
                     std::size_t nb, std::size_t ni, double c, const double* f, Dym& f_i, Dym& k_ib,
                     Dym& k_ii) {
    constexpr std::size_t S = padded(Q);
    const std::size_t nf = tab.size();
    clear_interior(f_i, k_ib, k_ii, nb, ni);
    const double s = g.adet * c;
    // Row functions: the interior ones, in walk order.
    std::vector<std::int32_t> rows;
    rows.reserve(ni);
    for (std::size_t a = 0; a < nf; ++a)
        if (!is_boundary(tab.index[a])) rows.push_back(tab.index[a]);
    const auto pts = ElemPoints<Q>::make(
        tab, w, g.jinv, [&](std::size_t a) { return !is_boundary(tab.index[a]); }, rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double l = g.adet * lanes::dot<Q>(pts.wphi + r * S, f);
        double& slot = f_i.data[interior_row(rows[r])];
        slot = l + slot;
    }
    const std::int32_t* idx = tab.index.data();
    gradient_products<Q>(pts.wgx, pts.wgy, pts.na_rows_padded, pts.gx, pts.gy, pts.nb_rows_padded,
                         S, [&](std::size_t a, std::size_t b, double v) {
                             if (a >= rows.size() || b >= nf) return;
                             const std::size_t r = interior_row(rows[a]);
                             const std::int32_t j = idx[b];
                             double& slot = is_boundary(j) ? k_ib.data[r * nb + std::size_t(j)]
                                                           : k_ii.data[r * ni + interior_row(j)];
                             const double t = s * v;
                             slot = t + slot;
                         });
}

/// Σ coef(k)·φk at the points, added in walk order by the lane multiply-add onto zero lanes.
template <std::size_t Q, class Coef>
MyrVec<Q> expand(const BasisTable<Q>& tab, Coef&& coef) {
    constexpr std::size_t S = padded(Q);
    MyrVec<Q> u;
    for (std::size_t i = 0; i < Q; ++i) u[i] = 0.0;
    for (std::size_t a = 0; a < tab.size(); ++a) u.axpy(coef(tab.index[a]), &tab.value[a * S]);
    return u;
}

/// The boundary coefficients along the element's runs: free dof d → x[d], prescribed −k →
/// fixed[k]. Every position is tested, and the runs must hold exactly nb dofs: the interior
/// solve reads nb of them.
inline std::vector<double> gather(std::span<const DofRun> runs, std::span<const double> x,
                                  std::span<const double> fixed, std::size_t nb) {
    std::vector<double> out = gather_dofs(runs, x, fixed, nb);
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

/// u_i from the interior rows: K_ii·u_i = f_i − K_ib·u_b, by a Cholesky factor of K_ii; the
/// result is left in f_i.
inline void solve_interior(const Dym& u_b, Dym& f_i, const Dym& k_ib, Dym& k_ii) {
    Dym::sub_mul(f_i, k_ib, u_b);
    Dym::cholesky(k_ii);
    Dym::cholesky_solve(k_ii, f_i);
}

/// The element's coefficients from the global solution: u_b gathered along its runs (nb dofs),
/// u_i solved from the interior rows that `interior(f_i, k_ib, k_ii)` fills. With no interior
/// functions (NI = 0) gathering is all there is: the constant and the group are not looked at.
/// The element keeps its old coefficients when anything fails.
template <std::size_t NI, class Elem, class Interior>
void recover(Elem& el, std::span<const double> x, std::span<const double> fixed_vals,
             std::size_t nb, Interior&& interior) {
    Dym u_b = column(gather(el.runs, x, fixed_vals, nb));
    if constexpr (NI == 0) {
        el.u_b = std::move(u_b);
        el.u_i = Dym{0, 1, {}};
    } else {
        Dym f_i, k_ib, k_ii;
        interior(f_i, k_ib, k_ii);
        solve_interior(u_b, f_i, k_ib, k_ii);
        el.u_b = std::move(u_b);
        el.u_i = std::move(f_i);
    }
}

/// Coefficient of local number k from the element's columns, its position tested against the
/// data it is read from.
inline double coefficient(const Dym& u_b, const Dym& u_i, std::int32_t k) {
    const Dym& src = is_boundary(k) ? u_b : u_i;
    const std::uint64_t row = is_boundary(k) ? std::uint64_t(k) : interior_row(k);
    const std::uint64_t pos = row * src.cols;
    check_index(pos, src.data.size());
    return src.data[pos];
}

/// |(x2 − x0)(y1 − y0) − (x1 − x0)(y2 − y0)|, the area factor of the error integral.
inline double area_factor(const std::array<double, 6>& c) {
    const double a1 = (c[4] - c[0]) * (c[3] - c[1]);
    const double a2 = (c[2] - c[0]) * (c[5] - c[1]);
    return std::fabs(a1 - a2);
}

/// |det|·Σ W·(u_h − u_ref)² over the rule points, u_ref from row 0 of the reference value (its
/// extent tested as the kernels must); the weighted sum is scaled by |det| last.
template <std::size_t Q>
double squared_error(MyrVec<Q> uh, const Dym& reference, const std::array<double, 6>& coords,
                     std::span<const double, Q> w) {
    const double* uref = source_row(reference, Q);
    const double area = area_factor(coords);
    uh.sub_assign(uref);
    uh.square();
    return area * lanes::dot<Q>(w.data(), uh.lanes);
}

// The walk-per-row formulation of the element systems: every function as a fresh basis walk
// yields it, a new walk over all functions for every row function. `make_basis(jinv)` starts a
// gradient-form walk of the element's basis. The table kernels above reproduce these bit for
// bit; tests and benchmarks hold the two side by side.

/// The six element blocks, uncondensed, walked.
template <std::size_t Q, class MakeBasis>
void element_system_walked(MakeBasis&& make_basis, std::span<const double, Q> w_rule,
                           const Geometry& g, std::size_t nb, std::size_t ni, double c,
                           const double* f, ElemMats& m, ElemVecs& v) {
    clear_blocks(m, v, nb, ni);
    const double s = g.adet * c;
    const MyrVec<Q> w = MyrVec<Q>::from_slice(w_rule);
    auto rows = make_basis(g.jinv);
    while (auto fi = rows.next()) {
        fi->value.mul_assign(w);
        fi->grad.mul_assign(w);
        const double l = g.adet * MyrVec<Q>::dot(fi->value, f);
        const std::int32_t i = fi->index;
        double& li = is_boundary(i) ? v.f_b.data[std::size_t(i)] : v.f_i.data[interior_row(i)];
        li = li + l;
        auto cols = make_basis(g.jinv);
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
}

/// The interior rows alone (ni ≥ 1), walked: f_i, K_ib and K_ii, fresh.
template <std::size_t Q, class MakeBasis>
void interior_system_walked(MakeBasis&& make_basis, std::span<const double, Q> w_rule,
                            const Geometry& g, std::size_t nb, std::size_t ni, double c,
                            const double* f, Dym& f_i, Dym& k_ib, Dym& k_ii) {
    clear_interior(f_i, k_ib, k_ii, nb, ni);
    const double s = g.adet * c;
    const MyrVec<Q> w = MyrVec<Q>::from_slice(w_rule);
    auto rows = make_basis(g.jinv);
    while (auto fi = rows.next()) {
        if (is_boundary(fi->index)) continue;
        const std::size_t r = interior_row(fi->index);
        fi->value.mul_assign(w);
        fi->grad.mul_assign(w);
        f_i.data[r] = g.adet * MyrVec<Q>::dot(fi->value, f) + f_i.data[r];
        auto cols = make_basis(g.jinv);
        while (auto fj = cols.next()) {
            const double val = MyrVec2<Q>::dot(fi->grad, fj->grad, 0.0);
            double& slot = is_boundary(fj->index) ? k_ib.data[r * nb + std::size_t(fj->index)]
                                                  : k_ii.data[r * ni + interior_row(fj->index)];
            slot = s * val + slot;
        }
    }
}

/// Σ coef(k)·φk over a values-form walk, in walk order onto zero lanes.
template <std::size_t Q, class ValuesBasis>
MyrVec<Q> expand_walked(ValuesBasis basis, const Dym& u_b, const Dym& u_i) {
    MyrVec<Q> u;
    for (std::size_t i = 0; i < Q; ++i) u[i] = 0.0;
    while (auto it = basis.next()) u.axpy(coefficient(u_b, u_i, it->index), it->value);
    return u;
}

/// The sample points' positions and the solution there, for collapsed reference points (X, T).
/// The positions are the vertices weighted by their degree-1 functions, in vertex order; the
/// solution walks the basis of degree p whose row 0 has degree d0 (the walk's `first` flag as
/// given) and adds each coefficient, taken by `number(kind)`, times its function.
template <class Number>
DispSamples sample_solution(const std::array<double, 6>& coords, const Dym& u_b, const Dym& u_i,
                            std::span<const double> X, std::span<const double> T, std::int32_t p,
                            std::int32_t d0, bool first, Number number) {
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
            add_scaled(out.x, coords[2 * k], item->value);
            add_scaled(out.y, coords[2 * k + 1], item->value);
        }
    }
    out.u = Dym{1, n, std::vector<double>(n, 0.0)};
    auto walk = BernsteinTri<Dym>::make(X, T, p, d0, first);
    while (auto item = walk.next()) {
        const double c = coefficient(u_b, u_i, number(item->kind));
        add_scaled(out.u, c, item->value);
    }
    return out;
}

} // namespace tarvolix::tri_detail
