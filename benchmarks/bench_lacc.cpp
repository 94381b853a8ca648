/*
 * Times the dense building blocks of the element kernels: 295-wide lane dot products and axpy
 * updates, Cholesky factorization and solves on random symmetric positive definite matrices, the
 * sub_mul condensation update, and the per-call thread check. Each timing loop reports GFLOP/s
 * through flops(), from an operation count per iteration given by hand. Every input comes from a
 * fixed seed, so repeated runs time the same data.
 */
#include "lacc/dym.h"
#include "lacc/myr.h"
#include "lacc/thread_setup.h"

#include <cmath>
#include <cstdint>
#include <random>

#include <benchmark/benchmark.h>

#include "../tests/cpp/random_dym.h"

using namespace tarvolix;

namespace {

// Length of every lane vector here, so one dot or one axpy counts 2 · 295 = 590 operations.
constexpr std::size_t lanes_max = 295;

template <std::size_t N>
MyrVec<N> random_vec(std::mt19937_64& rng) {
    // Entries are uniform in [−1, 1); the caller's generator, and so its seed, fixes the values.
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    MyrVec<N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = u(rng);
    return r;
}

Dym random_spd(std::size_t n) {
    // A fixed seed, so a given order always yields the same matrix, whichever benchmark asks
    // first.
    std::mt19937_64 rng(7);
    return testing_dym::random_spd(n, rng);
}

void flops(benchmark::State& state, double per_iteration) {
    // With kIsRate the counter is divided by elapsed seconds: 590 operations over 10⁶ iterations
    // in 1 s gives 0.59 GFLOP/s.
    state.counters["GFLOP/s"] = benchmark::Counter(
        per_iteration * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
}

void lane_dot(benchmark::State& state) {
    std::mt19937_64 rng(1);
    auto a = random_vec<lanes_max>(rng);
    const auto b = random_vec<lanes_max>(rng);
    for (auto _ : state) {
        // Marks a as possibly changed on every pass, so the compiler cannot hoist the dot product
        // out of the loop.
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(MyrVec<lanes_max>::dot(a, b));
    }
    flops(state, 2.0 * lanes_max);
}
BENCHMARK(lane_dot);

void lane_axpy(benchmark::State& state) {
    std::mt19937_64 rng(2);
    auto s = random_vec<lanes_max>(rng);
    const auto o = random_vec<lanes_max>(rng);
    // A tiny scale keeps s close to its starting values however many passes run.
    double x = 1e-9;
    for (auto _ : state) {
        // Hides x's value from the optimizer so the scaled update cannot be folded or skipped.
        benchmark::DoNotOptimize(x);
        s.axpy(x, o);
        // Forces the updated s out to memory on each pass.
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(s);
    flops(state, 2.0 * lanes_max);
}
BENCHMARK(lane_axpy);

// Interior orders of the element kernels: degree 9 (n = 28, 27 boundary columns), 14 (78, 42)
// and 20 (171, 60); 57 columns at n = 171 is the figure the table below has always reported.
void element_shapes(benchmark::internal::Benchmark* b) {
    b->Args({28, 27})->Args({78, 42})->Args({171, 60})->Args({171, 57});
}

void dense_cholesky(benchmark::State& state) {
    const auto order = std::size_t(state.range(0));
    const Dym a = random_spd(order);
    Dym l = a;
    for (auto _ : state) {
        // Restores l from a outside the timed region, so every timed pass factors the same matrix.
        state.PauseTiming();
        l.data = a.data;
        state.ResumeTiming();
        Dym::cholesky(l);
        benchmark::ClobberMemory();
    }
    const double n = double(order);
    // Cholesky costs about n³/3 operations: 158,184 at n = 78.
    flops(state, n * n * n / 3.0);
}
BENCHMARK(dense_cholesky)->Arg(28)->Arg(78)->Arg(171);

void dense_cholesky_solve(benchmark::State& state) {
    const auto order = std::size_t(state.range(0));
    Dym l = random_spd(order);
    // Factored once before timing, so the loop times only the triangular solves.
    Dym::cholesky(l);
    Dym b{order, 1, std::vector<double>(order, 1.0)};
    for (auto _ : state) {
        // b is not reset between passes; the operation count does not depend on its values.
        Dym::cholesky_solve(l, b);
        benchmark::ClobberMemory();
    }
    const double n = double(order);
    // A forward and a backward substitution of n² each: 58,482 at n = 171.
    flops(state, 2.0 * n * n);
}
BENCHMARK(dense_cholesky_solve)->Arg(28)->Arg(78)->Arg(171);

void dense_cholesky_solve_mat(benchmark::State& state) {
    const auto order = std::size_t(state.range(0)), m = std::size_t(state.range(1));
    Dym l = random_spd(order);
    Dym::cholesky(l);
    Dym b{order, m, std::vector<double>(order * m, 1.0)};
    for (auto _ : state) {
        Dym::cholesky_solve_mat(l, b);
        benchmark::ClobberMemory();
    }
    const double n = double(order);
    // The same two substitutions for each of the m right-hand columns.
    flops(state, 2.0 * n * n * double(m));
}
BENCHMARK(dense_cholesky_solve_mat)->Apply(element_shapes);

Dym filled(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Dym d{rows, cols, std::vector<double>(rows * cols)};
    for (double& x : d.data) x = u(rng);
    return d;
}

// The condensation update K_bb ← K_bb − K_bi·X: nb × nb, inner dimension n.
void dense_sub_mul(benchmark::State& state) {
    const auto n = std::size_t(state.range(0)), nb = std::size_t(state.range(1));
    // Distinct seeds for c, a and b, and c keeps accumulating across passes, which the count
    // ignores.
    Dym c = filled(nb, nb, 3);
    const Dym a = filled(nb, n, 4), b = filled(n, nb, 5);
    for (auto _ : state) {
        Dym::sub_mul(c, a, b);
        benchmark::ClobberMemory();
    }
    // Each of nb² entries takes a dot product of length n: 2 · 60² · 171 = 1,231,200 at (171, 60).
    flops(state, 2.0 * double(nb) * double(nb) * double(n));
}
BENCHMARK(dense_sub_mul)->Apply(element_shapes);

// The one-column path, f_b ← f_b − K_bi·y: nb swept dot products of length n.
void dense_sub_mul_col(benchmark::State& state) {
    const auto n = std::size_t(state.range(0)), nb = std::size_t(state.range(1));
    Dym c = filled(nb, 1, 3);
    const Dym a = filled(nb, n, 4), b = filled(n, 1, 5);
    for (auto _ : state) {
        Dym::sub_mul(c, a, b);
        benchmark::ClobberMemory();
    }
    flops(state, 2.0 * double(nb) * double(n));
}
BENCHMARK(dense_sub_mul_col)->Apply(element_shapes);

// What every call from Python pays before its body runs: the check that its thread is prepared.
// Beside it, the same loop without the check.
void thread_check(benchmark::State& state) {
    // Argument 0 times the bare loop and 1 adds the check, so their difference is the cost of the
    // check.
    const bool check = state.range(0) != 0;
    // Prepares the thread once before timing, so the timed calls measure the repeated check and
    // not the first preparation.
    pool::prepare_thread();
    for (auto _ : state) {
        bool ready = true;
        if (check) ready = pool::prepare_thread();
        benchmark::DoNotOptimize(ready);
    }
}
BENCHMARK(thread_check)->ArgName("check")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
