/*
 * Runs the Bernstein recurrence of the lane walks over run-time-sized 1 × n rows. start_rows seeds
 * ratio and the (1 − x)^degree start value. next hands out the current row and then advances it by
 * ratio and the step factor. The triangle walk nests two such walks and multiplies the outer
 * walk's current row by each inner value.
 */
#include "elems/bern_dym.h"

#include "lacc/dym_rows.h"

namespace tarvolix {

namespace {

// Fills `ratio` with x·(1/(1 − x)) and `current` with (1 − x)^degree, reusing their storage:
// the reciprocal and the product are rounded apart, as in the lane walk.
void start_rows(std::span<const double> coords, std::int32_t degree, Dym& ratio, Dym& current) {
    const std::uint64_t n = coords.size();
    ratio.rows = 1;
    ratio.cols = n;
    ratio.data.assign(coords.begin(), coords.end());
    current.rows = 1;
    current.cols = n;
    // current starts as a copy of the coordinates, so ratio keeps x while current becomes 1 − x.
    current.data.assign(ratio.data.begin(), ratio.data.end());
    rsub_scalar_in_place(1.0, current);
    Dym inv = current;
    inv_in_place(inv);
    mul_in_place(ratio, inv);
    powi_in_place(current, degree);
}

} // namespace

DymBernsteinIter DymBernsteinIter::make(std::span<const double> coords, std::int32_t degree) {
    DymBernsteinIter it;
    it.coords = coords;
    it.restart(degree);
    return it;
}

void DymBernsteinIter::restart(std::int32_t d) {
    count = 0;
    degree = d;
    start_rows(coords, d, ratio, current);
}

std::optional<DymBernsteinIter::Item> DymBernsteinIter::next() {
    const std::int32_t k = count;
    const std::int32_t n = degree;
    if (k > n) return std::nullopt;
    // The item copies current before the advance, so the caller gets B(n,k) while the walk moves
    // on to B(n,k+1); for example, n = 2 and x = 0.5 give ratio 1 and yield 0.25, then 0.25·1·2 =
    // 0.5, then 0.5·1·0.5 = 0.25.
    std::optional<Item> item{std::in_place, Item{bern::position_class(k, n), current}};
    mul_in_place(current, ratio);
    const double f = bern::step_factor(n, k);
    for (double& v : current.data) v = v * f;
    count = k + 1;
    return item;
}

BernsteinTri<Dym> BernsteinTri<Dym>::make(std::span<const double> u, std::span<const double> t,
                                          std::int32_t p, std::int32_t d0, bool first) {
    BernsteinTri w;
    w.outer = DymBernsteinIter::make(u, p);
    w.inner = DymBernsteinIter::make(t, d0);
    w.first = first;
    return w;
}

std::optional<BernsteinTri<Dym>::Item> BernsteinTri<Dym>::next() {
    for (;;) {
        if (auto bi = inner.next()) {
            const std::int32_t o = bern::position_class(outer.count, outer.degree);
            std::optional<Item> item{std::in_place,
                                     Item{bern::node_kind(o, bi->cls), outer.current}};
            mul_in_place(item->value, bi->value);
            return item;
        }
        if (!outer.next()) return std::nullopt;
        // With first cleared at make, even the first row change lowers the inner degree from d0
        // rather than starting at p − 1.
        if (first) {
            first = false;
            inner.restart(outer.degree - 1);
        } else {
            inner.restart(inner.degree - 1);
        }
    }
}

} // namespace tarvolix
