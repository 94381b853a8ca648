/*
 * These tests cover building a sparse-row pattern from element dof runs. A Pattern holds one
 * column list and one lock byte per free dof. push_free_dofs expands runs into dofs. fill_pattern
 * and fill_pattern_row append, for each row an element touches, every free dof of that element.
 * sort_pattern orders each row afterwards. Results are checked against a serial reference over a
 * triangle grid, under contention, and after failing input, where no lock byte may stay set.
 */
#include "lacc/fail.h"
#include "lacc/pattern.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tri_grid.h"

using namespace tarvolix;
using testing_grid::expand;
using testing_grid::tri_grid;
using Rows = std::vector<std::vector<std::int32_t>>;

namespace {

// The sorted rows a serial fill must give.
Rows reference_rows(const testing_grid::TriGrid& g) {
    // Negative dofs are prescribed and get neither a row nor a column. Pairs are kept with
    // duplicates, so a dof shared by k elements appears k times in each row it couples to, just as
    // the fill appends it.
    Rows rows(g.free);
    for (const auto& e : g.elems) {
        const auto dofs = expand(e);
        for (std::int32_t r : dofs)
            if (r >= 0)
                for (std::int32_t c : dofs)
                    if (c >= 0) rows[r].push_back(c);
    }
    // The parallel fill appends in whatever order elements arrive, so rows are only comparable
    // once sorted.
    for (auto& r : rows) std::sort(r.begin(), r.end());
    return rows;
}

// A nonzero byte is a row still held; tests call this after fills and after throws.
bool all_unlocked(const Pattern& p) {
    return std::all_of(p.locks.begin(), p.locks.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

TEST(Pattern, NewMakesFreeEmptyRowsWithRoom) {
    Pattern p(5, 40);
    ASSERT_EQ(p.locks.size(), 5u);
    ASSERT_EQ(p.rows.size(), 5u);
    for (const auto& r : p.rows) {
        EXPECT_TRUE(r.empty());
        // Each row is created with at least the requested room reserved.
        EXPECT_GE(r.capacity(), 40u);
    }
    EXPECT_TRUE(all_unlocked(p));
    EXPECT_TRUE(Pattern(0, 40).rows.empty());
}

// Each DofRun is read as a first dof and a count; a run with negative first or a count of zero or
// less contributes nothing.
TEST(Pattern, PushFreeDofsKeepsOnlyFreeDofsInRunOrder) {
    struct Case {
        std::vector<DofRun> runs;
        std::vector<std::int32_t> expect;
    };
    const Case cases[] = {
        {{{4, 3}, {-1, 2}, {0, 1}}, {4, 5, 6, 0}},
        {{{7, 0}, {2, -3}, {-5, 0}, {-2, -1}}, {}},
        {{{-3, 3}, {-6, 1}}, {}},
        {{{9, 1}, {9, 1}}, {9, 9}},
    };
    for (const Case& c : cases) {
        // The leading 42 shows that push_free_dofs appends to cols rather than replacing it.
        std::vector<std::int32_t> cols{42};
        push_free_dofs(cols, c.runs);
        std::vector<std::int32_t> expect{42};
        expect.insert(expect.end(), c.expect.begin(), c.expect.end());
        EXPECT_EQ(cols, expect);
    }
}

TEST(Pattern, RowsKeepArrivalOrderUntilSorted) {
    Pattern p(6, 40);
    const std::vector<DofRun> a{{3, 1}, {-1, 1}, {5, 1}};
    const std::vector<DofRun> b{{-2, 2}, {3, 1}, {5, 1}};
    for (const auto* runs : {&a, &b})
        fill_pattern(p, 1, [&](std::size_t) { return std::span<const DofRun>(*runs); });
    // Both elements hold free dofs 3 and 5, so rows 3 and 5 each get {3, 5} twice, in element
    // order.
    EXPECT_EQ(p.rows[3], (std::vector<std::int32_t>{3, 5, 3, 5}));
    EXPECT_EQ(p.rows[5], (std::vector<std::int32_t>{3, 5, 3, 5}));
    sort_pattern(p);
    EXPECT_EQ(p.rows[3], (std::vector<std::int32_t>{3, 3, 5, 5}));
    for (int r : {0, 1, 2, 4}) EXPECT_TRUE(p.rows[r].empty());
}

TEST(Pattern, PrescribedAndEmptyRowsAddNothing) {
    Pattern p(3, 40);
    const std::vector<DofRun> runs{{-1, 3}, {0, 0}, {2, -1}};
    // The third argument is the row being filled; −1 is a prescribed row, so nothing is appended.
    fill_pattern_row(p, runs, -1);
    fill_pattern(p, 1, [&](std::size_t) { return std::span<const DofRun>(runs); });
    for (const auto& r : p.rows) EXPECT_TRUE(r.empty());

    // With no free dofs at all, only prescribed rows are met.
    Pattern empty(0, 40);
    fill_pattern(empty, 1, [&](std::size_t) { return std::span<const DofRun>(runs); });
    sort_pattern(empty);
    EXPECT_TRUE(empty.rows.empty());
}

TEST(Pattern, OutOfRangeDofsFailWithoutHoldingALock) {
    Pattern p(4, 40);
    const std::vector<DofRun> far_col{{0, 2}, {3, 2}}; // dof 4 is past the last row
    const std::vector<DofRun> ok{{0, 4}};
    // Row 4 is past the last of the four rows.
    EXPECT_THROW(fill_pattern_row(p, ok, 4), InternalFailure);
    EXPECT_THROW(fill_pattern_row(p, far_col, 0), InternalFailure);
    const std::vector<DofRun> wraps{{0, 1}, {2147483000, 1000}};
    // 2147483000 + 1000 exceeds the int32 range, so the run must be rejected rather than wrap to
    // small dofs.
    EXPECT_THROW(fill_pattern_row(p, wraps, 0), InternalFailure);
    EXPECT_THROW(fill_pattern(p, 1, [&](std::size_t) { return std::span<const DofRun>(far_col); }),
                 InternalFailure);
    EXPECT_TRUE(all_unlocked(p));
    // Nothing is appended before the check fails, so no row holds part of a failed element.
    for (const auto& r : p.rows) EXPECT_TRUE(r.empty());
    // The rows are still usable afterwards.
    fill_pattern_row(p, ok, 2);
    EXPECT_EQ(p.rows[2], (std::vector<std::int32_t>{0, 1, 2, 3}));
}

TEST(Pattern, ParallelFillMatchesSerialWhateverTheElementOrder) {
    for (int deg : {1, 2, 4}) {
        const auto g = tri_grid(24, deg, true);
        const Rows expect = reference_rows(g);
        std::vector<std::size_t> order(g.elems.size());
        std::iota(order.begin(), order.end(), 0);
        // Seeding with the degree keeps each shuffle the same across runs; pass 0 uses the natural
        // order because the shuffle comes after the check.
        std::mt19937 rng(deg);
        for (int pass = 0; pass < 3; ++pass) {
            Pattern p(g.free, pattern_row_capacity);
            fill_pattern(p, order.size(), [&](std::size_t i) { return g.runs(order[i]); });
            EXPECT_TRUE(all_unlocked(p));
            sort_pattern(p);
            EXPECT_EQ(p.rows, expect) << "degree " << deg << " pass " << pass;
            std::shuffle(order.begin(), order.end(), rng);
        }
    }
}

TEST(Pattern, ManyWorkersOnOneRowLoseNothing) {
    // Every element shares dof 0, so all workers contend for row 0 at once.
    const std::size_t count = 20000;
    std::vector<std::vector<DofRun>> elems(count);
    for (std::size_t i = 0; i < count; ++i)
        elems[i] = {{0, 1}, {static_cast<std::int32_t>(1 + i % 7), 1}};
    Pattern p(8, pattern_row_capacity);
    fill_pattern(p, count, [&](std::size_t i) { return std::span<const DofRun>(elems[i]); });
    sort_pattern(p);
    ASSERT_EQ(p.rows[0].size(), 2 * count);
    EXPECT_EQ(std::count(p.rows[0].begin(), p.rows[0].end(), 0), static_cast<long>(count));
    for (std::int32_t d = 1; d < 8; ++d) {
        // 20000 = 7·2857 + 1, so dof 1 is met 2858 times and dofs 2..7 are met 2857 times each.
        const long expect = static_cast<long>(count / 7 + (std::size_t(d - 1) < count % 7 ? 1 : 0));
        EXPECT_EQ(std::count(p.rows[0].begin(), p.rows[0].end(), d), expect);
        // Each element holding d appends both 0 and d to row d.
        EXPECT_EQ(p.rows[d].size(), 2 * static_cast<std::size_t>(expect));
    }
}
