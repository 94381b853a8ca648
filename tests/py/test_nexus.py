"""The Nexus class: construction, argument handling, borrows, numbering and call order."""

import math
import os
import re
import struct
import subprocess
import sys
import textwrap

import pytest

import tarvolix
from tarvolix import Arena, Nexus

UNIT_SQUARE = [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (1.0, 1.0)]


def square(p=2, pts=UNIT_SQUARE):
    """Two triangles (0, 1, 2) and (1, 2, 3) of degree p, every edge keyed (low, high)."""
    edges = {k: (p, set()) for k in [(0, 1), (0, 2), (1, 2), (1, 3), (2, 3)]}
    return Nexus(pts, edges, [((0, 1, 2), (p, p)), ((1, 2, 3), (p, p))])


def const_tape(value):
    a = Arena()
    a.new_var()
    a.new_var()
    return a, [a.new_cst(value)]


@pytest.fixture(scope="module")
def internal_failure():
    """The module's exception type for internal failures (it is not exported)."""
    with pytest.raises(BaseException) as info:
        Nexus([(0.0, 0.0)], {}, [((0, 0, 1), (1, 1))])
    return type(info.value)


def test_internal_failure_is_not_an_exception(internal_failure):
    assert issubclass(internal_failure, BaseException)
    assert not issubclass(internal_failure, Exception)


def test_class_object():
    assert tarvolix.__all__ == ["Arena", "Nexus"]
    assert Nexus.__module__ == "builtins"
    assert Nexus.__name__ == "Nexus"
    with pytest.raises(TypeError):

        class Sub(Nexus):
            pass

    nx = Nexus([], {}, [])
    with pytest.raises(AttributeError):
        nx.extra = 1
    assert nx.tot_dofs() == [0, -1]
    assert nx.plot_sys() == [[], [], []]


# ----- argument handling ------------------------------------------------------------------


CTOR_ERRORS = [
    ((), {}, TypeError,
     "Nexus.__new__() missing 3 required positional arguments: 'pts', 'edges', and 'cells'"),
    (([], {}, [], 1), {}, TypeError,
     "Nexus.__new__() takes 3 positional arguments but 4 were given"),
    (([],), {"pts": []}, TypeError, "Nexus.__new__() got multiple values for argument 'pts'"),
    (([], {}, []), {"cell": []}, TypeError,
     "Nexus.__new__() got an unexpected keyword argument 'cell'"),
    (([], [], []), {}, TypeError, "argument 'edges': 'list' object cannot be converted to 'PyDict'"),
]

CONVERSION_ERRORS = [
    # pts
    (({(0.0, 0.0)}, {}, []), TypeError, "argument 'pts': 'set' object cannot be converted to 'Sequence'"),
    (({0: (0.0, 0.0)}, {}, []), TypeError,
     "argument 'pts': 'dict' object cannot be converted to 'Sequence'"),
    (([(0.0, 0.0, 0.0)], {}, []), ValueError, "expected a sequence of length 2 (got 3)"),
    (([("a", 0.0)], {}, []), TypeError, "argument 'pts': must be real number, not str"),
    # edges
    (([], {(0, 1): [1, set()]}, []), TypeError,
     "argument 'edges': 'list' object cannot be converted to 'PyTuple'"),
    (([], {(0, 1): (1, set(), 0)}, []), ValueError,
     "Expected tuple of length 2, but got tuple of length 3."),
    (([], {(0, 1): (1, frozenset())}, []), TypeError,
     "argument 'edges': 'frozenset' object cannot be converted to 'PySet'"),
    (([], {(0, 1): (1, [])}, []), TypeError,
     "argument 'edges': 'list' object cannot be converted to 'PySet'"),
    (([], {(0, 1, 2): (1, set())}, []), ValueError, "expected a sequence of length 2 (got 3)"),
    (([], {(0, 1): (2**31, set())}, []), OverflowError, None),
    (([], {(0, 2**31): (1, set())}, []), OverflowError, None),
    (([], {(0, 1): (1.0, set())}, []), TypeError, None),
    (([], {(0, 1): (1, {"a"})}, []), TypeError, None),
    # cells
    (([], {}, [[(0, 1, 2), (1, 1)]]), TypeError,
     "argument 'cells': 'list' object cannot be converted to 'PyTuple'"),
    (([], {}, [((0, 1, 2), (1, 1), 0)]), ValueError,
     "Expected tuple of length 2, but got tuple of length 3."),
    (([], {}, [((0, 1), (1, 1))]), ValueError, "expected a sequence of length 3 (got 2)"),
    (([], {}, [((0, 1, 2), 1)]), TypeError,
     "argument 'cells': 'int' object cannot be converted to 'Sequence'"),
    (([], {}, [((0, 1, -2**31 - 1), (1, 1))]), OverflowError, None),
]


