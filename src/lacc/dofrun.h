#pragma once
/// `DofRun`: a run of consecutive dof numbers, shared by vertices, edges and elements.

#include "lacc/fail.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarvolix {

/// first >= 0: the free dofs first, first + 1, ..., first + count - 1.
/// first < 0:  the prescribed dofs first, first - 1, ...; count <= 0: no dof.
struct DofRun {
    std::int32_t first = 0;
    std::int32_t count = 0;

    bool is_neg() const { return first < 0 && count > 0; }
    std::pair<std::int32_t, std::int32_t> unpack() const { return {first, count}; }
};

/// The values of the dofs of `runs`, in run order: free dof d from x[d], prescribed dof −k from
/// fixed[k], every position tested. `expected` only sizes the first allocation.
inline std::vector<double> gather_dofs(std::span<const DofRun> runs, std::span<const double> x,
                                       std::span<const double> fixed, std::size_t expected) {
    std::vector<double> out;
    out.reserve(expected);
    for (const DofRun& run : runs) {
        for (std::int64_t i = 0; i < run.count; ++i) {
            // Widened: a run near the end of the 32-bit range must not wrap.
            const std::int64_t d = run.first >= 0 ? run.first + i : run.first - i;
            if (d >= 0) {
                check_index(std::uint64_t(d), x.size());
                out.push_back(x[std::size_t(d)]);
            } else {
                check_index(std::uint64_t(-d), fixed.size());
                out.push_back(fixed[std::size_t(-d)]);
            }
        }
    }
    return out;
}

} // namespace tarvolix
