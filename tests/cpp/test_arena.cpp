/*
 * Tests the element-wise node functions and the Arena tape that chains them into expressions in x
 * and y, carrying derivative rows along with the values. A node's data is a rows×cols block stored
 * row after row. Row 0 holds the value at each point, and each later row holds one derivative
 * entry that the node functions carry through by the sum, product, reciprocal and chain rules. The
 * first tests call the node functions directly on small Dym blocks. The reference section rebuilds
 * each formula column by column and compares it bit for bit through eval. The remaining tests
 * cover push indices, operand checks, the set_input-then-eval order, and copies of an ExMat.
 */
#include "lacc/arena.h"
#include "lacc/exmat.h"
#include "lacc/fail.h"

#include <gtest/gtest.h>

#include "checks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolix {
namespace {

using testing_checks::expect_same;
using testing_checks::failure_text;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Wraps the entries as one column of entries.size() rows: entry 0 is the value and each later
// entry one derivative row, so {3, 1} is the point 3 seeded with 1.
Dym col(std::vector<double> entries) {
    const std::uint64_t r = entries.size();
    return Dym{r, 1, std::move(entries)};
}

// out starts filled with garbage, so that a function that misses an entry shows.
Dym fresh_like(const Dym& a) {
    return Dym{a.rows, a.cols, std::vector<double>(a.data.size(), 7e7)};
}

// Runs a unary node function on one column and returns every row. For example, node_inv on {0.5,
// 3} returns {2, −12}: the value 1/0.5, then −(2·2)·3.
std::vector<double> unary(UnaryFn f, std::vector<double> a) {
    const Dym in = col(std::move(a));
    Dym out = fresh_like(in);
    f(out, in);
    return out.data;
}

// Both operands are columns of equal length and out takes x's shape, so the derivative rows of x
// and y pair up entry by entry.
std::vector<double> binary(BinaryFn f, std::vector<double> a, std::vector<double> b) {
    const Dym x = col(std::move(a)), y = col(std::move(b));
    Dym out = fresh_like(x);
    f(out, x, y);
    return out.data;
}

// The constant goes before the operand, the argument order every WithConstFn takes.
std::vector<double> with_const(WithConstFn f, double c, std::vector<double> a) {
    const Dym in = col(std::move(a));
    Dym out = fresh_like(in);
    f(out, c, in);
    return out.data;
}

// Evaluates by the protocol of every caller: x into node 0, y into node 1, then the ops.
void eval_at(Arena& t, const std::vector<double>& x, const std::vector<double>& y,
             std::uint64_t rows) {
    const std::uint64_t n = x.size();
    // The third InputView field picks the derivative row that receives this input's unit seed. x
    // takes row 1 and y row 2 when there are enough rows, and 0 is passed otherwise;
    // DerivativeRowsFollowTheSeeds reads x back as {value, 1, 0}.
    t.set_input(0, InputView{x.data(), n, rows > 1 ? 1u : 0u, rows});
    t.set_input(1, InputView{y.data(), n, rows > 2 ? 2u : 0u, rows});
    // eval comes after both inputs, because set_input by itself leaves every other node as it was
    // (see SameShapeTouchesOnlyTheInputNode).
    t.eval();
}

TEST(NodeFns, ArithmeticOfTwoValues) {
    // Each vector is one column holding the value, then the derivative rows. For mul, {2,1}·{3,5}
    // gives the value 6 and the derivative 2·5 + 1·3 = 13.
    expect_same(binary(node_add, {1, 2, 3}, {10, 20, 30}), {11, 22, 33});
    expect_same(binary(node_sub, {1, 2, 3}, {10, 20, 30}), {-9, -18, -27});
    expect_same(binary(node_mul, {2, 1}, {3, 5}), {6, 13});
    // Division goes through the reciprocal: {6,1}/{2,1} gives 6·0.5 = 3 and 1·0.5 + 6·(−0.25) =
    // −1. The 49/49 case shows the rounding of 1/49 surviving the multiply.
    expect_same(binary(node_div, {6, 1}, {2, 1}), {3, -1});
    expect_same(binary(node_div, {49}, {49}), {0.9999999999999999});
    expect_same(unary(node_inv, {0.5, 3}), {2, -12});
    // The expected −0.0 spells out the sign that negating +0 gives.
    expect_same(unary(node_neg, {1, -2, 0}), {-1, 2, -0.0});
}

// The product rule fuses over a row in blocks and the pair, and rounds the lone last entry.
TEST(NodeFns, ProductRuleFollowsTheEntrySweep) {
    // Two rows and three columns: a row of three is a pair followed by a lone last entry, so both
    // rounding paths show in one call.
    const Dym a{2, 3, {0.1, 0.1, 0.1, -1, -1, -1}};
    const Dym b{2, 3, {1, 1, 1, 10, 10, 10}};
    Dym out = fresh_like(a);
    node_mul(out, a, b);
    // In the pair columns, fma(0.1, 10, −1·1) keeps the exact excess of the double nearest 0.1
    // times 10 over 1. In the lone column, 0.1·10 rounds to 1 first, and 1 + (−1) is 0.
    expect_same(out.data, {0.1, 0.1, 0.1, 5.551115123125783e-17, 5.551115123125783e-17, 0});

    // a/b with b = 1/a·…: the derivative is r·a_k + (−((r·r)·b_k))·a0, the second product
    // rounded first.
    const Dym p{2, 1, {0.1, 10}}, q{2, 1, {3, 7}};
    Dym o = fresh_like(p);
    node_div(o, p, q);
    // A single column is itself a lone entry, so the two products are added unfused. s is dq·a0,
    // the term ref_mul rounds before adding r·10.
    const double r = 1.0 / 3.0;
    const double rr = r * r;
    const double dq = -(rr * 7.0);
    const double s = dq * 0.1;
    expect_same(o.data, {0.1 * r, s + r * 10.0});
}

TEST(NodeFns, ConstantShifts) {
    // Shifting by a constant moves only the value row: 2+1 = 3 while the seeds 5 and 7 pass
    // through. rev_sub negates the derivative rows, so the seed 0 returns as −0.0.
    expect_same(with_const(node_add_f64, 1, {2, 5, 7}), {3, 5, 7});
    expect_same(with_const(node_sub_f64, 1, {2, 5, 7}), {1, 5, 7});
    expect_same(with_const(node_rev_sub_f64, 1, {0.25, 1, 0}), {0.75, -1, -0.0});
    expect_same(with_const(node_mul_f64, 2, {2, 5, -7}), {4, 10, -14});
}

TEST(NodeFns, PowerExponentFromConstant) {
    // Truncation toward zero, NaN of either sign to 0, and saturation at the int32 ends. So 2.9
    // gives 2, −1.5 gives −1, and anything at or past ±2^31, ±∞ included, gives the nearer end.
    const std::int32_t lo = std::numeric_limits<std::int32_t>::min();
    const std::int32_t hi = std::numeric_limits<std::int32_t>::max();
    const std::pair<double, std::int32_t> cases[] = {
        {2.9, 2},   {-0.5, 0},           {-1.5, -1},          {nan, 0},
        {-nan, 0},  {inf, hi},           {-inf, lo},          {3e9, hi},
        {-3e9, lo}, {-2147483648.0, lo}, {-2147483648.5, lo}, {2147483647.5, hi},
        {-0.0, 0},  {20.0, 20},
    };
    for (const auto& [c, n] : cases) EXPECT_EQ(pow_exponent(c), n) << c;
}

TEST(NodeFns, Power) {
    // pow truncates its exponent first: 2.7 acts as x², so {3,1} gives 9 and 2·3·1 = 6. Exponents
    // −0.5 and NaN act as x⁰, giving value 1 and derivative 0 even when x is 0 or NaN.
    expect_same(with_const(node_pow, 2.7, {3, 1}), {9, 6});
    expect_same(with_const(node_pow, -0.5, {0, 5}), {1, 0});
    expect_same(with_const(node_pow, nan, {nan, 5}), {1, 0});
    expect_same(with_const(node_pow, -1.5, {0.5, 3}), unary(node_inv, {0.5, 3}));
    expect_same(with_const(node_pow, 3, {2, 1}), {8, 12});
    // −∞ and everything at or below −2^31 give x^(−2^31): the derivative of x^n at 1 is n.
    expect_same(with_const(node_pow, -inf, {1, 1}), {1, -2147483648.0});
    // At x = −1 the exponent −2^31 is even, so the value is 1. The derivative n·x^(n−1) takes the
    // sign of the odd power: −2^31·(−1) = 2^31.
    expect_same(with_const(node_pow, -1e300, {-1, 1}), {1, 2147483648.0});
}

TEST(NodeFns, ElementaryWorkedExamples) {
    // Derivative rows follow the closed forms: sqrt at 4 gives 1/(2·2) = 0.25, and ln at 1 with
    // seed 2 gives 2/1.
    expect_same(unary(node_sqrt, {4, 1}), {2, 0.25});
    expect_same(unary(node_log, {10, 1}), {1, 1 / (2.302585092994046 * 10)});
    expect_same(unary(node_ln, {1, 2}), {0, 2});
    EXPECT_EQ(unary(node_atan, {0.5, 1})[1], 0.8);
    EXPECT_EQ(unary(node_atanh, {0.5, 1})[1], 1 / 0.75);
    EXPECT_EQ(unary(node_asin, {0.5, 1})[1], 1 / std::sqrt(0.75));
    const double t = std::tan(0.5);
    EXPECT_EQ(unary(node_tan, {0.5, 1})[1], t * t + 1);
    // Outside its domain the value is NaN, but the derivative row still follows its formula: acosh
    // at −2 gives 1/√(4−1).
    expect_same(unary(node_acosh, {0.5}), {nan});
    expect_same(unary(node_acosh, {-2, 1}), {nan, 1 / std::sqrt(3.0)});
    expect_same(unary(node_asinh, {-0.0, 1}), {-0.0, 1});
    expect_same(unary(node_asinh, {0.0, 1}), {0.0, 1});
    expect_same(unary(node_asinh, {-2}), {-std::log(2 + std::sqrt(5.0))});
    // Here the derivative formulas fail too: sqrt divides by s+s with s = NaN, and asin takes √(1
    // − 4).
    expect_same(unary(node_sqrt, {-1, 1}), {nan, nan});
    expect_same(unary(node_asin, {2, 1}), {nan, nan});
    // ln at 0 with seeds 1 and 0 gives −∞, then 1/0 = ∞, then 0/0 = NaN.
    expect_same(unary(node_ln, {0, 1, 0}), {-inf, inf, nan});
    expect_same(unary(node_atanh, {1}), {inf});
}

// Where the textbook formulas break down the runtime's functions take over: tiny arguments
// (the formula would give 0) and arguments whose square overflows (it would give ∞).
TEST(NodeFns, InverseHyperbolicAtExtremes) {
    // Tiny, subnormal, huge and near-overflow points, each compared bit for bit with the C library
    // on the value row.
    const double xs[] = {1e-20, -1e-20, 1e-9, 5e-324, 1e200, -1e200, 1.5e154, 1.7e308};
    for (double x : xs) {
        SCOPED_TRACE(x);
        EXPECT_EQ(unary(node_asinh, {x})[0], std::asinh(x));
        if (x >= 1) {
            EXPECT_EQ(unary(node_acosh, {x})[0], std::acosh(x));
        }
    }
    // asinh of 1e−20 returns the argument unchanged, and acosh at 1e200 stays finite even though
    // 1e200 squared overflows.
    EXPECT_EQ(unary(node_asinh, {1e-20})[0], 1e-20);
    EXPECT_TRUE(std::isfinite(unary(node_acosh, {1e200})[0]));
    // In the ordinary range the formula, with its own rounding, stays.
    for (double x : {0.5, 3.0, -7.25, 1e-3, 1e100}) {
        SCOPED_TRACE(x);
        // s is the formula's own square root, so the expected values are the formula rounded step
        // by step rather than the library functions.
        const double s = std::sqrt(x * x + 1.0);
        EXPECT_EQ(unary(node_asinh, {x})[0],
                  std::copysign(std::fabs(std::log(std::fabs(x) + s)), x));
        if (x >= 1) {
            EXPECT_EQ(unary(node_acosh, {x})[0], std::log(x + std::sqrt(x * x - 1.0)));
        }
    }
    // The derivative rows keep their formula.
    EXPECT_EQ(unary(node_asinh, {1e-20, 3})[1], 3.0);
    EXPECT_EQ(unary(node_asinh, {1e200, 3})[1], 0.0);
}

// Pairs a node function with its C library counterpart, so the value row can be compared with
// value(x) and the derivative row with a difference quotient of value.
struct Elementary {
    const char* name;
    UnaryFn f;
    double (*value)(double);
    double x; // a point inside the domain
};

// Points lie inside each domain and away from its ends: |x| < 1 for asin, acos and atanh, x > 1
// for acosh, and x > 0 for sqrt, ln and log.
const Elementary elementary_fns[] = {
    {"sqrt", node_sqrt, [](double x) { return std::sqrt(x); }, 2.3},
    {"sin", node_sin, [](double x) { return std::sin(x); }, 0.7},
    {"cos", node_cos, [](double x) { return std::cos(x); }, 0.7},
    {"tan", node_tan, [](double x) { return std::tan(x); }, 0.7},
    {"asin", node_asin, [](double x) { return std::asin(x); }, 0.3},
    {"acos", node_acos, [](double x) { return std::acos(x); }, 0.3},
    {"atan", node_atan, [](double x) { return std::atan(x); }, 1.7},
    {"sinh", node_sinh, [](double x) { return std::sinh(x); }, 0.9},
    {"cosh", node_cosh, [](double x) { return std::cosh(x); }, 0.9},
    {"tanh", node_tanh, [](double x) { return std::tanh(x); }, 0.9},
    {"asinh", node_asinh, [](double x) { return std::asinh(x); }, 1.3},
    {"acosh", node_acosh, [](double x) { return std::acosh(x); }, 1.3},
    {"atanh", node_atanh, [](double x) { return std::atanh(x); }, 0.4},
    {"exp", node_exp, [](double x) { return std::exp(x); }, 1.1},
    {"ln", node_ln, [](double x) { return std::log(x); }, 2.2},
    {"log", node_log, [](double x) { return std::log10(x); }, 2.2},
};

// Values agree with the C library to a few ulps (the inverse hyperbolic functions follow their
// own formulas), derivative rows with a central difference, each row scaled by its seed.
TEST(NodeFns, ElementaryValuesAndDerivatives) {
    for (const Elementary& e : elementary_fns) {
        SCOPED_TRACE(e.name);
        // Three rows and one column: the value e.x, seed 1 and seed −0.5. Row 2 must therefore be
        // exactly −0.5 times row 1.
        const Dym in{3, 1, {e.x, 1.0, -0.5}};
        Dym out = fresh_like(in);
        e.f(out, in);
        // The bound is 4e−16 relative to the value, a few units in the last place.
        EXPECT_NEAR(out.data[0], e.value(e.x), 4e-16 * std::fabs(e.value(e.x)));
        const double h = 1e-6;
        // Central difference with step 1e−6, compared with a bound of 1e−7 times its magnitude or
        // 1, whichever is larger.
        const double fd = (e.value(e.x + h) - e.value(e.x - h)) / (2 * h);
        EXPECT_NEAR(out.data[1], fd, 1e-7 * std::max(1.0, std::fabs(fd)));
        EXPECT_EQ(out.data[2], -0.5 * out.data[1]);

        // With one row only the values are written.
        Dym one{1, 3, {e.x, e.x, e.x, 7e7, 7e7}};
        e.f(one, Dym{1, 3, {e.x, e.x, e.x}});
        // With no derivative rows each column holds only its value, which must equal the value
        // from the three-row run.
        EXPECT_EQ(one.data[0], out.data[0]);
        EXPECT_EQ(one.data[2], out.data[0]);
        EXPECT_EQ(one.data[3], 7e7);
        EXPECT_EQ(one.data[4], 7e7);
    }
}

// One column of a node, top to bottom: the value, then one entry per derivative row.
using Col = std::vector<double>;

// Where a function's operand points lie: every case takes the points inside its domain.
enum class Domain { Any, Unit, Positive, AboveOne };

// The product rule on one column: a_k·b0 rounded first, then a0·b_k fused onto it, except in
// the lone last column of an odd row, where the product and the sum round apart. Value last.
Col ref_mul(Col a, const Col& b, bool lone) {
    for (std::size_t k = 1; k < a.size(); ++k) {
        // p, the derivative of a times b's value, is a rounded product in both branches. Only
        // a0·b_k is either fused onto it or added after rounding.
        const double p = a[k] * b[0];
        if (lone) {
            const double q = a[0] * b[k];
            a[k] = q + p;
        } else {
            a[k] = std::fma(a[0], b[k], p);
        }
    }
    // The value row is overwritten last, because every derivative entry above reads the original
    // a[0].
    a[0] = a[0] * b[0];
    return a;
}

// Reciprocal rule on one column: r = 1/a0 replaces the value, and each derivative entry becomes
// −(r·r)·a_k with r·r rounded first. For example, {0.5, 3} gives {2, −12}.
Col ref_inv(Col a) {
    const double r = 1.0 / a[0];
    a[0] = r;
    for (std::size_t k = 1; k < a.size(); ++k) {
        const double rr = r * r;
        a[k] = -(rr * a[k]);
    }
    return a;
}

// Repeated squaring: a negative exponent takes the reciprocal first; an even one doubles the
// value into the derivative rows and squares it; an odd one multiplies x^(n−1) by a copy of x.
Col ref_powi(Col a, std::int64_t n, bool lone) {
    // Trace for n = 7: it is odd, so x^6·x. 6 is even, so square to x² and raise that to 3. 3 is
    // odd, so (x²)²·x². In all x^7 = (x⁴·x²)·x, each product taken through ref_mul.
    if (n < 0) return ref_powi(ref_inv(a), -n, lone);
    // n = 0 gives 1 with zero derivative rows whatever a holds, including 0, ∞ and NaN.
    if (n == 0) {
        Col one(a.size(), 0.0);
        one[0] = 1.0;
        return one;
    }
    if (n == 1) return a;
    if (n % 2 == 0) {
        // The derivative rows are scaled by the old value, (a0+a0)·a_k, before the value itself is
        // squared.
        for (std::size_t k = 1; k < a.size(); ++k) a[k] = (a[0] + a[0]) * a[k];
        a[0] = a[0] * a[0];
        return ref_powi(a, n / 2, lone);
    }
    return ref_mul(ref_powi(a, n - 1, lone), a, lone);
}

// Multiplies every row, the value included, by c. The div_f64 reference passes the reciprocal of
// its divisor here.
Col ref_scale(double c, Col a) {
    for (double& e : a) e = c * e;
    return a;
}

using ColRef = std::function<Col(const Col& a, const Col& b, bool lone)>;

// An elementary function: the value from a0, then each derivative entry from a0, the value and
// the operand's entry in that row.
ColRef elem(double (*value)(double), double (*deriv)(double a0, double v, double ak)) {
    // The operand b and the lone flag are ignored, since an elementary function reads only a.
    return [value, deriv](const Col& a, const Col&, bool) {
        Col out(a.size());
        out[0] = value(a[0]);
        for (std::size_t k = 1; k < a.size(); ++k) out[k] = deriv(a[0], out[0], a[k]);
        return out;
    };
}

// Row 0 by `value`; the derivative rows copied, or negated when `negate`.
ColRef shift(double (*value)(double), bool negate) {
    // Fits the constant shifts: the derivative of x ± c is the seed itself, and that of c − x is
    // the seed negated.
    return [value, negate](const Col& a, const Col&, bool) {
        Col out(a.size());
        out[0] = value(a[0]);
        for (std::size_t k = 1; k < a.size(); ++k) out[k] = negate ? -a[k] : a[k];
        return out;
    };
}

// One node kind under test. Its reference receives matching columns of a and b and a flag that is
// true only for the lone last column of an odd row.
struct NodeCase {
    const char* name;
    Domain domain;
    // Appends the node under test with node 0 as its operand a (node 1 as b when binary) and
    // returns the node to read.
    std::function<std::uint64_t(Arena&)> push;
    ColRef ref;
};

// Names must be unique, since node_case returns the first match. Non-integer pow exponents are
// paired with the integer reference they truncate to: 6.9 to 6, −3.7 to −3 and −0.5 to 0.
const NodeCase node_cases[] = {
    {"add", Domain::Any, [](Arena& t) { return t.add(0, 1); },
     [](const Col& a, const Col& b, bool) {
         Col out(a.size());
         // Adds every row alike, the value and each derivative entry.
         for (std::size_t k = 0; k < a.size(); ++k) out[k] = a[k] + b[k];
         return out;
     }},
    {"sub", Domain::Any, [](Arena& t) { return t.sub(0, 1); },
     [](const Col& a, const Col& b, bool) {
         Col out(a.size());
         for (std::size_t k = 0; k < a.size(); ++k) out[k] = a[k] - b[k];
         return out;
     }},
    {"mul", Domain::Any, [](Arena& t) { return t.mul(0, 1); }, ref_mul},
    {"div", Domain::Any, [](Arena& t) { return t.div(0, 1); },
     [](const Col& a, const Col& b, bool lone) { return ref_mul(ref_inv(b), a, lone); }},
    {"inv", Domain::Any, [](Arena& t) { return t.inv(0); },
     [](const Col& a, const Col&, bool) { return ref_inv(a); }},
    {"neg", Domain::Any, [](Arena& t) { return t.neg(0); },
     [](Col a, const Col&, bool) {
         // Negates every row, so zeros come back with the opposite sign.
         for (double& e : a) e = -e;
         return a;
     }},
    {"add_f64", Domain::Any, [](Arena& t) { return t.add_f64(0, 0.1); },
     shift([](double x) { return 0.1 + x; }, false)},
    {"rev_add_f64", Domain::Any, [](Arena& t) { return t.rev_add_f64(-0.7, 0); },
     shift([](double x) { return -0.7 + x; }, false)},
    // The constant equals the first point, where the difference is +0.
    {"sub_f64", Domain::Any, [](Arena& t) { return t.sub_f64(0, 0.37); },
     shift([](double x) { return x - 0.37; }, false)},
    {"rev_sub_f64", Domain::Any, [](Arena& t) { return t.rev_sub_f64(0.37, 0); },
     shift([](double x) { return 0.37 - x; }, true)},
    {"mul_f64", Domain::Any, [](Arena& t) { return t.mul_f64(0, 0.3); },
     [](const Col& a, const Col&, bool) { return ref_scale(0.3, a); }},
    {"rev_mul_f64", Domain::Any, [](Arena& t) { return t.rev_mul_f64(1.7, 0); },
     [](const Col& a, const Col&, bool) { return ref_scale(1.7, a); }},
    {"div_f64", Domain::Any, [](Arena& t) { return t.div_f64(0, 0.7); },
     [](const Col& a, const Col&, bool) { return ref_scale(1.0 / 0.7, a); }},
    {"rev_div_f64", Domain::Any, [](Arena& t) { return t.rev_div_f64(1.9, 0); },
     [](const Col& a, const Col&, bool) { return ref_scale(1.9, ref_inv(a)); }},
    {"pow 7", Domain::Any, [](Arena& t) { return t.pow(0, 7.0); },
     [](const Col& a, const Col&, bool lone) { return ref_powi(a, 7, lone); }},
    {"pow 6.9", Domain::Any, [](Arena& t) { return t.pow(0, 6.9); },
     [](const Col& a, const Col&, bool lone) { return ref_powi(a, 6, lone); }},
    {"pow -3.7", Domain::Any, [](Arena& t) { return t.pow(0, -3.7); },
     [](const Col& a, const Col&, bool lone) { return ref_powi(a, -3, lone); }},
    {"pow -0.5", Domain::Any, [](Arena& t) { return t.pow(0, -0.5); },
     [](const Col& a, const Col&, bool lone) { return ref_powi(a, 0, lone); }},
    {"sqrt", Domain::Positive, [](Arena& t) { return t.sqrt(0); },
     elem([](double x) { return std::sqrt(x); },
          [](double, double s, double d) { return d / (s + s); })},
    {"sin", Domain::Any, [](Arena& t) { return t.sin(0); },
     elem([](double x) { return std::sin(x); },
          [](double x, double, double d) { return std::cos(x) * d; })},
    {"cos", Domain::Any, [](Arena& t) { return t.cos(0); },
     elem([](double x) { return std::cos(x); },
          [](double x, double, double d) { return (-std::sin(x)) * d; })},
    {"tan", Domain::Any, [](Arena& t) { return t.tan(0); },
     elem([](double x) { return std::tan(x); },
          [](double, double t, double d) { return ((t * t) + 1.0) * d; })},
    {"asin", Domain::Unit, [](Arena& t) { return t.asin(0); },
     elem([](double x) { return std::asin(x); },
          [](double x, double, double d) { return d / std::sqrt(1.0 - (x * x)); })},
    {"acos", Domain::Unit, [](Arena& t) { return t.acos(0); },
     elem([](double x) { return std::acos(x); },
          [](double x, double, double d) { return (-d) / std::sqrt(1.0 - (x * x)); })},
    {"atan", Domain::Any, [](Arena& t) { return t.atan(0); },
     elem([](double x) { return std::atan(x); },
          [](double x, double, double d) { return d / ((x * x) + 1.0); })},
    {"sinh", Domain::Any, [](Arena& t) { return t.sinh(0); },
     elem([](double x) { return std::sinh(x); },
          [](double x, double, double d) { return std::cosh(x) * d; })},
    {"cosh", Domain::Any, [](Arena& t) { return t.cosh(0); },
     elem([](double x) { return std::cosh(x); },
          [](double x, double, double d) { return std::sinh(x) * d; })},
    {"tanh", Domain::Any, [](Arena& t) { return t.tanh(0); },
     elem([](double x) { return std::tanh(x); },
          [](double, double t, double d) { return (1.0 - (t * t)) * d; })},
    {"asinh", Domain::Any, [](Arena& t) { return t.asinh(0); },
     elem(
         [](double x) {
             // The log form takes |x|, and copysign then puts the sign of x back, so the result is
             // odd in x and −0 maps to −0.
             const double s = std::sqrt((x * x) + 1.0);
             return std::copysign(std::fabs(std::log(std::fabs(x) + s)), x);
         },
         [](double x, double, double d) { return d / std::sqrt((x * x) + 1.0); })},
    {"acosh", Domain::AboveOne, [](Arena& t) { return t.acosh(0); },
     elem(
         [](double x) {
             // Below 1 the value is NaN outright. At 1 and above, the log form applies.
             return x < 1.0 ? std::numeric_limits<double>::quiet_NaN()
                            : std::log(x + std::sqrt((x * x) - 1.0));
         },
         [](double x, double, double d) { return d / std::sqrt((x * x) - 1.0); })},
    {"atanh", Domain::Unit, [](Arena& t) { return t.atanh(0); },
     elem([](double x) { return std::log1p((x + x) / (1.0 - x)) * 0.5; },
          [](double x, double, double d) { return d / (1.0 - (x * x)); })},
    {"exp", Domain::Any, [](Arena& t) { return t.exp(0); },
     elem([](double x) { return std::exp(x); }, [](double, double e, double d) { return e * d; })},
    {"ln", Domain::Positive, [](Arena& t) { return t.ln(0); },
     elem([](double x) { return std::log(x); }, [](double x, double, double d) { return d / x; })},
    {"log", Domain::Positive, [](Arena& t) { return t.log(0); },
     elem([](double x) { return std::log10(x); },
          [](double x, double, double d) { return d / (2.302585092994046 * x); })},
};

// The node of case `c`, through the tape, on operand data a (and b) of `rows` rows laid out row
// after row. Nodes 0 and 1 are leaves, so evaluation keeps the rows written here in place of the
// unit seeds; every other node starts as garbage, so every entry must be written.
std::vector<double> eval_node(const NodeCase& c, const Col& a, const Col& b, std::uint64_t rows) {
    // The number of columns. With three rows and fifteen points, a holds 45 entries and m is 15.
    const std::uint64_t m = a.size() / rows;
    Arena t;
    // Nodes 0 and 1 are the variables that every case's push uses as operands a and b.
    t.new_var();
    t.new_var();
    const std::uint64_t n = c.push(t);
    // Both inputs point at a only to give the tape m columns and rows rows. The leaf data is
    // replaced just after, so b never passes through set_input.
    t.set_input(0, InputView{a.data(), m, 0, rows});
    t.set_input(1, InputView{a.data(), m, 0, rows});
    t.nodes[0].data = a;
    t.nodes[1].data = b;
    // Every node from 2 on is set to 7e7, including helper nodes such as the reciprocal that
    // rev_div_f64 pushes. An entry the node function misses then stands out.
    for (std::uint64_t i = 2; i < t.size(); ++i)
        std::fill_n(t.nodes[i].data.begin(), a.size(), 7e7);
    t.eval();
    // All rows·m entries of the node, row after row.
    return t.nodes[n].data;
}

// Column j of data laid out row after row, m entries a row.
Col column(const Col& data, std::size_t m, std::size_t j) {
    Col out;
    // Starts at entry j and steps by m: for m = 15 and j = 14 this picks entries 14, 29 and 44.
    for (std::size_t i = j; i < data.size(); i += m) out.push_back(data[i]);
    return out;
}

// Every method's node, through the tape, against its formula written out column by column: the
// value row and two derivative rows with unrelated non-dyadic entries (one +0), and the
// value-only shape. Fifteen columns put blocks of four, the remainder pair and a lone last entry
// in every row sweep. The output starts as garbage, so every entry must be written.
TEST(NodeFns, ValuesAndDerivativeRowsToTheBit) {
    constexpr std::size_t m = 15;
    // Row 0 of operand a. Each domain gets its own fifteen points, so every value stays defined.
    const auto points = [](Domain d) -> Col {
        switch (d) {
        case Domain::Unit:
            return {0.37,  -0.81, 0.93,  0.0123, -0.613, 0.55, -0.29, 0.77,
                    -0.83, 0.71,  -0.93, 0.59,   -0.66,  0.87, 0.45};
        case Domain::Positive:
            return {0.37, 1.21, 2.9,   0.0123, 0.613, 14.5, 3.3, 0.77,
                    5.83, 1.13, 0.071, 9.3,    2.3,   47.7, 0.59};
        case Domain::AboveOne:
            return {1.37, 1.21, 2.9,  1.0123, 7.613, 1.45,  33.3, 1.13,
                    2.3,  1.7,  4.07, 1.33,   11.9,  1.087, 2.61};
        case Domain::Any:
            break;
        }
        return {0.37, -1.21, 2.9,  0.0123, -0.613, 1.45, -3.3, -0.83,
                1.13, -0.71, 0.93, 2.3,    0.59,   0.87, -2.1};
    };
    // Derivative rows of a for rows 1 and 2. The 0.0 in the second makes one seed +0.
    const Col a_rows[] = {
        {0.7, -1.3, 0.11, 2.9, -0.45, 0.333, 1.9, -0.87, 1.21, 0.053, -2.2, 0.64, 3.7, -0.19, 1.01},
        {-0.21, 0.0, 1.7, -0.93, 0.57, -2.6, 0.123, 0.47, -1.6, 2.3, 0.39, -0.77, 0.093, 1.45,
         -3.1}};
    // b_rows[0] is b's value row and the others are its derivative rows, so b keeps the same
    // values in both shapes.
    const Col b_rows[] = {
        {1.7, -2.3, 0.61, 3.1, -0.77, 1.13, 2.71, -0.43, 0.89, -1.9, 2.2, 0.57, -3.3, 1.41, 0.67},
        {0.29, 1.9, -0.6, 0.17, 2.2, -1.1, 0.83, 1.3, -0.51, 0.73, -2.7, 0.19, 1.6, -0.33, 0.97},
        {1.3, -0.4, 0.0, 0.51, -1.7, 0.9, -0.37, 2.1, 0.61, -0.27, 1.15, -1.8, 0.43, 0.79, -0.59}};
    for (const NodeCase& c : node_cases) {
        // One row drops both derivative rows and checks the value-only shape.
        for (const std::uint64_t rows : {3u, 1u}) {
            SCOPED_TRACE(std::string(c.name) + ", rows " + std::to_string(rows));
            const Col x = points(c.domain);
            Col a = x, b = b_rows[0];
            // Builds row-after-row blocks: a is the points followed by a_rows[0..rows−2], and b is
            // b_rows[0..rows−1].
            for (std::uint64_t k = 1; k < rows; ++k) {
                a.insert(a.end(), a_rows[k - 1].begin(), a_rows[k - 1].end());
                b.insert(b.end(), b_rows[k].begin(), b_rows[k].end());
            }
            const std::vector<double> got = eval_node(c, a, b, rows);
            ASSERT_EQ(got.size(), rows * m);
            for (std::size_t j = 0; j < m; ++j) {
                // Only the last of an odd number of columns is lone, here column 14.
                const Col want = c.ref(column(a, m, j), column(b, m, j), m % 2 == 1 && j == m - 1);
                for (std::uint64_t k = 0; k < rows; ++k)
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k * m + j]),
                              std::bit_cast<std::uint64_t>(want[k]))
                        << "row " << k << ", column " << j << ": " << got[k * m + j] << " vs "
                        << want[k];
            }
        }
    }
}

