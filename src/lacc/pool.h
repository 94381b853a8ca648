#pragma once
/// The process-wide work-stealing pool (oneTBB), created on first use.
///
/// Its thread count comes from the environment: TARVOLIX_NUM_THREADS, then OMP_NUM_THREADS,
/// each a plain unsigned decimal integer. A positive value is the count; zero means the number
/// of processors this process may run on (its affinity mask). An absent or unreadable first
/// setting falls through to the second; zero or an unreadable value there, or neither setting,
/// also means those processors.
///
/// The pool starts all its workers when it is created, and none later. A count above the
/// system's thread limit makes every call fail with `PoolStartFailure`, naming the setting. Under
/// an address-space limit the workers are given at most half of the space left when the pool
/// starts, the other half being left for the work; when that, or another limit on threads, lets
/// fewer start than the count asks, the pool runs with those and says so once on standard error.
/// The pool sets oneTBB's process-wide `max_allowed_parallelism` to its thread count. When even
/// the pool's own start-up runs out of memory, every call fails with `PoolStartFailure`.
///
/// Each thread of the pool is prepared as it starts for its first failure (`prepare_thread`),
/// so that running out of memory later throws `std::bad_alloc` on it; a thread that cannot be
/// prepared fails the start for want of memory.
///
/// Every loop is started and awaited by the calling thread. An exception thrown by a task
/// (an internal failure, an allocation failure) is carried to the calling thread.

#include "lacc/thread_setup.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#if defined(__SANITIZE_THREAD__)
#define TARVOLIX_POOL_THREADS_ONLY 1
#include "lacc/pool_threads.h"
#endif

namespace tarvolix::pool {

inline constexpr const char* thread_setting = "TARVOLIX_NUM_THREADS";
inline constexpr const char* fallback_thread_setting = "OMP_NUM_THREADS";

/// A plain unsigned decimal integer (digits only, no sign or blanks, fits 64 bits), or nothing.
std::optional<std::size_t> parse_count(std::string_view text);

/// A thread count and the setting it came from.
struct ThreadCount {
    std::size_t count;
    /// The name and text of the setting that gave the count; null when it is the processors'.
    const char* setting = nullptr;
    const char* value = nullptr;
};

/// The thread count the two settings give when this process may run on `available`
/// processors; null pointers stand for absent settings.
ThreadCount thread_count_from(const char* primary, const char* fallback, std::size_t available);

/// The address space this process may still map: its limit (RLIMIT_AS) less what it maps now,
/// all of the limit when that cannot be read, and the largest value without a limit.
std::uint64_t address_space_left();

/// The pool's arena; created, with its thread count, on first use. Throws `PoolStartFailure`
/// when the pool cannot start.
oneapi::tbb::task_arena& arena();

/// The pool's thread count T (at least 1). Throws `PoolStartFailure` when the pool cannot start.
std::size_t threads();

/// Parallel loop over the index range [0, n): f(begin, end) on contiguous subranges of at least
/// one item, split as the pool sees fit.
template <class F>
void for_range(std::size_t n, F&& f) {
    if (n == 0) return;
#ifdef TARVOLIX_POOL_THREADS_ONLY
    return threads_only::for_pieces(threads(), n, std::max<std::size_t>(1, n / (4 * threads())), f);
#endif
    arena().execute([&] {
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<std::size_t>(0, n),
            [&](const oneapi::tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
    });
}

/// Parallel loop over items [0, n) cut into consecutive chunks of `chunk` items, the last chunk
/// taking what is left: f(k, begin, end) for chunk k. Each chunk is one task.
template <class F>
void for_chunks(std::size_t n, std::size_t chunk, F&& f) {
    if (n == 0) return;
    if (chunk == 0) chunk = 1;
    const std::size_t count = (n + chunk - 1) / chunk;
#ifdef TARVOLIX_POOL_THREADS_ONLY
    return threads_only::for_pieces(threads(), count, 1, [&](std::size_t k, std::size_t) {
        const std::size_t b = k * chunk;
        f(k, b, (n - b < chunk) ? n : b + chunk);
    });
#endif
    arena().execute([&] {
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                for (std::size_t k = r.begin(); k != r.end(); ++k) {
                    const std::size_t b = k * chunk;
                    const std::size_t e = (n - b < chunk) ? n : b + chunk;
                    f(k, b, e);
                }
            },
            oneapi::tbb::simple_partitioner());
    });
}

/// Parallel sum over items [0, n): each leaf of the split starts from +0.0 and adds f(i) for
/// its items in increasing order; the two halves of every split are then added. The split
/// depends only on n, so for a fixed thread count the result is reproducible bit for bit.
template <class F>
double sum(std::size_t n, F&& f) {
    if (n == 0) return 0.0;
#ifdef TARVOLIX_POOL_THREADS_ONLY
    std::vector<double> parts(n);
    threads_only::for_pieces(threads(), n, 1,
                             [&](std::size_t i, std::size_t) { parts[i] = 0.0 + f(i); });
    return threads_only::pairwise(parts, 0, n);
#endif
    double result = 0.0;
    arena().execute([&] {
        result = oneapi::tbb::parallel_deterministic_reduce(
            oneapi::tbb::blocked_range<std::size_t>(0, n, 1), 0.0,
            [&](const oneapi::tbb::blocked_range<std::size_t>& r, double acc) {
                for (std::size_t i = r.begin(); i != r.end(); ++i) acc += f(i);
                return acc;
            },
            [](double a, double b) { return a + b; }, oneapi::tbb::simple_partitioner());
    });
    return result;
}

} // namespace tarvolix::pool
