// The sparse product, the conjugate-gradient step and the element scatter on the matrix of a
// condensed triangle mesh, beside a STREAM-style triad that gives the bandwidth bound.
//
// Read the product's "bytes_per_nnz" counter times its nonzero rate as its achieved bandwidth,
// and compare that with the triad's "bytes_per_second" at the same thread count. "1 thread"
// runs the row kernel in a plain loop on the calling thread; "all threads" runs it on the pool.

#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "lacc/misc.h"
#include "lacc/pool.h"
#include "lacc/spr.h"

#include "../tests/cpp/tri_grid.h"

using namespace tarvolix;

namespace {

// About this many stored values, so that the matrix is several times the last-level cache.
constexpr double target_nnz = 1.6e7;

// An m × m grid of squares cut into triangles at degree p, all dofs free, numbered as the mesh
// model numbers them.
using Mesh = testing_grid::TriGrid;

Mesh grid(int m, int p) {
    return testing_grid::tri_grid(m, p, false);
}

// Each element adds (nb + 1/2)·I − 1·1ᵀ: positive semidefinite with 1/2 on the diagonal, so the
// sum is positive definite and the solver has a fair system to work on.
Dym element_block(std::uint64_t nb) {
    Dym K{nb, nb, std::vector<double>(nb * nb, -1.0)};
    for (std::uint64_t i = 0; i < nb; ++i) K.data[i * nb + i] = double(nb) - 0.5;
    return K;
}

void assemble(SparseSystem& s, const Mesh& g, int p) {
    const std::uint64_t nb = 3 * static_cast<std::uint64_t>(p);
    const Dym K = element_block(nb);
    const Dym f{nb, 1, std::vector<double>(nb, 1.0)};
    pool::for_range(g.elems.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) scatter_element(s, K, f, g.elems[i], {});
    });
}

struct Problem {
    Mesh mesh;
    SparseSystem sys;
};

// One problem per degree, built once.
Problem& problem(int p) {
    static std::map<int, Problem> cache;
    auto it = cache.find(p);
    if (it != cache.end()) return it->second;
    // Stored values per square of the grid, measured on a small grid.
    Problem probe{grid(8, p), {}};
    rebuild_system(probe.sys, probe.mesh.free, probe.mesh.elems.size(),
                   [&](std::size_t i) { return std::span<const DofRun>(probe.mesh.elems[i]); });
    const double per_square = double(probe.sys.matrix.values.size()) / 64.0;
    const int m = static_cast<int>(std::ceil(std::sqrt(target_nnz / per_square)));
    Problem& pr = cache[p];
    pr.mesh = grid(m, p);
    rebuild_system(pr.sys, pr.mesh.free, pr.mesh.elems.size(),
                   [&](std::size_t i) { return std::span<const DofRun>(pr.mesh.elems[i]); });
    assemble(pr.sys, pr.mesh, p);
    return pr;
}

// Least traffic per stored value of one product: the value, its share of the run records, the
// row starts and the result, and x read once.
double bytes_per_nnz(const SprMatrix& A) {
    const double nnz = double(A.values.size()), n = double(A.nrows);
    return (8.0 * nnz + 8.0 * double(A.runs.size()) + 4.0 * (n + 1) + 8.0 * n + 8.0 * n) / nnz;
}

