"""The road of a problem end to end on small meshes, and the behaviour of repeated steps."""

import math
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

from tarvolix import Arena, Nexus


def grid(n, p, q=None, pts_shift=(0.0, 0.0)):
    """The unit square cut into n × n squares, each into two triangles with ascending ids.

    Returns the Nexus and its boundary vertex ids and edge keys.
    """
    def v(i, j):
        return i + (n + 1) * j

    pts = [(i / n + pts_shift[0], j / n + pts_shift[1]) for j in range(n + 1) for i in range(n + 1)]
    cells, edges = [], {}
    for j in range(n):
        for i in range(n):
            a, b, c, d = v(i, j), v(i + 1, j), v(i, j + 1), v(i + 1, j + 1)
            for tri in ((a, b, c), (b, c, d)):
                cells.append((tri, (p, p)))
                for k in ((tri[0], tri[1]), (tri[0], tri[2]), (tri[1], tri[2])):
                    edges[k] = (p, set())
    on_side = lambda k: k % (n + 1) in (0, n) or k // (n + 1) in (0, n)
    bverts = {k for k in range(len(pts)) if on_side(k)}

    def same_side(a, b):
        ia, ja, ib, jb = a % (n + 1), a // (n + 1), b % (n + 1), b // (n + 1)
        return (ia == ib and ia in (0, n)) or (ja == jb and ja in (0, n))

    bedges = {k for k in edges if same_side(*k)}
    return Nexus(pts, edges, cells), bverts, bedges


def need_kernels(*degrees):
    """Skips while the build lacks the uniform kernels of a degree."""
    for p in degrees:
        nx, bverts, bedges = grid(1, p)
        nx.set_dofs()
        nx.set_solver()
        try:
            nx.assemble()
        except BaseException as e:
            if "kernel" in str(e):
                pytest.skip(f"no uniform kernels of degree {p} in this build")
            raise


def tape(build):
    """An Arena whose nodes 0 and 1 are x and y; `build(a, x, y)` returns the output node."""
    a = Arena()
    x, y = a.new_var(), a.new_var()
    return a, [build(a, x, y)]


# exact solutions with −c·Δu = f, by degree
def quadratic(a, x, y):  # u = x² + y² + x·y + 1, Δu = 4
    return a.add_f64(a.add(a.add(a.mul(x, x), a.mul(y, y)), a.mul(x, y)), 1.0)


def cubic(a, x, y):  # u = x³ − 2·x·y² + y, Δu = 6x − 4x = 2x
    return a.add(a.sub(a.pow(x, 3.0), a.mul_f64(a.mul(x, a.mul(y, y)), 2.0)), y)


def linear(a, x, y):  # u = 2 − x + 3y, Δu = 0
    return a.rev_sub_f64(2.0, a.sub(x, a.mul_f64(y, 3.0)))


SOURCES = {
    quadratic: lambda c: (lambda a, x, y: a.new_cst(-4.0 * c)),
    cubic: lambda c: (lambda a, x, y: a.mul_f64(x, -2.0 * c)),
    linear: lambda c: (lambda a, x, y: a.new_cst(0.0)),
}


def posed(nx, bverts, bedges, exact, c=1.0):
    """The road up to `set_solver`: dofs numbered, boundary values, constant and source of `exact`
    set. Returns the Nexus."""
    nx.set_boundary(bverts, bedges)
    nx.set_dofs()
    nx.embed_bcond(sorted(bverts), sorted(bedges), *tape(exact))
    nx.set_consts([c])
    nx.set_force(0, set(), *tape(SOURCES[exact](c)))
    return nx


def solve_road(nx, bverts, bedges, exact, c=1.0, tol=1e-10):
    posed(nx, bverts, bedges, exact, c)
    nx.set_solver()
    nx.assemble()
    nx.solve(tol)
    nx.set_vals()
    return nx.err(*tape(exact))


@pytest.mark.parametrize("p,exact,n", [(1, linear, 3), (2, quadratic, 2), (3, cubic, 2),
                                       (2, linear, 1), (5, cubic, 1), (7, quadratic, 2)])
