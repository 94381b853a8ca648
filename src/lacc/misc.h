#pragma once
/// Parallel vector kernels of the solver, and the chunk rule shared by the chunked loops.
///
/// A kernel cuts its vectors into `chunk_size` chunks and runs the chunk pairs on the pool; the
/// vectors handed to one kernel must have one length. Sums join their per-chunk results pairwise
/// along the pool's split, so their last bits follow the thread count.

#include <cstdint>
#include <span>

namespace tarvolix {

/// The chunk length for len items on T pool threads: ⌊len / T⌋ when len ≥ T, else T (one chunk
/// holds everything). Never 0.
std::uint64_t chunk_size(std::uint64_t len);

/// y ← y + a·x. a = ±0 leaves y untouched, so a NaN or infinity in x never reaches y.
void vec_add_scaled(std::span<double> y, double a, std::span<const double> x);
/// y ← y − a·x, with the same zero short cut.
void vec_sub_scaled(std::span<double> y, double a, std::span<const double> x);
/// y ← a·y + x. a = ±0 copies x, so a NaN or infinity in y never survives.
void vec_scale_add(std::span<double> y, double a, std::span<const double> x);
/// y ← y − x.
void vec_sub(std::span<double> y, std::span<const double> x);
/// y ← x.
void vec_copy(std::span<double> y, std::span<const double> x);
/// Σ x[i]·y[i].
double vec_dot(std::span<const double> x, std::span<const double> y);
/// Σ x[i]².
double vec_norm2(std::span<const double> x);

} // namespace tarvolix