// Looks a case up by name. A misspelt name throws invalid_argument instead of silently testing
// nothing.
const NodeCase& node_case(const std::string& name) {
    const auto it = std::find_if(std::begin(node_cases), std::end(node_cases),
                                 [&](const NodeCase& c) { return name == c.name; });
    if (it == std::end(node_cases)) throw std::invalid_argument("no node case " + name);
    return *it;
}

// Each function at the ends of its domain and just inside and outside them, where its formula
// meets zeros, poles and infinities, against the formula; then, at the ends themselves, what the
// formulas give written out. Four derivative rows hold one constant each, of both signs and both
// zeros, so that every sign of an infinity and every 0/0 shows.
TEST(NodeFns, DomainEndsFollowTheFormulasToTheBit) {
    // below1 and above1 are the doubles just under and just over 1, and tiny is the smallest
    // subnormal.
    const double below1 = std::nextafter(1.0, 0.0), above1 = 1.0 + 0x1p-52, tiny = 0x1p-1074;
    // The ends of [−1, 1], points a few ulps or slightly further inside, the neighbours just
    // outside, and both zeros.
    const Col unit_ends = {1.0,       -1.0,       below1, -below1, 0.9999999, -0.99999993,
                           1 - 1e-12, -1 + 3e-11, above1, -above1, 0.0,       -0.0};
    struct Ends {
        const char* name;
        Col a;
        Col b; // the divisor's values; the other functions ignore it
    };
    // For div, a is the dividend and b the divisor, paired column by column: 3.1/0, 0/0, −2.3/−0,
    // 0/−0, 5.7/∞, 1e−300/1e−160 and −0.7/−∞.
    const Ends ends[] = {
        {"sqrt", {0.0, -0.0, tiny, 0x1p-1022, 1e-300, 3e-17, inf, -tiny, -inf, nan}, {}},
        {"ln", {0.0, -0.0, tiny, 1e-300, 1.0, below1, above1, inf, -1e-300, nan}, {}},
        {"log", {0.0, -0.0, tiny, 1e-300, 1.0, below1, above1, inf, -1e-300, nan}, {}},
        {"inv", {0.0, -0.0, tiny, 1e-160, -1e-160, 1e160, inf, -inf, nan}, {}},
        {"div",
         {3.1, 0.0, -2.3, 0.0, 5.7, 1e-300, -0.7},
         {0.0, 0.0, -0.0, -0.0, inf, 1e-160, -inf}},
        {"asin", unit_ends, {}},
        {"acos", unit_ends, {}},
        {"atanh", unit_ends, {}},
        {"acosh", {1.0, above1, 1.0000001, 1 + 3e-12, below1, -1.0, 0.0, inf, nan}, {}},
        {"asinh", {0.0, -0.0, inf, -inf}, {}},
        {"exp", {-inf, inf, -745.2, 709.8}, {}},
        {"tanh", {-inf, inf, 19.1, -20.0}, {}},
        {"atan", {-inf, inf, 1e200}, {}},
        {"pow 7", {0.0, -0.0, inf, -inf, 1e-50, -1e50, nan}, {}},
        {"pow -3.7", {0.0, -0.0, inf, -inf, 1e-110}, {}},
        {"pow -0.5", {0.0, -0.0, inf, -inf, nan}, {}},
    };
    // Each derivative row holds one constant across all columns: 0.3, −1.7, +0 and −0 for a, and
    // 0.7, −0.4, +0 and −0 for b.
    const Col a_rows = {0.3, -1.7, 0.0, -0.0};
    const Col b_rows = {0.7, -0.4, 0.0, -0.0};
    // One value row plus the four derivative rows.
    const std::uint64_t rows = 5;
    for (const Ends& e : ends) {
        SCOPED_TRACE(e.name);
        const NodeCase& c = node_case(e.name);
        const std::size_t m = e.a.size();
        // Cases with no divisor get b = 1.3 at every point, which only div reads.
        Col a = e.a, b = e.b.empty() ? Col(m, 1.3) : e.b;
        for (std::size_t k = 0; k + 1 < rows; ++k) {
            a.insert(a.end(), m, a_rows[k]);
            b.insert(b.end(), m, b_rows[k]);
        }
        const std::vector<double> got = eval_node(c, a, b, rows);
        ASSERT_EQ(got.size(), rows * m);
        for (std::size_t j = 0; j < m; ++j) {
            SCOPED_TRACE("at " + std::to_string(e.a[j]));
            // Uses the same references as the interior test, so the formulas must hold even where
            // they give ±∞ or NaN.
            const Col want = c.ref(column(a, m, j), column(b, m, j), m % 2 == 1 && j == m - 1);
            expect_same(column(got, m, j), want);
        }
    }

    // (value, then the four derivative rows of a_rows), one column each.
    struct Stated {
        const char* name;
        double x;
        Col want;
    };
    // At inv of +0, r = ∞, so the rows are −(∞·0.3) = −∞, −(∞·−1.7) = ∞ and −(∞·±0) = NaN. sqrt at
    // −0 keeps −0 as its value, and 0.3/(−0 + −0) = −∞.
    const Stated stated[] = {
        {"acosh", 1.0, {0.0, inf, -inf, nan, nan}},
        {"acosh", below1, {nan, nan, nan, nan, nan}},
        {"acosh", -1.0, {nan, inf, -inf, nan, nan}},
        {"sqrt", 0.0, {0.0, inf, -inf, nan, nan}},
        {"sqrt", -0.0, {-0.0, -inf, inf, nan, nan}},
        {"sqrt", inf, {inf, 0.0, -0.0, 0.0, -0.0}},
        {"ln", 0.0, {-inf, inf, -inf, nan, nan}},
        {"ln", -0.0, {-inf, -inf, inf, nan, nan}},
        {"ln", 1.0, {0.0, 0.3, -1.7, 0.0, -0.0}},
        {"log", 0.0, {-inf, inf, -inf, nan, nan}},
        {"log", -0.0, {-inf, -inf, inf, nan, nan}},
        {"inv", 0.0, {inf, -inf, inf, nan, nan}},
        {"inv", -0.0, {-inf, -inf, inf, nan, nan}},
        {"inv", -inf, {-0.0, -0.0, 0.0, -0.0, 0.0}},
        {"asin", 1.0, {std::asin(1.0), inf, -inf, nan, nan}},
        {"asin", -1.0, {std::asin(-1.0), inf, -inf, nan, nan}},
        {"asin", -0.0, {-0.0, 0.3, -1.7, 0.0, -0.0}},
        {"acos", 1.0, {0.0, -inf, inf, nan, nan}},
        {"acos", -1.0, {std::acos(-1.0), -inf, inf, nan, nan}},
        {"atanh", 1.0, {inf, inf, -inf, nan, nan}},
        {"atanh", -1.0, {-inf, inf, -inf, nan, nan}},
        {"atanh", -0.0, {-0.0, 0.3, -1.7, 0.0, -0.0}},
        {"atanh",
         above1,
         {nan, -0.3 / (above1 * above1 - 1.0), 1.7 / (above1 * above1 - 1.0), -0.0, 0.0}},
        {"asinh", -inf, {-inf, 0.0, -0.0, 0.0, -0.0}},
        {"exp", -inf, {0.0, 0.0, -0.0, 0.0, -0.0}},
        {"tanh", -inf, {-1.0, 0.0, -0.0, 0.0, -0.0}},
        {"pow -0.5", 0.0, {1.0, 0.0, 0.0, 0.0, 0.0}},
        {"pow -0.5", inf, {1.0, 0.0, 0.0, 0.0, 0.0}},
        {"pow -0.5", nan, {1.0, 0.0, 0.0, 0.0, 0.0}},
    };
    for (const Stated& st : stated) {
        SCOPED_TRACE(std::string(st.name) + " at " + std::to_string(st.x));
        // Each stated point is a single column: a is x followed by a_rows, and b is five ones.
        Col a{st.x};
        a.insert(a.end(), a_rows.begin(), a_rows.end());
        expect_same(eval_node(node_case(st.name), a, Col(rows, 1.0), rows), st.want);
    }
}

