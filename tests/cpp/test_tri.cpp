// Uniform triangle elements: the basis walk with its local numbering, the element system with
// condensation, coefficient recovery, sampling and the squared error.

#include "elems/tri_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"

using namespace tarvolix;
using tri_detail::boundary_count;
using tri_detail::function_count;
using tri_detail::interior_count;

namespace {

// Calls f once per degree in the pack, in the pack's order. Each call gets a
// std::integral_constant, so the lambda can read P as a constant expression and use it as a
// template argument for QuadRule, TriBasis and the kernels.
template <class F, int... Ps>
void for_degrees(std::integer_sequence<int, Ps...>, F&& f) {
    (f(std::integral_constant<int, Ps>{}), ...);
}
using AllDegrees = std::integer_sequence<int, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20>;

using testing_checks::failure_text;

// Compares the raw 64-bit patterns rather than using ==. Then 0.0 and −0.0 count as different, and
// equal NaN patterns count as equal. A difference in length fails before any element is read.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
}

// With the identity inverse Jacobian the physical gradients equal the reference ones.
const std::array<double, 4> identity_jinv{1.0, 0.0, 0.0, 1.0};

template <int P>
std::vector<std::int32_t> walk_numbers() {
    constexpr std::size_t Q = QuadRule<P>::Q;
    auto b = TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, identity_jinv);
    std::vector<std::int32_t> out;
    while (auto it = b.next()) out.push_back(it->index);
    return out;
}

} // namespace

// The walk runs over i = 0…P on the outside and j = 0…P − i inside. At P = 2 the pairs (0,0),
// (0,1), (0,2), (1,0), (1,1), (2,0) get 0, 3, 1, 4, 5, 2. So vertex numbers 0, 1 and 2 sit at
// (0,0), (0,P) and (P,0), and edge numbers follow from 3. At P = 3 the only interior pair, (1,1),
// gets −1.
TEST(TriBasis, LocalNumbersOfLowDegrees) {
    EXPECT_EQ(walk_numbers<1>(), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(walk_numbers<2>(), (std::vector<std::int32_t>{0, 3, 1, 4, 5, 2}));
    EXPECT_EQ(walk_numbers<3>(), (std::vector<std::int32_t>{0, 3, 4, 1, 5, -1, 7, 6, 8, 2}));
}

// Every degree: each boundary number 0 … 3p − 1 and interior number −1 … −ni once; the values
// sum to one and the gradients to zero at every point; the values form walks the same values.
TEST(TriBasis, EveryDegreeCoversItsNumbersAndSumsToOne) {
    // The inverse Jacobian is deliberately not symmetric, so a swap of its off-diagonal entries in
    // the chain rule would change the gradient sums' scale and show up.
    for_degrees(AllDegrees{}, [](auto pc) {
        constexpr int P = decltype(pc)::value;
        constexpr std::size_t Q = QuadRule<P>::Q;
        SCOPED_TRACE(P);
        const std::array<double, 4> jinv{1.7, -0.4, 0.3, 2.2};
        auto b = TriBasis<Q>::make(P, QuadRule<P>::X, QuadRule<P>::T, jinv);
        // The value-only walk has to give the same local numbers, in the same order and with
        // identical bits, as the walk that also builds gradients.
        auto bv = TriBasis<Q>::new_values(P, QuadRule<P>::X, QuadRule<P>::T);
        std::vector<double> sum(Q, 0.0), gx(Q, 0.0), gy(Q, 0.0), gmag(Q, 0.0);
        // A multiset rather than a set, so a number yielded twice leaves an extra count and the
        // comparison with the expected numbers fails.
        std::multiset<std::int32_t> seen;
        while (auto it = b.next()) {
            auto iv = bv.next();
            ASSERT_TRUE(iv.has_value());
            EXPECT_EQ(iv->index, it->index);
            for (std::size_t q = 0; q < Q; ++q) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(iv->value[q]),
                          std::bit_cast<std::uint64_t>(it->value[q]));
                sum[q] += it->value[q];
                gx[q] += it->grad.x[q];
                gy[q] += it->grad.y[q];
                // Sums the gradient magnitudes at each point, to scale the tolerance on the
                // cancelling gradient sums.
                gmag[q] += std::fabs(it->grad.x[q]) + std::fabs(it->grad.y[q]);
            }
            seen.insert(it->index);
        }
        EXPECT_FALSE(bv.next().has_value());
        EXPECT_FALSE(b.next().has_value()); // stays exhausted
        std::multiset<std::int32_t> expect;
        // 3P boundary numbers 0…3P − 1, then −1…−interior_count(P). For P = 3 that is nine
        // boundary numbers and −1.
        for (int k = 0; k < 3 * P; ++k) expect.insert(k);
        for (int k = 1; k <= int(interior_count(P)); ++k) expect.insert(-k);
        EXPECT_EQ(seen, expect);
        // Near vertex 2 (X → 1) and the edge T → 1 the recurrence and the chain rule through
        // t = η/(1 − ξ) cancel terms of size 1/((1 − X)(1 − T)); the sums are as good as that.
        for (std::size_t q = 0; q < Q; ++q) {
            const double tol =
                1e-13 * gmag[q] / ((1.0 - QuadRule<P>::X[q]) * (1.0 - QuadRule<P>::T[q]));
            // The partition-of-unity tolerance grows with the degree; for example it is 2e-12 at P
            // = 20.
            EXPECT_NEAR(sum[q], 1.0, 1e-13 * P);
            EXPECT_NEAR(gx[q], 0.0, tol);
            EXPECT_NEAR(gy[q], 0.0, tol);
        }
    });
}

