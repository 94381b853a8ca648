/*
 * Checks the failure helpers. fail throws InternalFailure carrying its text and reports that text
 * on stderr with a location named from the source root. The index, allocation, multiplication and
 * 32-bit checks reject values outside their ranges, and the backtrace hint appears only on the
 * first failure of the process. Each test captures stderr around the failing calls so the reports
 * can be searched.
 */
#include "lacc/fail.h"

#include <limits>
#include <source_location>
#include <string>

#include <gtest/gtest.h>

using namespace tarvolix;

TEST(Fail, ThrowsWithTextAndReportsOnStderr) {
    testing::internal::CaptureStderr();
    try {
        fail("undefined group!");
        FAIL();
    } catch (const InternalFailure& f) {
        EXPECT_STREQ(f.what(), "undefined group!");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed: undefined group!"), std::string::npos) << err;
    EXPECT_NE(err.find("test_fail.cpp:"), std::string::npos) << err;
    // The first failure of the process says how to get a backtrace; later ones do not.
    EXPECT_NE(err.find("TARVOLIX_BACKTRACE=1"), std::string::npos) << err;
    // The hint check above holds only if no fail call ran earlier in this process, so a failing
    // test that runs first in the same binary would break it.
    testing::internal::CaptureStderr();
    EXPECT_THROW(fail("again"), InternalFailure);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed: again"), std::string::npos) << err;
    EXPECT_EQ(err.find("TARVOLIX_BACKTRACE"), std::string::npos) << err;
}

TEST(Fail, LineNamesTheSourceFileFromTheSourceRoot) {
    // The build machine's own folders stay out of the line: the file is named from the source
    // root, followed by line and column.
    testing::internal::CaptureStderr();
    // The call sits on the next line, so the reported line is this one plus one.
    const int line = __LINE__ + 1;
    EXPECT_THROW(fail("placed", std::source_location::current()), InternalFailure);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string where =
        "failed: placed, tests/cpp/test_fail.cpp:" + std::to_string(line) + ":";
    const std::size_t at = err.find(where);
    ASSERT_NE(at, std::string::npos) << err;
    const std::size_t end = err.find('\n', at);
    // The text between "line:" and the end of that report line is the column, which must be a
    // non-empty run of digits.
    const std::string column = err.substr(at + where.size(), end - at - where.size());
    EXPECT_FALSE(column.empty()) << err;
    EXPECT_EQ(column.find_first_not_of("0123456789"), std::string::npos) << err;
}

TEST(Fail, IndexReportText) {
    testing::internal::CaptureStderr();
    try {
        check_index(1, 1);
        FAIL();
    } catch (const InternalFailure& f) {
        EXPECT_EQ(f.text(), "index out of bounds: the len is 1 but the index is 1");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_NO_THROW(check_index(0, 1));
}

TEST(Fail, AllocationAndOverflowChecks) {
    testing::internal::CaptureStderr();
    // Half the largest 64-bit count times 8 bytes is beyond any allocation, so check_alloc throws
    // std::bad_alloc and prints "memory allocation of"; 1000 × 8 passes.
    EXPECT_THROW(check_alloc(std::numeric_limits<std::uint64_t>::max() / 2, 8), std::bad_alloc);
    EXPECT_NO_THROW(check_alloc(1000, 8));
    // 2⁴⁰ × 2³⁰ = 2⁷⁰ needs more than 64 bits, and 2³¹ is one past the largest signed 32-bit
    // value.
    EXPECT_THROW(checked_mul(std::uint64_t{1} << 40, std::uint64_t{1} << 30), InternalFailure);
    EXPECT_THROW(checked_i32(std::int64_t{1} << 31), InternalFailure);
    EXPECT_EQ(checked_i32(-5), -5);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("memory allocation of"), std::string::npos) << err;
}
