#include "lacc/thread_setup.h"

#include <atomic>
#include <cstdlib>
#include <pthread.h>

namespace tarvolix::pool {

namespace {

std::atomic<void (*)()> thread_setup{nullptr};

// Marks a prepared thread. It is a key of the threads library rather than a `thread_local`:
// reading a key's value never allocates, where the first use of any `thread_local` of this
// library would allocate the library's whole block of them, which is what preparing is for.
struct Mark {
    pthread_key_t key{};
    // Without a key (the process has used them all) every call prepares its thread again.
    bool ok = pthread_key_create(&key, nullptr) == 0;
};

// Made as the library loads, before any thread can call in.
const Mark mark;

[[gnu::noinline, gnu::cold]] bool prepare_now() noexcept {
    // The allocations below end the process when they fail; this one does not. Freed at once,
    // its room serves them, from the arena this thread now has.
    void* room = std::malloc(std::size_t{64} << 10);
    if (room == nullptr) return false;
    std::free(room);
    try {
        throw 0;
    } catch (int) {
    }
    if (auto setup = thread_setup.load()) setup();
    // A value the threads library could not store only means preparing again next time.
    if (mark.ok) pthread_setspecific(mark.key, &mark);
    return true;
}

} // namespace

void set_thread_setup(void (*setup)()) noexcept {
    thread_setup.store(setup);
}

bool prepare_thread() noexcept {
    if (mark.ok && pthread_getspecific(mark.key) != nullptr) [[likely]]
        return true;
    return prepare_now();
}

} // namespace tarvolix::pool
