#pragma once
/// `Elem`: the mesh element, one per cell, as one variant over the two element kinds, with the
/// records that pass between the element loops and the per-degree kernels.

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lacc/dofrun.h"
#include "lacc/dym.h"
#include "lacc/exmat.h"

namespace tarvolix {

/// Group id → the tape of that group's source term.
using GroupForces = std::unordered_map<std::int32_t, ExMat>;

/// The element blocks one assembly chunk reuses from element to element. The kernel reshapes
/// and clears them, and leaves the condensed matrix in `k_bb`.
struct ElemMats {
    Dym k_bb; ///< boundary–boundary, nb × nb
    Dym k_bi; ///< boundary–interior, nb × ni
    Dym k_ib; ///< interior–boundary, ni × nb
    Dym k_ii; ///< interior–interior, ni × ni
};

/// The element loads, companion of `ElemMats`; the condensed load is left in `f_b`.
struct ElemVecs {
    Dym f_b; ///< nb × 1
    Dym f_i; ///< ni × 1
};

/// Positions and solution values of m sample points of one element, each 1 × m.
struct DispSamples {
    Dym x;
    Dym y;
    Dym u;
};

/// Uniform triangle of degree p = 1..20 (the degree lives in the element's tag).
struct TriElem {
    std::array<double, 6> coords{}; ///< x0, y0, x1, y1, x2, y2
    std::vector<DofRun> runs; ///< boundary dofs: vertices 0..2, then edges (0,1), (0,2), (1,2)
    Dym u_b;                  ///< boundary coefficients, one row per boundary dof
    Dym u_i;                  ///< interior coefficients; local number −k is row k − 1
    std::array<std::int32_t, 3> verts{};
    std::int32_t group = 0;
};

/// Transition triangle of degree P = 2..20 whose edge (vertex 0, vertex 1) has degree q.
struct TransElem {
    std::array<double, 6> coords{};
    std::vector<DofRun> runs;
    Dym u_b;
    Dym u_i;
    std::array<std::int32_t, 3> verts{};
    std::int32_t q = 0;
    std::int32_t orient = 0; ///< 0, 1 or 2: where id2 lies against id0 and id1
    std::int32_t group = 0;
};

/// Tags 0..19 are uniform triangles of degree tag + 1, tags 20..38 transition triangles of
/// degree tag − 18.
inline constexpr std::uint32_t tag_count = 39;
inline constexpr std::uint32_t first_trans_tag = 20;

/// The four element operations, for asking which kernels this build holds.
enum class KernelOp { assemble, set_vals, plot_disp, err };

/// True when the kernel of `op` for element tag `tag` is compiled into this build; the other
/// tags fail at dispatch with an internal failure.
bool kernel_compiled(std::uint32_t tag, KernelOp op);

struct Elem {
    /// Set together with the payload by `create` and never changed: tags below 20 hold a
    /// `TriElem`, the others a `TransElem`.
    std::uint32_t tag = 0;
    std::variant<TriElem, TransElem> payload;

    /// The element of a cell, its arguments in the cell's order. p = q gives the uniform
    /// triangle of degree p (1..20); p ≠ q the transition triangle of degree p (2..20) with edge
    /// degree q. Any other p is an internal failure.
    static Elem make(std::int32_t id0, std::int32_t id1, std::int32_t id2, double x0, double y0,
                     double x1, double y1, double x2, double y2, std::int32_t p, std::int32_t q);

    bool is_tri() const { return tag < first_trans_tag; }
    /// p of a uniform triangle, P of a transition triangle.
    std::int32_t degree() const {
        return is_tri() ? static_cast<std::int32_t>(tag) + 1 : static_cast<std::int32_t>(tag) - 18;
    }

    std::array<std::int32_t, 3> verts() const;
    /// (id0, id1), (id0, id2), (id1, id2): in the cell's order for uniform elements, each pair
    /// ascending for transition elements, as the edge map is searched with them.
    std::array<std::array<std::int32_t, 2>, 3> edges() const;
    /// Appends a run of dofs, extending the last run when the new one continues it.
    void push_run(std::int32_t first, std::int32_t count);
    std::span<const DofRun> runs() const;
    /// Number of interior dofs.
    std::uint32_t interior_dofs() const;
    /// Number of boundary dofs: 3p for a uniform triangle, q + 2P for a transition triangle.
    std::int64_t boundary_dofs() const;
    void set_group(std::int32_t group);
    std::int32_t group() const;
    const std::array<double, 6>& coords() const;

    /// The condensed element matrix and load, left in `mats.k_bb` and `vecs.f_b`.
    void assemble(ElemMats& mats, ElemVecs& vecs, std::span<const double, 1> consts,
                  GroupForces& forces) const;
    /// Replaces `u_b` and `u_i` from the solution and the prescribed values.
    void set_vals(std::span<const double> x, std::span<const double> fixed_vals,
                  std::span<const double, 1> consts, GroupForces& forces);
    /// The element's solution at the collapsed reference points (X[k], T[k]).
    DispSamples plot_disp(std::span<const double> X, std::span<const double> T) const;
    /// The element integral of (u_h − u_ref)², u_ref from the tape's first output node.
    double err(ExMat& tape) const;
};

} // namespace tarvolix
