#pragma once
/// The pool's loops on plain operating-system threads, for ThreadSanitizer builds only.
///
/// The sanitizer cannot see the synchronisation inside the prebuilt task-scheduler library, so
/// under it every hand-off of a task reads as a data race and real races drown in the noise.
/// Threads that are created and joined per loop give it every happens-before edge it needs, so
/// the races it reports are the loop bodies' own. Items are claimed in small pieces from a shared
/// counter, so bodies on different threads still interleave.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvolix::pool::threads_only {

/// Runs job() on `workers` threads (the calling thread among them) and rethrows the first
/// exception any of them threw.
template <class Job>
void run(std::size_t workers, Job&& job) {
    std::exception_ptr error;
    std::mutex guard;
    auto body = [&] {
        try {
            job();
        } catch (...) {
            std::lock_guard<std::mutex> lock(guard);
            if (!error) error = std::current_exception();
        }
    };
    std::vector<std::thread> others;
    for (std::size_t w = 1; w < workers; ++w) others.emplace_back(body);
    body();
    for (std::thread& t : others) t.join();
    if (error) std::rethrow_exception(error);
}

/// f(begin, end) over [0, n) in pieces of `piece` items, each piece claimed by one thread.
template <class F>
void for_pieces(std::size_t threads, std::size_t n, std::size_t piece, F&& f) {
    std::atomic<std::size_t> next{0};
    run(std::min(threads, (n + piece - 1) / piece), [&] {
        for (;;) {
            const std::size_t b = next.fetch_add(piece, std::memory_order_relaxed);
            if (b >= n) return;
            f(b, std::min(n, b + piece));
        }
    });
}

/// Adds parts[b, e) pairwise.
inline double pairwise(const std::vector<double>& parts, std::size_t b, std::size_t e) {
    if (e - b == 1) return parts[b];
    const std::size_t mid = b + (e - b) / 2;
    return pairwise(parts, b, mid) + pairwise(parts, mid, e);
}

} // namespace tarvolix::pool::threads_only
