#pragma once
/// The global sparse system: the matrix stored as runs of consecutive columns, its row-locked
/// scatter of condensed element blocks, the matrix–vector product and the conjugate-gradient
/// solver.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lacc/dofrun.h"
#include "lacc/dym.h"
#include "lacc/pattern.h"

namespace tarvolix {

/// A run of consecutive columns of one row. Its length is the next run's `off` minus its own.
struct SprRun {
    std::int32_t col = 0;  ///< first column of the run
    std::uint32_t off = 0; ///< index in `values` of the run's first value
};

/// Row i owns the runs |row_ptr[i]| … |row_ptr[i+1]| − 1. `runs[0]` is a dummy {0, 0}, so every
/// `row_ptr` entry is at least 1 and its sign is free to serve as the row's lock during a
/// scatter; readers always take the absolute value. The last run is the sentinel {0, nnz}.
/// Within a row the runs are maximal and ascending.
struct SprMatrix {
    std::vector<double> values;
    std::vector<std::int32_t> row_ptr;
    std::vector<SprRun> runs;
    std::uint64_t nrows = 0;
    std::uint64_t ncols = 0;

    /// Builds the zero matrix on the sorted, non-empty column lists of n rows (duplicates
    /// allowed). An empty row, a column outside 0 … n − 1, more than 2³² − 1 values or more
    /// than 2³¹ − 1 runs are internal failures.
    static SprMatrix from_pattern(const std::vector<std::vector<std::int32_t>>& rows,
                                  std::uint64_t n);

    /// Σ of row i's stored values times the matching entries of x.
    double row_dot(std::size_t i, const double* x) const;
};

/// The global matrix of the free dofs with its right-hand side and solution.
struct SparseSystem {
    SprMatrix matrix;
    std::vector<double> rhs;
    std::vector<double> x;
};

/// Installs the zero matrix built on `rows` (sorted) and restarts the right-hand side at n
/// zeros. The solution is resized to n and keeps its entries below n as the solver's start
/// value; new entries are 0.0. When building the matrix fails, the system is left unchanged.
void reset_system(SparseSystem& system, const std::vector<std::vector<std::int32_t>>& rows,
                  std::uint64_t n);

/// The whole rebuild of `set_solver`: fills a pattern from `count` elements, whose runs
/// `runs_of(i)` gives as a `std::span<const DofRun>`, sorts its rows and resets the system
/// on it. n is the number of free dofs.
template <class RunsOf>
void rebuild_system(SparseSystem& system, std::uint64_t n, std::size_t count, RunsOf&& runs_of) {
    Pattern pattern(n, pattern_row_capacity);
    fill_pattern(pattern, count, runs_of);
    sort_pattern(pattern);
    reset_system(system, pattern.rows, n);
}

/// Adds one condensed element into the system: K (nb×nb) into the rows and columns of its free
/// dofs, f (nb×1) into the right-hand side, and the columns of its prescribed dofs, times their
/// values fixed[−d], subtracted from the right-hand side. Position E of the expanded `runs` is
/// local row and column E. Each touched row is locked while it is written, so many threads may
/// scatter into one system at once. A dof outside the system, a prescribed slot outside
/// `fixed`, blocks smaller than nb or a free run that the row's pattern does not hold are
/// internal failures, raised with no row left locked.
void scatter_element(SparseSystem& system, const Dym& K, const Dym& f, std::span<const DofRun> runs,
                     std::span<const double> fixed);

/// y ← A·x, one entry per row of A, rows shared out over the pool.
void spmv(const SprMatrix& A, std::span<const double> x, std::span<double> y);

/// What a conjugate-gradient run ended with.
struct CgOutcome {
    std::uint64_t steps = 0; ///< iteration steps taken
    double residual = 0.0;   ///< ‖b − A·x‖ of the returned x
    bool converged = false;  ///< whether ‖b − A·x‖² fell below tol²
};

/// Solves A·x = b by unpreconditioned conjugate gradients from the start value in x, for at
/// most n = len(b) steps. The recursive residual is replaced by the true one every round(√n)-th
/// step and whenever it claims convergence; the run stops on the true residual only, or when
/// the residual is exactly zero.
CgOutcome solve_cg(const SprMatrix& A, std::vector<double>& x, const std::vector<double>& b,
                   double tol);

} // namespace tarvolix
