#pragma once
/// Lane vectors: one double per quadrature point, lane-wise dual numbers and point pairs.
///
/// Every loop over the N lanes takes them in the same three groups: full blocks of four from
/// lane 0, then the remainder pair (N mod 4 is 2 or 3), then the lone last lane (N odd). Where a
/// product is added to a value, blocks and pair use one fused multiply-add and the lone last lane
/// rounds the product and then the sum. The last bits of every result depend on this split, so
/// every kernel below keeps it, whatever the lane count.
///
/// Nothing here allocates, locks or keeps state; all values live in their caller's storage and
/// need no alignment beyond that of a double (the loads and stores are unaligned).

#include "lacc/fail.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>
#include <span>

#define TARVOLIX_LANE inline __attribute__((always_inline))

namespace tarvolix {

/// Point counts of the triangle rules for element degree 1..20, in degree order.
inline constexpr std::array<std::size_t, 20> tri_lane_counts = {
    3, 6, 12, 16, 25, 33, 42, 55, 67, 79, 96, 112, 130, 150, 171, 193, 214, 243, 267, 295};

/// Point counts of the Gauss–Legendre edge rules for edge power 1..20: 2P.
inline constexpr std::array<std::size_t, 20> edge_lane_counts = {
    2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40};

/// Lane count of the triangle rule of element degree p (1..20).
constexpr std::size_t tri_lanes(int p) {
    return tri_lane_counts[std::size_t(p - 1)];
}

/// The text of the failure when a run of doubles does not hold one value per lane.
inline constexpr const char* wrong_length_text =
    "wrong length!: a run of doubles does not hold exactly one value per lane";

namespace lanes {

/// End of the full blocks of four.
template <std::size_t N>
inline constexpr std::size_t blocks_end = N / 4 * 4;
/// Whether lanes blocks_end and blocks_end + 1 form a remainder pair.
template <std::size_t N>
inline constexpr bool has_pair = N % 4 >= 2;
/// Whether lane N − 1 stands alone.
template <std::size_t N>
inline constexpr bool has_lone = N % 2 == 1;

// Lane-wise kernels over raw lanes. The lane-wise ones read every operand lane before they write
// that lane, so an operand may alias the lanes being changed.

/// s[i] ← s[i]·o[i].
template <std::size_t N>
TARVOLIX_LANE void mul(double* s, const double* o) {
    constexpr std::size_t e = blocks_end<N>;
    for (std::size_t i = 0; i < e; i += 4)
        _mm256_storeu_pd(s + i, _mm256_mul_pd(_mm256_loadu_pd(s + i), _mm256_loadu_pd(o + i)));
    if constexpr (has_pair<N>)
        _mm_storeu_pd(s + e, _mm_mul_pd(_mm_loadu_pd(s + e), _mm_loadu_pd(o + e)));
    if constexpr (has_lone<N>) s[N - 1] = s[N - 1] * o[N - 1];
}

/// s[i] ← s[i]·x.
template <std::size_t N>
TARVOLIX_LANE void scale(double* s, double x) {
    constexpr std::size_t e = blocks_end<N>;
    const __m256d vx = _mm256_set1_pd(x);
    for (std::size_t i = 0; i < e; i += 4)
        _mm256_storeu_pd(s + i, _mm256_mul_pd(_mm256_loadu_pd(s + i), vx));
    if constexpr (has_pair<N>)
        _mm_storeu_pd(s + e, _mm_mul_pd(_mm_loadu_pd(s + e), _mm_set1_pd(x)));
    if constexpr (has_lone<N>) s[N - 1] = s[N - 1] * x;
}

/// s[i] ← 1.0 / s[i], a true division.
template <std::size_t N>
TARVOLIX_LANE void recip(double* s) {
    constexpr std::size_t e = blocks_end<N>;
    const __m256d one = _mm256_set1_pd(1.0);
    for (std::size_t i = 0; i < e; i += 4)
        _mm256_storeu_pd(s + i, _mm256_div_pd(one, _mm256_loadu_pd(s + i)));
    if constexpr (has_pair<N>)
        _mm_storeu_pd(s + e, _mm_div_pd(_mm_set1_pd(1.0), _mm_loadu_pd(s + e)));
    if constexpr (has_lone<N>) s[N - 1] = 1.0 / s[N - 1];
}

/// s[i] ← x − s[i].
template <std::size_t N>
TARVOLIX_LANE void rsub(double x, double* s) {
    constexpr std::size_t e = blocks_end<N>;
    const __m256d vx = _mm256_set1_pd(x);
    for (std::size_t i = 0; i < e; i += 4)
        _mm256_storeu_pd(s + i, _mm256_sub_pd(vx, _mm256_loadu_pd(s + i)));
    if constexpr (has_pair<N>)
        _mm_storeu_pd(s + e, _mm_sub_pd(_mm_set1_pd(x), _mm_loadu_pd(s + e)));
    if constexpr (has_lone<N>) s[N - 1] = x - s[N - 1];
}

/// s[i] ← −s[i], a sign flip (so +0 becomes −0).
template <std::size_t N>
TARVOLIX_LANE void neg(double* s) {
    constexpr std::size_t e = blocks_end<N>;
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (std::size_t i = 0; i < e; i += 4)
        _mm256_storeu_pd(s + i, _mm256_xor_pd(_mm256_loadu_pd(s + i), sign));
    if constexpr (has_pair<N>)
        _mm_storeu_pd(s + e, _mm_xor_pd(_mm_loadu_pd(s + e), _mm_set1_pd(-0.0)));
    if constexpr (has_lone<N>) s[N - 1] = -s[N - 1];
}

/// s[i] ← s[i] − o[i].
template <std::size_t N>
TARVOLIX_LANE void sub(double* s, const double* o) {
    constexpr std::size_t e = blocks_end<N>;
    for (std::size_t i = 0; i < e; i += 4)
        _mm256_storeu_pd(s + i, _mm256_sub_pd(_mm256_loadu_pd(s + i), _mm256_loadu_pd(o + i)));
    if constexpr (has_pair<N>)
        _mm_storeu_pd(s + e, _mm_sub_pd(_mm_loadu_pd(s + e), _mm_loadu_pd(o + e)));
    if constexpr (has_lone<N>) s[N - 1] = s[N - 1] - o[N - 1];
}

/// s[i] ← s[i] + x·o[i]: fused in blocks and pair, product then sum in the lone last lane.
template <std::size_t N>
TARVOLIX_LANE void axpy(double* s, double x, const double* o) {
    constexpr std::size_t e = blocks_end<N>;
    const __m256d vx = _mm256_set1_pd(x);
    for (std::size_t i = 0; i < e; i += 4)
        _mm256_storeu_pd(s + i,
                         _mm256_fmadd_pd(vx, _mm256_loadu_pd(o + i), _mm256_loadu_pd(s + i)));
    if constexpr (has_pair<N>)
        _mm_storeu_pd(s + e,
                      _mm_fmadd_pd(_mm_set1_pd(x), _mm_loadu_pd(o + e), _mm_loadu_pd(s + e)));
    if constexpr (has_lone<N>) {
        const double p = x * o[N - 1];
        s[N - 1] = p + s[N - 1];
    }
}

/// s[i] ← s[i] + a[i]·b[i]: fused in blocks and pair, product then sum in the lone last lane.
template <std::size_t N>
TARVOLIX_LANE void fma_acc(double* s, const double* a, const double* b) {
    constexpr std::size_t e = blocks_end<N>;
    for (std::size_t i = 0; i < e; i += 4)
        _mm256_storeu_pd(s + i, _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i),
                                                _mm256_loadu_pd(s + i)));
    if constexpr (has_pair<N>)
        _mm_storeu_pd(s + e,
                      _mm_fmadd_pd(_mm_loadu_pd(a + e), _mm_loadu_pd(b + e), _mm_loadu_pd(s + e)));
    if constexpr (has_lone<N>) {
        const double p = a[N - 1] * b[N - 1];
        s[N - 1] = p + s[N - 1];
    }
}

