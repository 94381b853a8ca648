"""Whole solves of -c·Δu = f on uniform triangle meshes, from the mesh to the error measure.

Exact solutions in the element space must come back to rounding at every degree; smooth ones
must converge at the rate of the degree; sources, the constant, the plots, the thread count
and repeated cycles are checked against what the continuous problem says they must give.
"""

import json
import math
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

import tarvolix
from tarvolix import Arena, Nexus
from meshes import boundary, edge_list, lshape, nexus_args, square


# ---------------------------------------------------------------------------------------------
# helpers


def tape(build):
    """An Arena with x and y as nodes 0 and 1; `build(a, x, y)` gives the output node."""
    a = Arena()
    x, y = a.new_var(), a.new_var()
    return a, [build(a, x, y)]


def const(value):
    return lambda a, x, y: a.new_cst(value)


def source(lap, c):
    """f = -c·Δu from a builder of Δu."""
    return lambda a, x, y: a.mul_f64(lap(a, x, y), -c)


def refine(pts, tris):
    """Cuts every triangle into four through its edge midpoints."""
    pts, mid, out = list(pts), {}, []

    def m(a, b):
        key = (min(a, b), max(a, b))
        if key not in mid:
            mid[key] = len(pts)
            pts.append(((pts[a][0] + pts[b][0]) / 2, (pts[a][1] + pts[b][1]) / 2))
        return mid[key]

    for a, b, c in tris:
        ab, ac, bc = m(a, b), m(a, c), m(b, c)
        out += [(a, ab, ac), (ab, b, bc), (ac, bc, c), (ab, bc, ac)]
    return pts, out


def solve_quietly(nx, tol, tries):
    """Solves, restarting from the last iterate while the solver stops at its step limit.

    Returns the number of solves that hit the limit (tries means it never got there)."""
    for k in range(tries):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            nx.solve(tol)
        if not any(issubclass(w.category, RuntimeWarning) for w in caught):
            return k
    return tries


_compiled = {}


def need(*degrees):
    """Skips the test when the build leaves out the uniform kernels of a degree."""
    for p in degrees:
        if p not in _compiled:
            nx = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)],
                       {k: (p, set()) for k in [(0, 1), (0, 2), (1, 2)]}, [((0, 1, 2), (p, p))])
            nx.set_dofs()
            nx.set_solver()
            try:
                nx.assemble()
                _compiled[p] = True
            except BaseException as e:  # the internal-failure type is not an Exception
                if "kernel" not in str(e):
                    raise
                _compiled[p] = False
        if not _compiled[p]:
            pytest.skip(f"no uniform kernels of degree {p} in this build")


def prepare(pts, tris, p, exact, force, c=1.0):
    """A Nexus of degree p with the whole boundary prescribed from `exact`, through set_force."""
    need(p)
    bverts, bedges = boundary(tris)
    nx = Nexus(*nexus_args(pts, tris, p))
    nx.set_boundary(set(bverts), set(bedges))
    nx.set_dofs()
    nx.embed_bcond(bverts, bedges, *tape(exact))
    nx.set_consts([c])
    nx.set_force(0, set(), *tape(force))
    return nx


def finish(nx, tol=1e-13, tries=10):
    nx.set_solver()
    nx.assemble()
    solve_quietly(nx, tol, tries)
    nx.set_vals()
    return nx


def samples(out):
    """Plot output as {(x, y): z}; a point met twice (a vertex on several edges) must carry the
    same value each time."""
    seen = {}
    for x, y, z in zip(*out):
        if math.isnan(x):
            continue
        key = (round(x, 11), round(y, 11))
        if key in seen:
            assert seen[key] == z, f"two values at {key}: {seen[key]!r} and {z!r}"
        seen[key] = z
    return seen


# ---------------------------------------------------------------------------------------------
# exact solutions


def lines(a, x, y):
    l1 = a.add_f64(a.add(a.mul_f64(x, 0.5), a.mul_f64(y, 0.3)), 0.2)
    l2 = a.add_f64(a.add(a.mul_f64(x, -0.4), a.mul_f64(y, 0.1)), 0.9)
    return l1, l2