// Uses three rule points for degree one, matching the TriBasis<3> lanes.
TEST(TriBasis, DegreeOneIsBarycentric) {
    const std::array<double, 4> j{0.5, -1.25, 2.0, 0.75};
    auto b = TriBasis<3>::make(1, QuadRule<1>::X, QuadRule<1>::T, j);
    const auto& X = QuadRule<1>::X;
    const auto& T = QuadRule<1>::T;
    // The expected gradients treat jinv as (∂ξ/∂x, ∂ξ/∂y, ∂η/∂x, ∂η/∂y). Function 2 is ξ, function
    // 1 is η and function 0 is 1 − ξ − η, whose gradient is minus the sum of the other two.
    const double expect_grad[3][2] = {{-(j[0] + j[2]), -(j[1] + j[3])}, {j[2], j[3]}, {j[0], j[1]}};
    for (int k = 0; k < 3; ++k) {
        auto it = b.next();
        ASSERT_TRUE(it.has_value());
        ASSERT_EQ(it->index, k);
        for (std::size_t q = 0; q < 3; ++q) {
            // Collapsed coordinates: ξ = X and η = (1 − X)·T. So λ0 = (1 − X)(1 − T), λ1 = (1 −
            // X)·T and λ2 = X, in local numbers 0, 1 and 2.
            const double v[3] = {(1 - X[q]) * (1 - T[q]), (1 - X[q]) * T[q], X[q]};
            EXPECT_NEAR(it->value[q], v[k], 1e-15);
            EXPECT_NEAR(it->grad.x[q], expect_grad[k][0], 1e-14);
            EXPECT_NEAR(it->grad.y[q], expect_grad[k][1], 1e-14);
        }
    }
}

// On the edge X = 0 only row 0 survives, as B(p, j)(T); on T = 0 only j = 0, as B(p, i)(X).
TEST(TriBasis, EdgePointsGiveUnivariateBernstein) {
    constexpr int P = 4;
    const std::vector<double> zero(4, 0.0), c{0.1, 0.35, 0.6, 0.9};
    // Univariate Bernstein polynomial C(n, k)·x^k·(1 − x)^(n − k). The binomial coefficient is
    // built up by a running product; for n = 4 and k = 2 that is 1·4/1 = 4, then 4·3/2 = 6.
    auto binom = [](int n, int k, double x) {
        double b = 1.0;
        for (int i = 0; i < k; ++i) b = b * (n - i) / (i + 1);
        return b * std::pow(x, k) * std::pow(1 - x, n - k);
    };
    // on_x puts every point on X = 0 with T taken from c. Otherwise the points lie on T = 0 with X
    // from c.
    for (bool on_x : {true, false}) {
        auto b = TriBasisValues<4>::make(P, on_x ? zero : c, on_x ? c : zero);
        // The loops follow the walk order, so each item yielded lines up with its (i, j); at P = 4
        // that makes 15 items.
        for (int i = 0; i <= P; ++i)
            for (int j = 0; j <= P - i; ++j) {
                auto it = b.next();
                ASSERT_TRUE(it.has_value());
                for (std::size_t q = 0; q < 4; ++q) {
                    const double expect = on_x ? (i == 0 ? binom(P, j, c[q]) : 0.0)
                                               : (j == 0 ? binom(P, i, c[q]) : 0.0);
                    EXPECT_NEAR(it->value[q], expect, 1e-15);
                }
            }
    }
}

// Two points against three lanes, in either argument position, must stop the construction.
// rfind(…, 0) == 0 checks that the failure text starts with the message.
TEST(TriBasis, WrongLengthStopsBeforeAnyItem) {
    const std::vector<double> short_run(2, 0.5), good(3, 0.25);
    for (const auto& [x, t] : {std::pair{short_run, good}, std::pair{good, short_run}}) {
        EXPECT_EQ(failure_text([&] {
                      TriBasis<3>::make(1, x, t, identity_jinv);
                  }).rfind("wrong length!", 0),
                  0u);
        EXPECT_EQ(failure_text([&] { TriBasisValues<3>::make(1, x, t); }).rfind("wrong length!", 0),
                  0u);
    }
}