def test_polynomial_solution_is_reproduced(p, exact, n):
    need_kernels(p)
    nx, bverts, bedges = grid(n, p)
    assert solve_road(nx, bverts, bedges, exact, c=1.5) < 1e-9
    # a reference off by a constant 1 on the unit square is off by exactly 1 in L2
    shifted = lambda a, x, y: a.add_f64(exact(a, x, y), 1.0)
    assert nx.err(*tape(shifted)) == pytest.approx(1.0, rel=1e-9)


def test_zero_solution_against_a_constant():
    need_kernels(2)
    nx, bverts, bedges = grid(2, 2)
    zero = lambda a, x, y: a.new_cst(0.0)
    nx.set_boundary(bverts, bedges)
    nx.set_dofs()
    nx.embed_bcond(sorted(bverts), sorted(bedges), *tape(zero))
    nx.set_solver()
    nx.assemble()
    nx.solve(1e-10)
    nx.set_vals()
    assert nx.err(*tape(lambda a, x, y: a.new_cst(-3.0))) == pytest.approx(3.0, rel=1e-12)


def test_second_cycle_solves_the_new_problem():
    need_kernels(3)
    nx, bverts, bedges = grid(2, 3)
    assert solve_road(nx, bverts, bedges, quadratic) < 1e-9
    # doubling c and f keeps the solution; the load must not pile up across set_solver
    nx.set_consts([2.0])
    nx.set_force(0, set(), *tape(SOURCES[quadratic](2.0)))
    for _ in range(2):
        nx.set_solver()
        nx.assemble()
        nx.solve(1e-10)
        nx.set_vals()
        assert nx.err(*tape(quadratic)) < 1e-9
    # assembling twice doubles the system, not its solution
    nx.set_solver()
    nx.assemble()
    nx.assemble()
    nx.solve(1e-10)
    nx.set_vals()
    assert nx.err(*tape(quadratic)) < 1e-9


def test_empty_mesh_road():
    nx = Nexus([], {}, [])
    nx.set_boundary(set(), set())
    nx.set_dofs()
    nx.set_solver()
    nx.assemble()
    nx.solve(1e-10)
    nx.set_vals()
    assert nx.tot_dofs() == [0, -1]
    assert nx.err(*tape(quadratic)) == 0.0
    assert nx.plot_disp(4) == [[], [], []]


def test_groups_carry_their_own_source_terms():
    need_kernels(2)
    nx, bverts, bedges = grid(2, 2)
    zero = lambda a, x, y: a.new_cst(0.0)
    # the default group gets a wrong term; every element is moved to a group with the right one
    nx.set_force(0, set(), *tape(zero))
    nx.set_force(4, set(range(100)), *tape(SOURCES[quadratic](1.0)))  # 8 elements
    nx.set_boundary(bverts, bedges)
    nx.set_dofs()
    nx.embed_bcond(sorted(bverts), sorted(bedges), *tape(quadratic))
    nx.set_solver()
    nx.assemble()
    nx.solve(1e-10)
    nx.set_vals()
    assert nx.err(*tape(quadratic)) < 1e-9


def test_solve_warns_at_its_iteration_limit():
    need_kernels(3)
    nx, bverts, bedges = grid(3, 3)
    with pytest.warns(RuntimeWarning, match=r"after \d+ steps .* residual norm \S+"):
        solve_road(nx, bverts, bedges, cubic, tol=1e-300)
    # the iterate stands: it is as good as doubles allow
    assert nx.err(*tape(cubic)) < 1e-8
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        nx.solve(1e-6)  # converged from the start: no warning


def test_embed_with_repeated_items_matches_a_single_listing():
    need_kernels(4)
    a = grid(2, 4)
    b = grid(2, 4)
    (na, bv, be), (nb, _, _) = a, b
    for nx, rep in ((na, 1), (nb, 40)):
        nx.set_boundary(bv, be)
        nx.set_dofs()
        vs = sorted(bv)
        nx.embed_bcond(vs * rep + [-v for v in vs if v] * rep, sorted(be) * rep, *tape(cubic))
        nx.set_force(0, set(), *tape(SOURCES[cubic](1.0)))
        nx.set_solver()
        nx.assemble()
        nx.solve(1e-10)
        nx.set_vals()
    assert nb.err(*tape(cubic)) < 1e-9
    def points(nx):
        return sorted(tuple(round(v, 9) for v in p) for p in zip(*nx.plot_curves(3))
                      if not math.isnan(p[0]))

    assert points(na) == points(nb)


