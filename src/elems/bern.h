#pragma once
/// Bernstein basis iterators over lane vectors: one lane per quadrature point.
///
/// `BernsteinIter<V>` walks B(n,k)(x) = C(n,k)·x^k·(1 − x)^(n−k), k = 0 … n, by the two-term
/// recurrence B(n,k+1) = (B(n,k)·ratio)·((n − k)/(k + 1)) with ratio = x·(1/(1 − x)), so no
/// power or binomial is ever formed beyond the one power (1 − x)^n that starts a walk.
/// `BernsteinTri<V>` nests two of them in collapsed coordinates (ξ, η) = (u, (1 − u)·t) and tags
/// every function with its `NodeKind`.
///
/// V is `MyrVec<N>` (values only) or `MyrDual<N>` (value and derivative with respect to the
/// iterator's own coordinate). The dual triangle walk turns those into ∂/∂ξ and ∂/∂η.
///
/// Every product below is rounded on its own, in the order written: the bases built on these
/// walks are compared bit for bit, so the association of each step is part of the result.

#include "lacc/fail.h"
#include "lacc/myr.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvolix {

/// Where a triangle Bernstein function sits: 0, 1, 2 the vertices; 3, 4, 5 the inside of the
/// edges (v0, v1), (v0, v2), (v1, v2); 6 the interior.
using NodeKind = std::int32_t;

namespace bern {

/// Position class of item k of a walk of degree n: 0 first, 2 last, 1 between; k = 0 wins, so
/// a degree-0 walk yields class 0.
inline std::int32_t position_class(std::int32_t k, std::int32_t n) {
    return k == 0 ? 0 : k < n ? 1 : 2;
}

/// Kind of triangle function from the row class o (row 0, inner row, row p) and the position
/// class c within the row. The last row has inner degree 0 and only ever yields c = 0.
inline NodeKind node_kind(std::int32_t o, std::int32_t c) {
    static constexpr NodeKind table[3][3] = {{0, 3, 1}, {4, 6, 5}, {2, 6, 6}};
    return table[o][c];
}

/// The factor (n − k)/(k + 1) of one recurrence step: one true division. The difference is
/// taken in 64 bits so that no degree reachable by a restart can overflow it.
inline double step_factor(std::int32_t n, std::int32_t k) {
    return double(std::int64_t(n) - std::int64_t(k)) / (double(k) + 1.0);
}

template <class V>
struct LaneTraits;

template <std::size_t M>
struct LaneTraits<MyrVec<M>> {
    static constexpr std::size_t lanes = M;
    static MyrVec<M> load(const double* p) {
        MyrVec<M> r;
        for (std::size_t i = 0; i < M; ++i) r.lanes[i] = p[i];
        return r;
    }
};

template <std::size_t M>
struct LaneTraits<MyrDual<M>> {
    static constexpr std::size_t lanes = M;
    static MyrDual<M> load(const double* p) { return MyrDual<M>::var_from_array(p); }
};

} // namespace bern

/// Univariate Bernstein walk over N coordinates, one lane each.
template <class V>
struct BernsteinIter {
    static constexpr std::size_t N = bern::LaneTraits<V>::lanes;

    /// One function of the walk: its position class and its value (and derivative, dual form).
    struct Item {
        std::int32_t cls;
        V value;
    };

    /// The coordinates, re-read from their start on every restart; they outlive the iterator.
    std::span<const double> coords;
    /// x·(1/(1 − x)) per lane.
    V ratio;
    /// B(degree, count)(x): the value the next item carries.
    V current;
    std::int32_t count = 0;
    std::int32_t degree = 0;

    /// A walk of degree n over the first N of `coords`. The array must hold N values; a shorter
    /// one would be read past its end, so it is refused.
    static BernsteinIter make(std::span<const double> coords, std::int32_t n) {
        check_index(N - 1, coords.size());
        BernsteinIter it;
        it.coords = coords;
        it.restart(n);
        return it;
    }

    /// Starts the walk again with degree n over the same coordinates. A negative n leaves the
    /// walk exhausted (its start value, the reciprocal power, is never yielded).
    void restart(std::int32_t n) {
        count = 0;
        degree = n;
        ratio = bern::LaneTraits<V>::load(coords.data());
        current = ratio;
        V::scalar_minus(1.0, current);
        // ratio = x·(1/(1 − x)): a reciprocal then a product, two roundings, never one division.
        V inv = current;
        inv.recip();
        ratio.mul_assign(inv);
        current.powi(n);
    }

    /// Writes the next function into `out` and returns true, or returns false once count has
    /// passed the degree (then nothing changes).
    bool next(Item& out) {
        const std::int32_t k = count;
        const std::int32_t n = degree;
        if (k > n) return false;
        out.cls = bern::position_class(k, n);
        out.value = current;
        current.mul_assign(ratio);
        current.scale(bern::step_factor(n, k));
        count = k + 1;
        return true;
    }
    /// The next function, or nothing at the end.
    std::optional<Item> next() {
        Item it;
        if (!next(it)) return std::nullopt;
        return it;
    }
};

