#pragma once
/// `Vertex`: a mesh point with its one dof, and the boundary value at a prescribed vertex.

#include "lacc/dofrun.h"
#include "lacc/dym.h"

#include <cstdint>
#include <span>

namespace tarvolix {

struct ExMat;

/// A mesh point. `dofs` is (0, 0) until numbering gives it (d, 1): free for d ≥ 0, prescribed
/// for d < 0 (value in slot −d of the prescribed-value vector).
struct Vertex {
    double x = 0.0;
    double y = 0.0;
    DofRun dofs{};

    /// A vertex is numbered exactly when its run holds a dof.
    bool numbered() const { return dofs.count != 0; }

    /// Evaluates the boundary expression at this (prescribed) vertex and stores output node j in
    /// the slot of dof j of the run, for j below both the run's count and the output count.
    /// A vertex whose run is not prescribed fails "assertion failed: self.dofs.is_neg()".
    void embed_bcond(ExMat& tape, std::span<double> fixed) const;
};

/// Slot of the prescribed dof `first − j` in the prescribed-value vector: |first| + j, formed in
/// 64 bits (the most negative run start has no 32-bit absolute value).
inline std::uint64_t fixed_slot(std::int32_t first, std::int64_t j) {
    const std::int64_t f = first;
    return std::uint64_t((f < 0 ? -f : f) + j);
}

/// Row r of a tape value, the `cols` entries from r·cols; fails with the range report when the
/// node's data does not reach the row's end.
const double* dym_row(const Dym& m, std::uint64_t r);

} // namespace tarvolix
