/*
 * Writes failure diagnostics to standard error and then throws the matching exception type. `fail`
 * builds one line naming the thread, the text and the caller's source location, and adds a
 * backtrace when the environment setting asks for one. The index, overflow and narrowing checks
 * all end in `fail`. The allocation path formats into a stack buffer instead and throws
 * `OutOfMemory`.
 */
#include "lacc/fail.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <limits>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace tarvolix {

namespace {

// Set by the first failure that prints the backtrace hint, so the hint appears at most once per
// process.
std::atomic<bool> first_failure_seen{false};

bool backtrace_wanted() {
    const char* v = std::getenv(backtrace_setting);
    // An unset or empty value, or exactly "0", means no backtrace; any other value turns it on.
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

std::string thread_label() {
    char name[64] = {};
    // Falls back to a fixed label when the name cannot be read or is empty; the kernel thread id
    // follows in parentheses.
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
        std::strcpy(name, "<unnamed>");
    return std::string("'") + name + "' (" + std::to_string(static_cast<long>(gettid())) + ")";
}

// One write per line keeps lines of concurrent failures from interleaving.
void write_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void print_backtrace() {
    void* frames[128];
    // Captures at most 128 frames; `backtrace_symbols_fd` writes them straight to the descriptor
    // instead of building a symbol array.
    int n = ::backtrace(frames, 128);
    write_line("backtrace:\n");
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

} // namespace

void fail(std::string_view text, std::source_location loc) {
    std::string line = "thread " + thread_label() + " failed: " + std::string(text) + ", " +
                       loc.file_name() + ":" + std::to_string(loc.line()) + ":" +
                       std::to_string(loc.column()) + "\n";
    write_line(line);
    const bool wanted = backtrace_wanted();
    if (wanted)
        print_backtrace();
    else if (!first_failure_seen.exchange(true))
        write_line(std::string("note: run with the environment setting ") + backtrace_setting +
                   "=1 to print a backtrace\n");
    throw InternalFailure(std::string(text));
}

void fail_index(std::uint64_t index, std::uint64_t len, std::source_location loc) {
    fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
             std::to_string(index),
         loc);
}

void fail_alloc(std::uint64_t bytes) {
    // Formatted on the stack: the request failed, so this path asks for no memory itself.
    char text[64];
    std::snprintf(text, sizeof text, "memory allocation of %llu bytes failed",
                  static_cast<unsigned long long>(bytes));
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    throw OutOfMemory(text);
}

void check_alloc(std::uint64_t count, std::uint64_t item_bytes) {
    // Nothing the module builds comes near 2^47 bytes; a larger request is a bad size.
    constexpr std::uint64_t limit = std::uint64_t{1} << 47;
    // Dividing the limit, rather than multiplying the operands, keeps the test from overflowing:
    // item_bytes 8 allows up to 2^44 items. The reported byte count saturates at the 64-bit
    // maximum when the true product would wrap.
    if (item_bytes != 0 && count > limit / item_bytes)
        fail_alloc(count > std::numeric_limits<std::uint64_t>::max() / item_bytes
                       ? std::numeric_limits<std::uint64_t>::max()
                       : count * item_bytes);
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, std::source_location loc) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) fail("attempt to add with overflow", loc);
    return r;
}

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, std::source_location loc) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) fail("attempt to multiply with overflow", loc);
    return r;
}

std::int32_t checked_i32(std::int64_t v, std::source_location loc) {
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        fail("value out of range for a 32-bit integer: " + std::to_string(v), loc);
    return static_cast<std::int32_t>(v);
}

} // namespace tarvolix