TEST(Arena, PushesReturnTheirNodeIndex) {
    Arena t;
    // Indices follow push order from 0.
    EXPECT_EQ(t.new_var(), 0u);
    EXPECT_EQ(t.new_var(), 1u);
    EXPECT_EQ(t.new_cst(2.5), 2u);
    // rev_div_f64 pushes two nodes, the reciprocal of its operand at 3 and the constant multiple
    // of that at 4, and returns 4.
    EXPECT_EQ(t.rev_div_f64(2.0, 0), 4u);
    EXPECT_EQ(t.size(), 5u);
    EXPECT_EQ(t.ops[3].kind, OpKind::Unary);
    EXPECT_EQ(t.ops[3].a, 0u);
    EXPECT_EQ(t.ops[4].kind, OpKind::WithConst);
    EXPECT_EQ(t.ops[4].a, 3u);
    EXPECT_EQ(t.ops[4].b.c, 2.0);
    EXPECT_EQ(t.sin(4), 5u);
    EXPECT_EQ(t.ops.size(), t.nodes.size());

    // A variable holds no data until set_input gives the tape a shape, while a constant holds its
    // single value from the push.
    EXPECT_EQ(t.nodes[0].data.size(), 0u);
    EXPECT_EQ(t.nodes[2].rows, 1u);
    EXPECT_EQ(t.nodes[2].data, std::vector<double>{2.5});
    EXPECT_EQ(t.ops[2].kind, OpKind::Leaf);

    // div_f64 stores the reciprocal of its divisor, so 4 becomes 0.25 and ±0 become ±∞. pow stores
    // its exponent unrounded, and the truncation shows only when the node is evaluated.
    EXPECT_EQ(t.ops[t.div_f64(0, 4.0)].b.c, 0.25);
    EXPECT_EQ(t.ops[t.div_f64(0, 0.0)].b.c, inf);
    EXPECT_EQ(t.ops[t.div_f64(0, -0.0)].b.c, -inf);
    EXPECT_EQ(t.ops[t.pow(0, 2.7)].b.c, 2.7);
}

