/*
 * Checks the element record that Elem::make builds. Its two degrees choose a tag and a uniform or
 * transition payload, and some degree pairs and boundary-dof counts are refused. Further tests
 * cover transition orientation, edge order, the run list that push_run builds, dof counts, and
 * dispatch from each tag to its kernels. Failures are observed as text through failure_text, which
 * runs a callable, keeps the internal failure's message and drops whatever the failing call
 * printed. The dispatch test walks every tag and builds the matching element. It then expects
 * either a working kernel or the "no … kernel" message, as kernel_compiled says.
 */
#include "elems/elem.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"

#include "lacc/exmat.h"
#include "lacc/fail.h"

using namespace tarvolix;

namespace {

// Builds an element with fixed coordinates and vertex ids 0, 1, 2 unless overridden, so a test
// varies only the degrees p and q or, for the orientation and edge tests, the ids.
Elem make(std::int32_t p, std::int32_t q, std::int32_t id0 = 0, std::int32_t id1 = 1,
          std::int32_t id2 = 2) {
    // Argument order, as TagsKindsAndPayload confirms: three vertex ids, six coordinates, then p
    // and q.
    return Elem::make(id0, id1, id2, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, p, q);
}

// The text of the internal failure that `f` ends with, or "" when it returns; what it prints
// on the way is swallowed.
template <class F>
std::string failure_text(F&& f) {
    // Capturing stderr before the call and reading it afterwards keeps the failure report off the
    // test output; the captured text is discarded.
    testing::internal::CaptureStderr();
    std::string text = testing_checks::failure_text(f);
    testing::internal::GetCapturedStderr();
    return text;
}

// Unpacks each run into a (first, count) pair so run lists compare against plain vector literals.
std::vector<std::pair<std::int32_t, std::int32_t>> as_pairs(std::span<const DofRun> runs) {
    std::vector<std::pair<std::int32_t, std::int32_t>> r;
    for (const DofRun& run : runs) r.push_back(run.unpack());
    return r;
}

} // namespace

// The cases show the tag rule. When p == q the element is a uniform triangle with tag p − 1 (1 →
// 0, 20 → 19). Any other q gives a transition with tag p + 18 (2 → 20, 7 → 25, 20 → 38). q may
// exceed p or be zero, and a transition payload keeps it.
TEST(Elem, TagsKindsAndPayload) {
    struct Case {
        std::int32_t p, q;
        std::uint32_t tag;
        std::int32_t degree;
    };
    for (const Case c : {Case{1, 1, 0, 1}, Case{20, 20, 19, 20}, Case{2, 1, 20, 2},
                         Case{20, 19, 38, 20}, Case{7, 0, 25, 7}, Case{3, 40, 21, 3}}) {
        SCOPED_TRACE(std::to_string(c.p) + "," + std::to_string(c.q));
        const Elem e = make(c.p, c.q);
        EXPECT_EQ(e.tag, c.tag);
        EXPECT_EQ(e.degree(), c.degree);
        EXPECT_EQ(e.is_tri(), c.p == c.q);
        EXPECT_EQ(std::holds_alternative<TriElem>(e.payload), c.p == c.q);
        if (const auto* t = std::get_if<TransElem>(&e.payload)) {
            EXPECT_EQ(t->q, c.q);
        }
    }
    // A fresh element keeps its coordinates and vertex ids in argument order, starts in group 0
    // with no runs, and holds empty solution matrices.
    const Elem e = Elem::make(4, 9, 6, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3, 2);
    const std::array<double, 6> coords = {0.0, 0.5, 1.0, 1.5, 2.0, 2.5};
    EXPECT_EQ(e.coords(), coords);
    EXPECT_EQ(e.verts(), (std::array<std::int32_t, 3>{4, 9, 6}));
    EXPECT_EQ(e.group(), 0);
    EXPECT_TRUE(e.runs().empty());
    const auto& t = std::get<TransElem>(e.payload);
    EXPECT_EQ(t.u_b.rows + t.u_b.cols + t.u_i.rows + t.u_i.cols, 0u);
    EXPECT_TRUE(t.u_b.data.empty() && t.u_i.data.empty());
}