namespace {

/// u = (a + b·x + c·y)^p + x·y (the product only from p = 2) and the tape of −c·Δu for it.
struct Poly {
    // A polynomial of total degree p plus x·y, which has degree 2 and so stays inside the degree-p
    // space only from p = 2. That is why eval drops it below p = 2.
    double a = 0.3, b = 0.5, c = -0.7;
    int p;
    double eval(double x, double y) const {
        return std::pow(a + b * x + c * y, p) + (p >= 2 ? x * y : 0.0);
    }
};

// Δ(a + b·x + c·y)^p = p(p − 1)(b² + c²)·lin^(p − 2), and Δ(x·y) = 0. For p = 2 and cst = 1.3 the
// source is the constant −1.3·2·(0.25 + 0.49) = −1.924.
ExMat source_tape(const Poly& u, double cst) {
    Arena ar;
    const auto x = ar.new_var();
    const auto y = ar.new_var();
    const double scale = -cst * u.p * (u.p - 1) * (u.b * u.b + u.c * u.c);
    auto lin = ar.add(ar.add_f64(ar.mul_f64(x, u.b), u.a), ar.mul_f64(y, u.c));
    // Clamping the exponent at zero keeps the power defined for p = 1. There the multiplier 0
    // makes the source vanish, as the Laplacian of a linear function does.
    auto f = ar.mul_f64(ar.pow(lin, double(std::max(u.p - 2, 0))), u.p >= 2 ? scale : 0.0);
    return make_exmat(std::move(ar), {f});
}

// Builds the same function as Poly::eval, for the squared error. The x·y term is multiplied by 0
// below p = 2 so that the tape keeps one shape.
ExMat value_tape(const Poly& u) {
    Arena ar;
    const auto x = ar.new_var();
    const auto y = ar.new_var();
    auto lin = ar.add(ar.add_f64(ar.mul_f64(x, u.b), u.a), ar.mul_f64(y, u.c));
    auto v = ar.add(ar.pow(lin, double(u.p)), ar.mul_f64(ar.mul(x, y), u.p >= 2 ? 1.0 : 0.0));
    return make_exmat(std::move(ar), {v});
}

// Declares two variables so that the tape takes (x, y) like the other tapes; only x enters,
// multiplied by zero, so the output is v.
ExMat constant_tape(double v) {
    Arena ar;
    const auto x = ar.new_var();
    ar.new_var();
    return make_exmat(std::move(ar), {ar.add_f64(ar.mul_f64(x, 0.0), v)});
}

// One free run starting at dof 0 that covers all 3p boundary numbers, so recovery reads x[0…3p −
// 1] and never reads the fixed values.
TriElem make_elem(std::array<double, 6> coords, int p) {
    TriElem e;
    e.coords = coords;
    e.runs = {DofRun{0, 3 * p}};
    return e;
}

/// Coefficients of u in the element basis, by the projection with the degree's own rule
/// (exact: the products are of degree 2p): boundary ones by local number, then interior ones.
template <int P>
std::pair<std::vector<double>, std::vector<double>> coefficients_of(const Poly& u,
                                                                    const TriElem& el) {
    // Fits u by a mass-matrix projection. The mass matrix and the load are summed over the
    // degree's rule, the dense system is solved, and the solution is scattered by local number.
    constexpr std::size_t Q = QuadRule<P>::Q, NF = function_count(P);
    auto b = TriBasis<Q>::new_values(P, QuadRule<P>::X, QuadRule<P>::T);
    std::vector<std::vector<double>> phi;
    std::vector<std::int32_t> idx;
    while (auto it = b.next()) {
        phi.emplace_back(it->value.lanes, it->value.lanes + Q);
        idx.push_back(it->index);
    }
    const auto& c = el.coords;
    std::vector<double> m(NF * NF, 0.0), r(NF, 0.0);
    for (std::size_t q = 0; q < Q; ++q) {
        const double X = QuadRule<P>::X[q], T = QuadRule<P>::T[q], w = QuadRule<P>::W[q];
        // Barycentric weights of the rule point. Combining the vertex coordinates with them gives
        // the physical point where u is evaluated.
        const double l0 = (1 - X) * (1 - T), l1 = (1 - X) * T, l2 = X;
        const double uq =
            u.eval(l0 * c[0] + l1 * c[2] + l2 * c[4], l0 * c[1] + l1 * c[3] + l2 * c[5]);
        for (std::size_t i = 0; i < NF; ++i) {
            r[i] += w * phi[i][q] * uq;
            for (std::size_t j = 0; j < NF; ++j) m[i * NF + j] += w * phi[i][q] * phi[j][q];
        }
    }
    // Each column swaps in the row with the largest magnitude at or below the diagonal before
    // eliminating below it, so no division uses a small pivot that a larger entry could replace.
    for (std::size_t k = 0; k < NF; ++k) { // Gaussian elimination, partial pivoting
        std::size_t piv = k;
        for (std::size_t i = k + 1; i < NF; ++i)
            if (std::fabs(m[i * NF + k]) > std::fabs(m[piv * NF + k])) piv = i;
        for (std::size_t j = 0; j < NF; ++j) std::swap(m[k * NF + j], m[piv * NF + j]);
        std::swap(r[k], r[piv]);
        for (std::size_t i = k + 1; i < NF; ++i) {
            const double f = m[i * NF + k] / m[k * NF + k];
            for (std::size_t j = k; j < NF; ++j) m[i * NF + j] -= f * m[k * NF + j];
            r[i] -= f * r[k];
        }
    }
    std::vector<double> sol(NF);
    // Back substitution from the last row upward. The `k-- > 0` form visits NF − 1 down to 0
    // without wrapping the unsigned counter.
    for (std::size_t k = NF; k-- > 0;) {
        double s = r[k];
        for (std::size_t j = k + 1; j < NF; ++j) s -= m[k * NF + j] * sol[j];
        sol[k] = s / m[k * NF + k];
    }
    std::vector<double> ub(boundary_count(P)), ui(interior_count(P));
    for (std::size_t a = 0; a < NF; ++a)
        (idx[a] >= 0 ? ub[std::size_t(idx[a])] : ui[std::size_t(-idx[a] - 1)]) = sol[a];
    return {ub, ui};
}

/// The element blocks and loads before condensation.
template <int P>
void uncondensed(const TriElem& el, ElemMats& m, ElemVecs& v, double c, ExMat& tape) {
    eval_at_quad<P>(el.coords, tape);
    const double* f = tri_detail::source_row(tape.output(0), QuadRule<P>::Q);
    tri_detail::element_system<QuadRule<P>::Q>(tri_detail::uniform_table<P>(), QuadRule<P>::W,
                                               tri_detail::geometry(el.coords), boundary_count(P),
                                               interior_count(P), c, f, m, v);
}

// Counterclockwise triangle: (1.3 − 0.2)(1.1 − 0.1) − (0.5 − 0.2)(0.4 − 0.1) = 1.01 > 0, so its
// area is 0.505.
const std::array<double, 6> tri_a{0.2, 0.1, 1.3, 0.4, 0.5, 1.1};

} // namespace

