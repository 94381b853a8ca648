// Projection of boundary data onto the interior coefficients of a prescribed edge, one body per
// edge power P with 2P Gauss–Legendre points as the lane count.

#include "elems/edge.h"
#include "elems/quad.h"
#include "lacc/dym.h"
#include "lacc/exmat.h"
#include "lacc/fail.h"
#include "lacc/myr.h"

#include <algorithm>
#include <cmath>

namespace tarvolix {

namespace {

// The projection holds the end values at the slots of the end vertices; it is only meaningful
// when each end run is the one prescribed dof of its vertex. An edge prescribed while an end
// vertex had no dof (or a free one) would pair the basis with the wrong dofs and store wrong
// coefficients without a word, so it is refused.
void check_end_run(const DofRun& end) {
    if (!(end.is_neg() && end.count == 1))
        fail("prescribed edge has an end vertex without a prescribed dof");
}

} // namespace

template <int P>
void edge_embed_bcond(const Edge& edge, ExMat& tape, std::span<double> fixed) {
    const DofRun interior = edge.dofs[1];
    if (interior.first >= 0 || interior.count <= 0) return;
    if constexpr (P == 1) {
        return; // no interior function to solve for
    } else {
        // The 2P-point rule belongs to what the projection computes: its polynomial terms (degree
        // ≤ 2P − 2) would need only P points, but on other data every coefficient depends on it.
        using Rule = EdgeQuadRule<P>;
        constexpr std::size_t N = Rule::N;
        constexpr std::size_t M = P - 1;
        const auto& tq = Rule::t;
        const auto& wq = Rule::w;
        check_end_run(edge.dofs[0]);
        check_end_run(edge.dofs[2]);

        const auto [x0, y0, x1, y1] = edge.coords;
        double xs[N], ys[N];
        for (std::size_t i = 0; i < N; ++i) {
            const double s = 1.0 - tq[i];
            xs[i] = std::fma(x1, tq[i], x0 * s);
            ys[i] = std::fma(y1, tq[i], y0 * s);
        }
        // Three rows: values, ∂/∂x (seed 1), ∂/∂y (seed 2).
        tape.arena.set_input(0, InputView{xs, N, 1, 3});
        tape.arena.set_input(1, InputView{ys, N, 2, 3});
        tape.arena.eval();

        const Dym& g = tape.output(0);
        const double* row1 = dym_row(g, 1);
        const MyrVec<N> gx = MyrVec<N>::from_slice(row1, g.cols);
        const MyrVec<N> gy = MyrVec<N>::from_slice(dym_row(g, 2), N);

        const double dx = x1 - x0, dy = y1 - y0;
        const double dxx = dx * dx, dyy = dy * dy;
        const double len = std::sqrt(dxx + dyy);
        const double s = 1.0 / len;
        // Derivative of the data along the edge, from the first vertex towards the second.
        MyrVec<N> gs{};
        gs.axpy(dx * s, gx);
        gs.axpy(dy * s, gy);

        // r = t / (1 − t) as a dual in t; B_0 = (1 − t)^P.
        const MyrDual<N> tv = MyrDual<N>::var_from_slice(tq.data(), N);
        MyrDual<N> omt = tv;
        MyrDual<N>::scalar_minus(1.0, omt);
        MyrDual<N> ratio = tv;
        ratio.div_assign(omt);
        MyrDual<N> b0 = omt;
        b0.powi(P);
        const MyrVec<N> w = MyrVec<N>::from_slice(wq.data(), N);

        const auto step = [&ratio](MyrDual<N>& b, int k) {
            b.mul_assign(ratio);
            b.scale(double(P - k) / (double(k) + 1.0));
        };

        Dym a{M, M, std::vector<double>(M * M, 0.0)};
        Dym rhs{M, 1, std::vector<double>(M, 0.0)};

        // The dof chain that pairs with B_0 … B_P: the end runs by the absolute value of their
        // first dof (so ends read as non-negative slots), the interior run as it stands. Held
        // in 64 bits, where every such absolute value exists.
        struct Run {
            std::int64_t first;
            std::int32_t count;
        };
        const Run chain[3] = {
            {std::int64_t(fixed_slot(edge.dofs[0].first, 0)), edge.dofs[0].count},
            {interior.first, interior.count},
            {std::int64_t(fixed_slot(edge.dofs[2].first, 0)), edge.dofs[2].count}};

        MyrDual<N> test = b0;
        step(test, 0);
        for (std::size_t row = 0; row < M; ++row) {
            // q = (s·B'_j)·w for the test function j = row + 1.
            MyrVec<N> q = test.d;
            q.scale(s);
            q.mul_assign(w);
            rhs.data[row] = rhs.data[row] + len * MyrVec<N>::dot(gs, q);

            MyrDual<N> trial = b0;
            int k = 0;
            std::size_t col = 0;
            for (const Run& run : chain) {
                for (std::int64_t c = 0; c < run.count && k <= P; ++c, ++k) {
                    const std::int64_t d = run.first >= 0 ? run.first + c : run.first - c;
                    MyrVec<N> phi = trial.d;
                    phi.scale(s);
                    const double e = len * MyrVec<N>::dot(phi, q);
                    if (d >= 0) {
                        check_index(std::uint64_t(d), fixed.size());
                        rhs.data[row] = rhs.data[row] - e * fixed[std::size_t(d)];
                    } else {
                        check_index(col, M);
                        a.data[row * M + col] = a.data[row * M + col] + e;
                        ++col;
                    }
                    step(trial, k);
                }
            }
            step(test, int(row) + 1);
        }

        Dym::cholesky(a);
        Dym::cholesky_solve(a, rhs);

        const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(interior.count), M);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t slot = fixed_slot(interior.first, std::int64_t(i));
            check_index(slot, fixed.size());
            fixed[slot] = rhs.data[i];
        }
    }
}

#define TARVOLIX_EDGE_INST(P)                                                                      \
    template void edge_embed_bcond<P>(const Edge&, ExMat&, std::span<double>);
TARVOLIX_EDGE_INST(1)
TARVOLIX_EDGE_INST(2)
TARVOLIX_EDGE_INST(3)
TARVOLIX_EDGE_INST(4)
TARVOLIX_EDGE_INST(5)
TARVOLIX_EDGE_INST(6)
TARVOLIX_EDGE_INST(7)
TARVOLIX_EDGE_INST(8)
TARVOLIX_EDGE_INST(9)
TARVOLIX_EDGE_INST(10)
TARVOLIX_EDGE_INST(11)
TARVOLIX_EDGE_INST(12)
TARVOLIX_EDGE_INST(13)
TARVOLIX_EDGE_INST(14)
TARVOLIX_EDGE_INST(15)
TARVOLIX_EDGE_INST(16)
TARVOLIX_EDGE_INST(17)
TARVOLIX_EDGE_INST(18)
TARVOLIX_EDGE_INST(19)
TARVOLIX_EDGE_INST(20)
#undef TARVOLIX_EDGE_INST

} // namespace tarvolix
