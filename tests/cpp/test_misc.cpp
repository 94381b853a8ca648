/*
 * Checks the vector kernels that split work across the pool: chunk_size, the scaled updates, copy,
 * subtract, and the dot and squared-norm sums. Each is compared against a scalar reference in
 * testing_ref that is told the current thread count, so it splits the same way. Results are
 * compared exactly, and the sums bit for bit, so a change to chunking or summation order shows up
 * as a failure.
 */
#include "lacc/fail.h"
#include "lacc/misc.h"
#include "lacc/pool.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ref_vec.h"

using namespace tarvolix;
using testing_ref::cancelling;
using testing_ref::Update;

namespace {

const double nan_v = std::numeric_limits<double>::quiet_NaN();

// Deterministic entries of both signs and varied size, taken from a sine of the index.
std::vector<double> data(std::size_t n, double seed) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(seed * double(i + 1)) * 1e3 / 7.0;
    return v;
}

// Maps an Update tag to the kernel it names, so one loop covers all three updates.
void run(Update op, std::vector<double>& y, double a, const std::vector<double>& x) {
    switch (op) {
    case Update::add_scaled:
        vec_add_scaled(y, a, x);
        break;
    case Update::sub_scaled:
        vec_sub_scaled(y, a, x);
        break;
    case Update::scale_add:
        vec_scale_add(y, a, x);
        break;
    }
}

} // namespace

// With T = 4, length 3 gives one chunk of 4 and length 4 gives chunks of 1. Length 14 gives chunks
// of 3, which is ceil(14/3) = 5 chunks, within T to 2T − 1.
TEST(ChunkSize, OneChunkBelowTheThreadCountOtherwiseFloorDivision) {
    const std::uint64_t T = pool::threads();
    EXPECT_EQ(chunk_size(0), T);
    if (T > 1) {
        EXPECT_EQ(chunk_size(T - 1), T);
    }
    EXPECT_EQ(chunk_size(T), 1u);
    EXPECT_EQ(chunk_size(2 * T - 1), 1u);
    EXPECT_EQ(chunk_size(10 * T + T - 1), 10u);
    for (std::uint64_t len : {T, T + 1, 3 * T + 2, 100 * T + 7}) {
        const std::uint64_t c = chunk_size(len), chunks = (len + c - 1) / c;
        EXPECT_GE(chunks, T) << len;
        EXPECT_LE(chunks, 2 * T - 1) << len;
    }
}

TEST(VecKernels, ScaledUpdatesMatchScalarReferenceIncludingOddChunks) {
    const std::size_t T = pool::threads();
    // Chunks of 7 with a short last chunk of 2; chunks of 4 with a lone last chunk; one chunk of 3.
    for (std::size_t n : {7 * T + 2, 4 * T + 1, std::size_t{3}, std::size_t{1}, std::size_t{0}})
        for (Update op : {Update::add_scaled, Update::sub_scaled, Update::scale_add})
            for (double a : {0.3, -1.7, 2.0}) {
                // Each round starts the kernel and the reference from the same y0.
                const auto x = data(n, 1.3), y0 = data(n, 0.7);
                std::vector<double> y = y0;
                std::vector<double> want = y0;
                testing_ref::ref_update(op, want, a, x, T);
                run(op, y, a, x);
                EXPECT_EQ(y, want) << "n " << n << " op " << int(op) << " a " << a;
            }
}

