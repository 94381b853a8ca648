#pragma once
/// The one internal-failure path of the system, and the two failures that are not broken
/// invariants but resources running short (memory for a result, worker threads).
///
/// `fail` writes a diagnostic line to standard error (thread, text, source location) and
/// throws `InternalFailure`. The pool carries the exception from a worker to the caller;
/// the Python entry wrapper turns it into the module's internal-failure exception.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace tarvolix {

/// A broken invariant: the call ends, nothing is rolled back.
class InternalFailure : public std::exception {
  public:
    explicit InternalFailure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

  private:
    std::string text_;
};

/// Memory a call needs cannot be had; the Python boundary raises MemoryError with the text. The
/// text is kept in a fixed buffer (cut short if longer), so that throwing this needs no memory
/// of its own.
class OutOfMemory : public std::bad_alloc {
  public:
    explicit OutOfMemory(std::string_view text) noexcept {
        const std::size_t n = text.size() < sizeof(text_) - 1 ? text.size() : sizeof(text_) - 1;
        text.copy(text_, n);
        text_[n] = '\0';
    }
    const char* what() const noexcept override { return text_; }

  private:
    char text_[96];
};

/// The worker pool cannot start as its settings ask; the Python boundary raises RuntimeError
/// with the text, which names the setting and its value.
class PoolStartFailure : public std::exception {
  public:
    explicit PoolStartFailure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

/// Writes the diagnostic line(s) and throws `InternalFailure(text)`.
[[noreturn]] void fail(std::string_view text,
                       std::source_location loc = std::source_location::current());

/// The index-out-of-range report: "index out of bounds: the len is L but the index is I".
[[noreturn]] void fail_index(std::uint64_t index, std::uint64_t len,
                             std::source_location loc = std::source_location::current());

/// Fails with the index-out-of-range report unless index < len.
inline void check_index(std::uint64_t index, std::uint64_t len,
                        std::source_location loc = std::source_location::current()) {
    if (index >= len) [[unlikely]]
        fail_index(index, len, loc);
}

/// Fails with `text` unless `cond` holds.
inline void check(bool cond, std::string_view text,
                  std::source_location loc = std::source_location::current()) {
    if (!cond) [[unlikely]]
        fail(text, loc);
}

/// An allocation that cannot be served: writes "memory allocation of N bytes failed" to standard
/// error and throws it as `OutOfMemory`, which the Python boundary turns into `MemoryError`.
[[noreturn]] void fail_alloc(std::uint64_t bytes);

/// Checks that `count` items of `item_bytes` bytes each can be asked for at all (no overflow of
/// the byte count, below the allocator's limit); otherwise `fail_alloc`.
void check_alloc(std::uint64_t count, std::uint64_t item_bytes);

/// a + b and a * b for sizes, failing on overflow of 64 bits.
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b,
                          std::source_location loc = std::source_location::current());
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b,
                          std::source_location loc = std::source_location::current());

/// Narrows a 64-bit count to a signed 32-bit value, failing when it does not fit.
std::int32_t checked_i32(std::int64_t v,
                         std::source_location loc = std::source_location::current());

/// Name of the environment setting that makes every failure line print a backtrace.
inline constexpr const char* backtrace_setting = "TARVOLIX_BACKTRACE";

} // namespace tarvolix
