#include "lacc/fail.h"
#include "lacc/pool.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/info.h>

#include "ref_vec.h"

using namespace tarvolix;

TEST(ThreadSetting, ParsesPlainUnsignedDecimals) {
    EXPECT_EQ(pool::parse_count("0"), 0u);
    EXPECT_EQ(pool::parse_count("17"), 17u);
    for (const char* bad : {"", "-1", "+3", " 3", "3 ", "0x10", "1.5", "99999999999999999999999"})
        EXPECT_FALSE(pool::parse_count(bad).has_value()) << bad;
}

TEST(ThreadSetting, PrimaryThenFallbackThenAvailable) {
    // The setting that gave the count is the one a failure to start the pool names.
    const char* primary = pool::thread_setting;
    const char* fallback = pool::fallback_thread_setting;
    struct Case {
        const char* primary;
        const char* fallback;
        std::size_t expect;
        const char* setting;
    };
    const Case cases[] = {
        {"3", "5", 3, primary},         {"0", "5", 8, nullptr},     {nullptr, "5", 5, fallback},
        {"x", "5", 5, fallback},        {"x", "0", 8, nullptr},     {"x", "y", 8, nullptr},
        {nullptr, nullptr, 8, nullptr}, {nullptr, "0", 8, nullptr}, {"12", nullptr, 12, primary},
    };
    // The names are compared as text: each translation unit may hold its own copy.
    auto text = [](const char* s) { return std::string(s != nullptr ? s : "-"); };
    for (const Case& c : cases) {
        const pool::ThreadCount got = pool::thread_count_from(c.primary, c.fallback, 8);
        const std::string where = text(c.primary) + " " + text(c.fallback);
        const char* value = c.setting == primary ? c.primary : c.fallback;
        EXPECT_EQ(got.count, c.expect) << where;
        EXPECT_EQ(text(got.setting), text(c.setting)) << where;
        EXPECT_EQ(text(got.value), text(c.setting ? value : nullptr)) << where;
    }
}

namespace {

// Has every thread prepared from now on record itself as its set-up runs; returns the record,
// to be read once those threads are done.
const std::vector<std::thread::id>& record_set_ups() {
    static std::mutex guard;
    static std::vector<std::thread::id> record;
    record.clear();
    pool::set_thread_setup([] {
        std::lock_guard<std::mutex> lock(guard);
        record.push_back(std::this_thread::get_id());
    });
    return record;
}

} // namespace

// Defined before every other test that uses the pool, which starts with its first use: the
// set-up must be in place by then.
TEST(Pool, EveryThreadIsSetUpOnceAsThePoolStarts) {
#ifdef TARVOLIX_POOL_THREADS_ONLY
    GTEST_SKIP() << "under ThreadSanitizer the loops start threads of their own";
#endif
    const std::vector<std::thread::id>& set_up = record_set_ups();
    const std::size_t t = pool::threads();
    std::mutex guard;
    std::set<std::thread::id> ran;
    std::atomic<std::size_t> arrived{0};
    pool::for_chunks(t, 1, [&](std::size_t, std::size_t, std::size_t) {
        {
            std::lock_guard<std::mutex> lock(guard);
            ran.insert(std::this_thread::get_id());
        }
        // Every task waits for all t, so that each runs on a thread of its own.
        arrived++;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < t && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    });
    const std::set<std::thread::id> distinct(set_up.begin(), set_up.end());
    EXPECT_EQ(set_up.size(), t);
    EXPECT_EQ(distinct.size(), t);
    EXPECT_EQ(ran.size(), t);
    EXPECT_EQ(ran, distinct);
    EXPECT_TRUE(distinct.contains(std::this_thread::get_id()));
}

