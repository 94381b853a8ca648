// Node functions of the expression tape. Each writes every entry of its output from operands of
// the output's shape. Only the product and the quotient of two tape values fuse a product with
// a sum (the product rule, in entry-sweep order); every other formula rounds once per operation
// written, so the compiler must not contract them (-ffp-contract=off).

#include "lacc/arena.h"
#include "lacc/dym_rows.h"
#include "lacc/dym_rows_fma.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <immintrin.h>
#include <limits>

namespace tarvolix {

namespace {

// The correctly rounded square root of the hardware, never a runtime call.
inline double ieee_sqrt(double x) {
    return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
}

std::size_t entries(const Dym& d) {
    return d.rows * d.cols;
}

// Runs an elementary function column by column. `value(a0)` gives the value; `factor(a0, v)`
// gives what the derivative rows need from the column, and `apply(f, d)` the derivative entry.
// With one row only the values are computed.
template <class Value, class Factor, class Apply>
void elementary(Dym& out, const Dym& a, Value value, Factor factor, Apply apply) {
    const std::size_t m = out.cols;
    double* o = out.data.data();
    const double* x = a.data.data();
    if (out.rows < 2) {
        for (std::size_t j = 0; j < m; ++j) o[j] = value(x[j]);
        return;
    }
    for (std::size_t j = 0; j < m; ++j) {
        const double a0 = x[j];
        const double v = value(a0);
        o[j] = v;
        const double f = factor(a0, v);
        for (std::uint64_t k = 1; k < out.rows; ++k) o[k * m + j] = apply(f, x[k * a.cols + j]);
    }
}

inline double times(double f, double d) {
    return f * d;
}
inline double over(double f, double d) {
    return d / f;
}

// Below 2^-26 the sum |x| + √(x² + 1) keeps less than half of the digits of x, and at 2^-53 it
// keeps none (the formula gives 0); above √DBL_MAX, x² overflows and the formula gives ∞. The
// runtime's asinh is correct in both ranges.
inline double asinh_value(double x) {
    const double ax = std::fabs(x);
    const double xx = x * x;
    if (ax < 0x1p-26 || xx == HUGE_VAL) return std::asinh(x);
    const double s = ieee_sqrt(xx + 1.0);
    return std::copysign(std::fabs(std::log(ax + s)), x);
}

// Above √DBL_MAX, x² overflows and the formula gives ∞; the runtime's acosh is correct there.
inline double acosh_value(double x) {
    if (x < 1.0) return std::numeric_limits<double>::quiet_NaN();
    const double xx = x * x;
    if (xx == HUGE_VAL) return std::acosh(x);
    return std::log(x + ieee_sqrt(xx - 1.0));
}

} // namespace

void node_add(Dym& out, const Dym& a, const Dym& b) {
    const std::size_t n = entries(out);
    for (std::size_t i = 0; i < n; ++i) out.data[i] = a.data[i] + b.data[i];
}

void node_sub(Dym& out, const Dym& a, const Dym& b) {
    const std::size_t n = entries(out);
    for (std::size_t i = 0; i < n; ++i) out.data[i] = a.data[i] - b.data[i];
}

void node_mul(Dym& out, const Dym& a, const Dym& b) {
    const std::size_t m = out.cols;
    double* o = out.data.data();
    const double* a0 = a.data.data();
    const double* b0 = b.data.data();
    for (std::uint64_t k = 1; k < out.rows; ++k) {
        double* ok = o + k * m;
        const double* ak = a0 + k * a.cols;
        const double* bk = b0 + k * b.cols;
        for (std::size_t j = 0; j < m; ++j) ok[j] = ak[j] * b0[j];
        rows_fma::fma_into(ok, a0, bk, m);
    }
    for (std::size_t j = 0; j < m; ++j) o[j] = a0[j] * b0[j];
}

// a · (1/b): the quotient is a product with the reciprocal, never a true division, so 49/49
// gives 0.9999999999999999.
void node_div(Dym& out, const Dym& a, const Dym& b) {
    node_inv(out, b);
    mul_in_place(out, a);
}

void node_inv(Dym& out, const Dym& a) {
    const std::size_t m = out.cols;
    double* o = out.data.data();
    const double* x = a.data.data();
    for (std::size_t j = 0; j < m; ++j) o[j] = 1.0 / x[j];
    for (std::uint64_t k = 1; k < out.rows; ++k) {
        double* ok = o + k * m;
        const double* ak = x + k * a.cols;
        for (std::size_t j = 0; j < m; ++j) {
            const double rr = o[j] * o[j];
            ok[j] = -(rr * ak[j]);
        }
    }
}

namespace {

// Row 0 by `value`; the derivative rows are the operand's, copied flat or negated.
template <bool Negate, class Value>
void shift(Dym& out, const Dym& a, Value value) {
    const std::size_t m = out.cols;
    double* o = out.data.data();
    const double* x = a.data.data();
    for (std::size_t j = 0; j < m; ++j) o[j] = value(x[j]);
    if (out.rows < 2) return;
    const std::size_t n = entries(out);
    if constexpr (Negate) {
        for (std::size_t i = m; i < n; ++i) o[i] = -x[i];
    } else {
        std::copy(x + m, x + n, o + m);
    }
}

} // namespace

void node_add_f64(Dym& out, double c, const Dym& a) {
    shift<false>(out, a, [c](double x) { return c + x; });
}

void node_sub_f64(Dym& out, double c, const Dym& a) {
    shift<false>(out, a, [c](double x) { return x - c; });
}

void node_rev_sub_f64(Dym& out, double c, const Dym& a) {
    shift<true>(out, a, [c](double x) { return c - x; });
}

void node_mul_f64(Dym& out, double c, const Dym& a) {
    const std::size_t n = entries(out);
    for (std::size_t i = 0; i < n; ++i) out.data[i] = c * a.data[i];
}

std::int32_t pow_exponent(double c) {
    // NaN first: it must never reach the conversion to an integer.
    if (std::isnan(c)) return 0;
    const double clamped = std::clamp(c, -2147483648.0, 2147483647.0);
    return static_cast<std::int32_t>(clamped);
}

void node_pow(Dym& out, double c, const Dym& a) {
    std::copy_n(a.data.data(), entries(out), out.data.data());
    powi_in_place(out, pow_exponent(c));
}

void node_sqrt(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return ieee_sqrt(x); }, [](double, double s) { return s + s; },
        over);
}