/// Σ a[i]·b[i] with four partial sums: lane 4k + j feeds partial sum j, the pair feeds 0 and 1,
/// the rounded lone product joins partial sum 0 after the pair, and the partial sums are added
/// as ((s0 + s1) + s2) + s3. The order is fixed so that a sum never depends on where it is taken.
template <std::size_t N>
TARVOLIX_LANE double dot(const double* a, const double* b) {
    constexpr std::size_t e = blocks_end<N>;
    __m256d acc = _mm256_setzero_pd();
    for (std::size_t i = 0; i < e; i += 4)
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), acc);
    __m128d lo = _mm256_castpd256_pd128(acc);
    const __m128d hi = _mm256_extractf128_pd(acc, 1);
    if constexpr (has_pair<N>) lo = _mm_fmadd_pd(_mm_loadu_pd(a + e), _mm_loadu_pd(b + e), lo);
    double s0 = _mm_cvtsd_f64(lo);
    const double s1 = _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
    const double s2 = _mm_cvtsd_f64(hi);
    const double s3 = _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
    if constexpr (has_lone<N>) {
        const double p = a[N - 1] * b[N - 1];
        s0 = s0 + p;
    }
    return ((s0 + s1) + s2) + s3;
}

} // namespace lanes

/// The square-and-multiply order of `powi` that fixes the bits, for lane values and lane duals
/// alike: a negative exponent first takes the reciprocal, n = 0 gives the constant one. The
/// exponent is widened so that the most negative 32-bit exponent negates without overflow: it
/// becomes the reciprocal raised to 2^31.
template <class V>
void powi_steps(V& x, std::int64_t n) {
    for (;;) {
        if (n < 0) {
            x.recip();
            n = -n;
        } else if (n == 0) {
            x.set_one();
            return;
        } else if (n == 1) {
            return;
        } else if (n % 2 == 0) {
            x.square();
            n /= 2;
        } else {
            const V c = x;
            powi_steps(x, n - 1);
            x.mul_assign(c);
            return;
        }
    }
}

