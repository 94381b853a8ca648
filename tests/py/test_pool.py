"""The worker pool as a process sees it: the pool reads its settings once per process, so every
case runs in a subprocess of its own."""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from test_nexus_road import need_kernels

SETTINGS = ("TARVOLIX_NUM_THREADS", "OMP_NUM_THREADS")
# The C library's cap on malloc arenas, which the pool counts; a case that needs it sets it.
ARENA_CAP = "MALLOC_ARENA_MAX"
MB = 1 << 20

# Solves a problem on an n × n grid of degree p twice (the pool's first loop starts it) and
# prints the error of the solution and the number of threads in the process; an exception is
# printed by type and text. The address-space limit is in bytes, or "+N": N MiB more than the
# process maps before the pool starts.
SOLVE = textwrap.dedent("""
    import os, resource, sys
    sys.path[:0] = {path!r}
    from test_nexus_road import grid, solve_road, linear, cubic
    limit = {limit!r}
    if isinstance(limit, str):
        from memlimits import mapped
        limit = mapped() + int(limit) * 2**20
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for attempt in range(2):
        try:
            nx, bv, be = grid({n}, {p})
            e = solve_road(nx, bv, be, cubic if {p} >= 3 else linear)
            print("solved", e, len(os.listdir("/proc/self/task")))
        except BaseException as e:
            print("raised", type(e).__name__, e)
""")