// For P = 1, K_ij = c·area·∇λi·∇λj. For example ∇λ0·∇λ0 = 2 gives 1·(1/2)·2 = 1 before the factor
// 3, and ∇λ1·∇λ2 = 0 gives a zero entry. The sum of sizes checks that degree one leaves every
// interior block empty.
TEST(TriAssemble, DegreeOneMatchesHandStiffness) {
    // Right triangle (0,0), (1,0), (0,1): ∇λ = (−1,−1), (1,0), (0,1), area 1/2; c = 3.
    TriElem el = make_elem({0, 0, 1, 0, 0, 1}, 1);
    GroupForces forces;
    forces.emplace(0, constant_tape(0.0));
    ElemMats m;
    ElemVecs v;
    const double c[1] = {3.0};
    tri_assemble<1>(el, m, v, std::span<const double, 1>(c), forces);
    const double k[9] = {1, -0.5, -0.5, -0.5, 0.5, 0, -0.5, 0, 0.5};
    ASSERT_EQ(m.k_bb.rows, 3u);
    ASSERT_EQ(m.k_bb.cols, 3u);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.k_bb.data[i], 3.0 * k[i], 1e-14);
    EXPECT_EQ(v.f_b.data, std::vector<double>(3, 0.0));
    EXPECT_EQ(m.k_ii.rows * m.k_ii.cols + m.k_bi.cols + m.k_ib.rows + v.f_i.rows, 0u);
}

// The table kernels give the bits of the walk-per-row formulation, blocks and condensation
// included, and so do recovery and the squared error.
TEST(TriKernels, TableKernelsMatchWalkedKernelsBitForBit) {
    using Degrees = std::integer_sequence<int, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20>;
    for_degrees(Degrees{}, [](auto pc) {
        constexpr int P = decltype(pc)::value;
        SCOPED_TRACE(P);
        const Poly u{.p = P};
        TriElem el = make_elem({0.2, 0.1, 1.3, 0.4, 0.5, 1.1}, P);
        // The first three boundary dofs are free and read x[0…2]. The other 3P − 3 are prescribed
        // and read fixed[1…3P − 3], inside the 3P fixed entries.
        el.runs = {DofRun{0, 3}, DofRun{-1, 3 * P - 3}};
        el.group = 4;
        // Each kernel gets its own force map, and later its own value tape. Then neither kernel
        // can read tape values left behind by the other's evaluation.
        GroupForces fa, fb;
        fa.emplace(4, source_tape(u, 1.7));
        fb.emplace(4, source_tape(u, 1.7));
        const double c[1] = {1.7};
        ElemMats ma, mb;
        ElemVecs va, vb;
        tri_assemble<P>(el, ma, va, std::span<const double, 1>(c), fa);
        tri_assemble_walked<P>(el, mb, vb, std::span<const double, 1>(c), fb);
        EXPECT_TRUE(same_bits(ma.k_bb.data, mb.k_bb.data));
        EXPECT_TRUE(same_bits(ma.k_bi.data, mb.k_bi.data));
        EXPECT_TRUE(same_bits(ma.k_ib.data, mb.k_ib.data));
        EXPECT_TRUE(same_bits(ma.k_ii.data, mb.k_ii.data));
        EXPECT_TRUE(same_bits(va.f_b.data, vb.f_b.data));
        EXPECT_TRUE(same_bits(va.f_i.data, vb.f_i.data));

        std::vector<double> x = {0.25, -1.5, 2.0};
        std::vector<double> fixed(3 * P, 0.0);
        for (std::size_t k = 0; k < fixed.size(); ++k) fixed[k] = std::sin(double(k));
        TriElem ea = el, eb = el;
        tri_set_vals<P>(ea, x, fixed, std::span<const double, 1>(c), fa);
        tri_set_vals_walked<P>(eb, x, fixed, std::span<const double, 1>(c), fb);
        EXPECT_TRUE(same_bits(ea.u_b.data, eb.u_b.data));
        EXPECT_TRUE(same_bits(ea.u_i.data, eb.u_i.data));
        EXPECT_EQ(ea.u_i.rows, interior_count(P));
        EXPECT_EQ(ea.u_i.cols, 1u);

        ExMat ta = value_tape(u), tb = value_tape(u);
        // Both error kernels read the same coefficients from ea, so only the kernel differs.
        const double e1 = tri_err<P>(ea, ta), e2 = tri_err_walked<P>(ea, tb);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(e1), std::bit_cast<std::uint64_t>(e2));
    });
}