@pytest.mark.parametrize("args,kwargs,exc,text", CTOR_ERRORS)
def test_constructor_call_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        Nexus(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("args,exc,text", CONVERSION_ERRORS)
def test_constructor_conversion_errors(args, exc, text):
    with pytest.raises(exc) as info:
        Nexus(*args)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_constructor_accepts_keywords_sequences_and_set_subclasses():
    class S(set):
        pass

    nx = Nexus(cells=(((0, 1, 2), (3, 3)),), edges={(0, 1): (1, S({5, 7}))},
               pts=[[0.0, 0.0], (1, 0), range(2)])
    assert nx.tot_dofs() == [1, -1]


INTERNAL_CTOR = [
    (([(0.0, 0.0)] * 3, {}, [((0, 1, 3), (1, 1))]),
     "index out of bounds: the len is 3 but the index is 3"),
    (([(0.0, 0.0)] * 3, {}, [((0, -1, 2), (1, 1))]),
     "index out of bounds: the len is 3 but the index is 18446744073709551615"),
    (([(0.0, 0.0)] * 3, {(3, 0): (1, set())}, []),
     "index out of bounds: the len is 3 but the index is 3"),
    (([(0.0, 0.0)] * 3, {(0, 1): (0, set())}, []), "undefined edge power!"),
    (([(0.0, 0.0)] * 3, {(0, 1): (21, set())}, []), "undefined edge power!"),
    (([(0.0, 0.0)] * 3, {}, [((0, 1, 2), (21, 21))]), "internal error: entered unreachable code"),
    # a transition cell's boundary count q + 2P must fit a signed 32-bit int
    (([(0.0, 0.0)] * 3, {}, [((0, 1, 2), (2, 2**31 - 1))]), "capacity overflow"),
    (([(0.0, 0.0)] * 3, {}, [((0, 1, 2), (20, -41))]), "capacity overflow"),
    # a bad edge is reported before a bad cell
    (([(0.0, 0.0)] * 3, {(0, 1): (0, set())}, [((0, 1, 5), (1, 1))]), "undefined edge power!"),
]


@pytest.mark.parametrize("args,text", INTERNAL_CTOR)
def test_constructor_internal_failures(internal_failure, args, text):
    with pytest.raises(internal_failure) as info:
        Nexus(*args)
    assert str(info.value) == text


def test_method_argument_errors():
    nx = square()
    with pytest.raises(TypeError) as info:
        nx.set_boundary(frozenset(), set())
    assert str(info.value) == "argument 'vers': 'frozenset' object cannot be converted to 'PySet'"
    with pytest.raises(TypeError) as info:
        nx.set_boundary([0], set())
    assert str(info.value) == "argument 'vers': 'list' object cannot be converted to 'PySet'"
    with pytest.raises(TypeError) as info:
        nx.set_boundary(set())
    assert str(info.value) == (
        "Nexus.set_boundary() missing 1 required positional argument: 'edges'")
    with pytest.raises(OverflowError):
        nx.set_boundary({-2**31 - 1}, set())
    with pytest.raises(TypeError):
        nx.set_dofs(1)
    with pytest.raises(TypeError) as info:
        nx.set_consts(3.0)
    assert str(info.value) == (
        "argument 'consts': 'float' object cannot be converted to 'Sequence'")
    with pytest.raises(ValueError) as info:
        nx.set_consts([1.0, 2.0])
    assert str(info.value) == "expected a sequence of length 1 (got 2)"
    a, nodes = const_tape(1.0)
    with pytest.raises(OverflowError):
        nx.set_force(1, {-1}, a, nodes)
    with pytest.raises(OverflowError):
        nx.set_force(1, set(), a, [-1])
    with pytest.raises(OverflowError):
        nx.set_force(2**31, set(), a, nodes)
    with pytest.raises(TypeError) as info:
        nx.set_force(1, set(), 5, nodes)
    assert str(info.value) == "argument 'arena': 'int' object cannot be converted to 'Arena'"
    with pytest.raises(TypeError) as info:
        nx.err(nx, nodes)
    assert str(info.value) == "argument 'arena': 'Nexus' object cannot be converted to 'Arena'"
    with pytest.raises(OverflowError):
        nx.plot_curves(-1)
    with pytest.raises(TypeError) as info:
        nx.solve("x")
    assert str(info.value).startswith("argument 'tol': ")
    # nothing above reached the mesh
    assert nx.tot_dofs() == [0, -1]
    nx.set_consts((3,))


# ----- borrows ----------------------------------------------------------------------------


def test_borrows_during_argument_conversion():
    nx = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], {}, [((0, 1, 2), (1, 1))])
    seen = []

    class Tol:
        def __float__(self):
            try:
                nx.tot_dofs()
            except RuntimeError as e:
                seen.append(str(e))
            return 1e-10

    class Seg:
        def __init__(self, inner):
            self.inner = inner

        def __index__(self):
            try:
                seen.append(self.inner())
            except RuntimeError as e:
                seen.append(str(e))
            return 0

    nx.solve(Tol())  # no system yet: nothing to solve
    assert seen == ["Already mutably borrowed"]
    seen.clear()
    nx.plot_curves(Seg(nx.tot_dofs))  # shared inside shared
    nx.plot_curves(Seg(nx.set_dofs))  # exclusive inside shared
    assert seen == [[0, -1], "Already borrowed"]
    # the borrows were all released
    nx.set_dofs()
    assert nx.tot_dofs() == [3, -1]