// Accepted p runs from 1 to 20 for a uniform element and from 2 to 20 for a transition. So (1, 2)
// fails because a transition needs p ≥ 2, and both (0, 0) and (21, 21) fall outside the uniform
// range.
TEST(Elem, RejectsDegreesOutsideTheirRange) {
    for (auto [p, q] : {std::pair{1, 2}, {0, 0}, {21, 21}, {21, 3}, {-1, -1}, {0, 5}})
        EXPECT_EQ(failure_text([&] { make(p, q); }), "internal error: entered unreachable code")
            << p << "," << q;
}

TEST(Elem, TransitionBoundaryCountMustFitSigned32Bits) {
    // q + 2P counts the boundary dofs; a count that is negative or leaves the signed 32-bit
    // range stops construction.
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::int32_t p, q;
        bool overflows;
    };
    // For p = 20 the count adds 40, so q = −41 gives −1 and fails while q = −40 gives 0 and
    // passes. q = max − 40 reaches exactly max and q = max − 39 goes one past it. For p = 2 the
    // margin is 4, so max − 4 fits and max − 3 does not.
    for (const Case c : {Case{20, -41, true}, Case{20, -40, false}, Case{2, min, true},
                         Case{20, max - 40, false}, Case{20, max - 39, true},
                         Case{2, max - 4, false}, Case{2, max - 3, true}, Case{2, max, true}}) {
        SCOPED_TRACE(std::to_string(c.p) + "," + std::to_string(c.q));
        EXPECT_EQ(failure_text([&] { make(c.p, c.q); }), c.overflows ? "capacity overflow" : "");
    }
    // A huge count that fits asks for no reservation of that size.
    const Elem big = make(20, max - 40);
    EXPECT_LE(std::get<TransElem>(big.payload).runs.capacity(), 6u);
}

TEST(Elem, TransitionOrientation) {
    // With id0 = 2 and id1 = 5 the cases give orient 0 for id2 below 2, orient 1 for 2 ≤ id2 < 5
    // and orient 2 for id2 ≥ 5; an id2 equal to a bound counts with the upper side.
    for (auto [id2, orient] : {std::pair{1, 0}, {2, 1}, {4, 1}, {5, 2}, {9, 2}}) {
        const Elem e = make(4, 2, 2, 5, id2);
        EXPECT_EQ(std::get<TransElem>(e.payload).orient, orient) << id2;
    }
    // id1 is tested first: with id1 < id0 an id2 between them counts as 2.
    EXPECT_EQ(std::get<TransElem>(make(4, 2, 5, 2, 3).payload).orient, 2);
    EXPECT_EQ(std::get<TransElem>(make(4, 2, 5, 2, 1).payload).orient, 0);
}

TEST(Elem, EdgesKeepCellOrderForUniformAndSortForTransition) {
    using E = std::array<std::array<std::int32_t, 2>, 3>;
    // Edges come in the order (v0,v1), (v0,v2), (v1,v2). A uniform element keeps each pair in
    // vertex order, and a transition sorts each pair ascending: (7,5,2) gives (5,7), (2,7), (2,5).
    EXPECT_EQ(make(3, 3, 5, 2, 7).edges(), (E{{{5, 2}, {5, 7}, {2, 7}}}));
    EXPECT_EQ(make(3, 1, 5, 2, 7).edges(), (E{{{2, 5}, {5, 7}, {2, 7}}}));
    EXPECT_EQ(make(3, 1, 7, 5, 2).edges(), (E{{{5, 7}, {2, 7}, {2, 5}}}));
}

