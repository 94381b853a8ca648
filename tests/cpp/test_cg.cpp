#include "lacc/fail.h"
#include "lacc/misc.h"
#include "lacc/pool.h"
#include "lacc/spr.h"

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "ref_vec.h"
#include "tri_grid.h"

using namespace tarvolix;
using testing_grid::tri_grid;
using testing_ref::expect_bits;

namespace {

// d·I on n rows.
SprMatrix diagonal(std::size_t n, double d) {
    std::vector<std::vector<std::int32_t>> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = {static_cast<std::int32_t>(i)};
    SprMatrix A = SprMatrix::from_pattern(rows, n);
    A.values.assign(n, d);
    return A;
}

double true_residual(const SprMatrix& A, const std::vector<double>& x,
                     const std::vector<double>& b) {
    std::vector<double> q(b.size());
    spmv(A, x, q);
    double s = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) s += (b[i] - q[i]) * (b[i] - q[i]);
    return std::sqrt(s);
}

// A symmetric positive definite system on a triangle grid: each element adds (nb + 1/2)·I − 1·1ᵀ,
// positive semidefinite with its 1/2 on the diagonal, and a load of ones; the outline is
// prescribed with values that vary along it.
struct GridProblem {
    testing_grid::TriGrid g;
    std::vector<double> fixed;
};

GridProblem grid_problem(int m, int deg) {
    GridProblem p{tri_grid(m, deg, true), {}};
    p.fixed.resize(p.g.fixed + 1);
    for (std::size_t k = 1; k < p.fixed.size(); ++k) p.fixed[k] = std::sin(double(k));
    return p;
}

void set_solver_and_assemble(SparseSystem& s, const GridProblem& p) {
    const auto& g = p.g;
    rebuild_system(s, g.free, g.elems.size(), [&](std::size_t i) { return g.runs(i); });
    pool::for_range(g.elems.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e) {
            std::uint64_t nb = 0;
            for (const DofRun& r : g.elems[e]) nb += r.count > 0 ? r.count : 0;
            Dym K{nb, nb, std::vector<double>(nb * nb, -1.0)};
            for (std::uint64_t i = 0; i < nb; ++i) K.data[i * nb + i] = double(nb) - 0.5;
            const Dym f{nb, 1, std::vector<double>(nb, 1.0)};
            scatter_element(s, K, f, g.runs(e), p.fixed);
        }
    });
}

// A positive definite system whose entries are sums of irrational numbers: each element block is
// symmetric and strictly diagonally dominant. Assembled on one thread, so the sums are fixed.
SparseSystem irrational_system(const testing_grid::TriGrid& g) {
    std::vector<double> fixed(g.fixed + 1);
    for (std::size_t k = 1; k < fixed.size(); ++k) fixed[k] = std::sin(1.7 * double(k)) / 3.0;
    SparseSystem s;
    rebuild_system(s, g.free, g.elems.size(), [&](std::size_t i) { return g.runs(i); });
    for (std::size_t e = 0; e < g.elems.size(); ++e) {
        const std::uint64_t nb = testing_grid::expand(g.runs(e)).size();
        Dym K{nb, nb, std::vector<double>(nb * nb)}, f{nb, 1, std::vector<double>(nb)};
        for (std::uint64_t i = 0; i < nb; ++i) {
            f.data[i] = std::cos(0.9 * double(e) + 0.37 * double(i)) * 2.0 / 3.0;
            for (std::uint64_t j = 0; j < i; ++j) {
                const double v =
                    std::sin(double(e) + 1.3 * double(i) + 0.7 * double(j)) * std::numbers::inv_pi;
                K.data[i * nb + j] = K.data[j * nb + i] = v;
            }
            K.data[i * nb + i] = std::sqrt(double(nb) + double(i) / 7.0);
        }
        scatter_element(s, K, f, g.runs(e), fixed);
    }
    return s;
}