// Threads the pool did not start (those that call in from Python) are prepared by their own
// first call, and only by that one.
TEST(Pool, AThreadIsPreparedByItsFirstCallOnly) {
    const std::vector<std::thread::id>& set_up = record_set_ups();
    std::vector<std::thread::id> callers;
    for (int k = 0; k < 2; ++k) {
        std::thread t([] {
            for (int call = 0; call < 3; ++call) EXPECT_TRUE(pool::prepare_thread());
        });
        callers.push_back(t.get_id());
        t.join();
    }
    pool::set_thread_setup(nullptr);
    EXPECT_EQ(set_up, callers);
}

TEST(Pool, CountFollowsSetting) {
    const auto available = static_cast<std::size_t>(oneapi::tbb::info::default_concurrency());
    EXPECT_EQ(pool::threads(),
              pool::thread_count_from(std::getenv(pool::thread_setting),
                                      std::getenv(pool::fallback_thread_setting), available)
                  .count);
}

TEST(Pool, ForRangeVisitsEveryIndexOnce) {
    std::vector<std::atomic<int>> hits(1000);
    pool::for_range(hits.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) hits[i]++;
    });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    pool::for_range(0, [](std::size_t, std::size_t) { FAIL(); });
}

TEST(Pool, ForChunksCutsConsecutiveChunks) {
    std::vector<std::pair<std::size_t, std::size_t>> seen(5);
    pool::for_chunks(10, 2, [&](std::size_t k, std::size_t b, std::size_t e) { seen[k] = {b, e}; });
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(seen[k], std::make_pair(2 * k, 2 * k + 2));
    std::vector<std::pair<std::size_t, std::size_t>> last(4);
    pool::for_chunks(11, 3, [&](std::size_t k, std::size_t b, std::size_t e) { last[k] = {b, e}; });
    EXPECT_EQ(last[3], std::make_pair(std::size_t{9}, std::size_t{11}));
}

// The pool's sum as its contract states it: the range is halved down to single items, each
// added to +0.0, and the two halves of every split are added.
double pairwise(const std::vector<double>& v, std::size_t n) {
    std::vector<double> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = 0.0 + v[i];
    return testing_ref::ref_pairwise(items, 0, n);
}

TEST(Pool, SumIsReproducibleAndPairwise) {
    // Magnitudes far apart, so that another order of additions gives other bits.
    std::vector<double> v(1001);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = (i % 7 == 3 ? 1e16 : 1.0) / double(i + 1) * (i % 2 == 0 ? 1.0 : -1.0);
    double serial = 0.0;
    for (double x : v) serial += x;
    const double reference = pairwise(v, v.size());
    ASSERT_NE(serial, reference);
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{7}, v.size()})
        for (int r = 0; r < 20; ++r)
            EXPECT_EQ(pool::sum(n, [&](std::size_t i) { return v[i]; }), pairwise(v, n)) << n;
    // A single −0.0 is added to +0.0.
    EXPECT_FALSE(std::signbit(pool::sum(3, [](std::size_t) { return -0.0; })));
    EXPECT_EQ(pool::sum(0, [](std::size_t) { return 1.0; }), 0.0);
}

TEST(Pool, FailureOnWorkerReachesCaller) {
    try {
        pool::for_range(64, [](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i)
                if (i == 40) fail("worker broke");
        });
        FAIL() << "no exception";
    } catch (const InternalFailure& f) {
        EXPECT_EQ(f.text(), "worker broke");
    }
}

TEST(Pool, RunsAsManyThreadsAsItsCount) {
    // Every task waits until all T tasks are running at once; this only finishes when the pool
    // really has T threads, also when T exceeds the logical processors.
    const std::size_t t = pool::threads();
    std::atomic<std::size_t> arrived{0};
    std::atomic<bool> all{true};
    pool::for_chunks(t, 1, [&](std::size_t, std::size_t, std::size_t) {
        arrived++;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < t) {
            if (std::chrono::steady_clock::now() > until) {
                all = false;
                return;
            }
            std::this_thread::yield();
        }
    });
    EXPECT_TRUE(all.load()) << "only " << arrived.load() << " of " << t << " threads ran";
}