def test_exclusive_arena_borrow_refuses_the_copy():
    nx = square()
    a, nodes = const_tape(1.0)

    # an Arena method runs Python code that passes that same Arena to the Nexus
    class Cst:
        def __float__(self):
            try:
                nx.set_force(1, set(), a, nodes)
            except RuntimeError as e:
                seen.append(str(e))
            return 0.0

    seen = []
    a.new_cst(Cst())
    assert seen == ["Already mutably borrowed"]


# ----- numbering --------------------------------------------------------------------------


def test_tot_dofs_counts_interior_dofs():
    assert Nexus([(0.0, 0.0)] * 3, {}, [((0, 1, 2), (1, 1))]).tot_dofs() == [0, -1]
    assert Nexus([(0.0, 0.0)] * 3, {}, [((0, 1, 2), (20, 20))]).tot_dofs() == [171, -1]
    assert Nexus([(0.0, 0.0)] * 3, {}, [((0, 1, 2), (5, 3))] * 2).tot_dofs() == [12, -1]
    r = square(3).tot_dofs()
    assert r == [2, -1] and type(r) is list


def test_worked_numbering_example():
    nx = square(2)
    nx.set_dofs()
    assert nx.tot_dofs() == [9, -1]
    nx = square(2)
    nx.set_boundary({0}, set())
    nx.set_dofs()
    assert nx.tot_dofs() == [8, -2]


def test_set_boundary_counts():
    nx = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], {(0, 1): (3, set()), (1, 2): (1, set())}, [])
    nx.set_boundary(set(), set())
    assert nx.tot_dofs() == [0, -1]
    nx.set_boundary({0}, set())
    nx.set_boundary({0}, set())
    assert nx.tot_dofs() == [0, -2]
    nx.set_boundary({1}, {(1, 0), (1, 2)})  # (1, 0) is not a key; (1, 2) has power 1
    assert nx.tot_dofs() == [0, -3]
    nx.set_boundary(set(), {(0, 1)})
    assert nx.tot_dofs() == [0, -5]
    nx.set_boundary({0, 1, 2}, {(0, 1)})
    assert nx.tot_dofs() == [0, -6]


@pytest.mark.parametrize("vers,edges", [({0, 1, 99}, set()), ({0}, {(0, 99)}), ({0}, {(99, 0)}),
                                        ({-1}, set())])
def test_failing_set_boundary_takes_no_numbers(internal_failure, vers, edges):
    nx = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], {(0, 1): (3, set())}, [])
    with pytest.raises(internal_failure) as info:
        nx.set_boundary(vers, edges)
    assert str(info.value).startswith("index out of bounds: the len is 3 but the index is ")
    assert nx.tot_dofs() == [0, -1]
    # the same numbers are still free to hand out
    nx.set_boundary({0, 1}, {(0, 1)})
    assert nx.tot_dofs() == [0, -5]


# ----- calls out of order -----------------------------------------------------------------


