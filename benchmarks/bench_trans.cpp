// Time per element of the transition triangle kernels, for degrees P = 4, 8, 20 with a q-edge
// of degree P − 1 and of degree 2 (the benchmark argument is q).
//
//   bench_trans --benchmark_filter=Assemble   (or Recover, Err, PlotDisp, Walked)
//
// The uniform kernels of the same degree (bench_elems) are the yardstick: a transition triangle
// has q + 1 + P(P + 1)/2 functions against (P + 1)(P + 2)/2, on the same rule.

#include "elems/trans_impl.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace tarvolix;

namespace {

ExMat source() {
    Arena ar;
    const auto x = ar.new_var();
    const auto y = ar.new_var();
    const auto f = ar.add_f64(ar.mul(ar.sin(x), y), 1.0);
    return make_exmat(std::move(ar), {f});
}

TransElem element(int P, int q) {
    TransElem e;
    e.coords = {0.2, 0.1, 1.3, 0.4, 0.5, 1.1};
    e.q = q;
    e.orient = 1;
    e.runs = {DofRun{0, q + 2 * P}};
    return e;
}

void with_coefficients(TransElem& e, int P) {
    const std::size_t nb = std::size_t(e.q + 2 * P);
    const std::size_t ni = trans_detail::interior_count(P);
    e.u_b = Dym{nb, 1, std::vector<double>(nb, 0.5)};
    e.u_i = Dym{ni, 1, std::vector<double>(ni, 0.25)};
}

const double unit_c[1] = {1.0};

template <int P, bool Walked>
void BM_TransAssemble(benchmark::State& st) {
    const TransElem el = element(P, int(st.range(0)));
    GroupForces forces;
    forces.emplace(0, source());
    ElemMats m;
    ElemVecs v;
    for (auto _ : st) {
        if constexpr (Walked)
            trans_assemble_walked<P>(el, m, v, std::span<const double, 1>(unit_c), forces);
        else
            trans_assemble<P>(el, m, v, std::span<const double, 1>(unit_c), forces);
        benchmark::DoNotOptimize(m.k_bb.data.data());
    }
}

template <int P, bool Walked>
void BM_TransRecover(benchmark::State& st) {
    TransElem el = element(P, int(st.range(0)));
    GroupForces forces;
    forces.emplace(0, source());
    std::vector<double> x(std::size_t(el.q + 2 * P));
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::cos(double(k));
    const std::vector<double> fixed{0.0};
    for (auto _ : st) {
        if constexpr (Walked)
            trans_set_vals_walked<P>(el, x, fixed, std::span<const double, 1>(unit_c), forces);
        else
            trans_set_vals<P>(el, x, fixed, std::span<const double, 1>(unit_c), forces);
        benchmark::DoNotOptimize(el.u_i.data.data());
    }
}

template <int P>
void BM_TransErr(benchmark::State& st) {
    TransElem el = element(P, int(st.range(0)));
    with_coefficients(el, P);
    ExMat tape = source();
    for (auto _ : st) benchmark::DoNotOptimize(trans_err<P>(el, tape));
}

template <int P>
void BM_TransPlotDisp(benchmark::State& st) {
    TransElem el = element(P, int(st.range(0)));
    with_coefficients(el, P);
    std::vector<double> X, T;
    const int seg = 10;
    for (int i = 1; i < seg; ++i)
        for (int j = 1; i + j < seg; ++j) {
            const double a = double(i) / seg, b = double(j) / seg;
            X.push_back(a);
            T.push_back(b / (1 - a));
        }
    for (auto _ : st) benchmark::DoNotOptimize(trans_plot_disp<P>(el, X, T));
}

} // namespace

#define TRANS_BENCH(P)                                                                             \
    BENCHMARK_TEMPLATE(BM_TransAssemble, P, false)                                                 \
        ->Arg(P - 1)                                                                               \
        ->Arg(2)                                                                                   \
        ->Unit(benchmark::kMicrosecond);                                                           \
    BENCHMARK_TEMPLATE(BM_TransAssemble, P, true)                                                  \
        ->Arg(P - 1)                                                                               \
        ->Arg(2)                                                                                   \
        ->Unit(benchmark::kMicrosecond);                                                           \
    BENCHMARK_TEMPLATE(BM_TransRecover, P, false)                                                  \
        ->Arg(P - 1)                                                                               \
        ->Arg(2)                                                                                   \
        ->Unit(benchmark::kMicrosecond);                                                           \
    BENCHMARK_TEMPLATE(BM_TransRecover, P, true)                                                   \
        ->Arg(P - 1)                                                                               \
        ->Arg(2)                                                                                   \
        ->Unit(benchmark::kMicrosecond);                                                           \
    BENCHMARK_TEMPLATE(BM_TransErr, P)->Arg(P - 1)->Arg(2)->Unit(benchmark::kMicrosecond);         \
    BENCHMARK_TEMPLATE(BM_TransPlotDisp, P)->Arg(P - 1)->Arg(2)->Unit(benchmark::kMicrosecond);

TRANS_BENCH(4)
TRANS_BENCH(8)
TRANS_BENCH(20)

BENCHMARK_MAIN();
