#include "lacc/pool.h"

#include "lacc/fail.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

namespace tarvolix::pool {

std::optional<std::size_t> parse_count(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (std::numeric_limits<std::size_t>::max() - std::size_t(c - '0')) / 10)
            return std::nullopt;
        v = v * 10 + std::size_t(c - '0');
    }
    return v;
}

ThreadCount thread_count_from(const char* primary, const char* fallback, std::size_t available) {
    if (available == 0) available = 1;
    if (primary != nullptr) {
        if (auto v = parse_count(primary)) {
            if (*v > 0) return {*v, thread_setting, primary};
            return {available};
        }
    }
    if (fallback != nullptr) {
        if (auto v = parse_count(fallback); v && *v > 0)
            return {*v, fallback_thread_setting, fallback};
    }
    return {available};
}

namespace {

namespace tbb = oneapi::tbb;

// The first number in a file, if it can be read.
std::optional<unsigned long long> number_in(const char* path) {
    std::optional<unsigned long long> number;
    if (std::FILE* f = std::fopen(path, "r")) {
        unsigned long long v = 0;
        if (std::fscanf(f, "%llu", &v) == 1) number = v;
        std::fclose(f);
    }
    return number;
}

// The most threads this system can ever run at once: the kernel's system-wide limit, and
// oneTBB's, which counts threads in an int.
std::size_t system_thread_limit() {
    const auto limit = static_cast<std::size_t>(std::numeric_limits<int>::max());
    const auto v = number_in("/proc/sys/kernel/threads-max");
    return v && *v > 0 && *v < limit ? *v : limit;
}

// How many of `wanted` workers fit into the address space this process may still map. They are
// given half of it; the other half is left for the work. Each worker is counted with its stack,
// the thread's own data, and a malloc arena of its own: the C library reserves 64 MiB of address
// space per arena, and caps the arenas (the main one among them) only at MALLOC_ARENA_MAX; its
// default cap follows the processor count and is not counted on.
std::size_t workers_that_fit(std::size_t wanted) {
    const std::uint64_t left = address_space_left();
    if (left == std::numeric_limits<std::uint64_t>::max()) return wanted;
    const std::size_t room = left / 2;
    const std::size_t thread =
        tbb::global_control::active_value(tbb::global_control::thread_stack_size) +
        (std::size_t{256} << 10);
    constexpr std::size_t arena = std::size_t{64} << 20;
    std::size_t arenas = wanted;
    if (const char* cap = std::getenv("MALLOC_ARENA_MAX"))
        if (auto v = parse_count(cap); v && *v > 0) arenas = std::min(arenas, *v - 1);
    std::size_t fit = 0;
    while (fit < wanted && (fit + 1) * thread + std::min(fit + 1, arenas) * arena <= room) ++fit;
    return fit;
}

// How many of `wanted` threads the system lets this process start now. Its other limits on
// threads (a user's process count, the system's thread and process-id tables, a control group's)
// can only be found by starting them, which these threads do with the least stack there is; they
// end together once the last has started.
std::size_t startable_threads(std::size_t wanted) {
    std::vector<pthread_t> started;
    started.reserve(wanted);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
    std::mutex hold;
    hold.lock();
    auto body = +[](void* hold) -> void* {
        std::lock_guard<std::mutex> pass(*static_cast<std::mutex*>(hold));
        return nullptr;
    };
    for (pthread_t t; started.size() < wanted && pthread_create(&t, &attr, body, &hold) == 0;)
        started.push_back(t);
    hold.unlock();
    for (pthread_t t : started) pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return started.size();
}

struct Pool {
    std::size_t count = 1;
    // Why the pool could not start; every call that needs it raises this.
    std::string error;
    bool out_of_memory = false;
    // Lifts oneTBB's default cap at the hardware concurrency, so that a count above the number
    // of processors really gets that many threads, and keeps oneTBB from ever starting a thread
    // beyond those the pool starts here: it ends the process when it cannot start one.
    std::unique_ptr<tbb::global_control> control;
    std::unique_ptr<tbb::task_arena> arena;

    // Never throws, so that a failed start is kept rather than tried again on every call.
    Pool() {
        // The calling thread too, before it can throw.
        if (!prepare_thread()) {
            out_of_memory = true;
            return;
        }
        try {
            // oneTBB's default concurrency counts the processors in this process's affinity mask.
            const auto available = static_cast<std::size_t>(tbb::info::default_concurrency());
            const ThreadCount asked = thread_count_from(
                std::getenv(thread_setting), std::getenv(fallback_thread_setting), available);
            count = asked.count;
            if (const std::size_t limit = system_thread_limit(); count > limit) {
                error = (asked.setting != nullptr ? std::string(asked.setting) + "=" + asked.value
                                                  : std::to_string(count) + " threads") +
                        ": cannot start that many worker threads (this system runs at most " +
                        std::to_string(limit) + ")";
                return;
            }
            std::size_t threads = 1 + startable_threads(workers_that_fit(count - 1));
            control = std::make_unique<tbb::global_control>(
                tbb::global_control::max_allowed_parallelism, threads);
            arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
#ifndef TARVOLIX_POOL_THREADS_ONLY
            // A worker that did not come in time is not waited for, nor started later.
            threads = meet(threads);
            control = std::make_unique<tbb::global_control>(
                tbb::global_control::max_allowed_parallelism, threads);
#endif
            if (threads < count) {
                std::fprintf(stderr,
                             "note: only %zu of %zu worker threads could start; the pool runs with "
                             "%zu thread%s\n",
                             threads - 1, count - 1, threads, threads == 1 ? "" : "s");
                std::fflush(stderr);
            }
            count = threads;
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }

    // Runs k tasks that each prepare their thread and wait until all k have come, so that every
    // worker is started and prepared before any loop body runs, and none is started later.
    // Returns how many came; a thread the system is slow to start only costs this wait. Throws
    // `std::bad_alloc` when a thread could not be prepared: it could end the process later.
    std::size_t meet(std::size_t k) {
        std::mutex m;
        std::condition_variable all_here;
        std::size_t came = 0;
        bool closed = false;
        bool unprepared = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        arena->execute([&] {
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, k, 1),
                [&](const tbb::blocked_range<std::size_t>&) {
                    // Within the room its start was given.
                    const bool prepared = prepare_thread();
                    std::unique_lock<std::mutex> lock(m);
                    if (!prepared) unprepared = true;
                    if (closed) return;
                    if (++came == k) all_here.notify_all();
                    all_here.wait_until(lock, until, [&] { return came == k; });
                    closed = true;
                },
                tbb::simple_partitioner());
        });
        if (unprepared) throw std::bad_alloc();
        return came;
    }
};

Pool& instance() {
    static Pool pool;
    if (pool.out_of_memory)
        throw PoolStartFailure(
            "not enough memory to start the worker pool; raise the process's memory limit "
            "(ulimit -v)");
    if (!pool.error.empty()) throw PoolStartFailure(pool.error);
    return pool;
}

} // namespace

std::uint64_t address_space_left() {
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    const auto pages = number_in("/proc/self/statm");
    const std::uint64_t mapped =
        pages ? *pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
    return space.rlim_cur > mapped ? space.rlim_cur - mapped : 0;
}

oneapi::tbb::task_arena& arena() {
    return *instance().arena;
}

std::size_t threads() {
    return instance().count;
}

} // namespace tarvolix::pool