// Every push checks its operands first and appends nothing when one names no earlier node.
TEST(Arena, PushRefusesOperandsBeyondTheTape) {
    struct Case {
        const char* what;
        std::function<std::uint64_t(Arena&)> push;
        const char* text;
    };
    // Binary pushes name their operands arg0 and arg1, the others arg. The all-ones index shows
    // the full unsigned value printed in the text.
    const Case cases[] = {
        {"add", [](Arena& t) { return t.add(0, 2); },
         "argument 'arg1': node index 2 is out of range for an arena of 2 nodes"},
        {"mul", [](Arena& t) { return t.mul(5, 0); },
         "argument 'arg0': node index 5 is out of range for an arena of 2 nodes"},
        {"sin", [](Arena& t) { return t.sin(~std::uint64_t{0}); },
         "argument 'arg': node index 18446744073709551615 is out of range for an arena of 2 "
         "nodes"},
        {"pow", [](Arena& t) { return t.pow(2, 2.0); },
         "argument 'arg': node index 2 is out of range for an arena of 2 nodes"},
        {"rev_sub_f64", [](Arena& t) { return t.rev_sub_f64(1.0, 3); },
         "argument 'arg': node index 3 is out of range for an arena of 2 nodes"},
        {"rev_div_f64", [](Arena& t) { return t.rev_div_f64(1.0, 2); },
         "argument 'arg': node index 2 is out of range for an arena of 2 nodes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Arena t;
        t.new_var();
        t.new_var();
        try {
            // The push must throw before appending anything, so the size checks after the try hold
            // whichever branch ran.
            c.push(t);
            ADD_FAILURE() << "push accepted";
        } catch (const OperandError& e) {
            EXPECT_EQ(e.text(), c.text);
            // len() matches the node count named in the text, 2.
            EXPECT_EQ(e.len(), 2u);
        }
        EXPECT_EQ(t.nodes.size(), 2u);
        EXPECT_EQ(t.ops.size(), 2u);
    }
    Arena empty;
    // With no nodes, even index 0 is refused.
    EXPECT_THROW(empty.neg(0), OperandError);
    EXPECT_EQ(empty.size(), 0u);
}

TEST(Arena, EvaluatesExpressionsInXAndY) {
    Arena t;
    const auto x = t.new_var(), y = t.new_var();
    const auto d = t.sub(x, y);
    const auto one_minus = t.rev_sub_f64(1.0, x);
    const auto minus_one = t.sub_f64(x, 1.0);
    const auto third = t.div_f64(x, 3.0);
    // Dividing by 0 multiplies by the stored ∞: 0·∞ is NaN, while 2·∞ and 3·∞ are ∞.
    const auto by_zero = t.div_f64(x, 0.0);
    const auto two_over = t.rev_div_f64(2.0, x);
    const auto c = t.new_cst(4.5);
    // A third variable that neither input reaches. It evaluates to zeros at every point.
    const auto z = t.new_var();
    eval_at(t, {0.0, 2.0, 3.0}, {1.0, 5.0, -1.0}, 1);
    expect_same(t.nodes[d].data, {-1, -3, 4});
    expect_same(t.nodes[one_minus].data, {1, -1, -2});
    expect_same(t.nodes[minus_one].data, {-1, 1, 2});
    // x/3 multiplies by the stored 1/3, hence 2·(1/3) rather than 2/3.
    expect_same(t.nodes[third].data, {0, 2 * (1.0 / 3.0), 3 * (1.0 / 3.0)});
    expect_same(t.nodes[by_zero].data, {nan, inf, inf});
    // two_over − 1 is the reciprocal node that rev_div_f64 pushed before the scaling.
    expect_same(t.nodes[two_over - 1].data, {inf, 0.5, 1.0 / 3.0});
    expect_same(t.nodes[two_over].data, {inf, 1, 2 * (1.0 / 3.0)});
    expect_same(t.nodes[c].data, {4.5, 4.5, 4.5});
    expect_same(t.nodes[z].data, {0, 0, 0});

    // Another shape: every constant fills all points again.
    eval_at(t, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}, 1);
    expect_same(t.nodes[c].data, std::vector<double>(6, 4.5));
    expect_same(t.nodes[d].data, {1, 2, 3, 4, 5, 6});
}

