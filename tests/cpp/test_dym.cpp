#include "lacc/dym.h"

#include "lacc/fail.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "random_dym.h"
#include "ref_dym.h"

using namespace tarvolix;

namespace {

using Vec = std::vector<double>;
using testing_dym::random_dym;
using testing_dym::random_spd;
using namespace testing_ref;

// Each kernel against its scalar reference on copies of the same operands, bit for bit.
void check_sub_mul(Dym c, const Dym& a, const Dym& b) {
    Dym want = c;
    Dym::sub_mul(c, a, b);
    ref_sub_mul(want, a, b);
    expect_bits(c.data, want.data);
}

// Returns the kernel's factor, for the solves that follow.
Dym check_cholesky(const Dym& a) {
    Dym l = a, want = a;
    Dym::cholesky(l);
    ref_cholesky(want);
    expect_bits(l.data, want.data);
    return l;
}

void check_solve(const Dym& l, Dym b) {
    Vec want = b.data;
    Dym::cholesky_solve(l, b);
    ref_solve(l, want);
    expect_bits(b.data, want);
}

void check_solve_mat(const Dym& l, Dym b) {
    Dym want = b;
    Dym::cholesky_solve_mat(l, b);
    ref_solve_mat(l, want);
    expect_bits(b.data, want.data);
}

} // namespace

// ---- Worked values ------------------------------------------------------------------------------

TEST(DymWorked, OneByOneSystems) {
    Dym a{1, 1, {4.0}};
    Dym::cholesky(a);
    EXPECT_EQ(a.data[0], 2.0);
    Dym b{1, 1, {8.0}};
    Dym::cholesky_solve(a, b);
    EXPECT_EQ(b.data[0], 2.0);
    Dym m{1, 2, {8.0, 4.0}};
    Dym::cholesky_solve_mat(a, m);
    EXPECT_EQ(m.data, (Vec{2.0, 1.0}));
}

TEST(DymWorked, CholeskyKeepsUpperTriangleAndDoesNotCheckPivots) {
    Dym a{3, 3, {4.0, 99.0, 98.0, 2.0, 5.0, 97.0, -2.0, 3.0, 9.0}};
    Dym::cholesky(a);
    EXPECT_EQ(a.data, (Vec{2.0, 99.0, 98.0, 1.0, 2.0, 97.0, -1.0, 2.0, 2.0}));

    Dym z{2, 2, {0.0, 0.0, 1.0, 1.0}};
    Dym::cholesky(z); // zero first pivot: 1/0, then ∞² under the root
    EXPECT_EQ(z.data[0], 0.0);
    EXPECT_TRUE(std::isinf(z.data[2]));
    EXPECT_TRUE(std::isnan(z.data[3]));

    Dym n{1, 1, {-1.0}};
    Dym::cholesky(n);
    EXPECT_TRUE(std::isnan(n.data[0]));

    Dym e{0, 0, {}};
    Dym::cholesky(e);
    EXPECT_TRUE(e.data.empty());
}

TEST(DymWorked, OneColumnProductIsOneSweptDot) {
    // Row 0 of a·b: products 10¹⁶, −10¹⁶ and 1; the lone third product meets partial sum 0
    // (10¹⁶) before the pair's second partial sum cancels it, so 1 is lost.
    Dym c{2, 2, {5.0, 7.0, 5.0, 7.0}};
    const Dym a{2, 3, {1e8, -1e8, 1.0, 1.0, 2.0, 3.0}};
    const Dym b{3, 1, {1e8, 1e8, 1.0}};
    Dym::sub_mul(c, a, b);
    EXPECT_EQ(c.data, (Vec{5.0, 7.0, 5.0 - (1e8 + 2e8 + 3.0), 7.0}));
}

TEST(DymWorked, DiagonalBeyondFactorDataIsReported) {
    Dym l{3, 3, {2.0, 0.0, 0.0, 1.0, 2.0, 0.0, 1.0, 1.0}}; // one entry short of its shape
    Dym b{3, 1, {1.0, 2.0, 3.0}};
    try {
        Dym::cholesky_solve(l, b);
        ADD_FAILURE() << "no failure";
    } catch (const InternalFailure& f) {
        EXPECT_EQ(f.text(), "index out of bounds: the len is 8 but the index is 8");
    }
    // The short row is refused before it is read, so its entry of b is left as it was.
    EXPECT_EQ(b.data[2], 3.0);
}

TEST(DymWorked, ShortFactorIsReportedAtItsRowAfterTheRowsBeforeIt) {
    // Rows are solved several at a time; a factor cut short inside a later group still solves
    // every row before the short one and leaves that one as it was.
    std::mt19937_64 rng(11);
    const std::size_t n = 7;
    Dym full = random_spd(n, rng);
    Dym::cholesky(full);
    Dym l = full;
    l.data.resize(5 * n + 5); // the diagonal of row 5 is the first position past the end
    const Dym b0 = random_dym(n, 1, rng);
    Dym b = b0;
    try {
        Dym::cholesky_solve(l, b);
        ADD_FAILURE() << "no failure";
    } catch (const InternalFailure& f) {
        EXPECT_EQ(f.text(), "index out of bounds: the len is 40 but the index is 40");
    }
    Vec want = b0.data;
    for (std::size_t i = 0; i < 5; ++i) {
        want[i] = want[i] - ref_dot(&full.data[i * n], want.data(), i);
        want[i] = want[i] / full.data[i * n + i];
    }
    expect_bits(b.data, want);
}