// Before condensation the rows sum to zero (constants lie in the null space) and the matrix is
// symmetric up to rounding; a second element of lower degree reuses the blocks with the right
// shapes.
TEST(TriAssemble, NullSpaceSymmetryAndReshape) {
    constexpr int P = 6;
    constexpr std::size_t nb = boundary_count(P), ni = interior_count(P);
    TriElem el = make_elem(tri_a, P);
    GroupForces forces;
    forces.emplace(0, constant_tape(0.0));
    ElemMats m;
    ElemVecs v;
    uncondensed<P>(el, m, v, 2.5, forces.at(0));
    // Views the four blocks as one (nb + ni)-square matrix. With P = 6 that means 18 boundary and
    // 10 interior rows. A row index below nb selects K_bb or K_bi, and one at or above nb selects
    // K_ib or K_ii.
    auto full = [&](std::size_t i, std::size_t j) {
        if (i < nb) return j < nb ? m.k_bb.data[i * nb + j] : m.k_bi.data[i * ni + j - nb];
        return j < nb ? m.k_ib.data[(i - nb) * nb + j] : m.k_ii.data[(i - nb) * ni + j - nb];
    };
    // The largest diagonal entry sets the scale of the relative tolerances, so they do not depend
    // on c or on the element's size.
    double scale = 0;
    for (std::size_t i = 0; i < nb + ni; ++i) scale = std::max(scale, std::fabs(full(i, i)));
    for (std::size_t i = 0; i < nb + ni; ++i) {
        double row = 0;
        for (std::size_t j = 0; j < nb + ni; ++j) {
            row += full(i, j);
            EXPECT_NEAR(full(i, j), full(j, i), 1e-13 * scale);
        }
        EXPECT_NEAR(row, 0.0, 1e-12 * scale);
    }
    EXPECT_EQ(v.f_b.data, std::vector<double>(nb, 0.0)); // zero source, zero load
    EXPECT_EQ(v.f_i.data, std::vector<double>(ni, 0.0));

    const double c[1] = {1.0};
    // Reuses the blocks filled at degree 6, first for degree 20 and then for degree 1. The final
    // shapes and data sizes show that nothing left by the larger degrees survives into the
    // degree-one blocks.
    tri_assemble<20>(make_elem(tri_a, 20), m, v, std::span<const double, 1>(c), forces);
    tri_assemble<1>(make_elem(tri_a, 1), m, v, std::span<const double, 1>(c), forces);
    const std::pair<std::uint64_t, std::uint64_t> shapes[] = {
        {m.k_bb.rows, m.k_bb.cols}, {m.k_bi.rows, m.k_bi.cols}, {m.k_ib.rows, m.k_ib.cols},
        {m.k_ii.rows, m.k_ii.cols}, {v.f_b.rows, v.f_b.cols},   {v.f_i.rows, v.f_i.cols}};
    const std::pair<std::uint64_t, std::uint64_t> expect[] = {{3, 3}, {3, 0}, {0, 3},
                                                              {0, 0}, {3, 1}, {0, 1}};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(shapes[k], expect[k]) << k;
    EXPECT_EQ(m.k_bb.data.size(), 9u);
    EXPECT_EQ(m.k_ii.data.size(), 0u);
}