/// One value per point: lane i belongs to point i of the caller's rule.
template <std::size_t N>
struct MyrVec {
    static_assert(N >= 1, "a lane vector has at least one lane");
    double lanes[N];

    static constexpr std::size_t size() { return N; }
    TARVOLIX_LANE double& operator[](std::size_t i) { return lanes[i]; }
    TARVOLIX_LANE const double& operator[](std::size_t i) const { return lanes[i]; }
    TARVOLIX_LANE double* data() { return lanes; }
    TARVOLIX_LANE const double* data() const { return lanes; }

    /// The lanes of a run of exactly N doubles, copied bit for bit; any other length is an
    /// internal failure, raised before anything is built.
    static MyrVec from_slice(const double* p, std::size_t len) {
        if (len != N) [[unlikely]]
            fail(wrong_length_text);
        MyrVec r;
        for (std::size_t i = 0; i < N; ++i) r.lanes[i] = p[i];
        return r;
    }
    static MyrVec from_slice(std::span<const double> run) {
        return from_slice(run.data(), run.size());
    }

    /// Lane-wise product, in place.
    TARVOLIX_LANE void mul_assign(const MyrVec& o) { lanes::mul<N>(lanes, o.lanes); }
    /// The same with the operand read from the first N doubles at o.
    TARVOLIX_LANE void mul_assign(const double* o) { lanes::mul<N>(lanes, o); }
    /// Lane-wise product as a new vector.
    TARVOLIX_LANE static MyrVec mul(MyrVec a, const MyrVec& b) {
        lanes::mul<N>(a.lanes, b.lanes);
        return a;
    }

