#include "lacc/dym.h"

#include <gtest/gtest.h>

using namespace tarvolix;

TEST(DymCholesky, OneByOne) {
    Dym a{1, 1, {4.0}};
    Dym::cholesky(a);
    EXPECT_EQ(a.data[0], 2.0);
    Dym b{1, 1, {8.0}};
    Dym::cholesky_solve(a, b);
    EXPECT_EQ(b.data[0], 2.0);
    Dym m{1, 2, {8.0, 4.0}};
    Dym::cholesky_solve_mat(a, m);
    EXPECT_EQ(m.data, (std::vector<double>{2.0, 1.0}));
}