// A polynomial of the element's degree on one element: condensation keeps the boundary
// equations of the full system, recovery completes the interior coefficients, and sampling and
// the squared error see the polynomial itself.
TEST(TriKernels, PolynomialIsReproducedOnOneElement) {
    using Degrees = std::integer_sequence<int, 1, 2, 3, 4, 6, 8>;
    for_degrees(Degrees{}, [](auto pc) {
        constexpr int P = decltype(pc)::value;
        constexpr std::size_t nb = boundary_count(P), ni = interior_count(P);
        SCOPED_TRACE(P);
        const double cst = 1.3;
        const double c[1] = {cst};
        const Poly u{.p = P};
        TriElem el = make_elem(tri_a, P);
        // Projected coefficients of u. They are exact for this degree, so they also satisfy the
        // element's interior equations.
        const auto [ub, ui] = coefficients_of<P>(u, el);
        GroupForces forces;
        forces.emplace(0, source_tape(u, cst));

        // Boundary residual of the full system with the true interior coefficients …
        ElemMats full;
        ElemVecs fv;
        uncondensed<P>(el, full, fv, cst, forces.at(0));
        // … equals that of the condensed one.
        ElemMats m;
        ElemVecs v;
        tri_assemble<P>(el, m, v, std::span<const double, 1>(c), forces);
        for (std::size_t i = 0; i < nb; ++i) {
            // rf is the full system's boundary residual K_bb·ub + K_bi·ui − f_b. rc is the
            // condensed K_bb·ub − f_b. They agree when ui solves the interior rows, which is what
            // condensation eliminates. mag scales the tolerance.
            double rf = -fv.f_b.data[i], rc = -v.f_b.data[i], mag = 0;
            for (std::size_t j = 0; j < nb; ++j) {
                rf += full.k_bb.data[i * nb + j] * ub[j];
                rc += m.k_bb.data[i * nb + j] * ub[j];
                mag = std::max(mag, std::fabs(full.k_bb.data[i * nb + j]));
            }
            for (std::size_t j = 0; j < ni; ++j) rf += full.k_bi.data[i * ni + j] * ui[j];
            EXPECT_NEAR(rc, rf, 1e-9 * std::max(mag, 1.0));
        }

        // The single free run covers every boundary dof, so the one-entry fixed vector is never
        // read. The boundary coefficients must come back exactly as given.
        tri_set_vals<P>(el, ub, std::vector<double>{0.0}, std::span<const double, 1>(c), forces);
        EXPECT_EQ(el.u_b.data, ub);
        ASSERT_EQ(el.u_i.data.size(), ni);
        for (std::size_t r = 0; r < ni; ++r) EXPECT_NEAR(el.u_i.data[r], ui[r], 1e-9);

        ExMat ref = value_tape(u);
        EXPECT_NEAR(tri_err<P>(el, ref), 0.0, 1e-20);

        // Reference (X, T) points inside the triangle. The sampled x and y are compared with the
        // same barycentric map that produced them.
        const std::vector<double> X{0.1, 0.25, 0.6, 0.3}, T{0.2, 0.5, 0.75, 0.9};
        const DispSamples s = tri_plot_disp<P>(el, X, T);
        ASSERT_EQ(s.u.data.size(), X.size());
        for (std::size_t k = 0; k < X.size(); ++k) {
            const double l0 = (1 - X[k]) * (1 - T[k]), l1 = (1 - X[k]) * T[k], l2 = X[k];
            const double px = l0 * tri_a[0] + l1 * tri_a[2] + l2 * tri_a[4];
            const double py = l0 * tri_a[1] + l1 * tri_a[3] + l2 * tri_a[5];
            EXPECT_NEAR(s.x.data[k], px, 1e-15);
            EXPECT_NEAR(s.y.data[k], py, 1e-15);
            EXPECT_NEAR(s.u.data[k], u.eval(px, py), 1e-10);
        }
    });
}

// Scaling c doubles the condensed K_bb. The condensed load f_b − K_bi·K_ii⁻¹·f_i keeps its value
// because the factor 2 cancels between K_bi and K_ii, and the source tape is the same in both
// calls.
TEST(TriKernels, DoublingTheConstantDoublesTheStiffnessOnly) {
    constexpr int P = 5;
    const Poly u{.p = P};
    TriElem el = make_elem(tri_a, P);
    GroupForces forces;
    forces.emplace(0, source_tape(u, 1.0));
    ElemMats m1, m2;
    ElemVecs v1, v2;
    const double c1[1] = {1.0}, c2[1] = {2.0};
    tri_assemble<P>(el, m1, v1, std::span<const double, 1>(c1), forces);
    tri_assemble<P>(el, m2, v2, std::span<const double, 1>(c2), forces);
    for (std::size_t k = 0; k < m1.k_bb.data.size(); ++k)
        EXPECT_NEAR(m2.k_bb.data[k], 2 * m1.k_bb.data[k], 1e-12);
    for (std::size_t k = 0; k < v1.f_b.data.size(); ++k)
        EXPECT_NEAR(v2.f_b.data[k], v1.f_b.data[k], 1e-12);
}

// Clockwise vertices give the same element up to the numbering: at p = 1 swapping vertices 1
// and 2 swaps rows and columns 1 and 2, and the squared error keeps its area factor.
TEST(TriKernels, ClockwiseTriangleGivesTheSameIntegrals) {
    GroupForces forces;
    forces.emplace(0, constant_tape(1.0));
    const double c[1] = {1.0};
    const std::array<double, 6> ccw = tri_a;
    const std::array<double, 6> cw{tri_a[0], tri_a[1], tri_a[4], tri_a[5], tri_a[2], tri_a[3]};
    ElemMats a, b;
    ElemVecs va, vb;
    tri_assemble<1>(make_elem(ccw, 1), a, va, std::span<const double, 1>(c), forces);
    tri_assemble<1>(make_elem(cw, 1), b, vb, std::span<const double, 1>(c), forces);
    const int perm[3] = {0, 2, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(vb.f_b.data[i], va.f_b.data[perm[i]], 1e-15);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(b.k_bb.data[i * 3 + j], a.k_bb.data[perm[i] * 3 + perm[j]], 1e-13);
    }
    TriElem e1 = make_elem(ccw, 1), e2 = make_elem(cw, 1);
    e1.u_b = e2.u_b = Dym{3, 1, {0.0, 0.0, 0.0}};
    ExMat t1 = constant_tape(2.0), t2 = constant_tape(2.0);
    // Zero coefficients against the constant 2 give 4·area for both orders, which needs the area's
    // absolute value.
    EXPECT_NEAR(tri_err<1>(e1, t1), tri_err<1>(e2, t2), 1e-15);
}

