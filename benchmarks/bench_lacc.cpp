#include "lacc/dym.h"
#include "lacc/myr.h"

#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "../tests/cpp/random_dym.h"

using namespace tarvolix;

namespace {

constexpr std::size_t lanes_max = 295;
constexpr std::size_t order = 171;

template <std::size_t N>
MyrVec<N> random_vec(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    MyrVec<N> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = u(rng);
    return r;
}

Dym random_spd(std::size_t n) {
    std::mt19937_64 rng(7);
    return testing_dym::random_spd(n, rng);
}

void flops(benchmark::State& state, double per_iteration) {
    state.counters["GFLOP/s"] = benchmark::Counter(
        per_iteration * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
}

void lane_dot(benchmark::State& state) {
    std::mt19937_64 rng(1);
    auto a = random_vec<lanes_max>(rng);
    const auto b = random_vec<lanes_max>(rng);
    for (auto _ : state) {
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
    double x = 1e-9;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x);
        s.axpy(x, o);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(s);
    flops(state, 2.0 * lanes_max);
}
BENCHMARK(lane_axpy);

void dense_cholesky(benchmark::State& state) {
    const Dym a = random_spd(order);
    Dym l = a;
    for (auto _ : state) {
        state.PauseTiming();
        l.data = a.data;
        state.ResumeTiming();
        Dym::cholesky(l);
        benchmark::ClobberMemory();
    }
    const double n = order;
    flops(state, n * n * n / 3.0);
}
BENCHMARK(dense_cholesky);

void dense_cholesky_solve(benchmark::State& state) {
    Dym l = random_spd(order);
    Dym::cholesky(l);
    Dym b{order, 1, std::vector<double>(order, 1.0)};
    for (auto _ : state) {
        Dym::cholesky_solve(l, b);
        benchmark::ClobberMemory();
    }
    const double n = order;
    flops(state, 2.0 * n * n);
}
BENCHMARK(dense_cholesky_solve);

void dense_cholesky_solve_mat(benchmark::State& state) {
    Dym l = random_spd(order);
    Dym::cholesky(l);
    const std::size_t m = 57;
    Dym b{order, m, std::vector<double>(order * m, 1.0)};
    for (auto _ : state) {
        Dym::cholesky_solve_mat(l, b);
        benchmark::ClobberMemory();
    }
    const double n = order;
    flops(state, 2.0 * n * n * double(m));
}
BENCHMARK(dense_cholesky_solve_mat);

} // namespace

BENCHMARK_MAIN();
