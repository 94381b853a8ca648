#pragma once
// Checks that several C++ test files share.

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lacc/fail.h"

namespace tarvolix::testing_checks {

// The text of the internal failure that `f` ends with, or "" when it returns.
template <class F>
std::string failure_text(F&& f) {
    try {
        f();
    } catch (const InternalFailure& e) {
        return e.text();
    }
    return "";
}

// Entry by entry equality that accepts any NaN for a NaN and tells −0 from +0.
inline void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "entry " << i << " is " << got[i];
        } else {
            EXPECT_EQ(got[i], want[i]) << "entry " << i;
            EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << "sign of entry " << i;
        }
    }
}

} // namespace tarvolix::testing_checks