// ---- Against the scalar reference -----------------------------------------------------------

class DymSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DymSizes, KernelsMatchScalarReference) {
    const std::size_t n = GetParam();
    std::mt19937_64 rng(n);
    for (std::size_t m : {std::size_t{1}, std::size_t{3}, std::size_t{6}, n + 1}) {
        // sub_mul on a c of n × m, with an inner dimension n + 2 (odd and even in turn).
        const Dym c = random_dym(n, m, rng);
        const Dym a = random_dym(n, n + 2, rng);
        const Dym b = random_dym(n + 2, m, rng);
        check_sub_mul(c, a, b);
    }

    const Dym l = check_cholesky(random_spd(n, rng));
    const Dym b = random_dym(n, 1, rng);
    check_solve(l, b);
    const Dym bm = random_dym(n, 5, rng);
    check_solve_mat(l, bm);
}

TEST_P(DymSizes, SolvesRandomSpdSystem) {
    const std::size_t n = GetParam();
    std::mt19937_64 rng(n + 77);
    const Dym a = random_spd(n, rng);
    Dym l = a;
    Dym::cholesky(l);

    // L·Lᵀ reproduces the lower triangle of a; the upper triangle is untouched.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (j > i) {
                EXPECT_EQ(l.data[i * n + j], a.data[i * n + j]);
                continue;
            }
            double s = 0.0;
            for (std::size_t k = 0; k <= j; ++k) s += l.data[i * n + k] * l.data[j * n + k];
            EXPECT_NEAR(s, a.data[i * n + j], 1e-12 * double(n) * 4.0);
        }

    // A known solution comes back from one column and from a block of columns.
    const std::size_t m = 4;
    Dym x = random_dym(n, m, rng);
    Dym rhs{n, m, Vec(n * m)};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t t = 0; t < m; ++t) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k) s += a.data[i * n + k] * x.data[k * m + t];
            rhs.data[i * m + t] = s;
        }
    Dym block = rhs;
    Dym::cholesky_solve_mat(l, block);
    for (std::size_t t = 0; t < m; ++t) {
        Dym col{n, 1, Vec(n)};
        for (std::size_t i = 0; i < n; ++i) col.data[i] = rhs.data[i * m + t];
        Dym::cholesky_solve(l, col);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(col.data[i], x.data[i * m + t], 1e-10);
            EXPECT_NEAR(block.data[i * m + t], x.data[i * m + t], 1e-10);
        }
    }

    // Condensation as the element kernels do it: K_bb − K_bi·K_ii⁻¹·K_ib equals the Schur
    // complement computed from the solved block.
    Dym kib = random_dym(n, 3, rng);
    Dym xib = kib;
    Dym::cholesky_solve_mat(l, xib);
    Dym kbi{3, n, Vec(3 * n)};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t t = 0; t < 3; ++t) kbi.data[t * n + i] = kib.data[i * 3 + t];
    Dym kbb{3, 3, Vec(9, 0.0)};
    Dym::sub_mul(kbb, kbi, xib);
    for (std::size_t s = 0; s < 3; ++s)
        for (std::size_t t = 0; t < 3; ++t)
            EXPECT_NEAR(kbb.data[s * 3 + t], kbb.data[t * 3 + s], 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Orders, DymSizes, ::testing::Values(1, 2, 3, 4, 5, 7, 10, 25, 55, 171));

// Every row count modulo the row groups and every column count modulo the column tiles, the
// lone last column and the remainder pair included.
TEST(DymShapes, KernelsMatchScalarReferenceOverSmallShapes) {
    std::mt19937_64 rng(5);
    for (std::size_t n = 1; n <= 40; ++n) {
        const Dym l = check_cholesky(random_spd(n, rng));
        const Dym b = random_dym(n, 1, rng);
        check_solve(l, b);

        for (std::size_t m = 1; m <= 29; ++m) {
            const Dym bm = random_dym(n, m, rng);
            check_solve_mat(l, bm);

            const std::size_t inner = (n * 7 + m) % 13;
            const Dym c = random_dym(n, m, rng);
            const Dym f = random_dym(n, inner, rng), g = random_dym(inner, m, rng);
            check_sub_mul(c, f, g);
        }
        // The one-column product, over inner lengths of every residue.
        for (std::size_t inner = 0; inner <= 9; ++inner) {
            const Dym c = random_dym(n, 1, rng);
            const Dym f = random_dym(n, inner, rng), g = random_dym(inner, 1, rng);
            check_sub_mul(c, f, g);
        }
    }
}

// A factor stored in a wider matrix (stride above its order), scaled as D·A·D so that its
// entries span many binades and a changed rounding order would show at once.
TEST(DymShapes, StridedAndIllScaledFactorsMatchScalarReference) {
    std::mt19937_64 rng(9);
    for (std::size_t n : {6, 13, 29, 64}) {
        Dym a = random_spd(n, rng);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                a.data[i * n + j] *= std::ldexp(1.0, int(i * 5 % 11 + j * 5 % 11) - 10);
        Dym wide{n, n, Vec(n * (n + 3), 0.0)};
        wide.cols = n + 3;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) wide.data[i * (n + 3) + j] = a.data[i * n + j];
        wide.data.resize(n * (n + 3)); // rows n × stride n + 3, trailing pad included
        const Dym l = check_cholesky(wide);
        const Dym bm = random_dym(n, 11, rng);
        check_solve_mat(l, bm);
        const Dym b = random_dym(n, 1, rng);
        check_solve(l, b);
    }
}
