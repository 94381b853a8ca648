#pragma once
/// `Edge`: a mesh edge of power P = 1..20 with its end coordinates, trace coefficients and dof
/// runs, and the edge operations: numbering, projection of boundary data onto its interior
/// dofs, gathering of its trace from a solution, and sampling of that trace.
///
/// Every operation is one match on the power; only the projection needs the power at compile
/// time (its point vectors have 2P lanes), and it is instantiated once per power.

#include "elems/ver.h"
#include "lacc/dofrun.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvolix {

struct ExMat;

/// Samples of one edge: the points (x, y) along it and the trace u there.
struct EdgeCurve {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> u;
};

struct Edge {
    /// The power P, stored as P − 1 (0..19).
    std::int32_t variant = 0;
    /// x0, y0 of the key's first vertex, then x1, y1 of its second.
    std::array<double, 4> coords{};
    /// Trace coefficients from the first vertex to the second: first vertex's run, interior run,
    /// second vertex's run. Empty until the first gather.
    std::vector<double> vals;
    /// Copy of the first vertex's run, the interior run (first, P − 1), copy of the second's.
    /// The copies are taken when the edge is numbered and never follow the vertex afterwards.
    std::array<DofRun, 3> dofs{};

    /// A fresh edge; a power outside 1..20 fails "undefined edge power!".
    static Edge make(std::int32_t power, double x0, double y0, double x1, double y1);

    std::int32_t power() const { return variant + 1; }
    /// Numbered once the interior run holds dofs; an edge of power 1 never is.
    bool numbered() const { return dofs[1].count != 0; }

    /// Numbers the edge with the end runs `first`, `second` and interior dofs from `counter`
    /// (upwards for counter ≥ 0, downwards for counter < 0) and returns how many interior dofs
    /// it handed out. An edge already numbered keeps its runs and returns 0; an edge of power 1
    /// takes the new end runs and counter every time and always returns 0.
    std::int32_t set_dofs(DofRun first, DofRun second, std::int32_t counter);

    /// Sets the prescribed interior coefficients so that the trace's derivative along the edge
    /// is the least-squares fit of the expression's, with the end values held at the slots of
    /// the end vertices. Does nothing for an edge whose interior run is free or empty.
    void embed_bcond(ExMat& tape, std::span<double> fixed) const;

    /// Replaces `vals` by the coefficients of the three runs, in run order: free dof d from x[d],
    /// prescribed dof −k from fixed[k]. On a failure `vals` is left as it was.
    void set_vals(std::span<const double> x, std::span<const double> fixed);

    /// Fills `vals`, after `set_vals`, out to the P + 1 coefficients of a whole trace when the
    /// edge's runs do not cover them (no cell holds the edge, or it was numbered before its ends
    /// had dofs): each end takes the value of its vertex's run, `first` or `second`, and every
    /// coefficient that no dof carries is NaN, so that sampling gives one value per point and no
    /// value from the wrong place. A whole trace is left as it is; on a failure `vals` is too.
    void complete_trace(DofRun first, DofRun second, std::span<const double> x,
                        std::span<const double> fixed);

    /// The two end points and, between them, the points and trace values at the parameters `t`
    /// (0 at the first vertex, 1 at the second; callers pass values strictly inside).
    EdgeCurve plot_curve(std::span<const double> t) const;
};

/// The projection of one power, instantiated for P = 1..20.
template <int P>
void edge_embed_bcond(const Edge& edge, ExMat& tape, std::span<double> fixed);

} // namespace tarvolix