TEST(Arena, DerivativeRowsFollowTheSeeds) {
    Arena t;
    const auto x = t.new_var(), y = t.new_var();
    const auto c = t.new_cst(2.0);
    const auto z = t.new_var();
    // f = sin(x·y) + exp(x) / y − 2·x^3
    const auto f = t.sub(t.add(t.sin(t.mul(x, y)), t.div(t.exp(x), y)), t.mul(c, t.pow(x, 3.0)));
    const auto scaled = t.div_f64(f, 4.0);
    const std::vector<double> xs = {0.3, -1.2, 2.0}, ys = {1.5, 0.7, -2.5};
    // With three rows, entries 0–2 hold values, 3–5 ∂/∂x and 6–8 ∂/∂y, one column per point.
    eval_at(t, xs, ys, 3);
    for (std::size_t j = 0; j < 3; ++j) {
        const double px = xs[j], py = ys[j];
        const Dym& n = t.nodes[f];
        const double val = std::sin(px * py) + std::exp(px) / py - 2 * px * px * px;
        const double fx = std::cos(px * py) * py + std::exp(px) / py - 6 * px * px;
        const double fy = std::cos(px * py) * px - std::exp(px) / (py * py);
        EXPECT_NEAR(n.data[j], val, 1e-14 * std::max(1.0, std::fabs(val)));
        EXPECT_NEAR(n.data[3 + j], fx, 1e-13 * std::max(1.0, std::fabs(fx)));
        EXPECT_NEAR(n.data[6 + j], fy, 1e-13 * std::max(1.0, std::fabs(fy)));
        // Dividing by 4 stores 0.25, so every row of scaled is exactly the matching row of f times
        // 0.25.
        for (std::size_t r = 0; r < 3; ++r)
            EXPECT_EQ(t.nodes[scaled].data[3 * r + j], n.data[3 * r + j] * 0.25);
        // x carries seed 1 in its own row and 0 in y's. The constant and the unseeded z have zero
        // derivative rows.
        expect_same({t.nodes[x].data[j], t.nodes[x].data[3 + j], t.nodes[x].data[6 + j]},
                    {px, 1, 0});
        expect_same({t.nodes[c].data[j], t.nodes[c].data[3 + j], t.nodes[c].data[6 + j]},
                    {2, 0, 0});
        expect_same({t.nodes[z].data[j], t.nodes[z].data[3 + j], t.nodes[z].data[6 + j]},
                    {0, 0, 0});
    }

    // Values only: row 0 is the same.
    Arena u = t;
    const Dym with_rows = t.nodes[f];
    eval_at(u, xs, ys, 1);
    ASSERT_EQ(u.nodes[f].data.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(u.nodes[f].data[j], with_rows.data[j]);
}

TEST(Arena, InputsOverwriteWhateverNodesZeroAndOneWere) {
    Arena t;
    // Here node 0 is a constant and node 1 a sin node, not variables.
    const auto c = t.new_cst(9.0);
    const auto s = t.sin(c);
    const auto sum = t.add(c, s);
    t.set_input(0, InputView{std::vector<double>{0.5}.data(), 1, 0, 1});
    const double y = 3.0;
    t.set_input(1, InputView{&y, 1, 0, 1});
    // set_input writes node 1's data directly, before any evaluation.
    EXPECT_EQ(t.nodes[s].data[0], 3.0);
    // After eval, node 0 keeps the input instead of its constant, while node 1 is recomputed from
    // its operation as the sine of the new node 0.
    t.eval();
    EXPECT_EQ(t.nodes[c].data[0], 0.5);
    EXPECT_EQ(t.nodes[s].data[0], std::sin(0.5));
    EXPECT_EQ(t.nodes[sum].data[0], 0.5 + std::sin(0.5));
}

TEST(Arena, SetInputOnTooShortTapesFails) {
    const double x = 1.0;
    const InputView view{&x, 1, 0, 1};
    // An empty arena accepts input 0 and takes its shape, one row by one column, but input 1 fails
    // with a bounds message.
    Arena empty;
    empty.set_input(0, view);
    EXPECT_EQ(empty.rows, 1u);
    EXPECT_EQ(empty.cols, 1u);
    EXPECT_EQ(failure_text([&] { empty.set_input(1, view); }),
              "index out of bounds: the len is 0 but the index is 1");

    Arena one;
    one.new_var();
    one.set_input(0, view);
    EXPECT_EQ(failure_text([&] { one.set_input(1, view); }),
              "index out of bounds: the len is 1 but the index is 1");
}

TEST(Arena, SameShapeTouchesOnlyTheInputNode) {
    Arena t;
    const auto x = t.new_var(), y = t.new_var();
    t.add(x, y);
    // After one evaluation, input 0 is set again with the same shape. Node 0 changes, node 1
    // stays, and node 2 keeps 1+3 and 2+4 until the next eval.
    eval_at(t, {1, 2}, {3, 4}, 1);
    const std::vector<double> nx = {5, 6};
    t.set_input(0, InputView{nx.data(), 2, 0, 1});
    expect_same(t.nodes[0].data, {5, 6});
    expect_same(t.nodes[1].data, {3, 4});
    expect_same(t.nodes[2].data, {4, 6});
}

// A node appended to a tape that has been evaluated gets the common shape at the next input.
TEST(Arena, PushAfterEvaluationJoinsTheNextEvaluation) {
    Arena t;
    const auto x = t.new_var();
    t.new_var();
    eval_at(t, {1, 2, 3}, {0, 0, 0}, 1);
    // Nodes pushed after an evaluation get the three-point shape at the next eval_at like every
    // other node.
    const auto n = t.mul_f64(x, 2.0);
    const auto c = t.new_cst(1.5);
    eval_at(t, {1, 2, 3}, {0, 0, 0}, 1);
    expect_same(t.nodes[n].data, {2, 4, 6});
    expect_same(t.nodes[c].data, {1.5, 1.5, 1.5});
}

TEST(ExMat, CopiesAreIndependentAndOutputsAreChecked) {
    Arena script;
    const auto x = script.new_var(), y = script.new_var();
    const auto f = script.mul(x, y);
    // The list names f, x and index 7, beyond the three-node arena. make_exmat accepts it, and the
    // failure comes only when output(2) is read.
    ExMat m = make_exmat(script, {f, x, 7});
    EXPECT_EQ(m.ones[0], 1u);
    EXPECT_EQ(m.ones[1], 1u);
    // Pushing onto script afterwards leaves m's arena at three nodes, so m holds an arena of its
    // own.
    script.neg(f);
    EXPECT_EQ(m.arena.size(), 3u);

    // Evaluating the copy leaves m's node f empty, so the two ExMat objects share no node data.
    ExMat copy = m;
    eval_at(copy.arena, {2, 3}, {5, 7}, 1);
    expect_same(copy.output(0).data, {10, 21});
    expect_same(copy.output(1).data, {2, 3});
    EXPECT_EQ(m.arena.nodes[f].data.size(), 0u);
    // output(2) looks up node 7 in a three-node arena, and output(3) looks past the three-entry
    // list. Both fail with a bounds message.
    EXPECT_EQ(failure_text([&] { copy.output(2); }),
              "index out of bounds: the len is 3 but the index is 7");
    EXPECT_EQ(failure_text([&] { copy.output(3); }),
              "index out of bounds: the len is 3 but the index is 3");
    // With an empty list, even output(0) fails.
    const ExMat none = make_exmat(script, {});
    EXPECT_EQ(failure_text([&] { none.output(0); }),
              "index out of bounds: the len is 0 but the index is 0");
}

} // namespace
} // namespace tarvolix
