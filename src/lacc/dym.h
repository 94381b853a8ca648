#pragma once
/// `Dym`: the one dense row-major matrix of the system, and the carrier of tape values with
/// their derivative rows.

#include <cstdint>
#include <vector>

namespace tarvolix {

/// Entry (i, j) is data[i * cols + j]; data holds rows * cols entries.
///
/// The dense kernels below work in place on blocks that one job owns, allocate nothing and
/// trust the shapes they are given (the one check is the diagonal read of `cholesky_solve`).
/// Every row loop follows the entry sweep, so their last bits are fixed.
struct Dym {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<double> data;

    /// c ← c − a·b. With b.cols ≠ 1, row j of c takes its products one k at a time
    /// (c[j][·] −= a[j][k]·b[k][·], k ascending); with b.cols = 1, c[j][0] loses the swept dot
    /// of row j of a with the first a.cols entries of b, in one subtraction.
    static void sub_mul(Dym& c, const Dym& a, const Dym& b);

    /// Row-oriented Cholesky in place: the lower triangle and diagonal of the square a become L
    /// with a = L·Lᵀ; the strict upper triangle is neither read nor written. No pivoting and no
    /// pivot test: a matrix that is not positive definite gives infinities or NaN, silently.
    static void cholesky(Dym& a);

    /// b ← (L·Lᵀ)⁻¹·b for a one-column b, with true divisions by the pivots. Fails with the
    /// index-out-of-range report when a diagonal position lies beyond l.data. Needs l.rows ≥ 1.
    static void cholesky_solve(const Dym& l, Dym& b);

    /// b ← (L·Lᵀ)⁻¹·b for every column of b, by whole rows, multiplying by the rounded
    /// reciprocal of each pivot. Needs l.rows ≥ 1.
    static void cholesky_solve_mat(const Dym& l, Dym& b);
};

} // namespace tarvolix
