/*
 * Resolves an output position through the node list into the tape, checking both indices on the
 * way.
 */
#include "lacc/exmat.h"

#include "lacc/fail.h"

#include <utility>

namespace tarvolix {

const Dym& ExMat::output(std::uint64_t j) const {
    check_index(j, nodes.size());
    const std::uint64_t i = nodes[j];
    check_index(i, arena.nodes.size());
    return arena.nodes[i];
}

Dym& ExMat::output(std::uint64_t j) {
    // Reuses the checked const lookup, so both overloads apply the same two index checks.
    return const_cast<Dym&>(std::as_const(*this).output(j));
}

ExMat make_exmat(Arena arena, std::vector<std::uint64_t> nodes) {
    ExMat m;
    m.arena = std::move(arena);
    m.nodes = std::move(nodes);
    return m;
}

} // namespace tarvolix
