// Time per element of the transition triangle kernels, for degrees P = 4, 8, 20 with a q-edge
// of degree P − 1 and of degree 2 (the benchmark argument is q).
//
//   bench_trans --benchmark_filter=Assemble   (or Recover, Err, PlotDisp, Walked)
//
// The uniform kernels of the same degree (bench_elems) are the yardstick: a transition triangle
// has q + 1 + P(P + 1)/2 functions against (P + 1)(P + 2)/2, on the same rule.

#include "elems/trans_impl.h"

#include "elem_fixture.h"

#include <benchmark/benchmark.h>

#include <cstddef>

using namespace tarvolix;

namespace {

// One run of q + 2P boundary dofs starting at 0; for P = 8 that is 23 dofs with q = 7 and 18 with
// q = 2.
TransElem element(int P, int q) {
    TransElem e;
    e.coords = bench::triangle;
    // q is the degree of the q-edge, taken from the benchmark argument.
    e.q = q;
    e.orient = 1;
    e.runs = {DofRun{0, q + 2 * P}};
    return e;
}

TransElem with_coefficients(int P, int q) {
    TransElem e = element(P, q);
    // Boundary coefficients match the run length q + 2P, and interior ones the degree's interior
    // count, so readers of u_b and u_i see vectors of the element's own sizes.
    bench::set_coefficients(e, std::size_t(q + 2 * P), trans_detail::interior_count(P));
    return e;
}

template <int P, bool Walked>
void BM_TransAssemble(benchmark::State& st) {
    // Walked picks one of the two kernel templates at compile time; the pointer is constexpr
    // because time_assemble takes it as a template argument and calls it directly.
    constexpr auto kernel = Walked ? trans_assemble_walked<P> : trans_assemble<P>;
    bench::time_assemble<kernel>(st, element(P, int(st.range(0))));
}

template <int P, bool Walked>
void BM_TransRecover(benchmark::State& st) {
    constexpr auto kernel = Walked ? trans_set_vals_walked<P> : trans_set_vals<P>;
    // The same q sizes both the element and the vector of free dofs, so x always matches the
    // element's run.
    const int q = int(st.range(0));
    bench::time_recover<kernel>(st, element(P, q), std::size_t(q + 2 * P));
}

template <int P>
void BM_TransErr(benchmark::State& st) {
    bench::time_err<trans_err<P>>(st, with_coefficients(P, int(st.range(0))));
}

template <int P>
void BM_TransPlotDisp(benchmark::State& st) {
    bench::time_plot_disp<trans_plot_disp<P>>(st, with_coefficients(P, int(st.range(0))));
}

} // namespace

// Each degree is registered with q = P − 1 and with q = 2, so P = 4 runs q = 3 and q = 2, and P =
// 20 runs q = 19 and q = 2.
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

// The degrees of the uniform yardstick in bench_elems that also appear here.
TRANS_BENCH(4)
TRANS_BENCH(8)
TRANS_BENCH(20)

BENCHMARK_MAIN();
