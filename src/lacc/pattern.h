#pragma once
/// `Pattern`: the sparsity of the global matrix, collected from all elements at once.
///
/// Row r lists the free dofs that share an element with free dof r. Rows are filled in
/// parallel, each under its own one-byte spin lock, in arrival order and with duplicates; the
/// caller then sorts every row and hands the rows to `reset_system`, which drops the duplicates.
/// Since the rows are sorted before they are read, the matrix built from them does not depend
/// on the order in which the workers appended.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lacc/dofrun.h"
#include "lacc/pool.h"

namespace tarvolix {

struct Pattern {
    /// One spin-lock byte per row: 0 free, 1 held. Only ever touched through atomic operations.
    std::vector<std::uint8_t> locks;
    /// The column list of each row.
    std::vector<std::vector<std::int32_t>> rows;

    /// n free lock bytes and n empty rows, each with room for `capacity` columns.
    Pattern(std::uint64_t n, std::uint64_t capacity);
};

/// The room each row starts with.
inline constexpr std::uint64_t pattern_row_capacity = 40;

/// Appends the free dofs of `runs` to `cols`, in run order; prescribed and empty runs add
/// nothing. Unlocked: the caller owns `cols`.
void push_free_dofs(std::vector<std::int32_t>& cols, std::span<const DofRun> runs);

/// Adds the free dofs of one element to row r under row r's lock. A negative r (a prescribed
/// dof) returns at once; r or a free dof of `runs` at or beyond the row count is an internal
/// failure, raised before the lock is taken. Safe to call from many threads at once.
void fill_pattern_row(Pattern& pattern, std::span<const DofRun> runs, std::int64_t r);

/// Sorts every row ascending, one row per task; duplicates stay.
void sort_pattern(Pattern& pattern);

/// The parallel fill: for each of `count` elements, whose runs `runs_of(i)` gives as a
/// `std::span<const DofRun>`, adds the element's free dofs to the row of each of its free dofs.
template <class RunsOf>
void fill_pattern(Pattern& pattern, std::size_t count, RunsOf&& runs_of) {
    pool::for_range(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::span<const DofRun> runs = runs_of(i);
            for (const DofRun& run : runs) {
                const auto [first, n] = run.unpack();
                if (first < 0 || n <= 0) continue; // prescribed rows are not stored
                for (std::int64_t t = 0; t < n; ++t)
                    fill_pattern_row(pattern, runs, std::int64_t{first} + t);
            }
        }
    });
}

} // namespace tarvolix