def test_calls_out_of_order_fail_cleanly(internal_failure):
    a, nodes = const_tape(1.0)
    nx = square(3)
    for call in [nx.set_solver, nx.assemble, nx.set_vals, lambda: nx.err(a, nodes),
                 lambda: nx.plot_disp(3)]:
        with pytest.raises(internal_failure):
            call()
    nx.set_dofs()
    with pytest.raises(internal_failure):
        nx.set_dofs()
    for call in [nx.assemble, nx.set_vals, lambda: nx.err(a, nodes), lambda: nx.plot_disp(3)]:
        with pytest.raises(internal_failure):
            call()
    assert nx.tot_dofs() == [16, -1]


def test_mesh_whose_edges_disagree_with_its_cells_is_refused(internal_failure):
    # cell (0, 2, 1) looks its last edge up as (2, 1), which is keyed (1, 2)
    nx = Nexus(UNIT_SQUARE[:3], {(0, 1): (2, set()), (0, 2): (2, set()), (1, 2): (2, set())},
               [((0, 2, 1), (2, 2))])
    nx.set_dofs()
    with pytest.raises(internal_failure):
        nx.set_solver()
    with pytest.raises(internal_failure):
        nx.assemble()
    # an edge whose power differs from the cell's degree
    nx = Nexus(UNIT_SQUARE[:3], {(0, 1): (5, set())}, [((0, 1, 2), (1, 1))])
    nx.set_dofs()
    with pytest.raises(internal_failure):
        nx.set_solver()


# ----- plots ------------------------------------------------------------------------------


def nan_bits(v):
    return struct.pack("<d", v) == struct.pack("<Q", 0x7FF8000000000000)


def test_plot_sys():
    pts = [(0.0, 1.0), (2.0, 3.0), (float("nan"), 5.0)]
    nx = Nexus(pts, {(0, 1): (2, set()), (2, 1): (1, set())}, [])
    xs, ys, zs = nx.plot_sys()
    assert len(xs) == len(ys) == len(zs) == 6
    blocks = sorted([(tuple(ys[k:k + 2]), xs[k:k + 3], zs[k:k + 3]) for k in (0, 3)])
    assert blocks[0][0] == (1.0, 3.0) and blocks[0][1][:2] == [0.0, 2.0]
    assert blocks[0][2][:2] == [0.0, 0.0]
    assert blocks[1][0] == (5.0, 3.0) and blocks[1][1][1] == 2.0
    assert math.isnan(blocks[1][2][0]) and blocks[1][2][1] == 0.0
    assert all(nan_bits(v) for v in (xs[2], ys[2], zs[2], xs[5], ys[5], zs[5]))


def recovered(nx):
    nx.set_boundary(set(), set())
    nx.set_dofs()
    nx.set_solver()
    nx.set_vals()
    return nx


@pytest.mark.parametrize("seg", [2**40, 2**62, 2**64 - 1])
@pytest.mark.parametrize("method", ["plot_curves", "plot_disp"])
def test_huge_seg_is_a_memory_error(seg, method, capfd):
    nx = recovered(square(2))
    capfd.readouterr()
    with pytest.raises(MemoryError) as info:
        getattr(nx, method)(seg)
    line = capfd.readouterr().err
    assert re.fullmatch(r"memory allocation of \d+ bytes failed\n", line)
    assert str(info.value) == line.strip()
    assert nx.tot_dofs() == [9, -1]


# With nothing to sample no parameter list is built, so seg may be any size.
@pytest.mark.parametrize("seg", [2**40, 2**64 - 1])
@pytest.mark.parametrize("method", ["plot_curves", "plot_disp"])
@pytest.mark.parametrize("pts", [[], [(0.0, 0.0), (1.0, 0.0)]], ids=["empty", "points"])
def test_nothing_to_sample_takes_any_seg(pts, method, seg):
    assert getattr(Nexus(pts, {}, []), method)(seg) == [[], [], []]


@pytest.mark.parametrize("method,text", [
    ("plot_curves", "plot_curves needs the edge traces recovered by set_vals first"),
    ("plot_disp", "plot_disp needs the traces and coefficients recovered by set_vals first"),
], ids=["plot_curves", "plot_disp"])
def test_plot_curves_before_set_vals_fails_rather_than_misalign(method, text, internal_failure):
    lone = Nexus([(0.0, 0.0), (1.0, 0.0)], {(0, 1): (2, set())}, [])
    # the call order is checked before the size of the request
    for nx, seg in [(square(2), 4), (lone, 4), (square(2), 2**40), (lone, 2**64 - 1)]:
        with pytest.raises(internal_failure) as info:
            getattr(nx, method)(seg)
        assert str(info.value) == text
    assert getattr(Nexus([], {}, []), method)(5) == [[], [], []]
    # Once recovered, an edge that no cell holds is sampled; its ends carry no dof either.
    recovered(lone)
    xs, ys, zs = getattr(lone, method)(2)
    assert xs[:3] == [0.0, 0.5, 1.0] and ys[:3] == [0.0, 0.0, 0.0]
    assert len(zs) == len(xs) and all(math.isnan(z) for z in zs)


