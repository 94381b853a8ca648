#include "lacc/arena.h"
#include "lacc/exmat.h"
#include "lacc/fail.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvolix {
namespace {

// Evaluates a tape copy at the given points by the protocol every caller follows.
void eval_at(Arena& t, const std::vector<double>& x, const std::vector<double>& y,
             std::uint64_t rows) {
    const std::uint64_t n = x.size();
    t.set_input(0, InputView{x.data(), n, rows > 1 ? 1u : 0u, rows});
    t.set_input(1, InputView{y.data(), n, rows > 2 ? 2u : 0u, rows});
    t.eval();
}

TEST(ArenaEval, QuotientOfEqualValuesIsProductWithReciprocal) {
    Arena t;
    const auto x = t.new_var();
    const auto y = t.new_var();
    const auto q = t.div(x, y);
    eval_at(t, {49.0}, {49.0}, 1);
    EXPECT_EQ(t.nodes[q].data[0], 0.9999999999999999);
}

} // namespace
} // namespace tarvolix
