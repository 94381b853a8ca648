"""Small mesh builders for the examples and tests: perturbed structured triangulations.

A mesh is a list of points and a list of triangles (vertex-id triples). `nexus_args` turns it
into the three arguments of `tarvolix.Nexus` for one element degree: every edge keyed as
(lower id, higher id) and every cell listing its vertices in ascending order, so that elements
and edges agree.
"""
import random


def square(n, perturb=0.0, seed=1, x0=0.0, y0=0.0, size=1.0):
    """An n-by-n grid of squares on [x0, x0+size]^2, each cut into two triangles along
    alternating diagonals; interior points moved by up to `perturb` of a cell width."""
    rng = random.Random(seed)
    h = size / n
    pts = []
    for j in range(n + 1):
        for i in range(n + 1):
            dx = dy = 0.0
            if 0 < i < n and 0 < j < n and perturb:
                dx = rng.uniform(-perturb, perturb) * h
                dy = rng.uniform(-perturb, perturb) * h
            pts.append((x0 + i * h + dx, y0 + j * h + dy))
    tris = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            b, c, d = a + 1, a + n + 1, a + n + 2
            if (i + j) % 2 == 0:
                tris += [(a, b, d), (a, d, c)]
            else:
                tris += [(a, b, c), (b, d, c)]
    return pts, tris


def lshape(n, perturb=0.0, seed=1):
    """The L-shaped domain [0,1]^2 minus (1/2,1]^2, from a 2n-by-2n grid; points off the
    boundary moved by up to `perturb` of a cell width."""
    pts, tris = square(2 * n)
    tris = [t for t in tris
            if not (sum(pts[v][0] for v in t) > 1.5 and sum(pts[v][1] for v in t) > 1.5)]
    used = sorted({v for t in tris for v in t})
    new_id = {v: k for k, v in enumerate(used)}
    pts = [pts[v] for v in used]
    tris = [tuple(new_id[v] for v in t) for t in tris]
    on_boundary = set(boundary(tris)[0])
    rng = random.Random(seed)
    h = 1.0 / (2 * n)
    moved = []
    for k, (x, y) in enumerate(pts):
        if perturb and k not in on_boundary:
            x += rng.uniform(-perturb, perturb) * h
            y += rng.uniform(-perturb, perturb) * h
        moved.append((x, y))
    return moved, tris


def edge_list(tris):
    """Every edge as (lower id, higher id), with the number of triangles on it."""
    count = {}
    for t in tris:
        for a, b in ((t[0], t[1]), (t[0], t[2]), (t[1], t[2])):
            key = (min(a, b), max(a, b))
            count[key] = count.get(key, 0) + 1
    return count


def boundary(tris):
    """The boundary vertices and edges of a triangulation: edges with one triangle."""
    edges = [e for e, k in edge_list(tris).items() if k == 1]
    verts = sorted({v for e in edges for v in e})
    return verts, edges


def nexus_args(pts, tris, p):
    """(pts, edges, cells) for `tarvolix.Nexus` with every cell a uniform triangle of degree p."""
    edges = {e: (p, set()) for e in edge_list(tris)}
    cells = [(tuple(sorted(t)), (p, p)) for t in tris]
    return [tuple(map(float, q)) for q in pts], edges, cells
