#pragma once
/// `ExMat`: a private copy of an expression tape together with the output nodes a script named.
/// The mesh methods never evaluate a script's tape; they evaluate copies of an `ExMat`, one per
/// parallel chunk, since evaluation writes the node values.

#include "lacc/arena.h"
#include "lacc/dym.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tarvolix {

struct ExMat {
    Arena arena;                             ///< owned copy of the tape
    std::array<std::uint64_t, 2> ones{1, 1}; ///< set to 1 by every builder; nothing reads them
    std::vector<std::uint64_t> nodes;        ///< output node indices, in the script's order

    /// The value of output node j after an evaluation: node `nodes[j]` of the tape. Both j
    /// (against the list) and the node index (against the tape) are checked with the
    /// index-out-of-range failure, so an empty list or an index past the tape fails cleanly.
    const Dym& output(std::uint64_t j) const;
    Dym& output(std::uint64_t j);
};

/// Builds the record from a tape copy and its output list.
ExMat make_exmat(Arena arena, std::vector<std::uint64_t> nodes);

} // namespace tarvolix
