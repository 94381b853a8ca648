#include "elems/quad.h"

#include "lacc/fail.h"

namespace tarvolix {

static_assert(quad_offset(21) == quad_total);

QuadView quad_rule(int p) {
    if (p < 1 || p > 20) fail("no triangle rule of that degree");
    const std::size_t off = quad_offset(p);
    const std::size_t q = quad_sizes[static_cast<std::size_t>(p - 1)];
    return {{quad_x + off, q}, {quad_t + off, q}, {quad_w + off, q}};
}

EdgeQuadView edge_quad_rule(int P) {
    if (P < 1 || P > 20) fail("no edge rule of that power");
    const std::size_t off = static_cast<std::size_t>(P) * static_cast<std::size_t>(P - 1);
    const std::size_t n = 2 * static_cast<std::size_t>(P);
    return {{edge_t + off, n}, {edge_w + off, n}};
}

} // namespace tarvolix
