#include "lacc/pattern.h"

#include <algorithm>
#include <atomic>

#include "lacc/fail.h"

namespace tarvolix {

namespace {

// Row r's lock byte, held for one element's append. Test-and-test-and-set: the waiting loop
// only loads, so waiters do not pull the cache line away from the holder. The destructor
// releases, so an append that throws (out of memory) cannot leave a row locked and the other
// workers spinning forever.
class RowLock {
  public:
    explicit RowLock(std::uint8_t& byte) : lock_(byte) {
        for (;;) {
            std::uint8_t expected = 0;
            if (lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return;
            while (lock_.load(std::memory_order_relaxed) != 0) {
            }
        }
    }
    ~RowLock() { lock_.store(0, std::memory_order_release); }
    RowLock(const RowLock&) = delete;
    RowLock& operator=(const RowLock&) = delete;

  private:
    std::atomic_ref<std::uint8_t> lock_;
};

} // namespace

Pattern::Pattern(std::uint64_t n, std::uint64_t capacity) {
    check_alloc(n, sizeof(std::vector<std::int32_t>));
    check_alloc(checked_mul(n, capacity), sizeof(std::int32_t));
    locks.assign(n, 0);
    rows.resize(n);
    for (auto& row : rows) row.reserve(capacity);
}

void push_free_dofs(std::vector<std::int32_t>& cols, std::span<const DofRun> runs) {
    for (const DofRun& run : runs) {
        const auto [first, count] = run.unpack();
        if (first < 0 || count <= 0) continue;
        for (std::int32_t t = 0; t < count; ++t) cols.push_back(first + t);
    }
}

void fill_pattern_row(Pattern& pattern, std::span<const DofRun> runs, std::int64_t r) {
    if (r < 0) return;
    const std::uint64_t n = pattern.locks.size();
    check_index(static_cast<std::uint64_t>(r), n);
    // Every column must name a row as well; checked here, before the lock, so that a failure
    // never leaves the row held.
    for (const DofRun& run : runs) {
        const auto [first, count] = run.unpack();
        if (first < 0 || count <= 0) continue;
        check_index(static_cast<std::uint64_t>(std::int64_t{first} + count - 1), n);
    }
    RowLock lock(pattern.locks[r]);
    push_free_dofs(pattern.rows[r], runs);
}

void sort_pattern(Pattern& pattern) {
    pool::for_range(pattern.rows.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            std::sort(pattern.rows[i].begin(), pattern.rows[i].end());
    });
}

} // namespace tarvolix