void set_spmv_counters(benchmark::State& st, const SprMatrix& A) {
    const double nnz = double(A.values.size());
    st.counters["nnz"] = nnz;
    st.counters["rows"] = double(A.nrows);
    st.counters["runs_per_row"] = double(A.runs.size()) / double(A.nrows);
    st.counters["nnz_per_s"] =
        benchmark::Counter(nnz, benchmark::Counter::kIsIterationInvariantRate);
    st.counters["bytes_per_nnz"] = bytes_per_nnz(A);
    st.counters["bytes_per_second"] =
        benchmark::Counter(nnz * bytes_per_nnz(A), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_spmv_1thread(benchmark::State& st) {
    const SprMatrix& A = problem(static_cast<int>(st.range(0))).sys.matrix;
    std::vector<double> x(A.ncols, 1.0), y(A.nrows);
    for (auto _ : st) {
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = A.row_dot(i, x.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    set_spmv_counters(st, A);
}

void BM_spmv_all_threads(benchmark::State& st) {
    const SprMatrix& A = problem(static_cast<int>(st.range(0))).sys.matrix;
    std::vector<double> x(A.ncols, 1.0), y(A.nrows);
    for (auto _ : st) {
        spmv(A, x, y);
        benchmark::ClobberMemory();
    }
    set_spmv_counters(st, A);
    st.counters["threads"] = double(pool::threads());
}

// a ← b + s·c over arrays far beyond the caches; 24 bytes moved per entry, as STREAM counts.
constexpr std::size_t triad_len = std::size_t{1} << 24;

void triad(double* a, const double* b, const double* c, std::size_t begin, std::size_t end) {
    const double s = 3.0;
    for (std::size_t i = begin; i < end; ++i) a[i] = __builtin_fma(s, c[i], b[i]);
}

void set_triad_counters(benchmark::State& st) {
    st.counters["bytes_per_second"] =
        benchmark::Counter(24.0 * double(triad_len), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_triad_1thread(benchmark::State& st) {
    std::vector<double> a(triad_len, 0.0), b(triad_len, 1.0), c(triad_len, 2.0);
    for (auto _ : st) {
        triad(a.data(), b.data(), c.data(), 0, triad_len);
        benchmark::ClobberMemory();
    }
    set_triad_counters(st);
}

void BM_triad_all_threads(benchmark::State& st) {
    std::vector<double> a(triad_len), b(triad_len), c(triad_len);
    // First touch on the workers, as the loops will use them.
    pool::for_range(triad_len, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) a[i] = 0.0, b[i] = 1.0, c[i] = 2.0;
    });
    for (auto _ : st) {
        pool::for_range(triad_len, [&](std::size_t lo, std::size_t hi) {
            triad(a.data(), b.data(), c.data(), lo, hi);
        });
        benchmark::ClobberMemory();
    }
    set_triad_counters(st);
    st.counters["threads"] = double(pool::threads());
}

// Whole solves from zero to a relative tolerance; the time is reported per step taken.
void BM_cg_step(benchmark::State& st) {
    Problem& pr = problem(static_cast<int>(st.range(0)));
    const SparseSystem& s = pr.sys;
    const double tol = 1e-6 * std::sqrt(vec_norm2(s.rhs));
    double steps = 0.0;
    for (auto _ : st) {
        std::vector<double> x(s.rhs.size(), 0.0);
        const CgOutcome out = solve_cg(s.matrix, x, s.rhs, tol);
        steps += double(out.steps);
        benchmark::DoNotOptimize(x.data());
    }
    st.counters["steps_per_solve"] = steps / double(st.iterations());
    st.counters["s_per_step"] =
        benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.counters["threads"] = double(pool::threads());
}

// set_solver and assemble on the same mesh: the pattern fill, the matrix build, and the scatter
// of every element under the row locks.
void BM_set_solver(benchmark::State& st) {
    const Mesh& g = problem(static_cast<int>(st.range(0))).mesh;
    SparseSystem s;
    for (auto _ : st)
        rebuild_system(s, g.free, g.elems.size(),
                       [&](std::size_t i) { return std::span<const DofRun>(g.elems[i]); });
    st.counters["elements"] = double(g.elems.size());
}

void BM_scatter(benchmark::State& st) {
    const int p = static_cast<int>(st.range(0));
    Problem& pr = problem(p);
    for (auto _ : st) assemble(pr.sys, pr.mesh, p);
    st.counters["elements_per_s"] = benchmark::Counter(
        double(pr.mesh.elems.size()), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(BM_triad_1thread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_triad_all_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_spmv_1thread)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_spmv_all_threads)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cg_step)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_set_solver)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_scatter)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
