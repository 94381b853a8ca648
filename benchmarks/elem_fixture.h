#pragma once
// What the element kernel benchmarks share: the element's triangle, its source term, the sample
// points, and the loops that time one kernel call per iteration. The kernel is a template
// argument, so each loop calls it directly.

#include "elems/elem.h"
#include "lacc/arena.h"
#include "lacc/dym.h"
#include "lacc/exmat.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarvolix::bench {

/// The triangle (0.2, 0.1), (1.3, 0.4), (0.5, 1.1).
inline constexpr std::array<double, 6> triangle{0.2, 0.1, 1.3, 0.4, 0.5, 1.1};

/// f = sin(x)·y + 1; its tape is evaluated at the quadrature points inside every call.
inline ExMat source() {
    Arena ar;
    const auto x = ar.new_var();
    const auto y = ar.new_var();
    const auto f = ar.add_f64(ar.mul(ar.sin(x), y), 1.0);
    return make_exmat(std::move(ar), {f});
}

inline GroupForces group_zero_forces() {
    GroupForces forces;
    forces.emplace(0, source());
    return forces;
}

/// Boundary coefficients 0.5 and interior ones 0.25, for the readers of the coefficients.
template <class E>
void set_coefficients(E& el, std::size_t nb, std::size_t ni) {
    el.u_b = Dym{nb, 1, std::vector<double>(nb, 0.5)};
    el.u_i = Dym{ni, 1, std::vector<double>(ni, 0.25)};
}

/// Assembly with c = 1 into blocks reused from call to call.
template <auto Assemble, class E>
void time_assemble(benchmark::State& st, const E& el) {
    GroupForces forces = group_zero_forces();
    ElemMats m;
    ElemVecs v;
    const double c[1] = {1.0};
    for (auto _ : st) {
        Assemble(el, m, v, std::span<const double, 1>(c), forces);
        benchmark::DoNotOptimize(m.k_bb.data.data());
    }
}

/// Recovery with c = 1 from nb free dofs x[k] = cos(k).
template <auto SetVals, class E>
void time_recover(benchmark::State& st, E el, std::size_t nb) {
    GroupForces forces = group_zero_forces();
    std::vector<double> x(nb);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::cos(double(k));
    const std::vector<double> fixed{0.0};
    const double c[1] = {1.0};
    for (auto _ : st) {
        SetVals(el, x, fixed, std::span<const double, 1>(c), forces);
        benchmark::DoNotOptimize(el.u_i.data.data());
    }
}

/// The squared error against the source tape.
template <auto Err, class E>
void time_err(benchmark::State& st, const E& el) {
    ExMat tape = source();
    for (auto _ : st) benchmark::DoNotOptimize(Err(el, tape));
}

/// Sampling at the 36 points (i/10, j/10), i, j ≥ 1, i + j < 10, in collapsed coordinates.
template <auto PlotDisp, class E>
void time_plot_disp(benchmark::State& st, const E& el) {
    std::vector<double> X, T;
    const int seg = 10;
    for (int i = 1; i < seg; ++i)
        for (int j = 1; i + j < seg; ++j) {
            const double a = double(i) / seg, b = double(j) / seg;
            X.push_back(a);
            T.push_back(b / (1 - a));
        }
    for (auto _ : st) benchmark::DoNotOptimize(PlotDisp(el, X, T));
}

} // namespace tarvolix::bench
