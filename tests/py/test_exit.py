"""Daemon threads that are inside a call when the interpreter exits.

At exit the interpreter ends a daemon thread that waits for the interpreter lock by unwinding its
stack. Each script below keeps such threads inside calls that run Python code, and the process
must still exit cleanly with the main thread's output intact. The faults are races, so each
script runs several times.
"""

import os
import subprocess
import sys
import textwrap

import pytest

PATH = [os.path.dirname(os.path.abspath(__file__))] + sys.path
RUNS = 8

HEAD = textwrap.dedent("""
    import sys, threading, time, warnings
    sys.path[:0] = {path!r}
    from tarvolix import Arena, Nexus

    def daemons(call, n=1):
        def loop():
            while True:
                try:
                    call()
                except BaseException:
                    pass
        for _ in range(n):
            threading.Thread(target=loop, daemon=True).start()

    class Nodes:
        # a node list of 1000 items, each made afresh when it is read
        def __init__(self, make):
            self.make = make
        def __len__(self):
            return 1000
        def __getitem__(self, i):
            if i >= 1000:
                raise IndexError
            return self.make()
""")

TAIL = textwrap.dedent("""
    # work for the collector while the threads are inside their calls
    junk = [[object() for _ in range(10)] for _ in range(20000)]
    time.sleep(0.05)
    print("main done")
""")

SCRIPTS = {
    # the unwind starts in a conversion
    "index_sleeps": """
        class Seg:
            def __index__(self):
                time.sleep(0.001)
                return 3
        nx = Nexus([], {}, [])
        daemons(lambda: nx.plot_curves(Seg()))
    """,
    # the unwind starts in the warning a call writes
    "warning": """
        from test_nexus_road import grid, solve_road, cubic
        warnings.simplefilter("always")
        nx, bv, be = grid(3, 3)
        solve_road(nx, bv, be, cubic, tol=1e-300)
        daemons(lambda: nx.solve(0.0))
    """,
    # the unwind passes an iterator and an item that the call owns
    "owned_items": """
        class Node:
            def __init__(self):
                self.junk = [object() for _ in range(3)]
            def __index__(self):
                time.sleep(0.001)
                return 0
        nx, a = Nexus([], {}, []), Arena()
        daemons(lambda: nx.err(a, Nodes(Node)), 4)
    """,
    # the unwind passes the list of a dict's entries
    "dict_entries": """
        class Id:
            def __init__(self):
                self.junk = [object() for _ in range(3)]
            def __index__(self):
                time.sleep(0.001)
                return 0
        daemons(lambda: Nexus([], {(Id(), Id()): (1, {Id()}) for _ in range(50)}, []), 4)
    """,
    # the unwind starts in the finaliser of an item the call releases
    "finaliser": """
        class Node:
            def __index__(self):
                return 0
            def __del__(self):
                time.sleep(0.001)
        nx, a = Nexus([], {}, []), Arena()
        daemons(lambda: nx.err(a, Nodes(Node)))
    """,
}


@pytest.mark.parametrize("name", SCRIPTS)
def test_exit_with_daemon_threads_inside_calls(name):
    script = HEAD.format(path=PATH) + textwrap.dedent(SCRIPTS[name]) + TAIL
    for run in range(RUNS):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=120)
        assert (done.returncode, done.stdout) == (0, "main done\n"), (run, done.stderr[-2000:])
