#include "lacc/spr.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "lacc/fail.h"
#include "lacc/misc.h"
#include "lacc/pool.h"
#include "lacc/sweep.h"

namespace tarvolix {

namespace {

constexpr std::uint64_t max_values = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t max_runs = std::numeric_limits<std::int32_t>::max();

// Row b of the matrix, locked by the sign of its start index for one element's additions.
// Taking it is a compare-exchange from +s to −s; waiters only load while it reads −s, so they do
// not pull the cache line from the holder. The destructor stores +s back, so a failed check
// inside the locked region releases the row before the failure travels on.
class RowLock {
  public:
    explicit RowLock(std::int32_t& entry) : entry_(entry) {
        start_ = std::abs(entry_.load(std::memory_order_relaxed));
        for (;;) {
            std::int32_t expected = start_;
            if (entry_.compare_exchange_weak(expected, -start_, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
            while (entry_.load(std::memory_order_relaxed) == -start_) {
            }
        }
    }
    ~RowLock() { entry_.store(start_, std::memory_order_release); }
    RowLock(const RowLock&) = delete;
    RowLock& operator=(const RowLock&) = delete;

    std::int32_t start() const { return start_; }

  private:
    std::atomic_ref<std::int32_t> entry_;
    std::int32_t start_ = 0;
};

// Checks an element against the system before any row is locked: every free dof is a row,
// every prescribed slot exists in `fixed`, and the blocks hold nb rows and columns. Returns nb.
std::uint64_t check_element(std::uint64_t n, const Dym& K, const Dym& f,
                            std::span<const DofRun> runs, std::span<const double> fixed) {
    std::uint64_t nb = 0;
    for (const DofRun& run : runs) {
        const auto [first, count] = run.unpack();
        if (count <= 0) continue;
        if (first >= 0)
            check_index(static_cast<std::uint64_t>(std::int64_t{first} + count - 1), n);
        else
            check_index(static_cast<std::uint64_t>(-std::int64_t{first} + count - 1), fixed.size());
        nb += static_cast<std::uint64_t>(count);
    }
    if (nb == 0) return 0;
    check_index(nb - 1, K.rows);
    check_index(nb - 1, K.cols);
    check_index(nb - 1, f.rows);
    check_index(checked_add(checked_mul(nb - 1, K.cols), nb - 1), K.data.size());
    check_index(checked_mul(nb - 1, f.cols), f.data.size());
    return nb;
}

// Adds row E of the element into locked row b. Returns false, with the row's values partly
// added, when a free run of the element does not lie inside one run of the row: only an element
// that did not take part in building the pattern can do that, and the caller fails once the
// row is released.
bool add_row(SprMatrix& A, double& rhs_b, std::int32_t start, std::int32_t end, const double* k,
             double f_e, std::span<const DofRun> runs, std::span<const double> fixed) {
    rhs_b = rhs_b + f_e;
    std::uint64_t h = 0;
    for (const DofRun& run : runs) {
        const auto [first, count] = run.unpack();
        if (count <= 0) continue;
        if (first < 0) {
            const double d = sweep::dot(k + h, fixed.data() - std::int64_t{first}, count);
            rhs_b = rhs_b - d;
        } else {
            std::int32_t r = start;
            while (r + 1 < end && A.runs[r + 1].col <= first) ++r;
            // The element's run must lie inside one run of the row; the pattern built from the
            // same elements guarantees it, anything else would write into another row.
            const std::int64_t skip = std::int64_t{first} - A.runs[r].col;
            const std::uint64_t len = A.runs[r + 1].off - A.runs[r].off;
            if (skip < 0 || static_cast<std::uint64_t>(skip) + count > len) [[unlikely]]
                return false;
            double* v = A.values.data() + A.runs[r].off + skip;
            const double* kk = k + h;
            for (std::int32_t t = 0; t < count; ++t) v[t] = v[t] + kk[t];
        }
        h += static_cast<std::uint64_t>(count);
    }
    return true;
}

} // namespace

SprMatrix SprMatrix::from_pattern(const std::vector<std::vector<std::int32_t>>& rows,
                                  std::uint64_t n) {
    check_index(n, max_runs);
    if (rows.size() < n) fail_index(rows.size(), n);
    SprMatrix A;
    A.row_ptr.reserve(n + 1);
    A.runs.reserve(n + 2);
    A.runs.push_back({0, 0});
    std::uint64_t j = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::vector<std::int32_t>& row = rows[i];
        A.row_ptr.push_back(static_cast<std::int32_t>(A.runs.size()));
        check_index(0, row.size());
        std::int32_t c = row[0];
        check_index(static_cast<std::uint64_t>(std::int64_t{c}), n);
        A.runs.push_back({c, static_cast<std::uint32_t>(j)});
        ++j;
        for (std::size_t t = 1; t < row.size(); ++t) {
            const std::int32_t d = row[t];
            if (d <= c) { // a duplicate, in a sorted row
                c = d;
                continue;
            }
            check_index(static_cast<std::uint64_t>(d), n);
            if (d != c + 1) {
                check_index(A.runs.size(), max_runs);
                check_index(j, max_values);
                A.runs.push_back({d, static_cast<std::uint32_t>(j)});
            }
            c = d;
            ++j;
        }
        check_index(j, max_values + 1);
        check_index(A.runs.size(), max_runs);
    }
    A.row_ptr.push_back(static_cast<std::int32_t>(A.runs.size()));
    A.runs.push_back({0, static_cast<std::uint32_t>(j)});
    check_alloc(j, sizeof(double));
    A.values.assign(j, 0.0);
    A.nrows = n;
    A.ncols = n;
    return A;
}

double SprMatrix::row_dot(std::size_t i, const double* x) const {
    const std::int32_t s = std::abs(row_ptr[i]);
    const std::int32_t e = std::abs(row_ptr[i + 1]);
    double sum = 0.0;
    for (std::int32_t r = s; r < e; ++r) {
        const SprRun a = runs[r];
        const std::uint32_t m = runs[r + 1].off - a.off;
        sum = sum + sweep::dot(values.data() + a.off, x + a.col, m);
    }
    return sum;
}

void reset_system(SparseSystem& system, const std::vector<std::vector<std::int32_t>>& rows,
                  std::uint64_t n) {
    SprMatrix A = SprMatrix::from_pattern(rows, n);
    // A second assembly starts from nothing: keeping the old load would add it to the new one.
    std::vector<double> rhs(n, 0.0);
    system.x.resize(n, 0.0);
    system.matrix = std::move(A);
    system.rhs = std::move(rhs);
}

void scatter_element(SparseSystem& system, const Dym& K, const Dym& f, std::span<const DofRun> runs,
                     std::span<const double> fixed) {
    SprMatrix& A = system.matrix;
    const std::uint64_t n = A.row_ptr.empty() ? 0 : A.row_ptr.size() - 1;
    if (check_element(n, K, f, runs, fixed) == 0) return;
    if (system.rhs.size() < n) fail_index(n - 1, system.rhs.size());
    std::uint64_t e = 0;
    for (const DofRun& run : runs) {
        const auto [first, count] = run.unpack();
        if (count <= 0) continue;
        if (first >= 0) {
            for (std::int32_t t = 0; t < count; ++t) {
                const std::int32_t b = first + t;
                const std::uint64_t row = e + static_cast<std::uint64_t>(t);
                bool held;
                {
                    RowLock lock(A.row_ptr[b]);
                    // The next row may be locked by another worker: only its magnitude counts.
                    const std::int32_t end =
                        std::abs(std::atomic_ref<std::int32_t>(A.row_ptr[b + 1])
                                     .load(std::memory_order_relaxed));
                    held = add_row(A, system.rhs[b], lock.start(), end,
                                   K.data.data() + row * K.cols, f.data[row * f.cols], runs, fixed);
                }
                if (!held) fail("element dofs missing from the matrix pattern");
            }
        }
        e += static_cast<std::uint64_t>(count);
    }
}

void spmv(const SprMatrix& A, std::span<const double> x, std::span<double> y) {
    const std::size_t n = y.size();
    if (n == 0) return;
    check_index(n, A.row_ptr.size());
    // Columns are below ncols, so x must cover them.
    if (x.size() < A.ncols) fail_index(A.ncols - 1, x.size());
    pool::for_range(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) y[i] = A.row_dot(i, x.data());
    });
}

