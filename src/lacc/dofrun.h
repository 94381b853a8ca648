#pragma once
/// `DofRun`: a run of consecutive dof numbers, shared by vertices, edges and elements.

#include <cstdint>
#include <utility>

namespace tarvolix {

/// first >= 0: the free dofs first, first + 1, ..., first + count - 1.
/// first < 0:  the prescribed dofs first, first - 1, ...; count <= 0: no dof.
struct DofRun {
    std::int32_t first = 0;
    std::int32_t count = 0;

    bool is_neg() const { return first < 0 && count > 0; }
    std::pair<std::int32_t, std::int32_t> unpack() const { return {first, count}; }
};

} // namespace tarvolix