def test_plot_outputs_stay_aligned():
    need_kernels(3)
    nx, bverts, bedges = grid(1, 3)
    solve_road(nx, bverts, bedges, cubic)
    xs, ys, zs = nx.plot_curves(4)
    assert len(xs) == len(ys) == len(zs) == 5 * 6
    for x, y, z in zip(xs, ys, zs):
        if math.isnan(x):
            assert math.isnan(y) and math.isnan(z)
        else:
            assert z == pytest.approx(x**3 - 2 * x * y * y + y, abs=1e-9)
    for seg, per_elem in ((0, 0), (1, 0), (2, 0), (3, 1), (5, 6)):
        xs, ys, zs = nx.plot_disp(seg)
        per_edge = 2 if seg <= 1 else seg + 1
        assert len(xs) == len(ys) == len(zs) == 5 * per_edge + 2 * per_elem
        assert not any(math.isnan(v) for v in xs + ys + zs)
        for x, y, z in zip(xs, ys, zs):
            assert z == pytest.approx(x**3 - 2 * x * y * y + y, abs=1e-9)


THREAD_SCRIPT = textwrap.dedent("""
    import os, sys
    sys.path[:0] = {path!r}
    from test_nexus_road import grid, solve_road, cubic
    nx, bv, be = grid(3, 3)
    e = solve_road(nx, bv, be, cubic)
    print(e, len(os.listdir("/proc/self/task")))
""")


@pytest.mark.parametrize("env,limit", [
    ({"TARVOLIX_NUM_THREADS": "1"}, 1),
    ({"TARVOLIX_NUM_THREADS": "1", "OMP_NUM_THREADS": "4"}, 1),
    ({"OMP_NUM_THREADS": "1"}, 1),
    ({"TARVOLIX_NUM_THREADS": "x2", "OMP_NUM_THREADS": "1"}, 1),
    ({"TARVOLIX_NUM_THREADS": "3"}, 3),
    ({"TARVOLIX_NUM_THREADS": "0", "OMP_NUM_THREADS": "1"}, os.cpu_count()),
    ({"OMP_NUM_THREADS": "zero"}, os.cpu_count()),
    ({}, os.cpu_count()),
])
def test_thread_count_settings(env, limit):
    need_kernels(3)
    full = {k: v for k, v in os.environ.items()
            if k not in ("TARVOLIX_NUM_THREADS", "OMP_NUM_THREADS")}
    full.update(env)
    path = [os.path.dirname(__file__)] + sys.path
    out = subprocess.run([sys.executable, "-c", THREAD_SCRIPT.format(path=path)], env=full,
                         capture_output=True, text=True, timeout=120, check=True).stdout.split()
    assert float(out[0]) < 1e-9
    assert 1 <= int(out[1]) <= limit


def test_transition_cell_joins_degrees():
    # Two squares side by side: degree 2 on the left, degree 3 on the right, joined along the
    # edge (1, 4) by a transition cell of degree 3 whose edge (vertex 0, vertex 1) has degree 2.
    pts = [(0.0, 0.0), (1.0, 0.0), (2.0, 0.0), (0.0, 1.0), (1.0, 1.0), (2.0, 1.0)]
    edges = {k: (2, set()) for k in [(0, 1), (0, 3), (1, 3), (1, 4), (3, 4)]}
    edges.update({k: (3, set()) for k in [(1, 2), (2, 4), (2, 5), (4, 5)]})
    cells = [((0, 1, 3), (2, 2)), ((1, 3, 4), (2, 2)), ((1, 4, 2), (3, 2)), ((2, 4, 5), (3, 3))]
    nx = Nexus(pts, edges, cells)
    bverts = set(range(6))
    bedges = set(edges) - {(1, 3), (1, 4), (2, 4)}
    nx.set_dofs()
    nx.set_solver()
    try:
        nx.assemble()
    except BaseException as e:
        if "kernel" in str(e):
            pytest.skip("no transition kernels in this build")
        raise
    nx = Nexus(pts, edges, cells)
    assert nx.tot_dofs() == [1 + 1, -1]
    assert solve_road(nx, bverts, bedges, quadratic) < 1e-9
    xs, ys, zs = nx.plot_disp(4)
    assert len(xs) == len(ys) == len(zs) == 9 * 5 + 4 * 3
