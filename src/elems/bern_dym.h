#pragma once
/// Bernstein walks over a run-time number of points, values only, each carried as a 1 × n `Dym`
/// row. They follow the lane walks of bern.h step for step (same recurrence, same roundings), so
/// at the same coordinates they yield the same values bit for bit; the plot kernels use them
/// where the sample count is known only at run time.

#include "elems/bern.h"
#include "lacc/dym.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tarvolix {

/// B(degree, k)(x), k = 0 … degree, at every coordinate.
struct DymBernsteinIter {
    struct Item {
        std::int32_t cls;
        Dym value; ///< a new 1 × n row, owned by the caller
    };

    /// The coordinates (any count, 0 included); they outlive the iterator.
    std::span<const double> coords;
    /// x·(1/(1 − x)) per point, 1 × n.
    Dym ratio;
    /// B(degree, count)(x) per point, 1 × n.
    Dym current;
    std::int32_t count = 0;
    std::int32_t degree = 0;

    static DymBernsteinIter make(std::span<const double> coords, std::int32_t degree);

    /// Starts again with degree d over the same coordinates, reusing the two rows' storage.
    void restart(std::int32_t d);

    /// The next function, or nothing once count has passed the degree (then nothing changes).
    std::optional<Item> next();
};

/// Triangle walk over `Dym` rows in collapsed coordinates, as the lane walk of bern.h but for
/// values only. `first` is the caller's: while it is set, the first row change restarts the inner
/// walk at degree p − 1; otherwise every row change lowers the inner degree by one.
template <>
struct BernsteinTri<Dym> {
    struct Item {
        NodeKind kind;
        Dym value; ///< a new 1 × n row, owned by the caller
    };

    DymBernsteinIter outer;
    DymBernsteinIter inner;
    bool first = false;

    /// Outer walk over u of degree p, inner walk over t of degree d0 for row 0.
    static BernsteinTri make(std::span<const double> u, std::span<const double> t, std::int32_t p,
                             std::int32_t d0, bool first);

    std::optional<Item> next();
};

} // namespace tarvolix
