#include "lacc/arena.h"

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

using namespace tarvolix;

namespace {

// A source term of the size scripts write: f = sin(πx)·sin(πy)·(2π²) + x·y / (1 + x² + y²).
Arena source_term() {
    Arena t;
    const auto x = t.new_var(), y = t.new_var();
    const double pi = 3.141592653589793;
    const auto sx = t.sin(t.mul_f64(x, pi));
    const auto sy = t.sin(t.mul_f64(y, pi));
    const auto s = t.mul_f64(t.mul(sx, sy), 2 * pi * pi);
    const auto den = t.add(t.add_f64(t.pow(x, 2), 1.0), t.pow(y, 2));
    t.add(s, t.div(t.mul(x, y), den));
    return t;
}

// One evaluation per element of a chunk: the shape stays, so only the inputs are rewritten.
void eval_at_points(benchmark::State& state) {
    const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t rows = static_cast<std::uint64_t>(state.range(1));
    std::vector<double> xs(n), ys(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        xs[i] = 0.001 * double(i);
        ys[i] = 0.5 - 0.002 * double(i);
    }
    Arena t = source_term();
    for (auto _ : state) {
        t.set_input(0, InputView{xs.data(), n, rows > 1 ? 1u : 0u, rows});
        t.set_input(1, InputView{ys.data(), n, rows > 2 ? 2u : 0u, rows});
        t.eval();
        benchmark::DoNotOptimize(t.nodes.back().data.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

} // namespace

BENCHMARK(eval_at_points)->Args({25, 1})->Args({295, 1})->Args({40, 3});

BENCHMARK_MAIN();
