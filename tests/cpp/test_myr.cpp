#include "lacc/myr.h"

#include <utility>

#include <gtest/gtest.h>

using namespace tarvolix;

namespace {

// Every operation at one lane count, so that each catalogued count is known to build.
template <std::size_t N>
double exercise_all() {
    std::array<double, N> raw{};
    for (std::size_t i = 0; i < N; ++i) raw[i] = 0.5 + double(i) / 8.0;
    auto a = MyrVec<N>::from_slice(raw.data(), N);
    auto b = MyrVec<N>::mul(a, a);
    a.mul_assign(b);
    a.square();
    a.powi(3);
    a.recip();
    a.div_assign(b);
    a.scale(0.5);
    MyrVec<N>::scalar_minus(1.0, a);
    a.axpy(2.0, b);
    a.fma_assign(a, b);
    a.sub_assign(b);
    auto d = MyrDual<N>::var_from_slice(raw.data(), N);
    auto e = MyrDual<N>::var_from_array(raw);
    d.mul_assign(e);
    d.powi(5);
    d.recip();
    d.div_assign(e);
    d.scale(2.0);
    MyrDual<N>::scalar_minus(1.0, d);
    MyrVec2<N> g{a, b};
    g.mul_assign(b);
    g.transform({1.0, 2.0, 3.0, 4.0});
    return MyrVec<N>::dot(a, b) + MyrVec2<N>::dot(g, g) + d.v[0];
}

template <std::size_t... I>
void exercise_catalogue(std::index_sequence<I...>) {
    (exercise_all<tri_lane_counts[I]>(), ...);
    (exercise_all<edge_lane_counts[I]>(), ...);
}

} // namespace

TEST(MyrCatalogue, EveryLaneCountBuilds) {
    exercise_catalogue(std::make_index_sequence<20>{});
    SUCCEED();
}