void node_sin(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::sin(x); }, [](double x, double) { return std::cos(x); },
        times);
}

void node_cos(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::cos(x); }, [](double x, double) { return -std::sin(x); },
        times);
}

void node_tan(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::tan(x); },
        [](double, double t) {
            const double tt = t * t;
            return tt + 1.0;
        },
        times);
}

void node_asin(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::asin(x); },
        [](double x, double) {
            const double xx = x * x;
            return ieee_sqrt(1.0 - xx);
        },
        over);
}

void node_acos(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::acos(x); },
        [](double x, double) {
            const double xx = x * x;
            return ieee_sqrt(1.0 - xx);
        },
        [](double f, double d) { return (-d) / f; });
}

void node_atan(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::atan(x); },
        [](double x, double) {
            const double xx = x * x;
            return xx + 1.0;
        },
        over);
}

void node_sinh(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::sinh(x); },
        [](double x, double) { return std::cosh(x); }, times);
}

void node_cosh(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::cosh(x); },
        [](double x, double) { return std::sinh(x); }, times);
}

void node_tanh(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::tanh(x); },
        [](double, double t) {
            const double tt = t * t;
            return 1.0 - tt;
        },
        times);
}

void node_asinh(Dym& out, const Dym& a) {
    elementary(
        out, a, asinh_value,
        [](double x, double) {
            const double xx = x * x;
            return ieee_sqrt(xx + 1.0);
        },
        over);
}

// Below 1 the value is NaN, but the derivative rows still follow their formula, so they are
// finite for x < −1.
void node_acosh(Dym& out, const Dym& a) {
    elementary(
        out, a, acosh_value,
        [](double x, double) {
            const double xx = x * x;
            return ieee_sqrt(xx - 1.0);
        },
        over);
}

void node_atanh(Dym& out, const Dym& a) {
    elementary(
        out, a,
        [](double x) {
            const double q = (x + x) / (1.0 - x);
            return std::log1p(q) * 0.5;
        },
        [](double x, double) {
            const double xx = x * x;
            return 1.0 - xx;
        },
        over);
}

void node_exp(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::exp(x); }, [](double, double e) { return e; }, times);
}

void node_ln(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::log(x); }, [](double x, double) { return x; }, over);
}

void node_log(Dym& out, const Dym& a) {
    elementary(
        out, a, [](double x) { return std::log10(x); },
        [](double x, double) { return 2.302585092994046 * x; }, over);
}

void node_neg(Dym& out, const Dym& a) {
    const std::size_t n = entries(out);
    for (std::size_t i = 0; i < n; ++i) out.data[i] = -a.data[i];
}

} // namespace tarvolix