// A run (first, n) with first ≥ 0 continues upward, so (4,1) is followed by 5. A negative first
// continues downward, so (−3,1) is followed by −4 and (−1,1) by −2, which keeps 0 from joining it.
// A push starting at the last run's follower lengthens that run, and a zero-length push is
// dropped. Only the last run is considered, so (1,1) after (0,1),(5,1) opens a new run. Both
// element kinds behave alike.
TEST(Elem, PushRunMergesContinuingRuns) {
    using Runs = std::vector<std::pair<std::int32_t, std::int32_t>>;
    struct Case {
        Runs before;
        std::pair<std::int32_t, std::int32_t> push;
        Runs after;
    };
    const Case cases[] = {
        {{{4, 1}}, {5, 3}, {{4, 4}}},
        {{{-3, 1}}, {-4, 2}, {{-3, 3}}},
        {{{-3, 1}}, {-2, 1}, {{-3, 1}, {-2, 1}}},
        {{{0, 2}}, {2, 1}, {{0, 3}}},
        {{{0, 2}}, {7, 0}, {{0, 2}}},
        {{}, {7, 0}, {}},
        {{}, {7, 2}, {{7, 2}}},
        {{{0, 1}, {5, 1}}, {1, 1}, {{0, 1}, {5, 1}, {1, 1}}},
        {{{2, 2}}, {-1, 1}, {{2, 2}, {-1, 1}}},
        {{{-1, 1}}, {0, 1}, {{-1, 1}, {0, 1}}},
    };
    for (const Case& c : cases) {
        for (bool uniform : {true, false}) {
            Elem e = uniform ? make(3, 3) : make(3, 2);
            for (auto [f, n] : c.before) e.push_run(f, n);
            e.push_run(c.push.first, c.push.second);
            EXPECT_EQ(as_pairs(e.runs()), c.after) << c.push.first << "," << c.push.second;
        }
    }
}

TEST(Elem, PushRunNeverWrapsThirtyTwoBits) {
    constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
    Elem e = make(2, 2);
    e.push_run(0, big);
    // Joining (max, 1) onto (0, max) would need a count of max + 1, so push_run fails and the run
    // stays as it was.
    EXPECT_NE(failure_text([&] { e.push_run(big, 1); }), "");
    EXPECT_EQ(as_pairs(e.runs()), (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, big}}));
    // A run whose follower lies past the 32-bit range is simply not continued.
    Elem f = make(2, 2);
    f.push_run(big - 1, 5);
    f.push_run(big, 1);
    EXPECT_EQ(f.runs().size(), 2u);
}

// Boundary dofs are 3p for a uniform element and q + 2p for a transition (3,1 → 7; 20,3 → 43).
// Interior dofs are (p − 1)(p − 2)/2 for both kinds, so p ≤ 2 has none and p = 20 has 171. Groups
// accept negative values.
TEST(Elem, DofCountsAndGroup) {
    struct Case {
        std::int32_t p, q;
        std::uint32_t ni;
        std::int64_t nb;
    };
    for (const Case c :
         {Case{1, 1, 0, 3}, Case{2, 2, 0, 6}, Case{3, 3, 1, 9}, Case{4, 4, 3, 12},
          Case{20, 20, 171, 60}, Case{2, 5, 0, 9}, Case{3, 1, 1, 7}, Case{20, 3, 171, 43}}) {
        Elem e = make(c.p, c.q);
        EXPECT_EQ(e.interior_dofs(), c.ni) << c.p << "," << c.q;
        EXPECT_EQ(e.boundary_dofs(), c.nb) << c.p << "," << c.q;
        e.set_group(-7);
        EXPECT_EQ(e.group(), -7);
    }
}

namespace {

// Group 0 → the zero source term, as a new mesh holds it.
GroupForces zero_forces() {
    Arena a;
    a.new_var();
    a.new_var();
    a.push_const(0.0);
    GroupForces f;
    f.emplace(0, make_exmat(std::move(a), {2}));
    return f;
}

// Rebuilds the message of a missing kernel, recovering the degree from the tag as the tags were
// assigned: tag + 1 for uniform, tag − 18 for transition.
std::string missing_text(std::uint32_t tag, const char* op) {
    const bool tri = tag < first_trans_tag;
    return std::string("internal error: no ") + (tri ? "uniform" : "transition") + " triangle " +
           op + " kernel of degree " + std::to_string(tri ? tag + 1 : tag - 18) + " in this build";
}

} // namespace