// A tolerance whose square lies in (lo, hi], or 0 when none is found.
double tol_between(double lo, double hi) {
    if (!(lo < hi)) return 0.0;
    double t = std::sqrt(std::sqrt(lo) * std::sqrt(hi));
    for (int k = 0; k < 64; ++k) {
        const double s = t * t;
        if (s <= lo)
            t = std::nextafter(t, std::numeric_limits<double>::infinity());
        else if (s > hi)
            t = std::nextafter(t, 0.0);
        else
            return t;
    }
    return 0.0;
}

} // namespace

TEST(Cg, EmptySystemIsANoOp) {
    std::vector<double> x, b;
    const CgOutcome out = solve_cg(SprMatrix{}, x, b, 1e-12);
    EXPECT_EQ(out.steps, 0u);
    EXPECT_TRUE(out.converged);
    EXPECT_TRUE(x.empty());
}

TEST(Cg, OneUnknownTakesOneStep) {
    const SprMatrix A = diagonal(1, 2.0);
    std::vector<double> x{0.0};
    const CgOutcome out = solve_cg(A, x, {4.0}, 1e-12);
    EXPECT_EQ(x, std::vector<double>{2.0});
    EXPECT_EQ(out.steps, 1u);
    EXPECT_TRUE(out.converged);
    EXPECT_EQ(out.residual, 0.0);
}

TEST(Cg, ExactResidualStopsWithoutDividingZeroByZero) {
    const SprMatrix A = diagonal(10, 2.0);
    std::vector<double> b(10);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = double(i) - 4.5;
    std::vector<double> half(10);
    for (std::size_t i = 0; i < b.size(); ++i) half[i] = b[i] / 2.0;

    struct Case {
        const char* what;
        std::vector<double> x0, b;
        double tol;
        std::vector<double> expect;
        std::uint64_t steps;
    };
    const std::vector<double> zeros(10, 0.0);
    const Case cases[] = {
        // One step reaches the exact solution, long before n steps.
        {"solved early, tol 0", zeros, b, 0.0, half, 1},
        {"exact start, tol 0", half, b, 0.0, half, 0},
        {"exact start, tol > 0", half, b, 1e-8, half, 0},
        {"zero problem, tol 0", zeros, zeros, 0.0, zeros, 0},
    };
    for (const Case& c : cases) {
        std::vector<double> x = c.x0;
        const CgOutcome out = solve_cg(A, x, c.b, c.tol);
        EXPECT_EQ(x, c.expect) << c.what;
        EXPECT_EQ(out.steps, c.steps) << c.what;
        EXPECT_TRUE(out.converged) << c.what;
        EXPECT_EQ(out.residual, 0.0) << c.what;
    }
}

TEST(Cg, SolvesAnSpdGridSystem) {
    const GridProblem p = grid_problem(12, 3);
    SparseSystem s;
    set_solver_and_assemble(s, p);
    const std::size_t n = s.rhs.size();
    // A known solution, and the load it needs.
    std::vector<double> xs(n), b(n);
    for (std::size_t i = 0; i < n; ++i) xs[i] = std::cos(0.1 * double(i));
    spmv(s.matrix, xs, b);
    const double bn = std::sqrt(vec_norm2(b));

    std::vector<double> x(n, 0.0);
    const CgOutcome out = solve_cg(s.matrix, x, b, 1e-12 * bn);
    EXPECT_TRUE(out.converged);
    EXPECT_GT(out.steps, 0u);
    EXPECT_LT(out.steps, n);
    EXPECT_LT(out.residual, 1e-12 * bn);
    EXPECT_DOUBLE_EQ(out.residual, true_residual(s.matrix, x, b));
    double err = 0.0;
    for (std::size_t i = 0; i < n; ++i) err = std::max(err, std::abs(x[i] - xs[i]));
    EXPECT_LT(err, 1e-9);
}

TEST(Cg, StopsAtTheIterationLimitAndSaysSo) {
    const GridProblem p = grid_problem(4, 2);
    SparseSystem s;
    set_solver_and_assemble(s, p);
    const std::size_t n = s.rhs.size();
    std::vector<double> x(n, 0.0);
    // Rounding keeps the residual far above this tolerance.
    const CgOutcome out = solve_cg(s.matrix, x, s.rhs, 1e-300);
    EXPECT_EQ(out.steps, n);
    EXPECT_FALSE(out.converged);
    EXPECT_GT(out.residual, 0.0);
    EXPECT_TRUE(std::isfinite(out.residual));
    EXPECT_DOUBLE_EQ(out.residual, true_residual(s.matrix, x, s.rhs));
    for (double v : x) EXPECT_TRUE(std::isfinite(v));
}

