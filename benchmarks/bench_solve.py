#!/usr/bin/env python3
"""Whole solve of a uniform-degree mesh, phase by phase.

    PYTHONPATH=build python3 benchmarks/bench_solve.py [--tol T] [--repeat R] [p:n ...]

Each case p:n is the unit square cut into n × n squares of two triangles each, interior points
moved by up to a fifth of a cell, every cell of degree p (default: a few thousand and a few
hundred thousand dofs at degrees 2, 4, 8, 12 and 20). Solves −Δu = f for the exact solution
u = sin(πx)·sin(πy) + x·y (non-zero on the boundary) and prints, per case, the mesh size, the
dof counts, the wall time of every phase and the L2 error. With --repeat R each case runs R
times on fresh objects and the fastest time of each phase is kept. The worker-pool size comes
from TARVOLIX_NUM_THREADS as usual.
"""

import argparse
import math
import os
import sys
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

from tarvolix import Arena, Nexus  # noqa: E402
from meshes import boundary, edge_list, nexus_args, square  # noqa: E402

DEFAULT_CASES = ["2:40", "2:250", "4:20", "4:125", "8:10", "8:62",
                 "12:6", "12:42", "20:4", "20:25"]
PHASES = ["construct", "number", "embed_bcond", "set_force", "set_solver", "assemble", "solve",
          "set_vals", "err"]


def tape(build):
    a = Arena()
    x, y = a.new_var(), a.new_var()
    return a, [build(a, x, y)]


def exact(a, x, y):
    s = a.mul(a.sin(a.mul_f64(x, math.pi)), a.sin(a.mul_f64(y, math.pi)))
    return a.add(s, a.mul(x, y))


def source(a, x, y):
    s = a.mul(a.sin(a.mul_f64(x, math.pi)), a.sin(a.mul_f64(y, math.pi)))
    return a.mul_f64(s, 2 * math.pi**2)


def run_case(p, n, tol):
    pts, tris = square(n, perturb=0.2, seed=1)
    bverts, bedges = boundary(tris)
    times = {}

    def phase(name, f, *args):
        t0 = time.perf_counter()
        out = f(*args)
        times[name] = time.perf_counter() - t0
        return out

    nx = phase("construct", Nexus, *nexus_args(pts, tris, p))
    phase("number", lambda: (nx.set_boundary(set(bverts), set(bedges)), nx.set_dofs()))
    total, next_prescribed = nx.tot_dofs()
    phase("embed_bcond", nx.embed_bcond, bverts, bedges, *tape(exact))
    phase("set_force", nx.set_force, 0, set(), *tape(source))
    phase("set_solver", nx.set_solver)
    phase("assemble", nx.assemble)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        phase("solve", nx.solve, tol)
    limit = any(issubclass(w.category, RuntimeWarning) for w in caught)
    phase("set_vals", nx.set_vals)
    error = phase("err", nx.err, *tape(exact))

    n_edges = len(edge_list(tris))
    free_verts = len(pts) - len(bverts)
    rows = free_verts + (n_edges - len(bedges)) * (p - 1)  # the global system's size
    return {
        "p": p, "n": n, "triangles": len(tris),
        "dofs": total + (-next_prescribed - 1), "rows": rows, "interior": total - rows,
        "times": times, "err": error, "limit": limit,
    }


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("cases", nargs="*", default=DEFAULT_CASES, help="p:n pairs")
    ap.add_argument("--tol", type=float, default=1e-10, help="solver tolerance (residual norm)")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args(argv[1:])

    threads = os.environ.get("TARVOLIX_NUM_THREADS", "all")
    print(f"whole solve, unit square, tol {args.tol:g}, threads {threads}; times in ms")
    head = ["p", "n", "tris", "dofs", "rows", "interior"] + PHASES + ["total", "L2 err"]
    print(" | ".join(head))
    for case in args.cases:
        p, n = (int(v) for v in case.split(":"))
        best = None
        for _ in range(args.repeat):
            r = run_case(p, n, args.tol)
            if best is None:
                best = r
            else:
                for k, v in r["times"].items():
                    best["times"][k] = min(best["times"][k], v)
        t = best["times"]
        cells = [best["p"], best["n"], best["triangles"], best["dofs"], best["rows"],
                 best["interior"]] + [f"{t[k] * 1e3:.1f}" for k in PHASES]
        cells += [f"{sum(t.values()) * 1e3:.0f}",
                  f"{best['err']:.2e}" + (" (step limit)" if best["limit"] else "")]
        print(" | ".join(str(c) for c in cells), flush=True)


if __name__ == "__main__":
    main(sys.argv)
