#!/usr/bin/env python3
"""Whole solve of a mixed-degree mesh, step by step.

    PYTHONPATH=build python3 benchmarks/bench_mixed_solve.py [n] [degrees...]

Strips [k, k + 1] × [0, 1] of n × n squares (default n = 8), strip k of degree degrees[k]
(default 2 4 8 12 20), joined by transition triangles whose q-edge carries the lower degree.
Solves −Δu = f for the exact solution u = sin(2x)·cos(y) (so f = 5u) and prints the wall time
of every step of the road, the dof counts and the L2 error. The worker-pool size comes from the usual
environment setting.
"""

import math
import sys
import time
import warnings

from tarvolix import Arena, Nexus


def strips(degrees, n):
    K = len(degrees)
    nyp = n + 1

    def gid(i, j):
        return i * nyp + j

    pts = [(i / n, j / n) for i in range(K * n + 1) for j in range(nyp)]
    cells, edges = [], {}

    def add(tri, p, q):
        powers = ((q, p, p) if q != p else (p, p, p))
        for (a, b), w in zip(((tri[0], tri[1]), (tri[0], tri[2]), (tri[1], tri[2])), powers):
            edges[(min(a, b), max(a, b))] = (w, set())
        cells.append((tri, (p, q)))

    for k, p in enumerate(degrees):
        low = degrees[k - 1] if k > 0 and degrees[k - 1] < p else None
        for ci in range(n):
            i = k * n + ci
            for j in range(n):
                a, b, c, d = gid(i, j), gid(i, j + 1), gid(i + 1, j), gid(i + 1, j + 1)
                if ci == 0 and low is not None:
                    add((a, b, c), p, low)
                else:
                    add(tuple(sorted((a, b, c))), p, p)
                add(tuple(sorted((b, c, d))), p, p)
    def sides(v):
        x, y = pts[v]
        return {s for s, on in (("x0", x == 0.0), ("x1", x == K), ("y0", y == 0.0),
                                ("y1", y == 1.0)) if on}

    bverts = {v for v in range(len(pts)) if sides(v)}
    # both ends on one side: with n = 1 the edges inside the mesh join boundary vertices too
    bedges = {e for e in edges if sides(e[0]) & sides(e[1])}
    return pts, edges, cells, bverts, bedges


def tape(build):
    a = Arena()
    x, y = a.new_var(), a.new_var()
    return a, [build(a, x, y)]


def exact(a, x, y):
    return a.mul(a.sin(a.mul_f64(x, 2.0)), a.cos(y))


def source(a, x, y):
    return a.mul_f64(exact(a, x, y), 5.0)


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 8
    degrees = [int(d) for d in argv[2:]] or [2, 4, 8, 12, 20]
    times = {}

    def step(name, f, *args):
        t0 = time.perf_counter()
        r = f(*args)
        times[name] = times.get(name, 0.0) + time.perf_counter() - t0
        return r

    pts, edges, cells, bverts, bedges = strips(degrees, n)
    nx = step("construct", Nexus, pts, edges, cells)
    step("set_boundary", nx.set_boundary, bverts, bedges)
    step("set_dofs", nx.set_dofs)
    step("embed_bcond", nx.embed_bcond, sorted(bverts), sorted(bedges), *tape(exact))
    step("set_force", nx.set_force, 0, set(), *tape(source))
    step("set_solver", nx.set_solver)
    step("assemble", nx.assemble)
    rounds = 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        for rounds in range(1, 21):
            caught.clear()
            step("solve", nx.solve, 1e-10)
            if not caught:
                break
    step("set_vals", nx.set_vals)
    err = step("err", nx.err, *tape(exact))
    step("plot_disp(8)", nx.plot_disp, 8)

    free, next_fixed = nx.tot_dofs()
    ntrans = sum(1 for _, (p, q) in cells if p != q)
    print(f"degrees {degrees}, n = {n}: {len(cells)} cells ({ntrans} transition), "
          f"{free} dofs (free + interior), {-1 - next_fixed} prescribed, {rounds} solve call(s)")
    for name, t in times.items():
        print(f"  {name:14s} {t * 1e3:10.2f} ms")
    print(f"  L2 error       {err:.3e}")


if __name__ == "__main__":
    main(sys.argv)
