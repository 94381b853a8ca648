#include "elems/bern.h"
#include "elems/edge.h"
#include "elems/quad.h"
#include "lacc/arena.h"
#include "lacc/exmat.h"

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

using namespace tarvolix;

namespace {

// A full dual walk of the degree-P triangle basis at the degree's own rule, as the stiffness
// kernels take it once per element.
template <int P>
void tri_dual_walk(benchmark::State& state) {
    constexpr std::size_t Q = QuadRule<P>::Q;
    typename BernsteinTri<MyrDual<Q>>::Item it;
    for (auto _ : state) {
        auto w = BernsteinTri<MyrDual<Q>>::make(QuadRule<P>::X, QuadRule<P>::T, P, P);
        while (w.next(it)) benchmark::DoNotOptimize(it.du.lanes);
    }
}

// One boundary projection of an edge of power P, tape evaluation included.
template <int P>
void edge_projection(benchmark::State& state) {
    Arena t;
    const auto x = t.new_var(), y = t.new_var();
    const auto out = t.sin(t.add(t.mul_f64(x, 2.0), t.mul(x, y)));
    ExMat g = make_exmat(std::move(t), {out});
    Edge e = Edge::make(P, 0.1, 0.2, 0.9, 0.7);
    e.set_dofs(DofRun{-1, 1}, DofRun{-2, 1}, -3);
    std::vector<double> fixed(static_cast<std::size_t>(P) + 2, 0.5);
    for (auto _ : state) {
        e.embed_bcond(g, fixed);
        benchmark::DoNotOptimize(fixed.data());
    }
}

} // namespace

BENCHMARK(tri_dual_walk<2>);
BENCHMARK(tri_dual_walk<8>);
BENCHMARK(tri_dual_walk<20>);
BENCHMARK(edge_projection<2>);
BENCHMARK(edge_projection<8>);
BENCHMARK(edge_projection<20>);

BENCHMARK_MAIN();
