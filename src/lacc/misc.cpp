/*
 * Implements the pooled vector kernels. Each update checks that its two spans match, cuts them
 * into `chunk_size` pieces and runs a serial kernel on each piece through the pool. Dot products
 * compute one sweep dot per chunk and let `pool::sum` join them. Scalars 0 and 1 go to cheaper
 * kernels before any multiplication.
 */
#include "lacc/misc.h"

#include <algorithm>
#include <cstring>

#include "lacc/fail.h"
#include "lacc/pool.h"
#include "lacc/sweep.h"

namespace tarvolix {

namespace {

// Kernels read x at the positions of y; a shorter x would be read past its end.
void same_length(std::size_t a, std::size_t b) {
    if (a != b) [[unlikely]]
        fail_index(std::max(a, b) - 1, std::min(a, b));
}

// Runs kernel(yb, xb, m) on every chunk pair of y and x.
template <class Kernel>
void chunk_pairs(std::span<double> y, std::span<const double> x, Kernel&& kernel) {
    same_length(y.size(), x.size());
    const std::size_t n = y.size();
    pool::for_chunks(n, chunk_size(n), [&](std::size_t, std::size_t b, std::size_t e) {
        kernel(y.data() + b, x.data() + b, e - b);
    });
}

void chunk_add(double* y, const double* x, std::size_t m) {
    for (std::size_t t = 0; t < m; ++t) y[t] = y[t] + x[t];
}

void chunk_sub(double* y, const double* x, std::size_t m) {
    for (std::size_t t = 0; t < m; ++t) y[t] = y[t] - x[t];
}

void chunk_copy(double* y, const double* x, std::size_t m) {
    // An empty chunk skips memcpy, since the data pointer of an empty span may be null.
    if (m != 0) std::memcpy(y, x, m * sizeof(double));
}

// Sum of the per-chunk entry-sweep dot products, joined pairwise along the pool's split.
double chunked_dot(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    if (n == 0) return 0.0;
    const std::size_t c = chunk_size(n);
    // Rounds up so a short tail gets its own chunk: n = 10 and c = 3 give four chunks, the last of
    // length min(3, 10 − 9) = 1.
    const std::size_t chunks = (n + c - 1) / c;
    return pool::sum(chunks, [&](std::size_t k) {
        const std::size_t b = k * c;
        const std::size_t m = std::min(c, n - b);
        return sweep::dot(x.data() + b, y.data() + b, m);
    });
}

} // namespace

std::uint64_t chunk_size(std::uint64_t len) {
    const std::uint64_t t = pool::threads();
    check(t != 0, "attempt to divide by zero");
    // With len = 10 and 4 threads the chunk is 2; with len = 3 and 4 threads it is 4, one chunk in
    // all.
    return len >= t ? len / t : t;
}

void vec_add_scaled(std::span<double> y, double a, std::span<const double> x) {
    if (a == 0.0) return;
    if (a == 1.0) return chunk_pairs(y, x, chunk_add);
    chunk_pairs(y, x, [a](double* yb, const double* xb, std::size_t m) {
        sweep::add_scaled(yb, a, xb, m);
    });
}

void vec_sub_scaled(std::span<double> y, double a, std::span<const double> x) {
    if (a == 0.0) return;
    if (a == 1.0) return chunk_pairs(y, x, chunk_sub);
    chunk_pairs(y, x, [a](double* yb, const double* xb, std::size_t m) {
        sweep::sub_scaled(yb, a, xb, m);
    });
}

void vec_scale_add(std::span<double> y, double a, std::span<const double> x) {
    if (a == 0.0) return chunk_pairs(y, x, chunk_copy);
    if (a == 1.0) return chunk_pairs(y, x, chunk_add);
    chunk_pairs(y, x,
                [a](double* yb, const double* xb, std::size_t m) { sweep::xpay(yb, a, xb, m); });
}

void vec_sub(std::span<double> y, std::span<const double> x) {
    chunk_pairs(y, x, chunk_sub);
}

void vec_copy(std::span<double> y, std::span<const double> x) {
    chunk_pairs(y, x, chunk_copy);
}

double vec_dot(std::span<const double> x, std::span<const double> y) {
    same_length(x.size(), y.size());
    return chunked_dot(x, y);
}

double vec_norm2(std::span<const double> x) {
    // No length check is needed, since both operands are the same span.
    return chunked_dot(x, x);
}

} // namespace tarvolix
