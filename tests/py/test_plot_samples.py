"""Where plot_curves and plot_disp put their samples, in which order, and what they show
along an edge that no cell holds.

The blocks of one call come in the order the pool's jobs reach the output, which changes from
call to call, so each block is recognised by its content: an edge block by its two end points,
an element block by where its points lie. What stays fixed is checked against positions worked
out here from the vertices: the edge samples at k/seg from the key's first vertex, the interior
points (1 − u − t)·v0 + t·v1 + u·v2 for u = i/seg, t = j/seg, i + j < seg, i outer and j inner,
and every edge sample before every element sample.
"""

import math
import os
import struct
import subprocess
import sys
import textwrap

import pytest

from tarvolix import Nexus
from test_nexus_road import linear, need_kernels, solve_road

N = 3  # squares per side


def sheared_grid(p):
    """N × N squares, each cut into two triangles, on a sheared, bent grid whose coordinates
    are not dyadic, so no sample lands on a rounding-free value by chance."""
    def v(i, j):
        return i + (N + 1) * j

    pts = [(0.1 + i / N + 0.17 * j / N, 0.3 + j / N + 0.11 * (i / N) ** 2)
           for j in range(N + 1) for i in range(N + 1)]
    cells, edges = [], {}
    for j in range(N):
        for i in range(N):
            a, b, c, d = v(i, j), v(i + 1, j), v(i, j + 1), v(i + 1, j + 1)
            for tri in ((a, b, c), (b, c, d)):
                cells.append((tri, (p, p)))
                for k in ((tri[0], tri[1]), (tri[0], tri[2]), (tri[1], tri[2])):
                    edges[k] = (p, set())
    col, row = lambda k: k % (N + 1), lambda k: k // (N + 1)
    bverts = {k for k in range(len(pts)) if col(k) in (0, N) or row(k) in (0, N)}
    bedges = {(a, b) for (a, b) in edges
              if col(a) == col(b) in (0, N) or row(a) == row(b) in (0, N)}
    return Nexus(pts, edges, cells), pts, edges, [c for c, _ in cells], bverts, bedges


def exact(x, y):
    """The linear solution of the road, with the tape's operations: 2 − (x − 3y)."""
    return 2.0 - (x - y * 3.0)


def near(a, b, tol=1e-13):
    return abs(a[0] - b[0]) <= tol and abs(a[1] - b[1]) <= tol


def edge_block(pts, ends, seg, p, xs, ys):
    """The edge (a, b) whose block xs, ys is; asserts its samples lie at k/seg from a."""
    a, b = ends[(xs[0], ys[0]), (xs[-1], ys[-1])]
    inner = seg - 1 if p >= 2 and seg >= 2 else 0
    assert len(xs) == inner + 2
    (x0, y0), (x1, y1) = pts[a], pts[b]
    for k in range(1, inner + 1):
        t = k / seg
        assert near((xs[k], ys[k]), (x0 + t * (x1 - x0), y0 + t * (y1 - y0))), (a, b, k)
    return a, b


def check_samples(p, seg):
    """Solves the sheared grid and checks both sampling methods; returns nothing, asserts."""
    nx, pts, edges, cells, bverts, bedges = sheared_grid(p)
    assert solve_road(nx, bverts, bedges, linear) < 1e-9
    ends = {(pts[a], pts[b]): (a, b) for (a, b) in edges}
    per_edge = seg + 1 if p >= 2 and seg >= 2 else 2

    # plot_curves: per edge its first vertex, the samples, its second vertex, then NaN
    xs, ys, zs = nx.plot_curves(seg)
    assert len(xs) == len(ys) == len(zs) == len(edges) * (per_edge + 1)
    curves, at_vertex = {}, {}
    for s in range(0, len(xs), per_edge + 1):
        cut = slice(s, s + per_edge)
        assert all(math.isnan(v[s + per_edge]) for v in (xs, ys, zs))
        a, b = edge_block(pts, ends, seg, p, xs[cut], ys[cut])
        assert (a, b) not in curves
        curves[a, b] = (xs[cut], ys[cut], zs[cut])
        for v, z in ((a, zs[s]), (b, zs[s + per_edge - 1])):
            at_vertex.setdefault(v, set()).add(z)
        for x, y, z in zip(xs[cut], ys[cut], zs[cut]):
            assert z == pytest.approx(exact(x, y), abs=1e-9)
    assert len(curves) == len(edges)
    # the end values are the vertex's value, the same in every block that ends there
    for v, zset in at_vertex.items():
        assert len(zset) == 1, v
        if v in bverts:
            assert zset == {exact(*pts[v])}, v

    # plot_disp: the same edge blocks without separators, then every element's interior points
    xs, ys, zs = nx.plot_disp(seg)
    m = (seg - 1) * (seg - 2) // 2 if seg >= 2 else 0
    n_edge = len(edges) * per_edge
    assert len(xs) == len(ys) == len(zs) == n_edge + len(cells) * m
    seen = set()
    for s in range(0, n_edge, per_edge):
        cut = slice(s, s + per_edge)
        key = edge_block(pts, ends, seg, p, xs[cut], ys[cut])
        assert key not in seen
        seen.add(key)
        assert (xs[cut], ys[cut], zs[cut]) == curves[key]

    grid = [(i / seg, j / seg) for i in range(1, seg) for j in range(1, seg) if i + j < seg]
    assert len(grid) == m
    centroids = [tuple(sum(pts[v][c] for v in cell) / 3 for c in (0, 1)) for cell in cells]
    found = set()
    for s in range(n_edge, len(xs), m):
        block = list(zip(xs[s:s + m], ys[s:s + m]))
        mid = tuple(sum(q[c] for q in block) / m for c in (0, 1))
        k = min(range(len(cells)), key=lambda k: math.dist(mid, centroids[k]))
        assert near(mid, centroids[k], 1e-12) and k not in found
        found.add(k)
        v0, v1, v2 = (pts[v] for v in cells[k])
        want = [tuple((1 - u - t) * v0[c] + t * v1[c] + u * v2[c] for c in (0, 1))
                for u, t in grid]
        assert all(near(q, w) for q, w in zip(block, want)), (k, block, want)
        for (x, y), z in zip(block, zs[s:s + m]):
            assert z == pytest.approx(exact(x, y), abs=1e-9)
    assert len(found) == (len(cells) if m else 0)