// A factor of ±0 in add or subtract leaves y untouched even when x is NaN. scale_add with factor 0
// sets y to x even when y is NaN, so a zero factor skips the arithmetic, while a NaN factor does
// not. With factor 1, scale_add and add_scaled both give y + x, which shows scale_add scales y,
// not x.
TEST(VecKernels, SpecialFactors) {
    const std::size_t n = 11;
    const std::vector<double> nans(n, nan_v);
    const auto x = data(n, 0.9), y0 = data(n, 0.4);

    std::vector<double> y = y0;
    vec_add_scaled(y, -0.0, nans);
    vec_sub_scaled(y, 0.0, nans);
    EXPECT_EQ(y, y0);

    y = nans;
    vec_scale_add(y, 0.0, x);
    EXPECT_EQ(y, x);

    y = y0;
    vec_add_scaled(y, nan_v, x);
    for (double v : y) EXPECT_TRUE(std::isnan(v));

    y = y0;
    vec_add_scaled(y, 1.0, x);
    std::vector<double> sum(n), diff(n);
    for (std::size_t i = 0; i < n; ++i) sum[i] = y0[i] + x[i], diff[i] = y0[i] - x[i];
    EXPECT_EQ(y, sum);
    y = y0;
    vec_scale_add(y, 1.0, x);
    EXPECT_EQ(y, sum);
    y = y0;
    vec_sub_scaled(y, 1.0, x);
    EXPECT_EQ(y, diff);
    y = y0;
    vec_sub(y, x);
    EXPECT_EQ(y, diff);
    vec_copy(y, x);
    EXPECT_EQ(y, x);
}

TEST(VecKernels, DotAndNorm) {
    // Integer entries: every partial sum is exact, whatever the split.
    const std::size_t n = 1001;
    std::vector<double> x(n), y(n);
    double exact = 0.0, sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = double(int(i % 13) - 6);
        y[i] = double(int(i % 7) - 3);
        exact += x[i] * y[i];
        sq += x[i] * x[i];
    }
    EXPECT_EQ(vec_dot(x, y), exact);
    // vec_norm2 is compared with the plain sum of squares, with no square root.
    EXPECT_EQ(vec_norm2(x), sq);

    // Entries of both signs and many chunks: the pool's sums against the scalar reference.
    const std::size_t T = pool::threads();
    const auto a = data(12345, 0.37), b = data(12345, 1.91);
    // Comparing bits also tells +0 from −0, which == would not.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(vec_dot(a, b)),
              std::bit_cast<std::uint64_t>(testing_ref::ref_vec_dot(a, b, T)));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(vec_norm2(a)),
              std::bit_cast<std::uint64_t>(testing_ref::ref_vec_dot(a, a, T)));

    const std::vector<double> none;
    EXPECT_EQ(vec_dot(none, none), 0.0);
    EXPECT_EQ(vec_norm2(none), 0.0);
}

// Each chunk's entry-sweep dot starts from +0.0; the chunk results join pairwise along the
// pool's split. Runs at several thread counts (see CMakeLists.txt).
TEST(VecSums, DotAndNormJoinChunkSweepsPairwise) {
    const std::size_t T = pool::threads();
    // One chunk of 3; single-entry chunks; chunks of 4, 6 and 7 (blocks, pair and lone entry)
    // with a shorter last chunk; long chunks.
    for (std::size_t n :
         {std::size_t{3}, 2 * T - 1, 4 * T + 3, 6 * T + 5, 7 * T + 6, 64 * T + 33}) {
        const auto x = cancelling(n, 0.61), y = cancelling(n, 1.37);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(vec_dot(x, y)),
                  std::bit_cast<std::uint64_t>(testing_ref::ref_vec_dot(x, y, T)))
            << "n " << n;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(vec_norm2(x)),
                  std::bit_cast<std::uint64_t>(testing_ref::ref_vec_dot(x, x, T)))
            << "n " << n;
    }
}

TEST(VecKernels, LengthsMustAgree) {
    std::vector<double> y(5), x(4);
    EXPECT_THROW(vec_add_scaled(y, 2.0, x), InternalFailure);
    EXPECT_THROW(vec_scale_add(y, 0.0, x), InternalFailure);
    EXPECT_THROW(vec_copy(x, y), InternalFailure);
    EXPECT_THROW(vec_dot(x, y), InternalFailure);
    // The zero short cut touches nothing, so it needs no check.
    vec_add_scaled(y, 0.0, x);
}
