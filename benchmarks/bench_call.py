"""Time per call of the module's cheapest call, from Python.

    python3 benchmarks/bench_call.py [BUILD_DIR ...]

The call is `tot_dofs()` of an empty mesh: the entry's own work (the thread check, the borrow,
the result list) with no loop behind it. Each build directory (default: build) is imported in a
process of its own, so two builds of the module compare side by side; pin the processes to one
core (`taskset -c 0 python3 ...`) for steadier figures. Prints the best of `--repeat` rounds of
`--number` calls, in ns per call, for a call from the main thread and from a thread started later.
"""

import argparse
import os
import subprocess
import sys
import textwrap

TIMING = textwrap.dedent("""
    import threading, timeit
    from tarvolix import Nexus
    tot_dofs = Nexus([], {{}}, []).tot_dofs
    best = {{}}

    def measure(where):
        tot_dofs()
        times = timeit.repeat(tot_dofs, number={number}, repeat={repeat})
        best[where] = min(times) / {number} * 1e9

    measure("main thread")
    t = threading.Thread(target=measure, args=("later thread",))
    t.start()
    t.join()
    print(" ".join(f"{{v:.1f}}" for v in best.values()))
""")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", default=["build"])
    parser.add_argument("--number", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    script = TIMING.format(number=args.number, repeat=args.repeat)
    print(f"{'build':<30} {'main thread':>12} {'later thread':>13}  (ns per call)")
    for build in args.builds:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                             text=True, check=True)
        main_ns, later_ns = out.stdout.split()
        print(f"{build:<30} {main_ns:>12} {later_ns:>13}")


if __name__ == "__main__":
    main()
