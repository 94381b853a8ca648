/*
 * These tests cover the run-based sparse matrix SprMatrix and the SparseSystem around it.
 * from_pattern turns sorted, duplicated row patterns into runs of consecutive columns, each run
 * carrying its column and its offset into values, with row_ptr indexing the runs of each row.
 * reset_system and rebuild_system size the matrix, load and solution. scatter_element adds element
 * blocks into free rows and moves prescribed columns into the load, while the tests require every
 * row_ptr entry to stay positive after any failure. spmv is checked against dense and reference
 * products, down to the exact order of additions.
 */
#include "lacc/fail.h"
#include "lacc/spr.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ref_vec.h"
#include "tri_grid.h"

using namespace tarvolix;
using testing_grid::expand;
using testing_grid::tri_grid;
using testing_ref::cancelling;
using testing_ref::expect_bits;
using Rows = std::vector<std::vector<std::int32_t>>;

namespace {

// This is the expected form of a run, compared field by field with SprRun.
struct RunT {
    std::int32_t col;
    std::uint32_t off;
    bool operator==(const SprRun& r) const { return col == r.col && off == r.off; }
};

// The first runs of A.
void expect_runs(const SprMatrix& A, const std::vector<RunT>& expect) {
    // Runs are laid out as a leading {0, 0}, then every row's runs in row order, then a closing
    // run whose offset is the count of values.
    ASSERT_GE(A.runs.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i)
        EXPECT_TRUE(expect[i] == A.runs[i])
            << "run " << i << ": {" << A.runs[i].col << ", " << A.runs[i].off << "}";
}

// The stored entry (i, j), or null when the pattern does not hold it.
const double* at(const SprMatrix& A, std::int64_t i, std::int64_t j) {
    // Entries of row i are the runs from |row_ptr[i]| up to |row_ptr[i+1]|, and a run's length is
    // the next run's offset minus its own. In matrix A, row 0 is run 1, holding columns 0..1 at
    // values 0..1.
    for (std::int32_t r = std::abs(A.row_ptr[i]); r < std::abs(A.row_ptr[i + 1]); ++r) {
        const std::int64_t len = A.runs[r + 1].off - A.runs[r].off;
        if (j >= A.runs[r].col && j < A.runs[r].col + len)
            return &A.values[A.runs[r].off + (j - A.runs[r].col)];
    }
    return nullptr;
}
double* at(SprMatrix& A, std::int64_t i, std::int64_t j) {
    // This overload reuses the const search but returns a writable pointer into values.
    return const_cast<double*>(at(std::as_const(A), i, j));
}
double entry(const SprMatrix& A, std::int64_t i, std::int64_t j) {
    const double* v = at(A, i, j);
    // NaN compares unequal to every value, so checking an entry the pattern lacks fails.
    return v ? *v : std::nan("");
}

Dym square(std::uint64_t nb, double diag, double off) {
    Dym K{nb, nb, std::vector<double>(nb * nb, off)};
    for (std::uint64_t i = 0; i < nb; ++i) K.data[i * nb + i] = diag;
    return K;
}

Dym column(std::vector<double> v) {
    const std::uint64_t n = v.size();
    return Dym{n, 1, std::move(v)};
}

// Element blocks with small dyadic entries, so that every sum is exact in any order and a
// parallel scatter must match the serial one bit for bit.
struct Blocks {
    Dym K, f;
};
Blocks element_blocks(std::size_t e, std::uint64_t nb) {
    Blocks b{Dym{nb, nb, std::vector<double>(nb * nb)}, Dym{nb, 1, std::vector<double>(nb)}};
    for (std::uint64_t i = 0; i < nb; ++i) {
        // f is a multiple of 0.25 in [0, 4] and K a multiple of 0.125 in [−1, 1.75]; element 0 has
        // K[0][0] = −1 and f[0] = 0.
        b.f.data[i] = double((e * 7 + i * 3) % 17) * 0.25;
        for (std::uint64_t j = 0; j < nb; ++j)
            b.K.data[i * nb + j] = double((e * 5 + i * 11 + j * 13) % 23) * 0.125 - 1.0;
    }
    return b;
}

} // namespace

