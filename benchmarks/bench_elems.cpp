// Time per element of the uniform triangle kernels, with the achieved floating-point rate next to
// the core's fused multiply-add peak (measured here by an independent-accumulator loop).
//
//   bench_elems --benchmark_filter=Assemble   (or Recover, Err, PlotDisp, Walked, FmaPeak)
//
// Counters: "flop/s" counts the arithmetic the kernel has to do (a fused multiply-add is two
// operations); "of_peak" divides it by the single-core peak measured by BM_FmaPeak.

#include "elems/tri_impl.h"

#include "elem_fixture.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <chrono>

using namespace tarvolix;
using tri_detail::boundary_count;
using tri_detail::function_count;
using tri_detail::interior_count;

namespace {

// Single-core peak of 256-bit fused multiply-adds: 12 independent chains hide the latency. The
// best of several trials, so that a busy machine lowers it as little as possible.
double fma_peak() {
    static const double peak = [] {
        double best = 0;
        for (int trial = 0; trial < 8; ++trial) {
            __m256d acc[12];
            for (int k = 0; k < 12; ++k) acc[k] = _mm256_set1_pd(double(k));
            const __m256d m = _mm256_set1_pd(0.999999999), a = _mm256_set1_pd(1e-9);
            const long iters = 2'000'000;
            const auto t0 = std::chrono::steady_clock::now();
            for (long i = 0; i < iters; ++i)
                for (int k = 0; k < 12; ++k) acc[k] = _mm256_fmadd_pd(acc[k], m, a);
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            double sink = 0;
            for (int k = 0; k < 12; ++k) sink += _mm256_cvtsd_f64(acc[k]);
            benchmark::DoNotOptimize(sink);
            best = std::max(best, double(iters) * 12 * 4 * 2 / s);
        }
        return best;
    }();
    return peak;
}

TriElem element(int p) {
    TriElem e;
    e.coords = bench::triangle;
    e.runs = {DofRun{0, 3 * p}};
    return e;
}

// The pair products dominate: two lane dot products of Q fused steps per (row, column) pair.
double assemble_flops(int p, std::size_t q) {
    const double nf = double(function_count(p)), nb = double(boundary_count(p)),
                 ni = double(interior_count(p));
    const double pairs = 4.0 * nf * nf * double(q);
    const double points = 9.0 * nf * double(q); // map, weights, load
    const double condense = ni * ni * ni / 3.0 + 2.0 * ni * ni * nb + 2.0 * ni * nb * nb;
    return pairs + points + condense;
}

double recover_flops(int p, std::size_t q) {
    const double nf = double(function_count(p)), nb = double(boundary_count(p)),
                 ni = double(interior_count(p));
    return 4.0 * ni * nf * double(q) + 9.0 * nf * double(q) + ni * ni * ni / 3.0 + 2.0 * ni * nb +
           2.0 * ni * ni;
}

void rate(benchmark::State& st, double flops) {
    st.counters["flop/s"] =
        benchmark::Counter(flops * double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["of_peak"] = flops * double(st.iterations()) / fma_peak();
    st.counters["of_peak"].flags = benchmark::Counter::kIsRate;
}

template <int P>
void BM_Assemble(benchmark::State& st) {
    bench::time_assemble<tri_assemble<P>>(st, element(P));
    rate(st, assemble_flops(P, QuadRule<P>::Q));
}

template <int P>
void BM_AssembleWalked(benchmark::State& st) {
    bench::time_assemble<tri_assemble_walked<P>>(st, element(P));
    rate(st, assemble_flops(P, QuadRule<P>::Q));
}

template <int P>
void BM_Recover(benchmark::State& st) {
    bench::time_recover<tri_set_vals<P>>(st, element(P), boundary_count(P));
    rate(st, recover_flops(P, QuadRule<P>::Q));
}

template <int P>
void BM_RecoverWalked(benchmark::State& st) {
    bench::time_recover<tri_set_vals_walked<P>>(st, element(P), boundary_count(P));
    rate(st, recover_flops(P, QuadRule<P>::Q));
}

TriElem with_coefficients(int p) {
    TriElem el = element(p);
    bench::set_coefficients(el, boundary_count(p), interior_count(p));
    return el;
}

template <int P>
void BM_Err(benchmark::State& st) {
    bench::time_err<tri_err<P>>(st, with_coefficients(P));
}

template <int P>
void BM_PlotDisp(benchmark::State& st) {
    bench::time_plot_disp<tri_plot_disp<P>>(st, with_coefficients(P));
}

void BM_FmaPeak(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(fma_peak());
    st.counters["peak_flop/s"] = fma_peak();
}

} // namespace

BENCHMARK(BM_FmaPeak)->Iterations(1);

#define TRI_BENCH(P)                                                                               \
    BENCHMARK_TEMPLATE(BM_Assemble, P)->Unit(benchmark::kMicrosecond);                             \
    BENCHMARK_TEMPLATE(BM_AssembleWalked, P)->Unit(benchmark::kMicrosecond);                       \
    BENCHMARK_TEMPLATE(BM_Recover, P)->Unit(benchmark::kMicrosecond);                              \
    BENCHMARK_TEMPLATE(BM_RecoverWalked, P)->Unit(benchmark::kMicrosecond);                        \
    BENCHMARK_TEMPLATE(BM_Err, P)->Unit(benchmark::kMicrosecond);                                  \
    BENCHMARK_TEMPLATE(BM_PlotDisp, P)->Unit(benchmark::kMicrosecond);

TRI_BENCH(1)
TRI_BENCH(2)
TRI_BENCH(4)
TRI_BENCH(8)
TRI_BENCH(12)
TRI_BENCH(16)
TRI_BENCH(20)

BENCHMARK_MAIN();
