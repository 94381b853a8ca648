/*
 * Serves the packed quadrature tables at run time and evaluates an expression tape at a triangle
 * rule's points. quad_rule and edge_quad_rule check the degree, then slice the shared arrays at
 * that rule's offset. eval_at_quad turns the collapsed coordinates into barycentric factors, maps
 * them into the physical triangle, feeds x and y as tape inputs 0 and 1, and then evaluates.
 */
#include "elems/quad.h"

#include "lacc/exmat.h"
#include "lacc/fail.h"
#include "lacc/myr.h"

namespace tarvolix {

// The offset just past degree 20 equals the table length, so every slice of a degree 1..20 stays
// inside the arrays.
static_assert(quad_offset(21) == quad_total);
static_assert(quad_sizes == tri_lane_counts, "one lane per quadrature point");

QuadView quad_rule(int p) {
    if (p < 1 || p > 20) fail("no triangle rule of that degree");
    const std::size_t off = quad_offset(p);
    const std::size_t q = quad_sizes[static_cast<std::size_t>(p - 1)];
    return {{quad_x + off, q}, {quad_t + off, q}, {quad_w + off, q}};
}

EdgeQuadView edge_quad_rule(int P) {
    if (P < 1 || P > 20) fail("no edge rule of that power");
    // Powers 1..P−1 take 2 + 4 + … + 2(P−1) = P(P−1) points; for example, power 3 starts at offset
    // 6 and spans 6 points, and power 20 ends at 420, the table length.
    const std::size_t off = static_cast<std::size_t>(P) * static_cast<std::size_t>(P - 1);
    const std::size_t n = 2 * static_cast<std::size_t>(P);
    return {{edge_t + off, n}, {edge_w + off, n}};
}

template <int P>
void eval_at_quad(const std::array<double, 6>& coords, ExMat& tape) {
    constexpr std::size_t Q = QuadRule<P>::Q;
    using V = MyrVec<Q>;
    // The factors are built from complements taken twice, l1 = (1 − X)(1 − (1 − T)) and
    // l2 = 1 − (1 − X), not from T and X directly: their last bits are part of the results.
    V a = V::from_slice(QuadRule<P>::X);
    // With a = 1 − X and b = 1 − T, l0 is taken first; only then is b complemented again for l1,
    // and a for l2. For example, X = 0.25 and T = 0.5 give l0 = 0.375, l1 = 0.375 and l2 = 0.25.
    V b = V::from_slice(QuadRule<P>::T);
    V::scalar_minus(1.0, a);
    V::scalar_minus(1.0, b);
    const V l0 = V::mul(a, b);
    V::scalar_minus(1.0, b);
    const V l1 = V::mul(a, b);
    V::scalar_minus(1.0, a);
    const V& l2 = a;
    V x{};
    V y{};
    x.axpy(coords[0], l0);
    y.axpy(coords[1], l0);
    x.axpy(coords[2], l1);
    y.axpy(coords[3], l1);
    x.axpy(coords[4], l2);
    y.axpy(coords[5], l2);
    // One row with seed 0, unlike the edge projection's three seeded rows, so the tape receives
    // point values only.
    tape.arena.set_input(0, InputView{x.data(), Q, 0, 1});
    tape.arena.set_input(1, InputView{y.data(), Q, 0, 1});
    tape.arena.eval();
}

// Every degree is compiled here once; the element kernels link against these.
template void eval_at_quad<1>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<2>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<3>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<4>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<5>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<6>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<7>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<8>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<9>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<10>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<11>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<12>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<13>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<14>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<15>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<16>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<17>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<18>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<19>(const std::array<double, 6>&, ExMat&);
template void eval_at_quad<20>(const std::array<double, 6>&, ExMat&);

} // namespace tarvolix