def poly(p):
    """u = l1^p - l2^p/2 + x^(p-1)·y/4 + 1 with l1, l2 linear and positive on the unit square:
    total degree p, every monomial of degree p present, and the builder of Δu."""

    def u(a, x, y):
        l1, l2 = lines(a, x, y)
        t = a.sub(a.pow(l1, p), a.mul_f64(a.pow(l2, p), 0.5))
        t = a.add(t, a.mul_f64(a.mul(a.pow(x, p - 1), y), 0.25))
        return a.add_f64(t, 1.0)

    def lap(a, x, y):
        if p == 1:
            return a.new_cst(0.0)
        l1, l2 = lines(a, x, y)
        k = p * (p - 1)
        t = a.sub(a.mul_f64(a.pow(l1, p - 2), k * (0.5**2 + 0.3**2)),
                  a.mul_f64(a.pow(l2, p - 2), 0.5 * k * (0.4**2 + 0.1**2)))
        if p >= 3:
            t = a.add(t, a.mul_f64(a.mul(a.pow(x, p - 3), y), 0.25 * (p - 1) * (p - 2)))
        return t

    return u, lap


def poly_value(p, x, y):
    l1, l2 = 0.5 * x + 0.3 * y + 0.2, -0.4 * x + 0.1 * y + 0.9
    return l1**p - 0.5 * l2**p + 0.25 * x ** (p - 1) * y + 1.0


def smooth(a, x, y):  # sin(πx)·sin(πy) + x·y
    s = a.mul(a.sin(a.mul_f64(x, math.pi)), a.sin(a.mul_f64(y, math.pi)))
    return a.add(s, a.mul(x, y))


def smooth_lap(a, x, y):
    s = a.mul(a.sin(a.mul_f64(x, math.pi)), a.sin(a.mul_f64(y, math.pi)))
    return a.mul_f64(s, -2 * math.pi**2)


def bubble(a, x, y):  # x(1-x)·y(1-y): zero on the unit square's boundary
    return a.mul(a.mul(x, a.rev_sub_f64(1.0, x)), a.mul(y, a.rev_sub_f64(1.0, y)))


def bubble_lap(a, x, y):  # -2·(x(1-x) + y(1-y))
    return a.mul_f64(a.add(a.mul(x, a.rev_sub_f64(1.0, x)), a.mul(y, a.rev_sub_f64(1.0, y))), -2.0)


def quadratic(a, x, y):  # x² - x·y + 2y + 1
    return a.add_f64(a.add(a.sub(a.mul(x, x), a.mul(x, y)), a.mul_f64(y, 2.0)), 1.0)


def quadratic_lap(a, x, y):
    return a.new_cst(2.0)


def plus(*parts):
    def build(a, x, y):
        out = parts[0](a, x, y)
        for part in parts[1:]:
            out = a.add(out, part(a, x, y))
        return out

    return build


# ---------------------------------------------------------------------------------------------
# polynomial solutions are reproduced at every degree

TWO = square(1)
IRREGULAR = square(4, perturb=0.3, seed=3)  # 32 triangles, no two alike


def poly_tol(p):
    """What the solve delivers: the Bernstein blocks grow ill-conditioned with the degree, and
    beyond degree ten the solver stalls near its rounding floor."""
    return 1e-12 if p <= 10 else 1e-8


@pytest.mark.parametrize("mesh", ["two", "irregular"])
@pytest.mark.parametrize("p", range(1, 21))
def test_polynomial_of_the_degree_is_reproduced(mesh, p):
    pts, tris = TWO if mesh == "two" else IRREGULAR
    u, lap = poly(p)
    nx = finish(prepare(pts, tris, p, u, source(lap, 0.75), c=0.75))
    assert nx.err(*tape(u)) < poly_tol(p)
    # the measure sees a wrong solution: off by 1/2 on the unit square is off by 1/2 in L2
    assert nx.err(*tape(lambda a, x, y: a.add_f64(u(a, x, y), 0.5))) == pytest.approx(0.5, rel=1e-6)