def run(env, limit=None, prefix=(), n=4, p=2, script=SOLVE, **params):
    full = {k: v for k, v in os.environ.items() if k not in (*SETTINGS, ARENA_CAP)}
    full.update(env)
    script = script.format(path=[os.path.dirname(__file__)] + sys.path, limit=limit, n=n, p=p,
                           **params)
    return subprocess.run([*prefix, sys.executable, "-c", script], env=full,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("name", SETTINGS)
def test_count_beyond_the_system_names_the_setting(name):
    need_kernels(2)
    out = run({name: "4000000000"})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    # No thread is started, nothing is printed, and every call says the same.
    assert len(lines) == 2 and lines[0] == lines[1], out.stdout
    assert re.fullmatch(rf"raised RuntimeError {name}=4000000000: cannot start that many worker "
                        r"threads \(this system runs at most \d+\)", lines[0]), lines[0]
    assert out.stderr == ""


@pytest.mark.parametrize("width", [1, 2])
@pytest.mark.parametrize("env", [{}, {"TARVOLIX_NUM_THREADS": "0"}])
def test_default_count_is_the_processors_this_process_may_use(width, env):
    need_kernels(2)
    if shutil.which("taskset") is None:
        pytest.skip("taskset is not installed")
    mask = sorted(os.sched_getaffinity(0))
    if len(mask) < width:
        pytest.skip("this process may run on fewer processors than the case needs")
    cpus = mask[-width:]
    out = run(env, prefix=("taskset", "-c", ",".join(map(str, cpus))))
    assert out.returncode == 0, out.stderr
    assert len(out.stdout.splitlines()) == 2, out.stdout
    for line in out.stdout.splitlines():
        word, error, threads = line.split()
        assert word == "solved" and float(error) < 1e-9
        assert int(threads) == width


# Address-space limits (RLIMIT_AS) × thread counts: one thread solves a 12 × 12 problem of
# degree 3 under each limit, with about 8 MiB to spare at the tightest ("+24" leaves 24 MiB when
# the pool starts). Each worker costs a stack and, unless MALLOC_ARENA_MAX caps them, a malloc
# arena that reserves 64 MiB: the pool starts what fits into half the space left, and the solve
# must still succeed. None of this may depend on the machine's processor count.
@pytest.mark.parametrize("limit,threads,arenas", [
    *[(mb * MB, t, None) for mb in (160, 180, 240, 300, 360) for t in (1, 8, 64)],
    *[(mb * MB, t, "1") for mb in (160, 360) for t in (8, 64)],
    *[("+24", t, arenas) for t in (8, 64, 20000) for arenas in (None, "1")],
    (360 * MB, 20000, "1"),
    (1_000_000 * 1024, 64, None),
    (1_000_000 * 1024, 64, "8"),
])
def test_solves_under_an_address_space_limit(limit, threads, arenas):
    need_kernels(3)
    env = {"TARVOLIX_NUM_THREADS": str(threads), **({ARENA_CAP: arenas} if arenas else {})}
    out = run(env, limit=limit, n=12, p=3)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 2, out.stdout
    counts = set()
    for line in lines:
        word, error, running = line.split()
        assert word == "solved" and float(error) < 1e-9, line
        counts.add(int(running))
    (running,) = counts
    assert 1 <= running <= threads
    # Fewer threads than asked are reported once, by the first call; all of them are not.
    if running == threads:
        assert out.stderr == ""
    else:
        note = re.fullmatch(rf"note: only (\d+) of {threads - 1} worker threads could start; the "
                            r"pool runs with (\d+) threads?\n", out.stderr)
        assert note, out.stderr
        assert int(note[2]) == running == 1 + int(note[1])


# Memory runs out after the pool has started: a solve under an address-space limit set just above
# what the process maps (some rounds fail on the calling thread, some on a worker, some not at
# all), then assembly with the C heap taken to its last block, so that every allocation on every
# thread fails; with one shared malloc arena that reaches the workers too. Each outcome is
# success or MemoryError, never the end of the process, and the process solves afterwards.
AFTER_START = textwrap.dedent("""
    import sys
    sys.path[:0] = {path!r}
    from memlimits import exhaust_heap, lift_address_space_limit, limit_address_space
    from test_nexus_road import grid, posed, solve_road, linear, cubic
    nx, bv, be = grid(2, 1)
    solve_road(nx, bv, be, linear)
    outcomes = [None] * 22
    for r, extra in enumerate([0, 1, 2, 5, 20] * 2):
        lift_address_space_limit()
        nx, bv, be = grid(30, 3)
        limit_address_space(extra << 20)
        try:
            outcomes[r] = "solved" if solve_road(nx, bv, be, cubic) < 1e-9 else "wrong"
        except MemoryError:
            outcomes[r] = "MemoryError"
    lift_address_space_limit()
    nx = posed(*grid(12, 3), cubic)
    nx.set_solver()
    limit_address_space(0)
    for r in range(10, 22):
        exhaust_heap()
        try:
            nx.assemble()
            outcomes[r] = "solved"
        except MemoryError:
            outcomes[r] = "MemoryError"
    lift_address_space_limit()
    print(*outcomes)
    nx, bv, be = grid(4, 3)
    print(solve_road(nx, bv, be, cubic) < 1e-9)
""")


@pytest.mark.parametrize("threads,arenas", [(8, None), (64, "1")])
def test_memory_running_out_after_the_start_is_a_memory_error(threads, arenas):
    need_kernels(3)
    env = {"TARVOLIX_NUM_THREADS": str(threads), **({ARENA_CAP: arenas} if arenas else {})}
    out = run(env, script=AFTER_START)
    assert out.returncode == 0, out.stderr[-2000:]
    outcomes, after = out.stdout.splitlines()
    assert set(outcomes.split()) <= {"solved", "MemoryError"}, outcomes
    assert after == "True"


# The pool's first loop runs with no memory to start it: an address-space limit at what the
# process maps, and the C heap taken to its last block. The start fails once and stays failed,
# with the same text, after the limit is lifted: it is not tried again on every call.
FAILED_START = textwrap.dedent("""
    import sys
    sys.path[:0] = {path!r}
    from memlimits import exhaust_heap, lift_address_space_limit, limit_address_space
    from test_nexus_road import grid
    nx, bv, be = grid(2, 1)
    nx.set_boundary(bv, be)
    nx.set_dofs()
    tot_dofs = nx.tot_dofs
    outcomes = [None, None]
    limit_address_space(0)
    exhaust_heap()
    for attempt in range(2):
        try:
            tot_dofs()
            outcomes[attempt] = "ran"
        except (RuntimeError, MemoryError) as e:
            outcomes[attempt] = e
        lift_address_space_limit()
    for e in outcomes:
        print(type(e).__name__, e)
""")


def test_a_failed_start_is_kept():
    need_kernels(1)
    out = run({"TARVOLIX_NUM_THREADS": "8"}, script=FAILED_START)
    assert out.returncode == 0, out.stderr
    text = ("RuntimeError not enough memory to start the worker pool; raise the process's memory "
            "limit (ulimit -v)")
    first, second = out.stdout.splitlines()
    # Under so little memory the first failure may lack the memory for its own text.
    assert first in (text, "MemoryError "), first
    assert second == text
    assert out.stderr == ""


# Threads other than the one that started the pool make their first calls into the module once
# memory is short: the address-space limit is set after the main thread has started the pool, at
# 8 MiB above what the process maps, with room for the new threads' stacks. Each new thread then
# either solves a problem from scratch (`first` None: the Nexus constructor is its first call) or
# takes a Nexus the main thread built and runs the road from step `first` on. The threads start
# together, run two attempts each under the limit, and a third once it is lifted. Every attempt
# under the limit is solved or raises MemoryError (and some do), never ends the process; after
# the lift every thread solves.
FIRST_CALLS = textwrap.dedent("""
    import sys, threading, time
    sys.path[:0] = {path!r}
    from memlimits import lift_address_space_limit, limit_address_space
    from test_nexus_road import grid, posed, solve_road, linear, cubic, tape
    count, first, n, p = {count}, {first}, {n}, {p}
    nx, bv, be = grid(2, 1)
    solve_road(nx, bv, be, linear)
    exact = tape(cubic)
    STEPS = [lambda nx: nx.set_solver(), lambda nx: nx.assemble(), lambda nx: nx.solve(1e-10),
             lambda nx: nx.set_vals(), lambda nx: nx.plot_disp(4), lambda nx: nx.err(*exact)]

    def built():
        nx = posed(*grid(n, p), cubic)
        for step in STEPS[:first]:
            step(nx)
        return nx

    def road(k, a):
        if first is None:
            return solve_road(*grid(n, p), cubic)
        for step in STEPS[first:]:
            e = step(nexi[k][a])
        return e

    nexi = [[built() for a in range(3)] for k in range(count)] if first is not None else None
    outcomes = [[] for k in range(count)]
    # Plain flags and sleeps: waiting on an Event allocates, which may fail under the limit.
    go, lifted = [False], [False]

    def attempt(k, a):
        try:
            outcomes[k].append("solved" if road(k, a) < 1e-9 else "wrong")
        except MemoryError:
            outcomes[k].append("MemoryError")

    def work(k):
        while not go[0]:
            time.sleep(0.002)
        for a in range(2):
            attempt(k, a)
        while not lifted[0]:
            time.sleep(0.002)
        attempt(k, 2)

    stack = 256 << 10
    threading.stack_size(stack)
    threads = [threading.Thread(target=work, args=(k,)) for k in range(count)]
    limit_address_space((8 << 20) + count * (stack + (1 << 20)))
    try:
        for t in threads:
            t.start()
    finally:
        go[0] = True
        while any(len(o) < 2 for o in outcomes) and all(t.is_alive() for t in threads):
            time.sleep(0.01)
        lift_address_space_limit()
        lifted[0] = True
    for t in threads:
        t.join()
    print(*[" ".join(o) for o in outcomes], sep=" | ")
""")


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("count,first,n,p", [
    (1, None, 40, 6),
    (4, None, 40, 6),
    *[(1, first, 100, 3) for first in range(4)],
    (3, 2, 100, 3),
])
def test_a_threads_first_call_running_out_of_memory_is_a_memory_error(threads, count, first, n,
                                                                      p):
    need_kernels(3, 6)
    for attempt in range(3):
        out = run({"TARVOLIX_NUM_THREADS": str(threads)}, n=n, p=p, script=FIRST_CALLS,
                  count=count, first=first)
        assert out.returncode == 0, out.stderr[-2000:]
        # The plot's size guard names the bytes it could not have.
        assert re.fullmatch(r"(memory allocation of \d+ bytes failed\n)*", out.stderr), out.stderr
        per_thread = [o.split() for o in out.stdout.strip().split(" | ")]
        assert len(per_thread) == count, out.stdout
        for under, after in (([*o[:2]], o[2:]) for o in per_thread):
            assert set(under) <= {"solved", "MemoryError"} and after == ["solved"], out.stdout
        assert "MemoryError" in out.stdout


# A thread that exists but has never called in makes its calls with no memory left at all (one
# malloc arena for every thread, taken to its last block): its first call raises MemoryError
# without starting. After the limit is lifted its next call runs; then, with no memory again, so
# does its first call that reaches the element kernels (whose per-thread scratch is made when the
# thread is prepared), and the thread goes on once memory is back.
NO_MEMORY_AT_ALL = textwrap.dedent("""
    import sys, threading, time
    sys.path[:0] = {path!r}
    from memlimits import exhaust_heap, lift_address_space_limit, limit_address_space
    from test_nexus_road import grid, posed, solve_road, linear
    nx, bv, be = grid(2, 1)
    solve_road(nx, bv, be, linear)
    nx = posed(*grid(3, 2), linear)
    nx.set_solver()
    calls = [nx.tot_dofs, nx.tot_dofs, nx.assemble, nx.assemble]
    outcomes = [None] * len(calls)
    turn = [None]

    def work():
        for k, call in enumerate(calls):
            while turn[0] != k:
                time.sleep(0.002)
            try:
                outcomes[k] = call()
            except MemoryError as e:
                outcomes[k] = e
            turn[0] = None

    threading.stack_size(256 << 10)
    t = threading.Thread(target=work)
    t.start()
    for k in range(len(calls)):
        if k % 2 == 0:
            limit_address_space(0)
            exhaust_heap()
        turn[0] = k
        while turn[0] is not None and t.is_alive():
            time.sleep(0.002)
        lift_address_space_limit()
    t.join()
    for o in outcomes:
        print(type(o).__name__, o)
""")


@pytest.mark.parametrize("threads", [1, 8])
def test_a_thread_with_no_memory_at_all_raises_memory_error(threads):
    need_kernels(2)
    for attempt in range(3):
        out = run({"TARVOLIX_NUM_THREADS": str(threads), ARENA_CAP: "1"},
                  script=NO_MEMORY_AT_ALL)
        assert out.returncode == 0, out.stderr[-2000:]
        assert out.stdout.splitlines() == [
            "MemoryError ", "list [25, -25]", "MemoryError ", "NoneType None"], out.stdout
        assert out.stderr == ""