# The pool's thread count is fixed when it starts, so each count runs in a process of its own.
CHILD = textwrap.dedent("""
    import sys
    sys.path[:0] = {path!r}
    import test_plot_samples as t
    t.check_samples({p}, {seg})
    print("ok")
""")


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("p,seg", [(3, 5), (2, 4), (1, 6)])
def test_blocks_hold_their_samples_in_order(p, seg, threads):
    need_kernels(p)
    env = dict(os.environ, TARVOLIX_NUM_THREADS=threads)
    path = [os.path.dirname(os.path.abspath(__file__))] + sys.path
    run = subprocess.run([sys.executable, "-c", CHILD.format(path=path, p=p, seg=seg)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["ok"]


# An edge that no cell holds has no trace of its own. Its points are sampled like any other's;
# an end shows the value its vertex carries, and whatever no dof carries is NaN, so the three
# lists stay aligned and every value shown is right.
SQUARE = [(0.1, 0.2), (1.3, 0.3), (0.2, 1.4), (1.1, 1.2)]
LOOSE = [(2.3, 0.7), (2.9, 1.6)]  # vertices 4 and 5, in no cell


def square_with_loose_edges(p):
    edges = {k: (p, set()) for k in [(0, 1), (0, 2), (1, 2), (1, 3), (2, 3)]}
    loose = {k: (p, set()) for k in [(0, 3), (3, 4), (4, 5)]}
    return Nexus(SQUARE + LOOSE, {**edges, **loose}, [((0, 1, 2), (p, p)), ((1, 2, 3), (p, p))])


K, U = True, False  # known value, NaN


@pytest.mark.parametrize("bverts,bedges,shown", [
    # (first end, interior, second end) of each loose edge
    (set(), set(), {(0, 3): (K, U, K), (3, 4): (K, U, U), (4, 5): (U, U, U)}),
    ({4, 5}, set(), {(0, 3): (K, U, K), (3, 4): (K, U, K), (4, 5): (K, U, K)}),
    ({4, 5}, {(3, 4), (4, 5)}, {(0, 3): (K, U, K), (3, 4): (K, K, K), (4, 5): (K, K, K)}),
], ids=["free", "ends_prescribed", "edges_prescribed"])
def test_loose_edges_show_what_is_known(bverts, bedges, shown):
    p, seg = 2, 4
    need_kernels(p)
    nx = square_with_loose_edges(p)
    solve_road(nx, set(range(4)) | bverts, {(0, 1), (0, 2), (1, 3), (2, 3)} | bedges, linear)
    pts = SQUARE + LOOSE
    ends = {(pts[a], pts[b]): (a, b) for a, b in [(0, 1), (0, 2), (1, 2), (1, 3), (2, 3)]
            + list(shown)}
    xs, ys, zs = nx.plot_curves(seg)
    assert len(xs) == len(ys) == len(zs) == 8 * (seg + 2)
    blocks = {}
    for s in range(0, len(xs), seg + 2):
        cut = slice(s, s + seg + 1)
        key = edge_block(pts, ends, seg, p, xs[cut], ys[cut])
        blocks[key] = (xs[cut], ys[cut], zs[cut])
        first, inner, second = shown.get(key, (K, K, K))
        for known, k in [(first, 0)] + [(inner, k) for k in range(1, seg)] + [(second, seg)]:
            x, y, z = xs[s + k], ys[s + k], zs[s + k]
            if not known:
                assert math.isnan(z), (key, k)
            elif k in (0, seg) and key[k // seg] in set(range(4)) | bverts:
                assert z == exact(x, y), (key, k)  # a prescribed end, exactly
            else:
                assert z == pytest.approx(exact(x, y), abs=1e-9), (key, k)
    assert len(blocks) == 8

    # plot_disp shows the same edge samples, NaN where plot_curves has NaN
    xs, ys, zs = nx.plot_disp(seg)
    assert len(xs) == len(ys) == len(zs) == 8 * (seg + 1) + 2 * 3
    bits = lambda vs: [struct.pack("<d", v) for v in vs]
    for s in range(0, 8 * (seg + 1), seg + 1):
        cut = slice(s, s + seg + 1)
        key = ends[(xs[s], ys[s]), (xs[s + seg], ys[s + seg])]
        assert [bits(v) for v in (xs[cut], ys[cut], zs[cut])] == [bits(v) for v in blocks[key]]
