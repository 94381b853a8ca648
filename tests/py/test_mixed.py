"""Meshes that mix element degrees: strips of uniform triangles joined by transition triangles."""

import math
import random
import warnings

import pytest

from tarvolix import Arena, Nexus


def strips(degrees, n, seed=0, shuffle_cells=None):
    """Strips [k, k + 1] × [0, 1] of n × n squares, strip k of degree degrees[k].

    Each square (A, B, C, D) = (lower left, upper left, lower right, upper right) is cut into
    (A, B, C) and (B, C, D). Where a strip of higher degree meets a lower one on its left, the
    triangle (A, B, C) of its first column is a transition triangle whose q-edge A–B carries the
    lower degree. Point ids are a random permutation of the grid, so the transition cells meet
    every orientation; uniform cells list their ids ascending, transition cells their q-edge
    ascending. Returns the mesh data and the boundary vertex ids and edge keys.
    """
    K = len(degrees)
    nxp, nyp = K * n + 1, n + 1
    rng = random.Random(seed)
    perm = list(range(nxp * nyp))
    rng.shuffle(perm)

    def gid(i, j):
        return perm[i * nyp + j]

    pts = [None] * (nxp * nyp)
    for i in range(nxp):
        for j in range(nyp):
            pts[gid(i, j)] = (i / n, j / n)

    cells, edges = [], {}

    def add_edge(a, b, power):
        key = (min(a, b), max(a, b))
        assert edges.setdefault(key, (power, set()))[0] == power, "edge powers disagree"

    for k, p in enumerate(degrees):
        low = degrees[k - 1] if k > 0 and degrees[k - 1] < p else None
        for ci in range(n):
            i = k * n + ci
            for j in range(n):
                a, b, c, d = gid(i, j), gid(i, j + 1), gid(i + 1, j), gid(i + 1, j + 1)
                if ci == 0 and low is not None:
                    v0, v1 = sorted((a, b))
                    cells.append(((v0, v1, c), (p, low)))
                    add_edge(v0, v1, low)
                    add_edge(v0, c, p)
                    add_edge(v1, c, p)
                else:
                    t = tuple(sorted((a, b, c)))
                    cells.append((t, (p, p)))
                    for e in ((t[0], t[1]), (t[0], t[2]), (t[1], t[2])):
                        add_edge(*e, p)
                t = tuple(sorted((b, c, d)))
                cells.append((t, (p, p)))
                for e in ((t[0], t[1]), (t[0], t[2]), (t[1], t[2])):
                    add_edge(*e, p)
    if shuffle_cells is not None:
        random.Random(shuffle_cells).shuffle(cells)

    def on_side(v):
        x, y = pts[v]
        return x in (0.0, float(K)) or y in (0.0, 1.0)

    bverts = {v for v in range(len(pts)) if on_side(v)}
    bedges = {
        e for e in edges
        if e[0] in bverts and e[1] in bverts
        and (pts[e[0]][0] == pts[e[1]][0] or pts[e[0]][1] == pts[e[1]][1])
    }
    return pts, edges, cells, bverts, bedges


def tape(build):
    a = Arena()
    x, y = a.new_var(), a.new_var()
    return a, [build(a, x, y)]


# u = x² + y² + x·y + 1, so −Δu = −4
def quadratic(a, x, y):
    return a.add_f64(a.add(a.add(a.mul(x, x), a.mul(y, y)), a.mul(x, y)), 1.0)


def quadratic_py(x, y):
    return x * x + y * y + x * y + 1.0


# u = sin(2x)·cos(y), so −Δu = 5u
def smooth(a, x, y):
    return a.mul(a.sin(a.mul_f64(x, 2.0)), a.cos(y))


def smooth_py(x, y):
    return math.sin(2 * x) * math.cos(y)


def solve(mesh, exact, source, c=1.0, tol=1e-13):
    pts, edges, cells, bverts, bedges = mesh
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(bverts, bedges)
    nx.set_dofs()
    nx.embed_bcond(sorted(bverts), sorted(bedges), *tape(exact))
    nx.set_consts([c])
    nx.set_force(0, set(), *tape(source))
    nx.set_solver()
    nx.assemble()
    # One solve stops after as many steps as there are free dofs, which the badly conditioned
    # high-degree blocks need more of: solve again from the iterate reached. A solve that starts
    # below the tolerance takes no step.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(30):
            nx.solve(tol)
    nx.set_vals()
    return nx


def need_kernels(*degrees):
    """Skips while the build lacks the mesh class or the kernels of a degree."""
    try:
        Nexus([], {}, [])
    except TypeError as e:
        pytest.skip(f"no mesh class in this build: {e}")
    for p in degrees:
        for q in (p, p - 1):
            if q < 1:
                continue
            mesh = strips([q, p], 1) if q != p else strips([p], 1)
            try:
                solve(mesh, quadratic, lambda a, x, y: a.new_cst(-4.0))
            except BaseException as e:  # the internal failure derives from BaseException
                if "kernel" in str(e):
                    pytest.skip(f"no kernels of degree {p} in this build")
                raise


