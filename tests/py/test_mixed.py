"""Meshes that mix element degrees: strips of uniform triangles joined by transition triangles."""

import math
import random
import warnings

import pytest

from tarvolix import Arena, Nexus


def strips(degrees, n, seed=0, shuffle_cells=None, q_above=False):
    """Strips [k, k + 1] × [0, 1] of n × n squares, strip k of degree degrees[k].

    Each square (A, B, C, D) = (lower left, upper left, lower right, upper right) is cut into
    (A, B, C) and (B, C, D). Where a strip of higher degree meets a lower one on its left, the
    triangle (A, B, C) of its first column is a transition triangle whose q-edge A–B carries the
    lower degree. With `q_above` the join sits on the other side instead: the triangle (B, C, D)
    of the lower strip's last column is a transition triangle whose q-edge C–D carries the
    higher degree (q > P). Point ids are a random permutation of the grid, so the transition
    cells meet every orientation; uniform cells list their ids ascending, transition cells their
    q-edge ascending. Returns the mesh data and the boundary vertex ids and edge keys.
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

    def uniform(tri, p):
        t = tuple(sorted(tri))
        cells.append((t, (p, p)))
        for e in ((t[0], t[1]), (t[0], t[2]), (t[1], t[2])):
            add_edge(*e, p)

    def transition(v0, v1, v2, p, q):
        v0, v1 = sorted((v0, v1))
        cells.append(((v0, v1, v2), (p, q)))
        add_edge(v0, v1, q)
        add_edge(v0, v2, p)
        add_edge(v1, v2, p)

    for k, p in enumerate(degrees):
        low = degrees[k - 1] if k > 0 and degrees[k - 1] < p and not q_above else None
        high = degrees[k + 1] if k + 1 < K and degrees[k + 1] > p and q_above else None
        for ci in range(n):
            i = k * n + ci
            for j in range(n):
                a, b, c, d = gid(i, j), gid(i, j + 1), gid(i + 1, j), gid(i + 1, j + 1)
                if ci == 0 and low is not None:
                    transition(a, b, c, p, low)
                else:
                    uniform((a, b, c), p)
                if ci == n - 1 and high is not None:
                    transition(c, d, b, p, high)
                else:
                    uniform((b, c, d), p)
    if shuffle_cells is not None:
        random.Random(shuffle_cells).shuffle(cells)

    def sides(v):
        x, y = pts[v]
        return {s for s, on in (("x0", x == 0.0), ("x1", x == K), ("y0", y == 0.0),
                                ("y1", y == 1.0)) if on}

    bverts = {v for v in range(len(pts)) if sides(v)}
    bedges = {e for e in edges if sides(e[0]) & sides(e[1])}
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


def smooth_source(a, x, y):
    return a.mul_f64(smooth(a, x, y), 5.0)


# u = 1 + x + 2y, so −Δu = 0
def linear(a, x, y):
    return a.add_f64(a.add(x, a.mul_f64(y, 2.0)), 1.0)


def zero(a, x, y):
    return a.new_cst(0.0)


def solve(mesh, exact, source, c=1.0, tol=1e-13, groups=(), rounds=30):
    """Solves with `source` in group 0 and each (group, cells, source) of `groups`."""
    pts, edges, cells, bverts, bedges = mesh
    nx = Nexus(pts, edges, cells)
    nx.set_boundary(bverts, bedges)
    nx.set_dofs()
    nx.embed_bcond(sorted(bverts), sorted(bedges), *tape(exact))
    nx.set_consts([c])
    nx.set_force(0, set(), *tape(source))
    for group, members, term in groups:
        nx.set_force(group, members, *tape(term))
    nx.set_solver()
    nx.assemble()
    # One solve stops after as many steps as there are free dofs, which the badly conditioned
    # high-degree blocks need more of: solve again from the iterate reached, until a call meets
    # the tolerance (it then gives no warning) or `rounds` calls have run.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        for _ in range(rounds):
            caught.clear()
            nx.solve(tol)
            if not caught:
                break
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


@pytest.mark.parametrize("n", [1, 2])
@pytest.mark.parametrize("q_above,joins", [(False, [(4, 2), (8, 4)]), (True, [(2, 4), (4, 8)])])
def test_strip_meshes_are_built_as_intended(n, q_above, joins):
    pts, edges, cells, bverts, bedges = strips([2, 4, 8], n, seed=3, q_above=q_above)
    trans = [c for c in cells if c[1][0] != c[1][1]]
    assert sorted(c[1] for c in trans) == sorted(joins * n)
    for (v0, v1, _), (p, q) in trans:
        # the q-edge lies on a join and is shared with a uniform cell of degree q
        assert v0 < v1 and pts[v0][0] == pts[v1][0] in (1.0, 2.0)
        assert edges[(v0, v1)][0] == q
        assert [d for ids, d in cells if {v0, v1} <= set(ids)].count((q, q)) == 1
    assert len(cells) == 3 * n * n * 2
    assert len(bedges) == 2 * (3 * n) + 2 * n
    assert all(pts[v][0] in (0.0, 3.0) or pts[v][1] in (0.0, 1.0) for v in bverts)


def power(a, v, m):
    r = a.new_cst(1.0)
    for _ in range(m):
        r = a.mul(r, v)
    return r


def affine(a, x, y, coef):
    return a.add_f64(a.add(a.mul_f64(x, coef[0]), a.mul_f64(y, coef[1])), coef[2])


G = (0.25, 0.5, 0.25)  # g = (x/4 + y/2 + 1/4)^q
R = (0.2, -0.6, 0.5)  # r = (x/5 − 3y/5 + 1/2)^m


class Kinked:
    """u = g + Σ_k (x − k)₊²·r^(p_k − 2) over the strips of `degrees` (ascending).

    g has the degree q of the first strip; each join x = k, where strip k of degree p_k begins,
    adds a term of degree p_k that vanishes to second order on x = k. So u is a polynomial of
    degree p_k on strip k whose trace on every join has the degree of the strip on its left (the
    terms of earlier joins add degree p_j − 2 ≤ that degree in y there). That is exactly the
    discrete space: the transition cells of strip k hold the polynomials of degree p_k whose
    trace on their q-edge has degree q. u is C¹, so its weak Laplacian is the strip-wise one,
    given to each strip's cells as their own group.
    """

    def __init__(self, degrees):
        self.q = degrees[0]
        self.joins = [(k, p - 2) for k, p in enumerate(degrees) if k > 0]

    def u(self, a, x, y):
        r = power(a, affine(a, x, y, G), self.q)
        for k, m in self.joins:
            s = a.sub_f64(x, float(k))
            ramp = a.mul_f64(a.add(s, a.sqrt(a.mul(s, s))), 0.5)  # (x − k)₊, exactly
            r = a.add(r, a.mul(a.mul(ramp, ramp), power(a, affine(a, x, y, R), m)))
        return r

    def source(self, strip):
        """−Δu on strip `strip`."""

        def build(a, x, y):
            q, (ga, gb, _), (ra, rb, _) = self.q, G, R
            lap = a.mul_f64(power(a, affine(a, x, y, G), max(q - 2, 0)),
                            q * (q - 1) * (ga * ga + gb * gb))
            for k, m in self.joins[:strip]:
                # Δ((x − k)²·r^m) = 2r^m + 4(x − k)·∂x r^m + (x − k)²·Δr^m
                s = a.sub_f64(x, float(k))
                L = affine(a, x, y, R)
                lap = a.add(lap, a.mul_f64(power(a, L, m), 2.0))
                if m >= 1:
                    lap = a.add(lap, a.mul_f64(a.mul(s, power(a, L, m - 1)), 4.0 * m * ra))
                if m >= 2:
                    lap = a.add(lap, a.mul_f64(a.mul(a.mul(s, s), power(a, L, m - 2)),
                                               m * (m - 1) * (ra * ra + rb * rb)))
            return a.neg(lap)

        return build


def by_strip(pts, cells):
    """Strip index of every cell, from its centroid."""
    return [int(sum(pts[v][0] for v in ids) / 3) for ids, _ in cells]


@pytest.mark.parametrize("degrees,n,tol", [
    ([1, 2], 2, 1e-12), ([2, 4], 2, 1e-12), ([3, 5], 2, 1e-12), ([2, 3, 6], 1, 1e-12),
    ([4, 8], 2, 1e-12),
    # plain conjugate gradients on degree-20 blocks stall a few digits short
    ([4, 8, 12, 20], 1, 1e-9)])
def test_piecewise_polynomial_of_the_discrete_space_is_reproduced(degrees, n, tol):
    need_kernels(*degrees)
    sol = Kinked(degrees)
    for seed in range(2):
        mesh = strips(degrees, n, seed=seed)
        strip = by_strip(mesh[0], mesh[2])
        groups = [(k, {i for i, s in enumerate(strip) if s == k}, sol.source(k))
                  for k in range(1, len(degrees))]
        nx = solve(mesh, sol.u, sol.source(0), groups=groups, rounds=200)
        norm = nx.err(*tape(zero))
        assert nx.err(*tape(sol.u)) < tol * norm
        # The kinks matter: without them the reference is far off.
        assert nx.err(*tape(Kinked(degrees[:1]).u)) > 1e-2 * norm


@pytest.mark.parametrize("degrees,rate", [([2, 3, 4], 3.0), ([3, 5], 4.0)])
def test_smooth_solution_converges_at_the_rate_of_the_lowest_degree(degrees, rate):
    # The L2 error of degree p falls as h^(p + 1); the lowest degree present, which the
    # transition cells carry on their q-edges, sets the rate of the whole mesh.
    need_kernels(*degrees)
    errors = [solve(strips(degrees, n, seed=n), smooth, smooth_source).err(*tape(smooth))
              for n in (2, 4, 8)]
    rates = [math.log2(e0 / e1) for e0, e1 in zip(errors, errors[1:])]
    assert all(r > rate - 0.3 for r in rates), rates


@pytest.mark.parametrize("degrees,errs", [([2, 3], (6.246e-4, 2.213e-4)),
                                          ([2, 4], (1.318e-3, 4.644e-4)),
                                          ([3, 5], (5.474e-4, 1.936e-4)),
                                          ([2, 8], (5.444e-2, 2.476e-2))])
def test_edge_above_its_cell_degree_misses_even_a_linear_solution(degrees, errs):
    # A transition cell whose q-edge has the higher degree (q > P) has rational row-0
    # functions, and the degree-P rule integrates their products inexactly. That consistency
    # error is the cell's documented behaviour: these are the measured figures at n = 2 and 4
    # (falling about as h^1.5), so a change to it shows here. With the lower degree on the
    # shared edge the same data are exact.
    need_kernels(*degrees)
    for seed in range(2):
        for n, err in zip((2, 4), errs):
            mesh = strips(degrees, n, seed=seed)
            assert solve(mesh, linear, zero).err(*tape(linear)) < 1e-12
            mesh = strips(degrees, n, seed=seed, q_above=True)
            assert solve(mesh, linear, zero).err(*tape(linear)) == pytest.approx(err, rel=0.01)


def test_edge_above_its_cell_degree_loses_the_order():
    # Degrees 3 and 5 converge as h^4 when the join has the lower degree; with q > P the
    # consistency error of the join cells takes over (measured rate 1.35 from n = 4 to 8).
    degrees = [3, 5]
    need_kernels(*degrees)
    errors = [solve(strips(degrees, n, seed=n, q_above=True), smooth, smooth_source)
              .err(*tape(smooth)) for n in (4, 8)]
    assert 1.0 < math.log2(errors[0] / errors[1]) < 1.8


def test_higher_degrees_lower_the_error():
    need_kernels(2, 4, 8, 12, 20)
    coarse = solve(strips([2, 4, 8], 1), smooth, smooth_source).err(*tape(smooth))
    fine = solve(strips([8, 12, 20], 1), smooth, smooth_source).err(*tape(smooth))
    assert fine < coarse * 1e-2


def samples(out):
    """(x, y) → z of a plot output, separators dropped."""
    xs, ys, zs = out
    return {(round(x, 12), round(y, 12)): z for x, y, z in zip(xs, ys, zs) if not math.isnan(x)}


def key(x, y):
    return (round(x, 9), round(y, 9))


def limits_on_edges(pts, cells, inside, seg):
    """Each cell's own values on its three edges, from its `plot_disp(seg)` samples `inside`.

    The samples of a cell of degree p lie on the lattice of barycentric indices (b0, b1, b2),
    all ≥ 1, summing to seg. Along a lattice line on which the index of one end of an edge stays
    f, the cell's polynomial has degree ≤ p in the index m of the opposite vertex, so its values
    at m = 1 … p + 1 give it at m = 0 exactly: Σ (−1)^(m+1)·C(p + 1, m)·z(m). That is the
    cell's limit at the edge point of indices f and seg − f. Yields (point key, value).
    """
    for ids, (p, _) in cells:
        V = [pts[v] for v in ids]

        def point(b):
            return key(*(sum(b[i] * V[i][d] for i in range(3)) / seg for d in (0, 1)))

        for a, b, c in ((0, 1, 2), (0, 2, 1), (1, 2, 0)):
            for f in range(1, seg - p - 1):
                z = 0.0
                for m in range(1, p + 2):
                    idx = [0, 0, 0]
                    idx[a], idx[c], idx[b] = f, m, seg - f - m
                    z += (-1) ** (m + 1) * math.comb(p + 1, m) * inside[point(idx)]
                idx = [0, 0, 0]
                idx[a], idx[b] = f, seg - f
                yield point(idx), z


@pytest.mark.parametrize("degrees,n", [([3, 6], 2), ([2, 4, 7], 1)])
def test_solution_is_continuous_across_every_edge(degrees, n):
    # Data outside the discrete space, so only the shared dofs make the two sides agree: the
    # limit of each cell on each of its edges must be the edge's own trace.
    need_kernels(*degrees)
    seg = max(degrees) + 4
    for seed in range(2):
        pts, edges, cells, bverts, bedges = mesh = strips(degrees, n, seed=seed)
        nx = solve(mesh, smooth, smooth_source)
        xs, ys, zs = nx.plot_curves(seg)
        trace = {key(x, y): z for x, y, z in zip(xs, ys, zs) if not math.isnan(x)}
        xs, ys, zs = nx.plot_disp(seg)
        inside = {key(x, y): z for x, y, z in zip(xs, ys, zs)}
        limits = list(limits_on_edges(pts, cells, inside, seg))
        assert len(limits) >= 3 * len(cells)
        for at, z in limits:
            assert z == pytest.approx(trace[at], abs=1e-11), at


def test_answer_does_not_depend_on_the_cell_order():
    degrees = [2, 4, 8]
    need_kernels(*degrees)
    errs, plots = [], []
    for order in (None, 1, 2):
        nx = solve(strips(degrees, 2, seed=5, shuffle_cells=order), smooth, smooth_source)
        errs.append(nx.err(*tape(smooth)))
        plots.append(samples(nx.plot_disp(4)))
    assert errs[1] == pytest.approx(errs[0], rel=1e-7)
    assert errs[2] == pytest.approx(errs[0], rel=1e-7)
    assert plots[1].keys() == plots[0].keys() == plots[2].keys()
    for key, z in plots[0].items():
        assert plots[1][key] == pytest.approx(z, abs=1e-10)
        assert plots[2][key] == pytest.approx(z, abs=1e-10)


def test_plots_and_error_cover_every_element():
    degrees = [2, 4, 8, 12, 20]
    need_kernels(*degrees)
    mesh = strips(degrees, 1, seed=11)
    pts, edges, cells, _, _ = mesh
    # the edges inside the mesh are free, and plain conjugate gradients need many restarts on
    # the degree-20 strip before the values settle to 1e-8
    nx = solve(mesh, quadratic, lambda a, x, y: a.new_cst(-4.0), rounds=200)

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
