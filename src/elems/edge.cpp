#include "elems/edge.h"

#include "elems/bern_dym.h"
#include "lacc/dym_rows.h"
#include "lacc/exmat.h"
#include "lacc/fail.h"

#include <limits>
#include <utility>

namespace tarvolix {

Edge Edge::make(std::int32_t power, double x0, double y0, double x1, double y1) {
    if (power < 1 || power > 20) fail("undefined edge power!");
    Edge e;
    e.variant = power - 1;
    e.coords = {x0, y0, x1, y1};
    return e;
}

std::int32_t Edge::set_dofs(DofRun first, DofRun second, std::int32_t counter) {
    // The first numbering wins; power 1 has an empty interior and so is never "numbered".
    if (dofs[1].count != 0) return 0;
    const std::int32_t interior = power() - 1;
    dofs = {first, DofRun{counter, interior}, second};
    return interior;
}

void Edge::embed_bcond(ExMat& tape, std::span<double> fixed) const {
    switch (power()) {
#define TARVOLIX_EDGE_ARM(P)                                                                       \
    case P:                                                                                        \
        return edge_embed_bcond<P>(*this, tape, fixed);
        TARVOLIX_EDGE_ARM(1)
        TARVOLIX_EDGE_ARM(2)
        TARVOLIX_EDGE_ARM(3)
        TARVOLIX_EDGE_ARM(4)
        TARVOLIX_EDGE_ARM(5)
        TARVOLIX_EDGE_ARM(6)
        TARVOLIX_EDGE_ARM(7)
        TARVOLIX_EDGE_ARM(8)
        TARVOLIX_EDGE_ARM(9)
        TARVOLIX_EDGE_ARM(10)
        TARVOLIX_EDGE_ARM(11)
        TARVOLIX_EDGE_ARM(12)
        TARVOLIX_EDGE_ARM(13)
        TARVOLIX_EDGE_ARM(14)
        TARVOLIX_EDGE_ARM(15)
        TARVOLIX_EDGE_ARM(16)
        TARVOLIX_EDGE_ARM(17)
        TARVOLIX_EDGE_ARM(18)
        TARVOLIX_EDGE_ARM(19)
        TARVOLIX_EDGE_ARM(20)
#undef TARVOLIX_EDGE_ARM
    }
    fail("undefined edge power!");
}

void Edge::set_vals(std::span<const double> x, std::span<const double> fixed) {
    vals = gather_dofs(dofs, x, fixed, std::size_t(power()) + 1);
}

void Edge::complete_trace(DofRun first, DofRun second, std::span<const double> x,
                          std::span<const double> fixed) {
    const std::size_t n = std::size_t(power()) + 1;
    if (vals.size() == n) return;
    const double unknown = std::numeric_limits<double>::quiet_NaN();
    // A vertex run, once given, never changes, so an end copy that the edge does hold is the
    // same run as its vertex's; an empty copy is where the vertex was numbered later or never.
    const auto gather = [&](DofRun run, std::int32_t want, std::vector<double>& to) {
        if (run.count != want) {
            to.insert(to.end(), std::size_t(want), unknown);
            return;
        }
        const std::vector<double> got = gather_dofs(std::span<const DofRun>(&run, 1), x, fixed, 0);
        to.insert(to.end(), got.begin(), got.end());
    };
    std::vector<double> whole;
    whole.reserve(n);
    gather(first, 1, whole);
    gather(dofs[1], power() - 1, whole);
    gather(second, 1, whole);
    vals = std::move(whole);
}

EdgeCurve Edge::plot_curve(std::span<const double> t) const {
    const std::size_t a = t.size();
    const auto [x0, y0, x1, y1] = coords;
    EdgeCurve c;
    // One more than the most appended, so the lists never grow while filled.
    c.x.reserve(a + 3);
    c.y.reserve(a + 3);
    c.u.reserve(a + 3);
    c.x.push_back(x0);
    c.y.push_back(y0);
    if (!vals.empty()) c.u.push_back(vals.front());
    if (power() >= 2 && a > 0) {
        Dym X{1, a, std::vector<double>(a, 0.0)};
        Dym Y = X;
        Dym U = X;
        // The straight edge is still walked as a degree-1 Bernstein sum, so a sample lies on the
        // segment only up to the walk's rounding.
        auto geo = DymBernsteinIter::make(t, 1);
        const double ex[2] = {x0, x1}, ey[2] = {y0, y1};
        for (int k = 0; k < 2; ++k) {
            auto b = geo.next();
            add_scaled(X, ex[k], b->value);
            add_scaled(Y, ey[k], b->value);
        }
        auto tr = DymBernsteinIter::make(t, power());
        for (std::size_t k = 0; auto b = tr.next(); ++k) {
            if (k >= vals.size()) break;
            add_scaled(U, vals[k], b->value);
        }
        c.x.insert(c.x.end(), X.data.begin(), X.data.end());
        c.y.insert(c.y.end(), Y.data.begin(), Y.data.end());
        c.u.insert(c.u.end(), U.data.begin(), U.data.end());
    }
    c.x.push_back(x1);
    c.y.push_back(y1);
    if (!vals.empty()) c.u.push_back(vals.back());
    return c;
}

} // namespace tarvolix
