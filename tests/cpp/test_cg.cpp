#include "lacc/fail.h"
#include "lacc/misc.h"
#include "lacc/spr.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tri_grid.h"

using namespace tarvolix;
using testing_grid::tri_grid;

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
