"""Memory limits for scripts that run in a process of their own."""

import ctypes
import os
import resource

# Made at import, before any limit: under one, making it would fail.
_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.malloc.argtypes = [ctypes.c_size_t]


def mapped():
    """Bytes of address space this process maps now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def limit_address_space(extra):
    """Lets this process map `extra` bytes more than it maps now (the soft limit only, so that
    the limit can be lifted again)."""
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + extra, resource.RLIM_INFINITY))


def lift_address_space_limit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def exhaust_heap():
    """Takes the C heap to its last block under the current limit: every allocation after this
    fails until the limit is lifted."""
    for size in (1 << 20, 1 << 16, 1 << 12, 256, 16):
        while _libc.malloc(size):
            pass