TEST(TriKernels, UndefinedGroupLeavesBlocksAndCoefficientsAlone) {
    GroupForces forces;
    forces.emplace(0, constant_tape(0.0));
    TriElem el = make_elem(tri_a, 3);
    el.group = 7;
    ElemMats m;
    ElemVecs v;
    m.k_bb = Dym{1, 1, {42.0}};
    const double c[1] = {1.0};
    EXPECT_EQ(
        failure_text([&] { tri_assemble<3>(el, m, v, std::span<const double, 1>(c), forces); }),
        "undefined group!");
    EXPECT_EQ(m.k_bb.data, std::vector<double>{42.0});

    el.u_b = Dym{1, 1, {5.0}};
    const std::vector<double> x(9, 1.0);
    EXPECT_EQ(failure_text([&] {
                  tri_set_vals<3>(el, x, std::vector<double>{0.0}, std::span<const double, 1>(c),
                                  forces);
              }),
              "undefined group!");
    EXPECT_EQ(el.u_b.data, std::vector<double>{5.0});

    // Degrees 1 and 2 only gather: no group is looked up.
    TriElem e2 = make_elem(tri_a, 2);
    e2.group = 7;
    e2.runs = {DofRun{0, 3}, DofRun{-2, 3}};
    // The first three dofs gather x[0…2] = 1. The run {−2, 3} gathers fixed[2], fixed[3] and
    // fixed[4] = 10, 11 and 12. interior_count(2) is zero, so u_i becomes 0 × 1.
    tri_set_vals<2>(e2, x, std::vector<double>{0, 0, 10, 11, 12}, std::span<const double, 1>(c),
                    forces);
    EXPECT_EQ(e2.u_b.data, (std::vector<double>{1, 1, 1, 10, 11, 12}));
    EXPECT_EQ(e2.u_i.rows, 0u);
    EXPECT_EQ(e2.u_i.cols, 1u);
}

// Bad indices end the call with a report instead of reading outside the vectors.
TEST(TriKernels, BadIndicesAreReported) {
    GroupForces forces;
    forces.emplace(0, constant_tape(0.0));
    const double c[1] = {1.0};
    const std::vector<double> x(3, 1.0), fixed{0.0, 1.0};
    TriElem el = make_elem(tri_a, 1);
    // Start 1 with count 3 reads x[1], x[2] and x[3], and the last of these is outside the three
    // entries.
    el.runs = {DofRun{1, 3}};
    EXPECT_EQ(
        failure_text([&] { tri_set_vals<1>(el, x, fixed, std::span<const double, 1>(c), forces); }),
        "index out of bounds: the len is 3 but the index is 3");
    // The prescribed run {−1, 2} reads fixed[1] and fixed[2], which is one past the two fixed
    // values.
    el.runs = {DofRun{0, 2}, DofRun{-1, 2}};
    EXPECT_EQ(
        failure_text([&] { tri_set_vals<1>(el, x, fixed, std::span<const double, 1>(c), forces); }),
        "index out of bounds: the len is 2 but the index is 2");
    // Two dofs for a degree-one element that has three boundary numbers. Only some failure is
    // required, not a given text.
    el.runs = {DofRun{0, 2}};
    EXPECT_NE(
        failure_text([&] { tri_set_vals<1>(el, x, fixed, std::span<const double, 1>(c), forces); }),
        "");

    // Sampling and the error before any recovery: coefficient position 0 of empty data.
    TriElem fresh = make_elem(tri_a, 3);
    const std::vector<double> none;
    // A fresh element holds no coefficients. Even with zero sample points, sampling fails at the
    // first read of the empty data.
    EXPECT_EQ(failure_text([&] { tri_plot_disp<3>(fresh, none, none); }),
              "index out of bounds: the len is 0 but the index is 0");
    ExMat t = constant_tape(1.0);
    EXPECT_EQ(failure_text([&] { tri_err<3>(fresh, t); }),
              "index out of bounds: the len is 0 but the index is 0");
    // An empty output list names no node.
    ExMat no_out = constant_tape(1.0);
    // Clearing the nodes leaves no output for the error kernel to read. The coefficients are
    // filled first so that the failure comes from the tape.
    no_out.nodes.clear();
    fresh.u_b = Dym{9, 1, std::vector<double>(9, 0.0)};
    fresh.u_i = Dym{1, 1, {0.0}};
    EXPECT_NE(failure_text([&] { tri_err<3>(fresh, no_out); }), "");
}