TEST(Cg, MismatchedVectorsFail) {
    const SprMatrix A = diagonal(3, 1.0);
    std::vector<double> x(2);
    EXPECT_THROW(solve_cg(A, x, {1.0, 2.0, 3.0}, 1e-9), InternalFailure);
    std::vector<double> x4(4);
    EXPECT_THROW(solve_cg(A, x4, {1.0, 2.0, 3.0, 4.0}, 1e-9), InternalFailure);
}

TEST(Cg, SecondFullCycleGivesTheFirstSolution) {
    const GridProblem p = grid_problem(10, 4);
    SparseSystem s;
    set_solver_and_assemble(s, p);
    const std::vector<double> rhs1 = s.rhs;
    const double tol = 1e-11 * std::sqrt(vec_norm2(rhs1));
    ASSERT_TRUE(solve_cg(s.matrix, s.x, s.rhs, tol).converged);
    const std::vector<double> x1 = s.x;

    set_solver_and_assemble(s, p);
    // The load and matrix restart from zero; the solution stays as the start value.
    for (std::size_t i = 0; i < rhs1.size(); ++i) {
        ASSERT_NEAR(s.rhs[i], rhs1[i], 1e-12 * std::abs(rhs1[i]) + 1e-300) << i;
    }
    EXPECT_EQ(s.x, x1);
    const CgOutcome again = solve_cg(s.matrix, s.x, s.rhs, tol);
    EXPECT_TRUE(again.converged);
    EXPECT_LE(again.steps, 1u);
    for (std::size_t i = 0; i < x1.size(); ++i) EXPECT_NEAR(s.x[i], x1[i], 1e-9) << i;
}

