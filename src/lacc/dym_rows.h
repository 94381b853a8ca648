#pragma once
/// Derivative-row arithmetic on `Dym`.
///
/// A `Dym` used as a value with derivatives holds the values at `cols` points in row 0 and, in
/// row k ≥ 1, the derivative of those values along seed direction k at the same points. The
/// operations below work in place within the shape the caller gave; none reshapes, none checks
/// shapes, and only `powi_in_place` allocates (one copy per odd exponent step).
///
/// Where a product meets a sum (the derivative update of `mul_in_place`, and `add_scaled`), the
/// entries follow the entry sweep: blocks of four and the remainder pair use one fused
/// multiply-add, the lone last entry of an odd count rounds the product and then the sum.

#include "lacc/dym.h"

#include <cstdint>

namespace tarvolix {

/// Row 0 := values[0..cols); row k ≥ 1 := 1.0 if k == seed, else 0.0. Seed 0 (or ≥ rows) seeds
/// nothing. Reads exactly self.cols values.
void seed_var(Dym& self, const double* values, std::uint64_t seed);

/// Row 0 := c at every point; row k (1 ≤ k < rows) := 1.0; every other derivative row := 0.0.
void seed_const(Dym& self, double c, std::uint64_t k);

/// Reciprocal: r = 1/v (true division), derivative rows −((r·r)·d).
void inv_in_place(Dym& self);

/// self^n by repeated squaring with derivative rows by the chain rule. n = 0 gives 1 with zero
/// derivative rows whatever the old value. n = INT32_MIN is the reciprocal raised to 2^31 by
/// 31 squarings, so it is x^n like every other exponent.
void powi_in_place(Dym& self, std::int32_t n);

/// self := self · b by the product rule. Loops over self's shape; b is read at its own stride
/// and needs at least self's rows and cols.
void mul_in_place(Dym& self, const Dym& b);

/// Row 0 := c − v; every derivative entry has its sign flipped (+0 becomes −0).
void rsub_scalar_in_place(double c, Dym& self);

/// self.data[i] := s·other.data[i] + self.data[i] for every i < self.rows·self.cols, flat.
void add_scaled(Dym& self, double s, const Dym& other);

} // namespace tarvolix