// At X = 0.2 and T = 0.5 the weights are 0.4, 0.4 and 0.2, so u = 0.4 − 0.8 + 0.8 = 0.4.
TEST(TriPlotDisp, ReadOrderAndDegreeOneInterpolation) {
    // p = 1: linear interpolation of the vertex coefficients; n = 0 gives 1 × 0 rows.
    TriElem el = make_elem(tri_a, 1);
    el.u_b = Dym{3, 1, {1.0, -2.0, 4.0}};
    const std::vector<double> X{0.2, 0.5}, T{0.5, 0.25};
    DispSamples s = tri_plot_disp<1>(el, X, T);
    for (std::size_t k = 0; k < 2; ++k)
        EXPECT_NEAR(s.u.data[k],
                    1.0 * (1 - X[k]) * (1 - T[k]) - 2.0 * (1 - X[k]) * T[k] + 4.0 * X[k], 1e-15);
    s = tri_plot_disp<1>(el, {}, {});
    EXPECT_EQ(s.x.rows, 1u);
    EXPECT_EQ(s.x.cols, 0u);
    EXPECT_EQ(s.u.cols, 0u);

    // p = 3 with a single coefficient at local number 2 gives X³; at −1 the bubble 6·ξηλ0.
    TriElem e3 = make_elem(tri_a, 3);
    e3.u_b = Dym{9, 1, std::vector<double>(9, 0.0)};
    // Local number 2 is the vertex at X = 1 (walk pair (P, 0)), and at degree 3 its Bernstein
    // function is X³.
    e3.u_b.data[2] = 1.0;
    e3.u_i = Dym{1, 1, {0.0}};
    s = tri_plot_disp<3>(e3, X, T);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(s.u.data[k], std::pow(X[k], 3), 1e-15);
    e3.u_b.data[2] = 0.0;
    // Interior number −1 reads u_i[0], the one interior coefficient at degree 3.
    e3.u_i.data[0] = 1.0;
    s = tri_plot_disp<3>(e3, X, T);
    for (std::size_t k = 0; k < 2; ++k) {
        const double xi = X[k], eta = (1 - X[k]) * T[k];
        EXPECT_NEAR(s.u.data[k], 6 * xi * eta * (1 - xi - eta), 1e-15);
    }
}

TEST(TriErr, ZeroCoefficientsAndDegenerateElement) {
    TriElem el = make_elem(tri_a, 2);
    el.u_b = Dym{6, 1, std::vector<double>(6, 0.0)};
    el.u_i = Dym{0, 1, {}};
    ExMat t = constant_tape(3.0);
    const double area2 = std::fabs((tri_a[4] - tri_a[0]) * (tri_a[3] - tri_a[1]) -
                                   (tri_a[2] - tri_a[0]) * (tri_a[5] - tri_a[1]));
    // Zero coefficients against the reference 3 integrate 9 over the triangle: 1.01·0.5·9 = 4.545.
    EXPECT_NEAR(tri_err<2>(el, t), area2 * 0.5 * 9.0, 1e-13);
    // Collinear vertices give zero area, so the error is exactly zero rather than merely small.
    el.coords = {0, 0, 1, 1, 2, 2};
    EXPECT_EQ(tri_err<2>(el, t), 0.0);
}

// p = 3 has one interior function: its factor is the square root of the single entry. With a
// zero source and every boundary coefficient equal to a, recovery gives a inside as well.
TEST(TriKernels, SingleInteriorFunctionAndConstantRecovery) {
    GroupForces forces;
    forces.emplace(0, constant_tape(0.0));
    TriElem el = make_elem(tri_a, 3);
    ElemMats full, m;
    ElemVecs fv, v;
    uncondensed<3>(el, full, fv, 1.0, forces.at(0));
    const double c[1] = {1.0};
    tri_assemble<3>(el, m, v, std::span<const double, 1>(c), forces);
    ASSERT_EQ(m.k_ii.data.size(), 1u);
    // Requires exact equality, so the condensed block must hold the square root of the very entry
    // that the uncondensed assembly produces.
    EXPECT_EQ(m.k_ii.data[0], std::sqrt(full.k_ii.data[0]));

    for (int p : {3, 5}) {
        const double a = -0.375;
        TriElem e = make_elem(tri_a, p);
        // Every boundary dof gets a. Rows of the stiffness sum to zero, so with a zero source the
        // interior equations are solved by a inside too. At p = 5 that means six interior
        // coefficients.
        const std::vector<double> x(3 * p, a);
        // The degree is a template argument, so the runtime p chooses between two instantiations.
        if (p == 3)
            tri_set_vals<3>(e, x, std::vector<double>{0.0}, std::span<const double, 1>(c), forces);
        else
            tri_set_vals<5>(e, x, std::vector<double>{0.0}, std::span<const double, 1>(c), forces);
        ASSERT_EQ(e.u_i.data.size(), interior_count(p));
        for (double ui : e.u_i.data) EXPECT_NEAR(ui, a, 1e-13);
    }
}