TEST(FromPattern, WorkedExamples) {
    const SprMatrix A = SprMatrix::from_pattern({{0, 1}, {0, 1}}, 2);
    EXPECT_EQ(A.row_ptr, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(A.runs.size(), 4u);
    // Row 0 is run 1 and row 1 is run 2, each holding two values; the closing run has offset 4.
    expect_runs(A, {{0, 0}, {0, 0}, {0, 2}, {0, 4}});
    EXPECT_EQ(A.values, std::vector<double>(4, 0.0));
    EXPECT_EQ(A.nrows, 2u);
    EXPECT_EQ(A.ncols, 2u);

    // A duplicate inside a run, a gap, and duplicates forming one-value runs; rows 3 to 9 are
    // one value each.
    Rows rows{{0, 1, 3, 4, 5, 7, 8, 9}, {2, 3, 3, 4, 7, 8}, {3, 3, 5, 5}};
    // Rows 3 to 9 each become {9}.
    rows.resize(10, {9});
    const SprMatrix B = SprMatrix::from_pattern(rows, 10);
    // Row 0 splits into 0–1, 3–5 and 7–9, which is three runs. Row 1 dedupes to 2–4 and 7–8, and
    // row 2 to the single values 3 and 5. That gives 8 + 5 + 2 + 7 = 22 values in 16 runs,
    // including both end runs.
    EXPECT_EQ(B.row_ptr, (std::vector<std::int32_t>{1, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(B.runs.size(), 16u);
    EXPECT_EQ(B.runs.back().off, 22u);
    EXPECT_EQ(B.values, std::vector<double>(22, 0.0));
    expect_runs(B, {{0, 0}, {0, 0}, {3, 2}, {7, 5}, {2, 8}, {7, 11}, {3, 13}, {5, 14}});

    const SprMatrix E = SprMatrix::from_pattern({}, 0);
    // With no rows there are only the two end runs, and row_ptr holds its first entry alone.
    EXPECT_EQ(E.row_ptr, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(E.runs.size(), 2u);
    expect_runs(E, {{0, 0}, {0, 0}});
    EXPECT_TRUE(E.values.empty());
}

TEST(FromPattern, RejectsRowsItCannotStore) {
    const Rows bad[] = {
        {{0}, {}},      // a free dof in no element
        {{0, 2}, {1}},  // column past the last row
        {{-1, 0}, {1}}, // negative column
        {{0}},          // fewer rows than n
    };
    // Every pattern is checked against n = 2.
    for (const Rows& rows : bad) EXPECT_THROW(SprMatrix::from_pattern(rows, 2), InternalFailure);
}

TEST(ResetSystem, ZeroMatrixAndLoadKeepsSolutionAsStartValue) {
    SparseSystem s;
    reset_system(s, {{0, 1}, {0, 1}}, 2);
    s.matrix.values = {1, 2, 3, 4};
    s.rhs = {5, 6};
    s.x = {7, 8};
    // The new pattern holds 1 + 2 + 2 = 5 values, all zero. x keeps its old entries as start
    // values and gains a zero for the new dof.
    reset_system(s, {{0}, {1, 2}, {1, 2}}, 3);
    EXPECT_EQ(s.matrix.values, std::vector<double>(5, 0.0));
    EXPECT_EQ(s.rhs, std::vector<double>(3, 0.0));
    EXPECT_EQ(s.x, (std::vector<double>{7, 8, 0}));
    reset_system(s, {{0}}, 1);
    // Shrinking truncates x.
    EXPECT_EQ(s.x, (std::vector<double>{7}));
    EXPECT_EQ(s.rhs, (std::vector<double>{0}));
    reset_system(s, {}, 0);
    EXPECT_TRUE(s.rhs.empty());
    EXPECT_TRUE(s.x.empty());
    EXPECT_EQ(s.matrix.row_ptr, (std::vector<std::int32_t>{1}));

    // A failed rebuild leaves the system as it was.
    reset_system(s, {{0, 1}, {0, 1}}, 2);
    s.rhs = {1, 2};
    s.x = {3, 4};
    EXPECT_THROW(reset_system(s, {{0}, {}}, 2), InternalFailure);
    // The rejected pattern has a row with no entry, and the previous matrix, load and solution
    // remain in place.
    EXPECT_EQ(s.matrix.values.size(), 4u);
    EXPECT_EQ(s.rhs, (std::vector<double>{1, 2}));
    EXPECT_EQ(s.x, (std::vector<double>{3, 4}));
}

TEST(Scatter, FreeAndPrescribedPositions) {
    SparseSystem s;
    reset_system(s, {{0, 1}, {0, 1}}, 2);
    s.rhs = {0.5, 0.0};
    const std::vector<double> fixed{99.0, 3.0, -2.0};
    // Local 0 is free dof 1, local 1 is prescribed dof −2 with value −2.
    const Dym K{2, 2, {4.0, 1.5, 1.5, 9.0}};
    scatter_element(s, K, column({0.25, 8.0}), std::vector<DofRun>{{1, 1}, {-2, 1}}, fixed);
    // Only the free row gets anything. K[0][0] = 4 lands at (1, 1), value index 3, and the
    // prescribed local row 1 (8.0, 9.0) is skipped.
    EXPECT_EQ(s.matrix.values, (std::vector<double>{0, 0, 0, 4.0}));
    // The load adds f[0] and subtracts K[0][1] times fixed[2], the value of prescribed dof −2:
    // 0.25 − 1.5·(−2).
    EXPECT_EQ(s.rhs, (std::vector<double>{0.5, (0.0 + 0.25) - 1.5 * -2.0}));

    // All prescribed: nothing changes. Runs of count 0 take no position.
    const auto before = s;
    scatter_element(s, K, column({1, 1}), std::vector<DofRun>{{-1, 2}, {0, 0}}, fixed);
    EXPECT_EQ(s.matrix.values, before.matrix.values);
    EXPECT_EQ(s.rhs, before.rhs);

    // A block spanning two free runs and a prescribed one; h advances over every run.
    reset_system(s, {{0, 1, 3}, {0, 1, 3}, {2}, {0, 1, 3}}, 4);
    const Dym K3{3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    scatter_element(s, K3, column({10, 20, 30}), std::vector<DofRun>{{3, 1}, {-1, 1}, {0, 1}},
                    fixed);
    // Local 0 is dof 3, local 1 is prescribed with value fixed[1] = 3 and local 2 is dof 0, so K's
    // corners land at (3,3), (3,0), (0,3) and (0,0).
    EXPECT_EQ(entry(s.matrix, 3, 3), 1.0);
    EXPECT_EQ(entry(s.matrix, 3, 0), 3.0);
    EXPECT_EQ(entry(s.matrix, 0, 3), 7.0);
    EXPECT_EQ(entry(s.matrix, 0, 0), 9.0);
    // (0, 1) is stored but this element never touches it.
    EXPECT_EQ(entry(s.matrix, 0, 1), 0.0);
    // Each free row subtracts its middle column times 3: 10 − 2·3 and 30 − 8·3.
    EXPECT_EQ(s.rhs[3], 10.0 - 2.0 * 3.0);
    EXPECT_EQ(s.rhs[0], 30.0 - 8.0 * 3.0);
}

TEST(Scatter, BadElementsFailWithNoRowLeftLocked) {
    const std::vector<double> fixed{0.0, 1.0};
    const Dym K2 = square(2, 1.0, 0.0);
    const Dym f2 = column({1, 1});
    struct Case {
        const char* what;
        std::vector<DofRun> runs;
        Dym K, f;
    };
    const Case cases[] = {
        {"dof past the last row", {{1, 1}, {4, 1}}, K2, f2},
        {"prescribed slot past the values", {{0, 1}, {-2, 1}}, K2, f2},
        {"dof past the row's last run", {{1, 1}, {3, 1}}, K2, f2},
        {"dof before the row's first run", {{2, 1}, {0, 1}}, K2, f2},
        {"run crossing a gap", {{2, 2}}, K2, f2},
        {"blocks smaller than the runs", {{0, 1}, {1, 1}, {-1, 1}}, K2, column({1, 1, 1})},
        {"load smaller than the runs", {{0, 1}, {1, 1}}, K2, column({1})},
        {"block data shorter than its shape", {{0, 1}, {1, 1}}, Dym{2, 2, {1, 2, 3}}, f2},
        {"wrapping free run", {{0, 1}, {2147483600, 100}}, K2, f2},
    };
    SparseSystem s;
    // Rows 0..3; row 0 holds columns 0, 1, 3 (a gap at 2).
    reset_system(s, {{0, 1, 3}, {0, 1, 2}, {1, 2}, {0, 3}}, 4);
    for (const Case& c : cases) {
        EXPECT_THROW(scatter_element(s, c.K, c.f, c.runs, fixed), InternalFailure) << c.what;
        // A row_ptr entry that is not positive would mean a row left locked.
        for (std::int32_t v : s.matrix.row_ptr) EXPECT_GT(v, 0) << c.what;
    }
    // Still usable: a good element goes through.
    const double before = entry(s.matrix, 1, 1);
    // The run {0, 2} covers dofs 0 and 1; K2 is the identity, so (1, 1) grows by exactly 1.
    scatter_element(s, K2, f2, std::vector<DofRun>{{0, 2}, {-1, 0}}, fixed);
    EXPECT_EQ(entry(s.matrix, 1, 1), before + 1.0);

    // Assembly before any set_solver: the system is empty, and an element with free dofs fails.
    SparseSystem empty;
    EXPECT_THROW(scatter_element(empty, K2, f2, std::vector<DofRun>{{0, 2}}, fixed),
                 InternalFailure);
    // An element with only prescribed dofs touches no row, so it is accepted even when the system
    // is empty.
    scatter_element(empty, Dym{1, 1, {1}}, column({1}), std::vector<DofRun>{{-1, 1}}, fixed);
    EXPECT_TRUE(empty.rhs.empty());
}

TEST(Scatter, ManyThreadsMatchSerialReference) {
    for (int deg : {1, 3, 5}) {
        const auto g = tri_grid(30, deg, true);
        std::vector<double> fixed(g.fixed + 1);
        // fixed[k] = (k mod 5)·0.5 − 1; slot 0 is never read, since prescribed dofs are −1 or
        // less.
        for (std::size_t k = 1; k < fixed.size(); ++k) fixed[k] = double(k % 5) * 0.5 - 1.0;

        SparseSystem par, ser;
        rebuild_system(par, g.free, g.elems.size(), [&](std::size_t i) { return g.runs(i); });
        rebuild_system(ser, g.free, g.elems.size(), [&](std::size_t i) { return g.runs(i); });
        const std::uint64_t nb = 3 * deg;
        // Each element scatters twice, so every row is contended and the second adds to the first.
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t e = 0; e < g.elems.size(); ++e) {
                const Blocks b = element_blocks(e, nb);
                scatter_element(ser, b.K, b.f, g.runs(e), fixed);
            }
            // The parallel copy scatters the same blocks through the pool, so rows are contended;
            // with dyadic data the order does not change the bits.
            pool::for_range(g.elems.size(), [&](std::size_t begin, std::size_t end) {
                for (std::size_t e = begin; e < end; ++e) {
                    const Blocks b = element_blocks(e, nb);
                    scatter_element(par, b.K, b.f, g.runs(e), fixed);
                }
            });
        }
        EXPECT_EQ(par.matrix.values, ser.matrix.values) << "degree " << deg;
        EXPECT_EQ(par.rhs, ser.rhs) << "degree " << deg;
        EXPECT_EQ(par.matrix.row_ptr, ser.matrix.row_ptr);

        // Against a reference of the same additions, entry by entry.
        const std::size_t n = g.free;
        std::vector<std::map<std::int32_t, double>> ref(n);
        std::vector<double> rhs(n, 0.0);
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t e = 0; e < g.elems.size(); ++e) {
                const Blocks b = element_blocks(e, nb);
                // The reference expands the runs into one dof per local index. Free pairs are
                // summed in a map per row, and prescribed columns subtract K times their fixed
                // value.
                const auto dofs = expand(g.runs(e));
                for (std::size_t i = 0; i < nb; ++i) {
                    if (dofs[i] < 0) continue;
                    rhs[dofs[i]] += b.f.data[i];
                    for (std::size_t j = 0; j < nb; ++j) {
                        if (dofs[j] >= 0)
                            ref[dofs[i]][dofs[j]] += b.K.data[i * nb + j];
                        else
                            rhs[dofs[i]] -= b.K.data[i * nb + j] * fixed[-dofs[j]];
                    }
                }
            }
        EXPECT_EQ(par.rhs, rhs);
        std::size_t stored = 0, mismatches = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (const auto& [j, v] : ref[i]) {
                ++stored;
                if (entry(par.matrix, i, j) != v) ++mismatches;
            }
        // The number of stored values equals the number of coupled pairs, so the pattern holds no
        // entry beyond what the elements touch.
        EXPECT_EQ(stored, par.matrix.values.size());
        EXPECT_EQ(mismatches, 0u) << "degree " << deg;
    }
}

TEST(Scatter, AFailingWorkerLeavesNoRowLocked) {
    // Every tenth element carries a dof its rows do not hold, found while the row is locked;
    // the other workers keep scattering into the same rows and must never wait forever.
    const auto g = tri_grid(20, 3, false);
    SparseSystem s;
    rebuild_system(s, g.free, g.elems.size(), [&](std::size_t i) { return g.runs(i); });
    const std::uint64_t nb = 9;
    const Blocks b = element_blocks(0, nb);
    auto bad = g.elems;
    for (std::size_t e = 0; e < bad.size(); e += 10)
        bad[e].back() = {bad[(e + 500) % bad.size()][3].first, 2};
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_THROW(pool::for_range(bad.size(),
                                     [&](std::size_t begin, std::size_t end) {
                                         for (std::size_t e = begin; e < end; ++e)
                                             scatter_element(s, b.K, b.f, bad[e], {});
                                     }),
                     InternalFailure);
        // Each of the three passes must leave every row unlocked, so the next pass cannot block on
        // a row a failed worker held.
        for (std::int32_t v : s.matrix.row_ptr) ASSERT_GT(v, 0);
    }
}

TEST(Spmv, MatchesDenseProductAndZeroRowsGivePositiveZero) {
    SparseSystem s;
    reset_system(s, {{0, 2, 3, 4}, {1}, {0, 2}, {0, 3}, {0, 4}}, 5);
    // Row 1 stays all zero.
    const double dense[5][5] = {
        {4, 0, 1, 2, 3}, {0, 0, 0, 0, 0}, {1, 0, 5, 0, 0}, {2, 0, 0, 6, 0}, {3, 0, 0, 0, 7}};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            if (double* v = at(s.matrix, i, j)) *v = dense[i][j];
    const std::vector<double> x{1, -2, 0.5, 4, -1};
    std::vector<double> y(5, 42.0);
    // y starts at 42, so matching the dense product shows spmv overwrites y rather than adding to
    // it.
    spmv(s.matrix, x, y);
    for (int i = 0; i < 5; ++i) {
        double ref = 0.0;
        for (int j = 0; j < 5; ++j) ref += dense[i][j] * x[j];
        EXPECT_EQ(y[i], ref) << i;
    }
    EXPECT_FALSE(std::signbit(y[1]));

    // An x shorter than the column count or a y longer than the row count must throw.
    std::vector<double> short_x(4);
    EXPECT_THROW(spmv(s.matrix, short_x, y), InternalFailure);
    std::vector<double> long_y(6);
    EXPECT_THROW(spmv(s.matrix, x, long_y), InternalFailure);
    std::vector<double> none;
    spmv(SprMatrix{}, none, none);
}

// One subtraction per prescribed run of its entry-sweep dot with the prescribed values, after the
// load; plain additions into the matrix. Runs of 7 and 5 prescribed dofs take blocks, the pair
// and the lone entry.
TEST(Scatter, PrescribedRunsSubtractOneEntrySweepDotEach) {
    // Free dofs 2, 3, 4 and 6 couple; the other rows hold their diagonal only.
    const std::vector<std::int32_t> coupled{2, 3, 4, 6};
    Rows rows(8);
    for (std::int32_t i = 0; i < 8; ++i)
        rows[i] = std::count(coupled.begin(), coupled.end(), i) ? coupled : std::vector{i};
    const std::vector<std::vector<DofRun>> elements{
        {{2, 3}, {-1, 7}, {6, 1}, {-9, 5}},
        {{-4, 3}, {3, 2}, {-11, 3}, {6, 1}, {2, 1}},
    };
    // Prescribed slots up to 13 are used, by runs {−9, 5} and {−11, 3}, so 14 values are needed.
    const std::vector<double> fixed = cancelling(14, 0.83);

    SparseSystem s;
    reset_system(s, rows, 8);
    s.rhs = cancelling(8, 2.9);
    // Nonzero starting matrix and load values show the scatter adds onto what is already there.
    s.matrix.values = cancelling(s.matrix.values.size(), 1.1);
    std::vector<double> rhs = s.rhs, values = s.matrix.values;
    for (std::size_t e = 0; e < elements.size(); ++e) {
        const std::span<const DofRun> runs = elements[e];
        const auto dofs = expand(runs);
        const std::uint64_t nb = dofs.size();
        const Dym K{nb, nb, cancelling(nb * nb, 0.47 + double(e))};
        const Dym f{nb, 1, cancelling(nb, 1.9 + double(e))};
        scatter_element(s, K, f, runs, fixed);
        for (std::size_t E = 0; E < nb; ++E) {
            const std::int32_t b = dofs[E];
            if (b < 0) continue;
            const double* k = &K.data[E * nb];
            // For a free local row the load is added first, then each prescribed run's dot is
            // subtracted in run order, each rounding once.
            rhs[b] = rhs[b] + f.data[E];
            for (const DofRun& run : runs) {
                if (run.first < 0) {
                    rhs[b] = rhs[b] - testing_ref::ref_dot(k, &fixed[-run.first], run.count);
                } else {
                    for (std::int32_t t = 0; t < run.count; ++t) {
                        const std::size_t i =
                            at(s.matrix, b, run.first + t) - s.matrix.values.data();
                        values[i] = values[i] + k[t];
                    }
                }
                // k advances by every run's count, free or prescribed, so it stays aligned with
                // the run's columns of this block row.
                k += run.count;
            }
        }
    }
    // The comparison is bit for bit, so any other order of additions would show.
    expect_bits(s.rhs, rhs);
    expect_bits(s.matrix.values, values);
}

// Each row sums its runs in order, each run's dot by the entry sweep: rows of three runs of 7,
// 5 and 3 entries in turn, at shifting columns.
TEST(Spmv, SumsRunByRunEachByTheEntrySweep) {
    const std::size_t n = 24;
    Rows rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Row i starts at column i mod 5 and holds three runs, of lengths 7, 5 and 3 rotated by i,
        // with two columns skipped after each. Row 0 holds 0–6, 9–13 and 16–18, and the last
        // column reached is 22, inside n = 24.
        std::int32_t c = std::int32_t(i % 5);
        for (std::size_t k = 0; k < 3; ++k) {
            const std::int32_t len = std::array{7, 5, 3}[(i + k) % 3];
            for (std::int32_t t = 0; t < len; ++t) rows[i].push_back(c + t);
            c += len + 2;
        }
    }
    SprMatrix A = SprMatrix::from_pattern(rows, n);
    A.values = cancelling(A.values.size(), 0.71);
    const std::vector<double> x = cancelling(n, 1.53);
    std::vector<double> y(n);
    spmv(A, x, y);
    // The reference spmv from ref_vec sums each row run by run, so bit equality fixes spmv's order
    // of additions.
    expect_bits(y, testing_ref::ref_spmv(A, x));
}