    /// Every lane v becomes v·v.
    TARVOLIX_LANE void square() { lanes::mul<N>(lanes, lanes); }
    /// Every lane becomes 1.0.
    TARVOLIX_LANE void set_one() {
        for (std::size_t i = 0; i < N; ++i) lanes[i] = 1.0;
    }
    /// Every lane becomes its n-th power, by the square-and-multiply order that fixes the bits:
    /// a negative exponent first takes the reciprocal.
    void powi(std::int32_t n) { powi_steps(*this, n); }

    /// Every lane v becomes 1 / v, a true division.
    TARVOLIX_LANE void recip() { lanes::recip<N>(lanes); }
    /// Division as the product with the rounded reciprocal of w (two roundings per lane).
    TARVOLIX_LANE void div_assign(MyrVec w) {
        w.recip();
        mul_assign(w);
    }
    /// Every lane v becomes v·x.
    TARVOLIX_LANE void scale(double x) { lanes::scale<N>(lanes, x); }
    /// Every lane v of s becomes x − v; the scalar comes first, as in x − v.
    TARVOLIX_LANE static void scalar_minus(double x, MyrVec& s) { lanes::rsub<N>(x, s.lanes); }

    /// s ← s + x·o (fused but for the lone last lane).
    TARVOLIX_LANE void axpy(double x, const MyrVec& o) { lanes::axpy<N>(lanes, x, o.lanes); }
    TARVOLIX_LANE void axpy(double x, const double* o) { lanes::axpy<N>(lanes, x, o); }
    /// s ← s + a·b lane-wise (fused but for the lone last lane).
    TARVOLIX_LANE void fma_assign(const MyrVec& a, const MyrVec& b) {
        lanes::fma_acc<N>(lanes, a.lanes, b.lanes);
    }
    TARVOLIX_LANE void fma_assign(const double* a, const double* b) {
        lanes::fma_acc<N>(lanes, a, b);
    }
    /// s ← s − o.
    TARVOLIX_LANE void sub_assign(const MyrVec& o) { lanes::sub<N>(lanes, o.lanes); }
    TARVOLIX_LANE void sub_assign(const double* o) { lanes::sub<N>(lanes, o); }
    /// Σ a[i]·b[i] in the fixed order of four partial sums.
    TARVOLIX_LANE static double dot(const MyrVec& a, const MyrVec& b) {
        return lanes::dot<N>(a.lanes, b.lanes);
    }
    /// The same with b read from the first N doubles at b.
    TARVOLIX_LANE static double dot(const MyrVec& a, const double* b) {
        return lanes::dot<N>(a.lanes, b);
    }
};

/// N lane-wise dual numbers v[i] + d[i]·ε: all value lanes, then all derivative lanes.
template <std::size_t N>
struct MyrDual {
    MyrVec<N> v;
    MyrVec<N> d;

    /// Independent variables over a run of exactly N doubles (values copied bit for bit, every
    /// derivative 1.0); any other length is an internal failure, raised before anything is built.
    static MyrDual var_from_slice(const double* p, std::size_t len) {
        if (len != N) [[unlikely]]
            fail(wrong_length_text);
        return var_from_array(p);
    }
    static MyrDual var_from_slice(std::span<const double> run) {
        return var_from_slice(run.data(), run.size());
    }
    /// Independent variables over N given doubles.
    TARVOLIX_LANE static MyrDual var_from_array(const std::array<double, N>& a) {
        return var_from_array(a.data());
    }
    /// Independent variables over the first N doubles at p.
    TARVOLIX_LANE static MyrDual var_from_array(const double* p) {
        MyrDual r;
        for (std::size_t i = 0; i < N; ++i) r.v.lanes[i] = p[i];
        for (std::size_t i = 0; i < N; ++i) r.d.lanes[i] = 1.0;
        return r;
    }

