#include "lacc/pool.h"

#include "lacc/fail.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <semaphore>
#include <string>
#include <sys/resource.h>
#include <thread>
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

// The deepest element kernel (degree 20) touches under 32 KiB of a worker's stack; 2 MiB leaves
// room for unoptimised and sanitizer builds at half the address space of oneTBB's default.
constexpr std::size_t worker_stack_bytes = std::size_t{2} << 20;

// The most threads this system can ever run at once: the kernel's system-wide limit, and
// oneTBB's, which counts threads in an int.
std::size_t system_thread_limit() {
    std::size_t limit = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (std::FILE* f = std::fopen("/proc/sys/kernel/threads-max", "r")) {
        unsigned long long v = 0;
        if (std::fscanf(f, "%llu", &v) == 1 && v > 0 && v < limit) limit = v;
        std::fclose(f);
    }
    return limit;
}

// True when this process may map only so much address space.
bool space_limited() {
    rlimit space{};
    return getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
}

// Starts up to `wanted` threads, keeps them all alive until the last has started, and returns
// how many started. The pool asks oneTBB for no more workers than this: oneTBB ends the process
// when it cannot start a thread.
//
// Each thread allocates, as a worker does at once: a thread's first allocation gives it a malloc
// arena of its own, which reserves far more address space (64 MiB) than its stack. The arenas
// outlive the threads and are handed on to the workers. Under an address-space limit the threads
// start `one_by_one`, each allocating before the next starts, which takes as many arenas as the
// space allows; and each stack is twice a worker's, so that the workers leave room for oneTBB's
// own allocations and the loop bodies'.
std::size_t startable_threads(std::size_t wanted, bool one_by_one) {
    struct Probe {
        explicit Probe(bool b) : one_by_one(b) {}
        bool one_by_one;
        std::binary_semaphore allocated{0};
        std::mutex hold;
    } probe(one_by_one);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, 2 * worker_stack_bytes);
    std::vector<pthread_t> started;
    started.reserve(wanted);
    probe.hold.lock();
    auto body = +[](void* p) -> void* {
        auto& probe = *static_cast<Probe*>(p);
        void* volatile block = std::malloc(1);
        std::free(block);
        if (probe.one_by_one) probe.allocated.release();
        std::lock_guard<std::mutex> pass(probe.hold);
        return nullptr;
    };
    for (std::size_t i = 0; i < wanted; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, body, &probe) != 0) break;
        started.push_back(t);
        if (one_by_one) probe.allocated.acquire();
    }
    probe.hold.unlock();
    for (pthread_t t : started) pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return started.size();
}

struct Pool {
    std::size_t count = 1;
    // Why the pool could not start; every call that needs it raises this.
    std::string error;
    std::unique_ptr<oneapi::tbb::global_control> stack;
    // Lifts oneTBB's default cap at the hardware concurrency, so that a count above the number
    // of processors really gets that many threads.
    std::unique_ptr<oneapi::tbb::global_control> control;
    std::unique_ptr<oneapi::tbb::task_arena> arena;

    Pool() {
        // oneTBB's default concurrency counts the processors in this process's affinity mask.
        const auto available = static_cast<std::size_t>(oneapi::tbb::info::default_concurrency());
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
        const bool limited = space_limited();
        const std::size_t started = startable_threads(count - 1, limited);
        if (started < count - 1) {
            std::fprintf(stderr,
                         "note: only %zu of %zu worker threads could start; the pool runs with "
                         "%zu threads\n",
                         started, count - 1, started + 1);
            std::fflush(stderr);
            count = started + 1;
        }
        stack = std::make_unique<oneapi::tbb::global_control>(
            oneapi::tbb::global_control::thread_stack_size, worker_stack_bytes);
        control = std::make_unique<oneapi::tbb::global_control>(
            oneapi::tbb::global_control::max_allowed_parallelism, count);
        arena = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(count));
        arena->initialize();
#ifndef TARVOLIX_POOL_THREADS_ONLY
        start_workers(limited);
#endif
    }

    // Starts every worker before any loop body runs, so that the bodies' allocations cannot take
    // the address space a later worker's stack needs. Under an address-space limit the workers
    // start one at a time: a new worker allocates at once (its malloc arena, oneTBB's per-thread
    // data), and the next stack is only asked for when that has settled; allocations racing with
    // a stack could otherwise take the space the probe found for it. Without a limit they all
    // start at once, which is much quicker.
    void start_workers(bool limited) {
        if (!limited) {
            meet(count);
            return;
        }
        for (std::size_t k = 2; k <= count; ++k) {
            // While this lives, oneTBB may run k threads: the k - 2 workers started so far, the
            // calling thread and one new worker.
            oneapi::tbb::global_control step(oneapi::tbb::global_control::max_allowed_parallelism,
                                             k);
            meet(k);
        }
    }

    // Runs k tasks that each wait until all k are running, so each has a thread of its own.
    void meet(std::size_t k) {
        std::atomic<std::size_t> arrived{0};
        // A thread that the system is slow to schedule only costs this wait, not the pool.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        arena->execute([&] {
            oneapi::tbb::parallel_for(
                oneapi::tbb::blocked_range<std::size_t>(0, k, 1),
                [&](const oneapi::tbb::blocked_range<std::size_t>&) {
                    arrived.fetch_add(1);
                    while (arrived.load() < k && std::chrono::steady_clock::now() < until)
                        std::this_thread::yield();
                },
                oneapi::tbb::simple_partitioner());
        });
    }
};

Pool& instance() {
    static Pool pool;
    if (!pool.error.empty()) throw PoolStartFailure(pool.error);
    return pool;
}

} // namespace

oneapi::tbb::task_arena& arena() {
    return *instance().arena;
}

std::size_t threads() {
    return instance().count;
}

} // namespace tarvolix::pool