# One edge of power 1 yields its two ends whatever seg is, so a request that passes the size
# check touches little memory: only the parameter list. The address-space limit keeps even that
# bounded.
PLOT_UNDER_LIMIT = textwrap.dedent("""
    import sys
    sys.path[:0] = {path!r}
    from memlimits import limit_address_space
    from tarvolix import Nexus

    def available():
        with open("/proc/meminfo") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("MemAvailable:"))

    nx = Nexus([(0.0, 0.0), (1.0, 0.0)], {{(0, 1): (1, set())}}, [])
    for step in (nx.set_boundary, nx.set_dofs, nx.set_solver, nx.set_vals):
        step(*([set(), set()] if step == nx.set_boundary else []))
    plot = getattr(nx, {method!r})
    request, headroom = {request}, {headroom}
    limit_address_space(headroom)
    try:
        plot(request // 152)
        print("served", available() > request)
    except MemoryError as e:
        print("MemoryError", e)
    print(len(plot(2)[0]))
""")


def run_plot_under_limit(method, request, headroom):
    script = PLOT_UNDER_LIMIT.format(path=[os.path.dirname(__file__)] + sys.path, method=method,
                                     request=request, headroom=headroom)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    # the process lives on, and a small call under the same limit is served: the edge's two ends
    # and, from plot_curves, the separator
    assert len(lines) == 2 and lines[1] == {"plot_curves": "3", "plot_disp": "2"}[method], lines
    return lines[0], out.stderr


def physical_and_available():
    with open("/proc/meminfo") as f:
        info = {l.split(":")[0]: int(l.split()[1]) * 1024 for l in f}
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"), info.get("MemAvailable", 0)


@pytest.mark.parametrize("method", ["plot_curves", "plot_disp"])
def test_plot_beyond_the_address_space_left_is_a_memory_error(method):
    physical, available = physical_and_available()
    request = 1 << 30
    if min(physical, available) < 2 * request:
        pytest.skip("needs 2 GiB of available memory")
    line, err = run_plot_under_limit(method, request, 256 << 20)
    m = re.fullmatch(r"MemoryError memory allocation of (\d+) bytes failed", line)
    assert m and int(m.group(1)) > 256 << 20, line
    assert err == line[len("MemoryError "):] + "\n"


@pytest.mark.parametrize("method", ["plot_curves", "plot_disp"])
def test_plot_beyond_the_memory_available_is_a_memory_error(method):
    physical, available = physical_and_available()
    if physical - available < 256 << 20:
        pytest.skip("needs 256 MiB between available and physical memory")
    request = (physical + available) // 2
    # The address space left is no bound here, but keeps a request that passed in check.
    line, err = run_plot_under_limit(method, request, request + (4 << 30))
    if line == "served True":
        pytest.skip("memory was freed during the call")
    assert re.fullmatch(r"MemoryError memory allocation of \d+ bytes failed", line), line


# ----- boundary values --------------------------------------------------------------------


def test_embed_bcond_failures(internal_failure):
    a, nodes = const_tape(2.0)
    nx = square(2)
    nx.set_boundary({0}, set())
    nx.set_dofs()
    with pytest.raises(internal_failure) as info:
        nx.embed_bcond([1], [], a, nodes)
    assert str(info.value) == "assertion failed: self.dofs.is_neg()"
    with pytest.raises(internal_failure) as info:
        nx.embed_bcond([], [(1, 0)], a, nodes)
    assert str(info.value) == "no entry found for key"
    with pytest.raises(internal_failure) as info:
        nx.embed_bcond([-2**31], [], a, nodes)
    assert str(info.value) == "index out of bounds: the len is 4 but the index is 2147483648"
    with pytest.raises(internal_failure) as info:
        nx.embed_bcond([4], [], a, nodes)
    assert str(info.value) == "index out of bounds: the len is 4 but the index is 4"
    nx.embed_bcond([], [], a, nodes)
    # a repeated vertex, also by its negative id, is written once
    nx.embed_bcond([0, 0, -0, 0] * 50, [(0, 1)] * 50, a, nodes)