    /// The product rule, lane by lane: d ← fma(v, o.d, round(o.v·d)), then v ← v·o.v. Only the
    /// product with the operand's derivative is fused; the lone last lane rounds both products.
    /// Each lane reads all its operands before it writes, so o may be this very value.
    TARVOLIX_LANE void mul_assign(const MyrDual& o) {
        constexpr std::size_t e = lanes::blocks_end<N>;
        double* pv = v.lanes;
        double* pd = d.lanes;
        const double* ov = o.v.lanes;
        const double* od = o.d.lanes;
        for (std::size_t i = 0; i < e; i += 4) {
            const __m256d a = _mm256_loadu_pd(pv + i);
            const __m256d b = _mm256_loadu_pd(ov + i);
            const __m256d t = _mm256_mul_pd(b, _mm256_loadu_pd(pd + i));
            const __m256d nd = _mm256_fmadd_pd(a, _mm256_loadu_pd(od + i), t);
            _mm256_storeu_pd(pd + i, nd);
            _mm256_storeu_pd(pv + i, _mm256_mul_pd(a, b));
        }
        if constexpr (lanes::has_pair<N>) {
            const __m128d a = _mm_loadu_pd(pv + e);
            const __m128d b = _mm_loadu_pd(ov + e);
            const __m128d t = _mm_mul_pd(b, _mm_loadu_pd(pd + e));
            const __m128d nd = _mm_fmadd_pd(a, _mm_loadu_pd(od + e), t);
            _mm_storeu_pd(pd + e, nd);
            _mm_storeu_pd(pv + e, _mm_mul_pd(a, b));
        }
        if constexpr (lanes::has_lone<N>) {
            constexpr std::size_t k = N - 1;
            const double a = pv[k], b = ov[k];
            const double t = b * pd[k];
            const double p = a * od[k];
            pd[k] = p + t;
            pv[k] = a * b;
        }
    }

    /// r = 1 / v stored as the value; d ← −((r·r)·d), in that association. Squaring r first is what
    /// makes the derivative overflow for |v| below about 7.5e−155.
    TARVOLIX_LANE void recip() {
        constexpr std::size_t e = lanes::blocks_end<N>;
        double* pv = v.lanes;
        double* pd = d.lanes;
        const __m256d one = _mm256_set1_pd(1.0);
        const __m256d sign = _mm256_set1_pd(-0.0);
        for (std::size_t i = 0; i < e; i += 4) {
            const __m256d r = _mm256_div_pd(one, _mm256_loadu_pd(pv + i));
            const __m256d u = _mm256_mul_pd(_mm256_mul_pd(r, r), _mm256_loadu_pd(pd + i));
            _mm256_storeu_pd(pv + i, r);
            _mm256_storeu_pd(pd + i, _mm256_xor_pd(u, sign));
        }
        for (std::size_t i = e; i < N; ++i) {
            const double r = 1.0 / pv[i];
            const double rr = r * r;
            const double u = rr * pd[i];
            pv[i] = r;
            pd[i] = -u;
        }
    }
    /// Division as the dual product with the reciprocal of w; the caller's w is untouched.
    TARVOLIX_LANE void div_assign(MyrDual w) {
        w.recip();
        mul_assign(w);
    }
    /// Product with the constant x.
    TARVOLIX_LANE void scale(double x) {
        v.scale(x);
        d.scale(x);
    }
    /// s ← x − s: the values subtracted from x, the derivatives sign-flipped (+0 becomes −0).
    TARVOLIX_LANE static void scalar_minus(double x, MyrDual& s) {
        MyrVec<N>::scalar_minus(x, s.v);
        lanes::neg<N>(s.d.lanes);
    }
    /// Every lane (v, d) becomes (vⁿ, n·vⁿ⁻¹·d) by the steps of `MyrVec::powi`.
    void powi(std::int32_t n) { powi_steps(*this, n); }
    /// The constant one: every value 1.0, every derivative 0.0.
    TARVOLIX_LANE void set_one() {
        for (std::size_t i = 0; i < N; ++i) v.lanes[i] = 1.0;
        for (std::size_t i = 0; i < N; ++i) d.lanes[i] = 0.0;
    }
    /// d ← (v + v)·d, then v ← v·v: the squaring step of `powi`, rounded apart from
    /// `mul_assign(*this)` (no fusion, so the lane groups do not matter here).
    TARVOLIX_LANE void square() {
        constexpr std::size_t e = lanes::blocks_end<N>;
        double* pv = v.lanes;
        double* pd = d.lanes;
        for (std::size_t i = 0; i < e; i += 4) {
            const __m256d a = _mm256_loadu_pd(pv + i);
            _mm256_storeu_pd(pd + i, _mm256_mul_pd(_mm256_add_pd(a, a), _mm256_loadu_pd(pd + i)));
            _mm256_storeu_pd(pv + i, _mm256_mul_pd(a, a));
        }
        for (std::size_t i = e; i < N; ++i) {
            const double a = pv[i];
            pd[i] = (a + a) * pd[i];
            pv[i] = a * a;
        }
    }
};

