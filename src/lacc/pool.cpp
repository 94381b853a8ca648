#include "lacc/pool.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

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

std::size_t thread_count_from(const char* primary, const char* fallback, std::size_t logical) {
    if (logical == 0) logical = 1;
    if (primary != nullptr) {
        if (auto v = parse_count(primary)) return *v > 0 ? *v : logical;
    }
    if (fallback != nullptr) {
        if (auto v = parse_count(fallback); v && *v > 0) return *v;
    }
    return logical;
}

namespace {

struct Pool {
    std::size_t count;
    // Lifts oneTBB's default cap at the hardware concurrency, so that a count above the number
    // of logical processors really gets that many threads.
    std::unique_ptr<oneapi::tbb::global_control> control;
    std::unique_ptr<oneapi::tbb::task_arena> arena;

    Pool() {
        std::size_t logical = static_cast<std::size_t>(oneapi::tbb::info::default_concurrency());
        count = thread_count_from(std::getenv(thread_setting), std::getenv(fallback_thread_setting),
                                  logical);
        const std::size_t max_int = static_cast<std::size_t>(std::numeric_limits<int>::max());
        if (count > max_int) count = max_int;
        control = std::make_unique<oneapi::tbb::global_control>(
            oneapi::tbb::global_control::max_allowed_parallelism, count);
        arena = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(count));
        arena->initialize();
    }
};

Pool& instance() {
    static Pool pool;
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
