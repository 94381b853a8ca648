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

# Solves a small problem (the pool's first loop starts it) and prints the error of the solution
# and the number of threads in the process; an exception is printed by type and text.
SOLVE = textwrap.dedent("""
    import os, resource, sys
    sys.path[:0] = {path!r}
    from test_nexus_road import grid, solve_road, linear
    limit = {limit!r}
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for attempt in range(2):
        try:
            nx, bv, be = grid(4, 2)
            print("solved", solve_road(nx, bv, be, linear), len(os.listdir("/proc/self/task")))
        except BaseException as e:
            print("raised", type(e).__name__, e)
""")


def run(env, limit=None, prefix=()):
    full = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    full.update(env)
    script = SOLVE.format(path=[os.path.dirname(__file__)] + sys.path, limit=limit)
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


@pytest.mark.parametrize("cpus", [[0], [0, 1]])
@pytest.mark.parametrize("env", [{}, {"TARVOLIX_NUM_THREADS": "0"}])
def test_default_count_is_the_processors_this_process_may_use(cpus, env):
    need_kernels(2)
    if shutil.which("taskset") is None:
        pytest.skip("taskset is not installed")
    if not set(cpus) <= os.sched_getaffinity(0) or len(os.sched_getaffinity(0)) == 1:
        pytest.skip("not enough processors to narrow the affinity")
    out = run(env, prefix=("taskset", "-c", ",".join(map(str, cpus))))
    assert out.returncode == 0, out.stderr
    for line in out.stdout.splitlines():
        word, error, threads = line.split()
        assert word == "solved" and float(error) < 1e-9
        assert int(threads) == len(cpus)


# The whole process may map 1 GB: 64 workers with a malloc arena each do not fit.
@pytest.mark.parametrize("limit", [1_000_000 * 1024, 300_000 * 1024])
def test_address_space_too_small_for_the_workers(limit):
    need_kernels(2)
    out = run({"TARVOLIX_NUM_THREADS": "64"}, limit=limit)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 2, out.stdout
    for line in lines:
        word, error, threads = line.split()
        assert word == "solved" and float(error) < 1e-9
        assert 1 <= int(threads) < 64
    note = re.fullmatch(r"note: only (\d+) of 63 worker threads could start; the pool runs with "
                        r"(\d+) threads\n", out.stderr)
    assert note, out.stderr
    assert int(note[2]) == int(threads) == 1 + int(note[1])