// The solver against the scalar reference at the pool's thread count, bit for bit. The refresh
// period round(√n) differs from its floor for both systems (6 against 5 on 33 unknowns, 3
// against 2 on 7), and with T > 1 the sums come from several chunks, some of odd length. The
// tolerances for the 33 unknowns are read off the reference's own run at tol 0, so that one run
// stops at its first check and one meets a check that the true residual does not confirm and goes
// on; the 7 unknowns run all n steps at tol 0. On the tridiagonal 3 × 3 system below, the
// recursive update of step 1 cancels the residual exactly while x has rounded (2/3 and 1/6 are
// not doubles), so step 2 starts with w = 0 and a true residual of 2^-53: the solver must restart
// its directions there, both when the zero residual alone calls the check (tol 0) and when the
// tolerance does but the true residual lies above it. For three unknowns every thread count
// splits the vectors as one thread does or as three do, so the path is the same on any pool.
TEST(CgReference, IteratesMatchTheScalarSolverBitForBit) {
    const std::size_t T = pool::threads();
    const SparseSystem large = irrational_system(tri_grid(2, 5, true));
    const SparseSystem small = irrational_system(tri_grid(1, 8, true));
    ASSERT_EQ(large.rhs.size(), 33u);
    ASSERT_EQ(small.rhs.size(), 7u);
    const auto start = [](std::size_t n) {
        std::vector<double> x0(n);
        for (std::size_t i = 0; i < n; ++i) x0[i] = std::cos(0.7 * double(i)) / 3.0;
        return x0;
    };
    SparseSystem vanishing;
    vanishing.matrix = SprMatrix::from_pattern({{0, 1}, {0, 1, 2}, {1, 2}}, 3);
    vanishing.matrix.values = {6.0, -2.0, -2.0, 5.0, -1.0, -1.0, 3.0};
    vanishing.rhs = {3.0, 1.0, 0.0};
    const std::vector<double> vanishing_start{0.0, 0.0, -1.0};

    testing_ref::CgTrace tr; // (w, true residual²) at the start of each step
    std::vector<double> xt = start(33);
    testing_ref::ref_cg(large.matrix, xt, large.rhs, 0.0, T, &tr);
    ASSERT_EQ(tr.size(), 33u);
    // From step 7 on, after the refresh at step 6 that a period of 5 would have made at step 5.
    double stop_tol = 0.0, fail_tol = 0.0;
    std::size_t stop_at = 0, fail_at = 0;
    double lowest = tr[0].first; // the least w before step i
    for (std::size_t i = 1; i < tr.size(); ++i) {
        const auto [w, W] = tr[i];
        if (i >= 7 && stop_tol == 0.0) {
            // The first check comes at step i and the true residual confirms it.
            stop_tol = tol_between(std::max(w, W), lowest);
            stop_at = i;
        }
        if (i >= 7 && fail_tol == 0.0) {
            // The first check comes at step i and the true residual does not confirm it; the
            // run must go on past step i + 1, or the residual it went on with never reaches x.
            const double tol = tol_between(w, std::min(W, lowest));
            std::vector<double> xf = start(33);
            if (tol > 0.0 &&
                testing_ref::ref_cg(large.matrix, xf, large.rhs, tol, T).steps >= i + 2) {
                fail_tol = tol;
                fail_at = i;
            }
        }
        lowest = std::min(lowest, w);
    }
    ASSERT_GT(stop_tol, 0.0);
    ASSERT_GT(fail_tol, 0.0);

    enum class Path {
        stops_at_first_check,
        goes_on_after_failed_check,
        takes_all_steps,
        restarts_at_step_2
    };
    struct Case {
        const char* what;
        const SparseSystem& s;
        std::vector<double> x0;
        double tol;
        Path path;
    };
    const Case cases[] = {
        {"stops at its first check", large, start(33), stop_tol, Path::stops_at_first_check},
        {"goes on after a failed check", large, start(33), fail_tol,
         Path::goes_on_after_failed_check},
        {"takes all n steps", small, start(7), 0.0, Path::takes_all_steps},
        {"restarts from a zero recursive residual, tol 0", vanishing, vanishing_start, 0.0,
         Path::restarts_at_step_2},
        {"restarts from a zero recursive residual, tol below the true residual", vanishing,
         vanishing_start, 0x1p-54, Path::restarts_at_step_2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t n = c.s.rhs.size();
        std::vector<double> want = c.x0, got = c.x0;
        const testing_ref::RefCg ref = testing_ref::ref_cg(c.s.matrix, want, c.s.rhs, c.tol, T);
        const CgOutcome out = solve_cg(c.s.matrix, got, c.s.rhs, c.tol);
        expect_bits(got, want);
        EXPECT_EQ(out.steps, ref.steps);
        EXPECT_EQ(out.converged, ref.converged);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out.residual),
                  std::bit_cast<std::uint64_t>(ref.residual));
        // The reference took the path the case is named for.
        switch (c.path) {
        case Path::stops_at_first_check:
            EXPECT_EQ(ref.checks, 1);
            EXPECT_EQ(ref.steps, stop_at);
            EXPECT_TRUE(ref.converged);
            break;
        case Path::goes_on_after_failed_check:
            EXPECT_GE(ref.failed_checks, 1);
            EXPECT_GE(ref.steps, fail_at + 2);
            break;
        case Path::takes_all_steps:
            EXPECT_EQ(ref.checks, 0);
            EXPECT_EQ(ref.steps, n);
            break;
        case Path::restarts_at_step_2: {
            testing_ref::CgTrace tr;
            std::vector<double> xt = c.x0;
            testing_ref::ref_cg(c.s.matrix, xt, c.s.rhs, c.tol, T, &tr);
            ASSERT_EQ(tr.size(), 3u);
            EXPECT_EQ(tr[2].first, 0.0);
            EXPECT_GT(tr[2].second, c.tol * c.tol);
            EXPECT_EQ(ref.checks, 1);
            EXPECT_EQ(ref.restarts, 1);
            // After the restart the last step lands on a point whose residual rounds to zero.
            EXPECT_EQ(ref.steps, n);
            EXPECT_TRUE(ref.converged);
            EXPECT_EQ(ref.residual, 0.0);
            break;
        }
        }
    }
}
