#include "lacc/dym.h"

#include "lacc/fail.h"
#include "lacc/sweep.h"

#include <cmath>
#include <cstddef>

namespace tarvolix {

void Dym::sub_mul(Dym& c, const Dym& a, const Dym& b) {
    const std::size_t rows = c.rows, m = c.cols, inner = a.cols;
    if (b.cols != 1) {
        const std::size_t bs = b.cols;
        for (std::size_t j = 0; j < rows; ++j) {
            double* cj = c.data.data() + j * m;
            const double* aj = a.data.data() + j * inner;
            for (std::size_t k = 0; k < inner; ++k)
                sweep::sub_scaled(cj, aj[k], b.data.data() + k * bs, m);
        }
        return;
    }
    for (std::size_t j = 0; j < rows; ++j) {
        const double s = sweep::dot(a.data.data() + j * inner, b.data.data(), inner);
        double& cj = c.data[j * m];
        cj = cj - s;
    }
}

void Dym::cholesky(Dym& a) {
    const std::size_t n = a.rows, st = a.cols;
    double* p = a.data.data();
    for (std::size_t i = 0; i < n; ++i) {
        double* ri = p + i * st;
        for (std::size_t j = 0; j < i; ++j) {
            const double* rj = p + j * st;
            const double s = sweep::dot(ri, rj, j);
            ri[j] = (ri[j] - s) / rj[j];
        }
        const double s = sweep::norm2(ri, i);
        ri[i] = std::sqrt(ri[i] - s);
    }
}

void Dym::cholesky_solve(const Dym& l, Dym& b) {
    const std::size_t n = l.rows, st = l.cols, bs = b.cols;
    if (n == 0) return;
    const double* pl = l.data.data();
    double* pb = b.data.data();
    for (std::size_t i = 0; i < n; ++i) {
        // A factor shorter than its shape says is caught before its row is read, so the
        // report comes before this row's subtraction rather than after it.
        check_index(i * st + i, l.data.size());
        const double s = sweep::dot(pl + i * st, pb, i);
        double& bi = pb[i * bs];
        bi = bi - s;
        bi = bi / pl[i * st + i];
    }
    for (std::size_t k = n - 1; k >= 1; --k) {
        const double* rk = pl + k * st;
        pb[k] = pb[k] / rk[k];
        sweep::sub_scaled(pb, pb[k], rk, k);
    }
    pb[0] = pb[0] / pl[0];
}

void Dym::cholesky_solve_mat(const Dym& l, Dym& b) {
    const std::size_t n = l.rows, st = l.cols, m = b.cols;
    if (n == 0) return;
    const double* pl = l.data.data();
    double* pb = b.data.data();
    const auto scale_row = [&](std::size_t i) {
        const double r = 1.0 / pl[i * st + i];
        double* row = pb + i * m;
        for (std::size_t t = 0; t < m; ++t) row[t] = row[t] * r;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double* li = pl + i * st;
        for (std::size_t j = 0; j < i; ++j) sweep::sub_scaled(pb + i * m, li[j], pb + j * m, m);
        scale_row(i);
    }
    for (std::size_t k = n - 1; k >= 1; --k) {
        scale_row(k);
        const double* lk = pl + k * st;
        for (std::size_t j = 0; j < k; ++j) sweep::sub_scaled(pb + j * m, lk[j], pb + k * m, m);
    }
    scale_row(0);
}

} // namespace tarvolix