/// Two components per point (a gradient): all x lanes, then all y lanes.
template <std::size_t N>
struct MyrVec2 {
    MyrVec<N> x;
    MyrVec<N> y;

    /// Both components multiplied lane-wise by w.
    TARVOLIX_LANE void mul_assign(const MyrVec<N>& w) {
        x.mul_assign(w);
        y.mul_assign(w);
    }
    /// (x, y) ← (m0·x + m2·y, m1·x + m3·y) per lane, from the components on entry: each new
    /// component is summed from +0.0 by two scaled additions, first the x term, then the y term.
    TARVOLIX_LANE void transform(const std::array<double, 4>& m) {
        constexpr std::size_t e = lanes::blocks_end<N>;
        double* px = x.lanes;
        double* py = y.lanes;
        {
            const __m256d m0 = _mm256_set1_pd(m[0]), m1 = _mm256_set1_pd(m[1]);
            const __m256d m2 = _mm256_set1_pd(m[2]), m3 = _mm256_set1_pd(m[3]);
            const __m256d z = _mm256_setzero_pd();
            for (std::size_t i = 0; i < e; i += 4) {
                const __m256d a = _mm256_loadu_pd(px + i);
                const __m256d b = _mm256_loadu_pd(py + i);
                const __m256d nx = _mm256_fmadd_pd(m2, b, _mm256_fmadd_pd(m0, a, z));
                const __m256d ny = _mm256_fmadd_pd(m3, b, _mm256_fmadd_pd(m1, a, z));
                _mm256_storeu_pd(px + i, nx);
                _mm256_storeu_pd(py + i, ny);
            }
        }
        if constexpr (lanes::has_pair<N>) {
            const __m128d m0 = _mm_set1_pd(m[0]), m1 = _mm_set1_pd(m[1]);
            const __m128d m2 = _mm_set1_pd(m[2]), m3 = _mm_set1_pd(m[3]);
            const __m128d z = _mm_setzero_pd();
            const __m128d a = _mm_loadu_pd(px + e);
            const __m128d b = _mm_loadu_pd(py + e);
            const __m128d nx = _mm_fmadd_pd(m2, b, _mm_fmadd_pd(m0, a, z));
            const __m128d ny = _mm_fmadd_pd(m3, b, _mm_fmadd_pd(m1, a, z));
            _mm_storeu_pd(px + e, nx);
            _mm_storeu_pd(py + e, ny);
        }
        if constexpr (lanes::has_lone<N>) {
            constexpr std::size_t k = N - 1;
            const double a = px[k], b = py[k];
            const double p0 = m[0] * a, p1 = m[1] * a;
            const double tx = p0 + 0.0, ty = p1 + 0.0;
            const double p2 = m[2] * b, p3 = m[3] * b;
            px[k] = p2 + tx;
            py[k] = p3 + ty;
        }
    }
    /// (start + x·x′) + y·y′, each component summed in the fixed order of `MyrVec::dot`.
    TARVOLIX_LANE static double dot(const MyrVec2& a, const MyrVec2& b, double start = 0.0) {
        double s = start;
        s = s + MyrVec<N>::dot(a.x, b.x);
        s = s + MyrVec<N>::dot(a.y, b.y);
        return s;
    }
};

} // namespace tarvolix