TEST(ElemDispatch, EveryTagReachesTheKernelOfItsKindAndDegree) {
    const std::array<double, 1> consts = {1.0};
    for (std::uint32_t tag = 0; tag < tag_count; ++tag) {
        SCOPED_TRACE("tag " + std::to_string(tag));
        const bool tri = tag < first_trans_tag;
        // Inverts the tag rule so every tag is reached; transitions use q = p − 1 here.
        const std::int32_t p = tri ? std::int32_t(tag) + 1 : std::int32_t(tag) - 18;
        const std::int32_t q = tri ? p : p - 1;
        Elem e = Elem::make(0, 1, 2, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, p, q);
        ASSERT_EQ(e.tag, tag);
        const auto nb = static_cast<std::uint64_t>(e.boundary_dofs());
        const std::uint64_t ni = e.interior_dofs();
        // One run from 0 covering all boundary dofs, so x below supplies one value for each.
        e.push_run(0, static_cast<std::int32_t>(nb));
        std::vector<double> x(nb);
        for (std::size_t k = 0; k < nb; ++k) x[k] = 0.25 * double(k);
        const std::vector<double> fixed = {0.0};
        const std::vector<double> X = {0.2, 0.5}, T = {0.3, 0.5};

        // A group without a source term stops assembly, and recovery where there are
        // interior coefficients to solve for.
        GroupForces none;
        ElemMats mats;
        ElemVecs vecs;
        // Both calls run before any source term exists, so their texts show how each kernel reacts
        // to a group that has none.
        const std::string assemble_missing =
            failure_text([&] { e.assemble(mats, vecs, consts, none); });
        const std::string set_vals_missing =
            failure_text([&] { e.set_vals(x, fixed, consts, none); });
        if (kernel_compiled(tag, KernelOp::assemble)) {
            EXPECT_EQ(assemble_missing, "undefined group!");
            GroupForces forces = zero_forces();
            EXPECT_EQ(failure_text([&] { e.assemble(mats, vecs, consts, forces); }), "");
            EXPECT_EQ(mats.k_bb.rows, nb);
            EXPECT_EQ(mats.k_bb.cols, nb);
            EXPECT_EQ(vecs.f_b.rows, nb);
        } else {
            EXPECT_EQ(assemble_missing, missing_text(tag, "assemble"));
        }
        if (kernel_compiled(tag, KernelOp::set_vals)) {
            // set_vals needs the source term only when there are interior dofs to recover, so with
            // p ≤ 2 it succeeds even without forces.
            EXPECT_EQ(set_vals_missing, ni == 0 ? "" : "undefined group!");
            GroupForces forces = zero_forces();
            EXPECT_EQ(failure_text([&] { e.set_vals(x, fixed, consts, forces); }), "");
            // std::visit reaches u_b and u_i on either payload kind, so one check serves both.
            // After set_vals, u_b equals x and u_i has one row per interior dof.
            const auto& pl = std::visit(
                [](const auto& v) -> std::pair<const Dym&, const Dym&> {
                    return {v.u_b, v.u_i};
                },
                e.payload);
            EXPECT_EQ(pl.first.rows, nb);
            EXPECT_EQ(pl.first.data, x);
            EXPECT_EQ(pl.second.rows, ni);
        } else {
            EXPECT_EQ(set_vals_missing, missing_text(tag, "set_vals"));
        }
        if (kernel_compiled(tag, KernelOp::plot_disp)) {
            DispSamples s;
            // Two sample points in, two columns of displacement out.
            EXPECT_EQ(failure_text([&] { s = e.plot_disp(X, T); }), "");
            EXPECT_EQ(s.u.cols, 2u);
            EXPECT_EQ(s.x.data.size(), 2u);
        } else {
            EXPECT_EQ(failure_text([&] { e.plot_disp(X, T); }), missing_text(tag, "plot_disp"));
        }
        // The group-0 expression from zero_forces is reused as the argument of err, whose result
        // must not be negative.
        ExMat tape = zero_forces().at(0);
        if (kernel_compiled(tag, KernelOp::err)) {
            double err = -1;
            EXPECT_EQ(failure_text([&] { err = e.err(tape); }), "");
            EXPECT_GE(err, 0.0);
        } else {
            EXPECT_EQ(failure_text([&] { e.err(tape); }), missing_text(tag, "err"));
        }
    }
}