template <class V>
struct BernsteinTri;

/// Values-only triangle walk: rows i = 0 … p over u, and in each row j over t.
template <std::size_t M>
struct BernsteinTri<MyrVec<M>> {
    using Vec = MyrVec<M>;

    struct Item {
        NodeKind kind;
        Vec value;
    };

    BernsteinIter<Vec> outer;
    BernsteinIter<Vec> inner;
    /// True until the inner walk has been restarted once: the first restart drops to p − 1
    /// whatever the first-row degree d0 was.
    bool first = true;

    /// Walk of degree p over u (outer) and t (inner), row 0 of degree d0.
    static BernsteinTri make(std::span<const double> u, std::span<const double> t, std::int32_t p,
                             std::int32_t d0) {
        BernsteinTri w;
        w.outer = BernsteinIter<Vec>::make(u, p);
        w.inner = BernsteinIter<Vec>::make(t, d0);
        w.first = true;
        return w;
    }

    /// Writes the next function into `out` and returns true, or returns false after the last
    /// one (and on every later call, changing nothing).
    bool next(Item& out) {
        typename BernsteinIter<Vec>::Item bi;
        for (;;) {
            if (inner.next(bi)) {
                const std::int32_t o = bern::position_class(outer.count, outer.degree);
                out.kind = bern::node_kind(o, bi.cls);
                out.value = outer.current;
                out.value.mul_assign(bi.value);
                return true;
            }
            if (!outer.next(bi)) return false;
            restart_inner();
        }
    }
    std::optional<Item> next() {
        Item it;
        if (!next(it)) return std::nullopt;
        return it;
    }

  private:
    void restart_inner() {
        if (first) {
            first = false;
            inner.restart(outer.degree - 1);
        } else {
            inner.restart(inner.degree - 1);
        }
    }
};

/// Triangle walk with the derivatives ∂/∂ξ and ∂/∂η of every function.
template <std::size_t M>
struct BernsteinTri<MyrDual<M>> {
    using Vec = MyrVec<M>;
    using Dual = MyrDual<M>;

    /// The function's value, kind and reference derivatives du = ∂/∂ξ, dv = ∂/∂η.
    struct Item {
        Vec value;
        NodeKind kind;
        Vec du;
        Vec dv;
    };

    BernsteinIter<Dual> outer;
    BernsteinIter<Dual> inner;
    bool first = true;
    /// 1/(1 − u) per lane: the chain-rule factor of t = η/(1 − ξ).
    Vec inv_1mu;
    /// The N values of t.
    Vec t;

    static BernsteinTri make(std::span<const double> u, std::span<const double> tc, std::int32_t p,
                             std::int32_t d0) {
        BernsteinTri w;
        w.outer = BernsteinIter<Dual>::make(u, p);
        w.inner = BernsteinIter<Dual>::make(tc, d0);
        w.first = true;
        w.inv_1mu = bern::LaneTraits<Vec>::load(u.data());
        Vec::scalar_minus(1.0, w.inv_1mu);
        w.inv_1mu.recip();
        w.t = bern::LaneTraits<Vec>::load(tc.data());
        return w;
    }

    /// Writes the next function into `out` and returns true, or returns false after the last
    /// one (and on every later call, changing nothing).
    bool next(Item& out) {
        typename BernsteinIter<Dual>::Item bi;
        for (;;) {
            if (inner.next(bi)) {
                const std::int32_t o = bern::position_class(outer.count, outer.degree);
                const Dual& bo = outer.current;
                out.kind = bern::node_kind(o, bi.cls);
                // value = Bo·Bi
                out.value = bo.v;
                out.value.mul_assign(bi.value.v);
                // ∂/∂η = (Bi'·Bo)·(1/(1 − u))
                out.dv = bi.value.d;
                out.dv.mul_assign(bo.v);
                out.dv.mul_assign(inv_1mu);
                // ∂/∂ξ = round(Bo'·Bi) + t·∂/∂η, the latter added by the lane multiply-add
                out.du = bo.d;
                out.du.mul_assign(bi.value.v);
                out.du.fma_assign(t, out.dv);
                return true;
            }
            if (!outer.next(bi)) return false;
            restart_inner();
        }
    }
    std::optional<Item> next() {
        Item it;
        if (!next(it)) return std::nullopt;
        return it;
    }

  private:
    void restart_inner() {
        if (first) {
            first = false;
            inner.restart(outer.degree - 1);
        } else {
            inner.restart(inner.degree - 1);
        }
    }
};

} // namespace tarvolix
