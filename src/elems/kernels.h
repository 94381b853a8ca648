#pragma once
/// The per-degree element kernels, one template per operation and element kind.
///
/// Each kernel family defines its bodies in a template header of its own and has every
/// (operation, degree) instantiated in a translation unit of its own under gen/, written by
/// scripts/gen_degrees.py, so the build runs them in parallel. The degrees compiled follow the
/// CMake list TARVOLIX_DEGREES (src/elems/degrees.cmake); `Elem`'s dispatchers fail cleanly for
/// the others.

#include <span>

#include "elems/elem.h"

namespace tarvolix {

/// Uniform triangle of degree P = 1..20: condensed element matrix and load.
template <int P>
void tri_assemble(const TriElem& e, ElemMats& mats, ElemVecs& vecs,
                  std::span<const double, 1> consts, GroupForces& forces);
/// Uniform triangle: boundary coefficients gathered, interior coefficients recovered.
template <int P>
void tri_set_vals(TriElem& e, std::span<const double> x, std::span<const double> fixed_vals,
                  std::span<const double, 1> consts, GroupForces& forces);
/// Uniform triangle: the solution at m collapsed reference points.
template <int P>
DispSamples tri_plot_disp(const TriElem& e, std::span<const double> X, std::span<const double> T);
/// Uniform triangle: the element integral of the squared error against the tape.
template <int P>
double tri_err(const TriElem& e, ExMat& tape);

/// Transition triangle of degree P = 2..20: the same four operations.
template <int P>
void trans_assemble(const TransElem& e, ElemMats& mats, ElemVecs& vecs,
                    std::span<const double, 1> consts, GroupForces& forces);
template <int P>
void trans_set_vals(TransElem& e, std::span<const double> x, std::span<const double> fixed_vals,
                    std::span<const double, 1> consts, GroupForces& forces);
template <int P>
DispSamples trans_plot_disp(const TransElem& e, std::span<const double> X,
                            std::span<const double> T);
template <int P>
double trans_err(const TransElem& e, ExMat& tape);

/// Makes the calling thread's kernel scratch now, not in the middle of a kernel: it lives in
/// thread-local storage, which the module gets on a thread's first use, and a failure to get it
/// there ends the process.
void prepare_kernel_scratch();

} // namespace tarvolix
