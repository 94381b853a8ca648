#pragma once
// Scalar references of the solver's vector kernels, the sparse product and the conjugate-gradient
// solver, written from their rules and taking the pool's thread count T as a parameter:
// - vectors are cut into chunks of ⌊len / T⌋ entries (T entries when len < T), the last chunk
//   taking what is left; the updates sweep each chunk on its own, so the lone last entry of an
//   odd chunk rounds its product and its sum apart;
// - a dot product or norm takes each chunk's entry-sweep dot, starts each from +0.0 and joins
//   them pairwise, the left half of [b, e) being [b, b + (e − b)/2) as the pool splits;
// - the sparse product sums a row run by run, each run's dot by the entry sweep.
// Tests compare the compiled kernels with these bit for bit.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "lacc/spr.h"
#include "ref_dym.h"

namespace tarvolix::testing_ref {

// Data for order-sensitive sums: both signs over ten orders of magnitude, so partial sums cancel
// and any other order of the additions shows in the last bits.
inline Vec cancelling(std::size_t n, double seed) {
    Vec v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::sin(seed * double(i + 1)) * std::pow(10.0, double(int(i % 11) - 5)) / 3.0;
    return v;
}

inline std::size_t ref_chunk(std::size_t len, std::size_t T) {
    return len >= T ? len / T : T;
}

// f(b, m) for each chunk [b, b + m) of n entries, in order.
template <class F>
void ref_each_chunk(std::size_t n, std::size_t T, F&& f) {
    const std::size_t c = ref_chunk(n, T);
    for (std::size_t b = 0; b < n; b += c) f(b, std::min(c, n - b));
}

inline double ref_pairwise(const Vec& parts, std::size_t b, std::size_t e) {
    if (e - b == 1) return parts[b];
    const std::size_t mid = b + (e - b) / 2;
    return ref_pairwise(parts, b, mid) + ref_pairwise(parts, mid, e);
}

inline double ref_vec_dot(const Vec& x, const Vec& y, std::size_t T) {
    if (x.empty()) return 0.0;
    Vec parts;
    ref_each_chunk(x.size(), T, [&](std::size_t b, std::size_t m) {
        parts.push_back(0.0 + ref_dot(x.data() + b, y.data() + b, m));
    });
    return ref_pairwise(parts, 0, parts.size());
}

enum class Update { add_scaled, sub_scaled, scale_add };

// y ← y + a·x, y − a·x or a·y + x, with the short cuts for a = 0 and a = 1.
inline void ref_update(Update op, Vec& y, double a, const Vec& x, std::size_t T) {
    if (op != Update::scale_add && a == 0.0) return;
    ref_each_chunk(y.size(), T, [&](std::size_t b, std::size_t m) {
        for (std::size_t t = 0; t < m; ++t) {
            const double yi = y[b + t], xi = x[b + t];
            const bool lone = m % 2 == 1 && t == m - 1;
            double& out = y[b + t];
            switch (op) {
            case Update::add_scaled: {
                const double p = a * xi;
                out = a == 1.0 ? yi + xi : lone ? yi + p : std::fma(a, xi, yi);
                break;
            }
            case Update::sub_scaled: {
                const double p = a * xi;
                out = a == 1.0 ? yi - xi : lone ? yi - p : std::fma(-a, xi, yi);
                break;
            }
            case Update::scale_add: {
                const double p = a * yi;
                out = a == 0.0 ? xi : a == 1.0 ? yi + xi : lone ? p + xi : std::fma(a, yi, xi);
                break;
            }
            }
        }
    });
}

inline Vec ref_spmv(const SprMatrix& A, const Vec& x) {
    const std::size_t n = A.row_ptr.size() - 1;
    Vec y(n);
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::int32_t r = std::abs(A.row_ptr[i]); r < std::abs(A.row_ptr[i + 1]); ++r) {
            const std::size_t m = A.runs[r + 1].off - A.runs[r].off;
            sum = sum + ref_dot(A.values.data() + A.runs[r].off, x.data() + A.runs[r].col, m);
        }
        y[i] = sum;
    }
    return y;
}

// What the reference solver did, beyond its result.
struct RefCg {
    std::uint64_t steps = 0;
    double residual = 0.0;
    bool converged = false;
    int checks = 0;        // convergence checks run (recursive w below tol², or zero)
    int failed_checks = 0; // of which the true residual did not confirm
    int restarts = 0;      // of which the recursive w was zero: p and w start again from r
};

// One step's view of the solver at its start: the recursive w, and ‖b − A·x‖² of the iterate.
using CgTrace = std::vector<std::pair<double, double>>;

// Conjugate gradients: refresh period K = round(√n), the true residual at every step i with
// i mod K = 0 and whenever w < tol² (stop when it confirms, else go on with it while w keeps
// its value), direction p ← r + (R / w)·p, at most n steps. A residual of exactly zero counts as
// met whatever tol is; a recursive w of exactly zero that the true residual W does not confirm
// restarts the directions, p ← r and w ← W. With `trace`, records each step's (w, true
// residual²) at its start.
inline RefCg ref_cg(const SprMatrix& A, Vec& x, const Vec& b, double tol, std::size_t T,
                    CgTrace* trace = nullptr) {
    const std::size_t n = b.size();
    RefCg out;
    const std::uint64_t K = static_cast<std::uint64_t>(std::round(std::sqrt(double(n))));
    const auto sub = [](Vec& y, const Vec& v) {
        for (std::size_t t = 0; t < y.size(); ++t) y[t] = y[t] - v[t];
    };
    const auto true_residual = [&] {
        Vec r = b;
        sub(r, ref_spmv(A, x));
        return r;
    };
    Vec r = true_residual();
    Vec p = r;
    double w = ref_vec_dot(r, r, T);
    const double tt = tol * tol;
    const auto met = [tt](double v) { return v < tt || v == 0.0; };
    for (std::uint64_t i = 0; i < n; ++i) {
        if (trace) {
            const Vec t = true_residual();
            trace->push_back({w, ref_vec_dot(t, t, T)});
        }
        if (met(w)) {
            ++out.checks;
            r = true_residual();
            const double W = ref_vec_dot(r, r, T);
            if (met(W)) {
                out.steps = i;
                out.residual = std::sqrt(W);
                out.converged = true;
                return out;
            }
            ++out.failed_checks;
            if (w == 0.0) {
                ++out.restarts;
                p = r;
                w = W;
            }
        }
        const Vec q = ref_spmv(A, p);
        const double alpha = w / ref_vec_dot(p, q, T);
        ref_update(Update::add_scaled, x, alpha, p, T);
        if (i % K != 0)
            ref_update(Update::sub_scaled, r, alpha, q, T);
        else
            r = true_residual();
        const double R = ref_vec_dot(r, r, T);
        ref_update(Update::scale_add, p, R / w, r, T);
        w = R;
    }
    const Vec t = true_residual();
    const double W = ref_vec_dot(t, t, T);
    out.steps = n;
    out.residual = std::sqrt(W);
    out.converged = met(W);
    return out;
}

} // namespace tarvolix::testing_ref
