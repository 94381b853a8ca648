#pragma once
// Scalar reference of the projection of boundary data onto the interior coefficients of one
// prescribed edge of power P, one point of its 2P-point rule at a time, written from its rule:
//  - the points x = x1·t + round(x0·(1 − t)) by one multiply-add, y likewise;
//  - the data's derivatives gx and gy: rows 1 and 2 of the tape evaluated at the points with
//    three rows, x seeding row 1 and y row 2;
//  - L = √(round(dx²) + round(dy²)) and s = 1/L; gs = (dy·s)·gy + ((dx·s)·gx + 0), both terms by
//    multiply-adds from zero, x first;
//  - the Bernstein duals B_0 … B_P by the recurrence of RefIter: B_0 = (1 − t, −1)^P, then
//    B_{k+1} = (B_k·r)·((P − k)/(k + 1)) with r = (t, 1)·(1/(1 − t, −1));
//  - per row ρ (test function j = ρ + 1): q = round(B′_j·s)·w; b[ρ] = 0 + L·Σ gs·q; then for
//    k = 0 … P in order e = L·Σ round(B′_k·s)·q, the ends subtracted from b[ρ] as e·u,
//    the interior added to A[ρ][k − 1]; every sum over the points is the four-partial sweep
//    of ref_dot;
//  - Cholesky and the two substitutions of ref_dym.h.
// With 2P points there is never a lone last lane, so every multiply-add is fused.

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "lacc/arena.h"
#include "lacc/exmat.h"
#include "ref_dym.h"
#include "ref_elem.h"

namespace tarvolix::testing_ref {

/// The P − 1 interior coefficients of the edge from (x0, y0) to (x1, y1), coords in that order,
/// whose end slots hold u0 (at t = 0) and uP; `t` and `w` are the edge rule of power P. The tape
/// is a copy, evaluated here.
inline Vec ref_edge_projection(int P, const std::array<double, 4>& coords, ExMat tape, double u0,
                               double uP, std::span<const double> t, std::span<const double> w) {
    const std::size_t N = t.size(), M = std::size_t(P - 1);
    if (P < 2) return {};
    const auto [x0, y0, x1, y1] = coords;
    Vec xs(N), ys(N);
    for (std::size_t i = 0; i < N; ++i) {
        const double c = 1.0 - t[i];
        xs[i] = std::fma(x1, t[i], x0 * c);
        ys[i] = std::fma(y1, t[i], y0 * c);
    }
    tape.arena.set_input(0, InputView{xs.data(), N, 1, 3});
    tape.arena.set_input(1, InputView{ys.data(), N, 2, 3});
    tape.arena.eval();
    const Dym& g = tape.output(0);

    const double dx = x1 - x0, dy = y1 - y0;
    const double dxx = dx * dx, dyy = dy * dy;
    const double L = std::sqrt(dxx + dyy);
    const double s = 1.0 / L;
    const double sx = dx * s, sy = dy * s;
    Vec gs(N);
    for (std::size_t i = 0; i < N; ++i)
        gs[i] = std::fma(sy, g.data[2 * g.cols + i], std::fma(sx, g.data[g.cols + i], 0.0));

    // B′_k·s at every point, k = 0 … P, from the recurrence run afresh at each point.
    std::vector<Vec> dphi(std::size_t(P) + 1, Vec(N));
    for (std::size_t i = 0; i < N; ++i) {
        RefIter it{t[i]};
        it.restart(P, true);
        int cls;
        Dual b;
        for (int k = 0; it.next(cls, b, true); ++k) dphi[std::size_t(k)][i] = b.d * s;
    }

    Dym A = zeros(M, M);
    Vec rhs(M, 0.0);
    for (std::size_t row = 0; row < M; ++row) {
        Vec q(N);
        for (std::size_t i = 0; i < N; ++i) q[i] = dphi[row + 1][i] * w[i];
        rhs[row] = rhs[row] + L * ref_dot(gs.data(), q.data(), N);
        for (int k = 0; k <= P; ++k) {
            const double e = L * ref_dot(dphi[std::size_t(k)].data(), q.data(), N);
            if (k == 0) {
                rhs[row] = rhs[row] - e * u0;
            } else if (k == P) {
                rhs[row] = rhs[row] - e * uP;
            } else {
                double& a = A.data[row * M + std::size_t(k - 1)];
                a = a + e;
            }
        }
    }
    ref_cholesky(A);
    ref_solve(A, rhs);
    return rhs;
}

} // namespace tarvolix::testing_ref