CgOutcome solve_cg(const SprMatrix& A, std::vector<double>& x, const std::vector<double>& b,
                   double tol) {
    const std::size_t n = b.size();
    CgOutcome out;
    if (n == 0) {
        out.converged = true;
        return out;
    }
    if (x.size() != n) fail_index(std::max(n, x.size()) - 1, std::min(n, x.size()));

    // The true-residual refresh period; at least 1 since n >= 1.
    const std::uint64_t period =
        static_cast<std::uint64_t>(std::round(std::sqrt(static_cast<double>(n))));

    std::vector<double> r(b);
    std::vector<double> q(n, 0.0);
    std::vector<double> p(n);
    const auto true_residual = [&] {
        spmv(A, x, q);
        vec_copy(r, b);
        vec_sub(r, q);
    };
    spmv(A, x, q);
    vec_sub(r, q);
    vec_copy(p, r);
    double w = vec_norm2(r);
    const double tt = tol * tol;

    // A residual of exactly zero counts as met whatever tol is: going on would divide 0 by 0.
    const auto met = [tt](double v) { return v < tt || v == 0.0; };
    bool refreshed = false; // r is the true residual of the current x
    double W = 0.0;
    std::uint64_t i = 0;
    for (; i < n; ++i) {
        if (met(w)) {
            true_residual();
            W = vec_norm2(r);
            if (met(W)) {
                out.steps = i;
                out.residual = std::sqrt(W);
                out.converged = true;
                return out;
            }
            if (w == 0.0) {
                // The recursive residual vanished but the true one did not: restart the
                // directions from the true residual rather than divide by zero below.
                vec_copy(p, r);
                w = W;
            }
        }
        spmv(A, p, q);
        const double J = vec_dot(p, q);
        const double alpha = w / J;
        vec_add_scaled(x, alpha, p);
        if (i % period != 0) {
            vec_sub_scaled(r, alpha, q);
            refreshed = false;
        } else {
            true_residual();
            refreshed = true;
        }
        const double R = vec_norm2(r);
        vec_scale_add(p, R / w, r);
        w = R;
    }
    out.steps = i;
    if (!refreshed) {
        true_residual();
        W = vec_norm2(r);
    } else {
        W = w;
    }
    out.residual = std::sqrt(W);
    out.converged = met(W);
    return out;
}

} // namespace tarvolix