def test_strip_meshes_are_built_as_intended():
    pts, edges, cells, bverts, bedges = strips([2, 4, 8], 2, seed=3)
    trans = [c for c in cells if c[1][0] != c[1][1]]
    assert sorted(c[1] for c in trans) == [(4, 2), (4, 2), (8, 4), (8, 4)]
    assert len(cells) == 3 * 2 * 2 * 2
    assert len(bedges) == 2 * (3 * 2) + 2 * 2


@pytest.mark.parametrize("degrees,n", [([2, 4, 8, 12, 20], 1), ([2, 3], 2), ([2, 5, 9], 2),
                                       ([3, 4, 6], 1)])
def test_polynomial_of_the_lowest_degree_is_reproduced(degrees, n):
    need_kernels(*degrees)
    for seed in range(3):
        mesh = strips(degrees, n, seed=seed)
        c = 1.75
        nx = solve(mesh, quadratic, lambda a, x, y: a.new_cst(-4.0 * c), c=c)
        assert nx.err(*tape(quadratic)) < 1e-9
        # A reference off by the constant 1 is off by the square root of the area in L2.
        shifted = lambda a, x, y: a.add_f64(quadratic(a, x, y), 1.0)
        assert nx.err(*tape(shifted)) == pytest.approx(math.sqrt(len(degrees)), rel=1e-9)


def test_smooth_solution_converges():
    degrees = [2, 3, 4]
    need_kernels(*degrees)
    source = lambda a, x, y: a.mul_f64(smooth(a, x, y), 5.0)
    errors = [solve(strips(degrees, n, seed=n), smooth, source).err(*tape(smooth))
              for n in (1, 2, 4)]
    # The degree-2 strip limits the rate to h³ in L2.
    assert errors[0] > 4 * errors[1] > 16 * errors[2] > 0.0


def test_higher_degrees_lower_the_error():
    source = lambda a, x, y: a.mul_f64(smooth(a, x, y), 5.0)
    need_kernels(2, 4, 8, 12, 20)
    coarse = solve(strips([2, 4, 8], 1), smooth, source).err(*tape(smooth))
    fine = solve(strips([8, 12, 20], 1), smooth, source).err(*tape(smooth))
    assert fine < coarse * 1e-2


def samples(out):
    """(x, y) → z of a plot output, separators dropped."""
    xs, ys, zs = out
    return {(round(x, 12), round(y, 12)): z for x, y, z in zip(xs, ys, zs) if not math.isnan(x)}


def test_answer_does_not_depend_on_the_cell_order():
    degrees = [2, 4, 8]
    need_kernels(*degrees)
    source = lambda a, x, y: a.mul_f64(smooth(a, x, y), 5.0)
    base = solve(strips(degrees, 2, seed=5), smooth, source)
    errs, plots = [], []
    for order in (None, 1, 2):
        nx = solve(strips(degrees, 2, seed=5, shuffle_cells=order), smooth, source)
        errs.append(nx.err(*tape(smooth)))
        plots.append(samples(nx.plot_disp(4)))
    assert errs[1] == pytest.approx(errs[0], rel=1e-7)
    assert errs[2] == pytest.approx(errs[0], rel=1e-7)
    assert plots[1].keys() == plots[0].keys() == plots[2].keys()
    for key, z in plots[0].items():
        assert plots[1][key] == pytest.approx(z, abs=1e-10)
        assert plots[2][key] == pytest.approx(z, abs=1e-10)
    assert base.err(*tape(smooth)) == pytest.approx(errs[0], rel=1e-7)


def test_plots_and_error_cover_every_element():
    degrees = [2, 4, 8, 12, 20]
    need_kernels(*degrees)
    mesh = strips(degrees, 1, seed=11)
    pts, edges, cells, _, _ = mesh
    nx = solve(mesh, quadratic, lambda a, x, y: a.new_cst(-4.0))

    seg = 4
    disp = nx.plot_disp(seg)
    got = samples(disp)
    for z in disp[2]:
        assert not math.isnan(z)
    for (x, y), z in got.items():
        assert z == pytest.approx(quadratic_py(x, y), abs=1e-8)
    # every element's own sample points are there
    params = [i / seg for i in range(1, seg)]
    for (ids, _) in cells:
        (x0, y0), (x1, y1), (x2, y2) = (pts[v] for v in ids)
        for a in params:
            for b in params:
                if a + b < 1:
                    x = (1 - a - b) * x0 + b * x1 + a * x2
                    y = (1 - a - b) * y0 + b * y1 + a * y2
                    assert (round(x, 12), round(y, 12)) in got
    count = sum(1 for (ids, _) in cells) * (seg - 1) * (seg - 2) // 2
    assert len(disp[0]) == count + len(edges) * (seg + 1)

    curves = nx.plot_curves(seg)
    assert sum(1 for x in curves[0] if math.isnan(x)) == len(edges)
    for (x, y), z in samples(curves).items():
        assert z == pytest.approx(quadratic_py(x, y), abs=1e-8)

    # Every element counts in the error: a reference off by 1 on the whole area 5.
    off = lambda a, x, y: a.add_f64(quadratic(a, x, y), 1.0)
    assert nx.err(*tape(off)) == pytest.approx(math.sqrt(5.0), rel=1e-9)
