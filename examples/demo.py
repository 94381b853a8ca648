"""Solve -Δu = f on a perturbed L-shaped mesh with tarvolix and report the L2 error.

The exact solution u = sin(πx)·sin(πy) + x·y gives non-zero boundary values and the source
f = 2π²·sin(πx)·sin(πy). Usage: python3 examples/demo.py [degree] [n] [png-path]
When matplotlib is installed, a picture of the solution goes to png-path (default
tarvolix_demo.png in the current folder).
"""
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tarvolix  # noqa: E402
from meshes import boundary, lshape, nexus_args  # noqa: E402


def exact(arena):
    """u on the tape of `arena`; nodes 0 and 1 are x and y."""
    x, y = arena.new_var(), arena.new_var()
    sx = arena.sin(arena.mul_f64(x, math.pi))
    sy = arena.sin(arena.mul_f64(y, math.pi))
    return arena.add(arena.mul(sx, sy), arena.mul(x, y))


def source(arena):
    x, y = arena.new_var(), arena.new_var()
    sx = arena.sin(arena.mul_f64(x, math.pi))
    sy = arena.sin(arena.mul_f64(y, math.pi))
    return arena.mul_f64(arena.mul(sx, sy), 2 * math.pi**2)


def main():
    p = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    png = sys.argv[3] if len(sys.argv) > 3 else "tarvolix_demo.png"

    pts, tris = lshape(n, perturb=0.25, seed=7)
    bverts, bedges = boundary(tris)
    times = {}

    def phase(name, fn, *args):
        t0 = time.perf_counter()
        out = fn(*args)
        times[name] = time.perf_counter() - t0
        return out

    nx = phase("build", tarvolix.Nexus, *nexus_args(pts, tris, p))
    phase("number", lambda: (nx.set_boundary(set(bverts), set(bedges)), nx.set_dofs()))
    free, next_prescribed = nx.tot_dofs()

    ua = tarvolix.Arena()
    u = exact(ua)
    phase("boundary", nx.embed_bcond, bverts, bedges, ua, [u])
    fa = tarvolix.Arena()
    f = source(fa)
    nx.set_consts([1.0])
    nx.set_force(0, set(range(len(tris))), fa, [f])
    phase("set_solver", nx.set_solver)
    phase("assemble", nx.assemble)
    phase("solve", nx.solve, 1e-12)
    phase("set_vals", nx.set_vals)
    error = phase("err", nx.err, ua, [u])

    print(f"tarvolix demo: L-shaped mesh, {len(pts)} points, {len(tris)} triangles, degree {p}")
    print(f"dofs: {free} (free and interior), {-next_prescribed - 1} prescribed")
    for name, t in times.items():
        print(f"  {name:<10} {t * 1e3:9.2f} ms")
    print(f"L2 error against the exact solution: {error:.3e}")

    draw(nx, p, error, png)


def draw(nx, p, error, png):
    """The sampled solution as a scatter picture, with the mesh edges; needs matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no picture written")
        return
    xs, ys, zs = nx.plot_disp(6)
    cx, cy, _ = nx.plot_curves(8)
    fig, ax = plt.subplots(figsize=(6, 5))
    sc = ax.scatter(xs, ys, c=zs, s=4, cmap="viridis")
    ax.plot(cx, cy, color="k", linewidth=0.3)
    ax.set_aspect("equal")
    fig.colorbar(sc, ax=ax, label="u_h")
    ax.set_title(f"tarvolix, degree {p}, L2 error {error:.2e}")
    fig.savefig(png, dpi=120)
    print(f"picture written to {png}")


if __name__ == "__main__":
    main()