@pytest.mark.parametrize("p", range(1, 21))
def test_one_prescribed_element_is_exact_to_rounding(p):
    # every boundary dof prescribed: no global solve, only condensation and recovery, which
    # must hold the solution to rounding even where the global iteration stalls
    u, lap = poly(p)
    for pts in ([(0.0, 0.0), (1.0, 0.0), (0.2, 0.9)], [(0.0, 0.0), (0.2, 0.9), (1.0, 0.0)]):
        nx = finish(prepare(pts, [(0, 1, 2)], p, u, source(lap, 1.0)))
        assert nx.tot_dofs() == [(p - 1) * (p - 2) // 2, -3 * p - 1]
        assert nx.err(*tape(u)) < 1e-12


@pytest.mark.parametrize("mesh,scale", [
    (lshape(3, perturb=0.3, seed=11), 1.0),
    (square(3, perturb=0.3, seed=12, x0=-2.0, y0=1.0, size=3.0), 100.0),  # |u| up to ~100
])
def test_polynomial_on_other_domains(mesh, scale):
    for p in (1, 3, 6):
        u, lap = poly(p)
        nx = finish(prepare(*mesh, p, u, source(lap, 2.0), c=2.0))
        assert nx.err(*tape(u)) < 1e-12 * scale


def test_unprescribed_sides_take_the_natural_condition():
    # u = 3x² - 2x³ + y² has du/dx = 0 on x = 0 and x = 1, so only the sides y = 0 and y = 1
    # are prescribed; the vertices and edges of the other two stay free
    u = lambda a, x, y: a.add(a.sub(a.mul_f64(a.mul(x, x), 3.0), a.mul_f64(a.pow(x, 3), 2.0)),
                              a.mul(y, y))
    f = lambda a, x, y: a.mul_f64(a.rev_sub_f64(8.0, a.mul_f64(x, 12.0)), -1.5)  # -c·Δu
    pts, tris = square(3, perturb=0.3, seed=13)
    _, all_edges = boundary(tris)
    on_side = lambda v: pts[v][1] in (0.0, 1.0)
    bedges = [e for e in all_edges if on_side(e[0]) and on_side(e[1])]
    bverts = sorted({v for e in bedges for v in e})
    need(3, 5)
    for p in (3, 5):
        nx = Nexus(*nexus_args(pts, tris, p))
        nx.set_boundary(set(bverts), set(bedges))
        nx.set_dofs()
        free, next_prescribed = nx.tot_dofs()
        assert -next_prescribed - 1 == len(bverts) + len(bedges) * (p - 1)
        nx.embed_bcond(bverts, bedges, *tape(u))
        nx.set_consts([1.5])
        nx.set_force(0, set(), *tape(f))
        finish(nx)
        assert nx.err(*tape(u)) < 1e-12


# ---------------------------------------------------------------------------------------------
# smooth solutions converge at the rate of the degree


@pytest.mark.parametrize("p", [1, 2, 3, 4, 5])
def test_smooth_solution_converges_at_rate_p_plus_one(p):
    mesh = refine(*square(2, perturb=0.3, seed=5))  # 32 triangles
    levels = 4 if p == 1 else 3
    errs = []
    for _ in range(levels):
        nx = finish(prepare(*mesh, p, smooth, source(smooth_lap, 1.0)), tol=1e-12)
        errs.append(nx.err(*tape(smooth)))
        mesh = refine(*mesh)
    rates = [math.log2(a / b) for a, b in zip(errs, errs[1:])]
    assert rates[-1] > p + 1 - 0.3, (errs, rates)
    assert min(rates) > p + 1 - 0.6, (errs, rates)


# ---------------------------------------------------------------------------------------------
# the constant and the group sources


def test_doubling_c_halves_a_pure_source_solution():
    pts, tris = square(3, perturb=0.2, seed=2)
    f = source(bubble_lap, 1.0)  # the source of the bubble for c = 1
    results = {}
    for c in (1.0, 2.0):
        nx = finish(prepare(pts, tris, 4, const(0.0), f, c=c))
        results[c] = samples(nx.plot_disp(4))
        half = lambda a, x, y: a.mul_f64(bubble(a, x, y), 1.0 / c)
        assert nx.err(*tape(half)) < 1e-13
    assert results[1.0].keys() == results[2.0].keys()
    for key, z in results[1.0].items():
        assert results[2.0][key] == pytest.approx(z / 2, abs=1e-13)


def two_group_solve(f_left, f_right, right_group=5, p=3):
    """Homogeneous boundary, left cells in group 0 and right cells in another group."""
    pts, tris = square(4, perturb=0.2, seed=4)
    right = {k for k, t in enumerate(tris) if sum(pts[v][0] for v in t) / 3 > 0.5}
    nx = prepare(pts, tris, p, const(0.0), f_left)
    nx.set_force(right_group, right, *tape(f_right))
    return finish(nx), right


def test_group_sources_act_on_their_own_cells():
    f = source(bubble_lap, 1.0)
    zero = const(0.0)
    # the same source in both groups is the single-source problem
    nx, right = two_group_solve(f, f, right_group=-7, p=4)
    assert nx.err(*tape(bubble)) < 1e-13
    assert 0 < len(right) < 32

    both, _ = two_group_solve(const(1.0), const(3.0))
    left, _ = two_group_solve(const(1.0), zero)
    rhs, _ = two_group_solve(zero, const(3.0))
    uniform, _ = two_group_solve(const(1.0), const(1.0))
    s_both, s_left, s_right, s_uni = (samples(n.plot_disp(4)) for n in (both, left, rhs, uniform))
    for key, z in s_both.items():  # linearity in the sources
        assert z == pytest.approx(s_left[key] + s_right[key], abs=1e-13)
    # the tripled source on the right raises the solution there well above the uniform one
    right_side = [k for k in s_both if 0.75 < k[0] < 0.95 and 0.25 < k[1] < 0.75]
    assert right_side and all(s_both[k] > 2 * s_uni[k] for k in right_side)
    left_side = [k for k in s_both if 0.05 < k[0] < 0.25 and 0.25 < k[1] < 0.75]
    assert left_side and all(s_both[k] < 1.6 * s_uni[k] for k in left_side)


def test_a_new_source_for_a_group_replaces_the_old_one():
    nx, right = two_group_solve(const(1.0), const(100.0))
    # the cells stay in their group when the group's source is replaced with no cells listed
    nx.set_force(5, set(), *tape(const(3.0)))
    finish(nx)
    again, _ = two_group_solve(const(1.0), const(3.0))
    a, b = samples(nx.plot_disp(3)), samples(again.plot_disp(3))
    assert a.keys() == b.keys()
    for key, z in a.items():
        assert z == pytest.approx(b[key], abs=1e-13)


def test_a_group_zero_source_moves_no_cell_back():
    pts, tris = square(4, perturb=0.2, seed=4)
    right = {k for k, t in enumerate(tris) if sum(pts[v][0] for v in t) / 3 > 0.5}
    nx = prepare(pts, tris, 3, const(0.0), const(100.0))
    nx.set_force(5, right, *tape(const(3.0)))
    # group 0 gets its source again, listing every cell: the right cells stay in group 5
    nx.set_force(0, set(range(len(tris))), *tape(const(1.0)))
    finish(nx)
    kept, _ = two_group_solve(const(1.0), const(3.0))
    moved_back, _ = two_group_solve(const(1.0), const(1.0))
    a, b, c = (samples(n.plot_disp(3)) for n in (nx, kept, moved_back))
    assert a.keys() == b.keys()
    for key, z in a.items():
        assert z == pytest.approx(b[key], abs=1e-13)
    assert max(abs(z - c[key]) for key, z in a.items()) > 1e-3


# ---------------------------------------------------------------------------------------------
# plots of a solved mesh


@pytest.mark.parametrize("p,seg", [(1, 3), (4, 5), (9, 7)])
def test_plots_sample_the_solution(p, seg):
    pts, tris = IRREGULAR
    u, lap = poly(p)
    nx = finish(prepare(pts, tris, p, u, source(lap, 1.0)))
    n_edges, n_elems = len(edge_list(tris)), len(tris)
    per_edge = 2 if p == 1 else seg + 1

    xs, ys, zs = nx.plot_curves(seg)
    assert len(xs) == len(ys) == len(zs) == n_edges * (per_edge + 1)
    nans = [i for i, x in enumerate(xs) if math.isnan(x)]
    assert nans == [i for i, y in enumerate(ys) if math.isnan(y)] == \
        [i for i, z in enumerate(zs) if math.isnan(z)]
    assert nans == list(range(per_edge, len(xs), per_edge + 1))
    curves = samples((xs, ys, zs))

    xs, ys, zs = nx.plot_disp(seg)
    inner = (seg - 1) * (seg - 2) // 2
    assert len(xs) == len(ys) == len(zs) == n_edges * per_edge + n_elems * inner
    assert not any(math.isnan(v) for v in xs + ys + zs)
    disp = samples((xs, ys, zs))

    for key, z in curves.items():  # the edges of both plots are one trace
        assert disp[key] == z
    for x, y, z in zip(xs, ys, zs):
        assert -0.01 < x < 1.01 and -0.01 < y < 1.01
        assert z == pytest.approx(poly_value(p, x, y), abs=1e-11)
    # every mesh vertex is sampled, with its exact value where it is prescribed
    bverts, _ = boundary(tris)
    for v in range(len(pts)):
        key = (round(pts[v][0], 11), round(pts[v][1], 11))
        assert key in curves
        if v in bverts:
            assert curves[key] == pytest.approx(poly_value(p, *pts[v]), abs=1e-14)


# ---------------------------------------------------------------------------------------------
# the thread count changes nothing beyond rounding


def thread_problem():
    """A solve whose outcome is printed by a child process: the error and the sorted samples."""
    u, lap = poly(6)
    nx = finish(prepare(*IRREGULAR, 6, u, source(lap, 1.3), c=1.3), tol=1e-13)
    smooth_nx = finish(prepare(*refine(*IRREGULAR), 3, smooth, source(smooth_lap, 1.0)))
    return {
        "poly_err": nx.err(*tape(u)),
        "smooth_err": smooth_nx.err(*tape(smooth)),
        "samples": sorted(samples(smooth_nx.plot_disp(4)).items()),
    }


CHILD = textwrap.dedent("""
    import json, sys
    sys.path[:0] = {path!r}
    import test_solve
    print(json.dumps(test_solve.thread_problem()))
""")


def test_one_and_four_threads_agree():
    need(3, 6)
    path = [os.path.dirname(os.path.abspath(__file__)),
            os.path.dirname(os.path.abspath(tarvolix.__file__))] + sys.path
    out = {}
    for threads in ("1", "4"):
        env = dict(os.environ, TARVOLIX_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", CHILD.format(path=path)], env=env,
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        out[threads] = json.loads(run.stdout)
    one, four = out["1"], out["4"]
    assert one["poly_err"] < 1e-12 and four["poly_err"] < 1e-12
    assert four["smooth_err"] == pytest.approx(one["smooth_err"], rel=1e-9)
    assert [k for k, _ in one["samples"]] == [k for k, _ in four["samples"]]
    for (_, z1), (_, z4) in zip(one["samples"], four["samples"]):
        assert z4 == pytest.approx(z1, abs=1e-12)


# ---------------------------------------------------------------------------------------------
# repeated cycles on one Nexus


def test_further_cycles_solve_the_new_problems():
    pts, tris = square(3, perturb=0.25, seed=9)
    bverts, bedges = boundary(tris)
    c = 1.5
    nx = finish(prepare(pts, tris, 4, quadratic, source(quadratic_lap, c), c=c))
    assert nx.err(*tape(quadratic)) < 1e-12

    # same boundary, a new source: the bubble is added to the solution
    u2 = plus(quadratic, bubble)
    nx.set_force(0, set(), *tape(source(plus(quadratic_lap, bubble_lap), c)))
    finish(nx)
    assert nx.err(*tape(u2)) < 1e-12

    # back to the first source: the load of the cycles before must be gone
    nx.set_force(0, set(), *tape(source(quadratic_lap, c)))
    finish(nx)
    assert nx.err(*tape(quadratic)) < 1e-12

    # new boundary values with the same source
    tilt = lambda a, x, y: a.sub(a.mul_f64(x, 2.0), y)
    u3 = plus(quadratic, tilt)
    nx.embed_bcond(bverts, bedges, *tape(u3))
    finish(nx)
    assert nx.err(*tape(u3)) < 1e-12


def test_assembling_twice_doubles_the_system_but_not_the_solution():
    u, lap = poly(5)
    nx = prepare(*IRREGULAR, 5, u, source(lap, 1.0))
    nx.set_solver()
    nx.assemble()
    nx.assemble()
    solve_quietly(nx, 1e-13, 10)
    nx.set_vals()
    assert nx.err(*tape(u)) < 1e-12


def test_two_problems_side_by_side():
    # every step of one Nexus between the same steps of another: nothing is shared
    u1, lap1 = poly(3)
    u2, lap2 = poly(7)
    meshes = (IRREGULAR, lshape(2, perturb=0.2, seed=3))
    problems = [(3, u1, source(lap1, 1.0), 1.0), (7, u2, source(lap2, 0.5), 0.5)]
    need(3, 7)
    nxs, marks = [], []
    for (pts, tris), (p, _, _, _) in zip(meshes, problems):
        nxs.append(Nexus(*nexus_args(pts, tris, p)))
        marks.append(boundary(tris))
    for nx, (bv, be) in zip(nxs, marks):
        nx.set_boundary(set(bv), set(be))
    for nx in nxs:
        nx.set_dofs()
    for nx, (bv, be), (_, u, _, _) in zip(nxs, marks, problems):
        nx.embed_bcond(bv, be, *tape(u))
    for nx, (_, _, f, c) in zip(nxs, problems):
        nx.set_consts([c])
        nx.set_force(0, set(), *tape(f))
    for step in ("set_solver", "assemble"):
        for nx in nxs:
            getattr(nx, step)()
    for nx in nxs:
        solve_quietly(nx, 1e-13, 10)
    for nx in nxs:
        nx.set_vals()
    for nx, (_, u, _, _) in zip(nxs, problems):
        assert nx.err(*tape(u)) < 1e-12
