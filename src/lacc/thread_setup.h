#pragma once
/// Preparing a thread for running out of memory.
///
/// The C++ runtime keeps a thread's exception state, and this library its per-thread data, in
/// thread-local storage, which the C library allocates on a thread's first use of it in a
/// library loaded at run time, and ends the process when it cannot. A thread that first throws
/// once memory has run out is therefore lost with the process. Every thread that runs this
/// library's code is prepared once, before any work: each thread of the pool as the pool starts,
/// and every thread that calls in from Python at the entry of its calls.

namespace tarvolix::pool {

/// Has `setup` run once on every thread as `prepare_thread` prepares it: for per-thread data
/// that is made on first use and cannot fail gracefully then. It must not throw. Takes effect
/// for the threads prepared after it is set; set it before the pool's first use.
void set_thread_setup(void (*setup)()) noexcept;

/// Prepares the calling thread, once: its exception state, its malloc arena and what
/// `set_thread_setup` gives. Returns true when the thread is prepared (at once, after the first
/// time), and false, leaving it unprepared, when the memory for it cannot be had; the thread
/// then must not throw, and may try again later.
bool prepare_thread() noexcept;

} // namespace tarvolix::pool
