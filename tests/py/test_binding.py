"""The binding layer's conversions, borrows and failure mapping, seen through the Nexus class."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

from tarvolix import Arena, Nexus

PTS = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]
EDGES = {(0, 1): (1, set()), (0, 2): (1, set()), (1, 2): (1, set())}
CELLS = [((0, 1, 2), (1, 1))]


def fresh():
    return Nexus(PTS, EDGES, CELLS)


def test_constructor_call_errors():
    with pytest.raises(TypeError) as info:
        Nexus()
    assert str(info.value) == (
        "Nexus.__new__() missing 3 required positional arguments: 'pts', 'edges', and 'cells'"
    )
    with pytest.raises(TypeError) as info:
        Nexus(PTS, EDGES, CELLS, 1)
    assert str(info.value) == "Nexus.__new__() takes 3 positional arguments but 4 were given"
    with pytest.raises(TypeError) as info:
        Nexus(PTS, cells=CELLS)
    assert str(info.value) == "Nexus.__new__() missing 1 required positional argument: 'edges'"
    with pytest.raises(TypeError) as info:
        Nexus(PTS, EDGES, CELLS, x=1)
    assert str(info.value) == "Nexus.__new__() got an unexpected keyword argument 'x'"
    with pytest.raises(TypeError) as info:
        Nexus(PTS, EDGES, pts=PTS, cells=CELLS)
    assert str(info.value) == "Nexus.__new__() got multiple values for argument 'pts'"
    assert Nexus(cells=CELLS, edges=EDGES, pts=PTS).tot_dofs() == [0, -1]


I32_TOO_BIG = "Python int too large to convert to C int"

# (pts, edges, cells, exception, text): the first failing argument wins.
CTOR_ERRORS = [
    (5, EDGES, CELLS, TypeError, "argument 'pts': 'int' object cannot be converted to 'Sequence'"),
    ({1, 2}, EDGES, CELLS, TypeError, "argument 'pts': 'set' object cannot be converted to 'Sequence'"),
    ({0: 1}, EDGES, CELLS, TypeError, "argument 'pts': 'dict' object cannot be converted to 'Sequence'"),
    ([[0.0, 0.0, 0.0]], EDGES, CELLS, ValueError, "expected a sequence of length 2 (got 3)"),
    ([[0.0]], EDGES, CELLS, ValueError, "expected a sequence of length 2 (got 1)"),
    ([["a", 0.0]], EDGES, CELLS, TypeError, "argument 'pts': must be real number, not str"),
    ([0.0], EDGES, CELLS, TypeError, "argument 'pts': 'float' object cannot be converted to 'Sequence'"),
    (PTS, [], CELLS, TypeError, "argument 'edges': 'list' object cannot be converted to 'PyDict'"),
    (PTS, {(0, 1): [1, set()]}, CELLS, TypeError, "argument 'edges': 'list' object cannot be converted to 'PyTuple'"),
    (PTS, {(0, 1): (1, set(), 0)}, CELLS, ValueError, "Expected tuple of length 2, but got tuple of length 3."),
    (PTS, {(0, 1): (1, frozenset())}, CELLS, TypeError, "argument 'edges': 'frozenset' object cannot be converted to 'PySet'"),
    (PTS, {(0, 1): (1, [])}, CELLS, TypeError, "argument 'edges': 'list' object cannot be converted to 'PySet'"),
    (PTS, {(0, 1): (1, {1.5})}, CELLS, TypeError, "argument 'edges': 'float' object cannot be interpreted as an integer"),
    (PTS, {(0, 1, 2): (1, set())}, CELLS, ValueError, "expected a sequence of length 2 (got 3)"),
    (PTS, {(0, 2**31): (1, set())}, CELLS, OverflowError, I32_TOO_BIG),
    (PTS, {(0, -(2**31) - 1): (1, set())}, CELLS, OverflowError, I32_TOO_BIG),
    (PTS, {(0, 1): (2**31, set())}, CELLS, OverflowError, I32_TOO_BIG),
    (PTS, {(0, 1): (1, {2**100})}, CELLS, OverflowError, I32_TOO_BIG),
    (PTS, EDGES, [((0, 1, 2), (1, 1, 1))], ValueError, "expected a sequence of length 2 (got 3)"),
    (PTS, EDGES, [[(0, 1, 2), (1, 1)]], TypeError, "argument 'cells': 'list' object cannot be converted to 'PyTuple'"),
    (PTS, EDGES, [((0, 1, 2), (1.0, 1))], TypeError, "argument 'cells': 'float' object cannot be interpreted as an integer"),
    ([[0.0]], [], 7, ValueError, "expected a sequence of length 2 (got 1)"),
    (PTS, [], 7, TypeError, "argument 'edges': 'list' object cannot be converted to 'PyDict'"),
]


@pytest.mark.parametrize("pts,edges,cells,exc,text", CTOR_ERRORS)
def test_constructor_conversion_errors(pts, edges, cells, exc, text):
    with pytest.raises(exc) as info:
        Nexus(pts, edges, cells)
    assert type(info.value) is exc
    assert str(info.value) == text


class Tup(tuple):
    pass


class SetSub(set):
    pass


class DictSub(dict):
    pass


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_constructor_accepts_equivalent_shapes():
    pts = (range(2), (1, 0), [0.0, True])
    edges = DictSub({Tup((0, 1)): Tup((1, SetSub({1, Idx(2)}))), (0, 2): (1, set()), (1, 2): (1, set())})
    cells = [Tup(((Idx(0), 1, 2), [True, 1]))]
    assert Nexus(pts, edges, cells).tot_dofs() == [0, -1]
    # The extreme 32-bit ids convert (and are then refused by the mesh model, not the binding).
    for i in (2**31 - 1, -(2**31)):
        with pytest.raises(BaseException) as info:
            Nexus(PTS, {(0, i): (1, set())}, [])
        assert not isinstance(info.value, (OverflowError, TypeError))


class OwnKey(tuple):
    """A tuple that is a dict key of its own, distinct from an equal plain tuple."""
    __hash__ = object.__hash__
    __eq__ = object.__eq__


# Keys that differ in Python but convert to the one pair (0, 1): the entry walked later (dict
# order is insertion order) gives the edge's power, which set_boundary turns into power − 1
# prescribed dofs.
@pytest.mark.parametrize("entries,power", [
    ([((0, 1), 2), ((Idx(0), 1), 4)], 4),
    ([((Idx(0), 1), 4), ((0, 1), 2)], 2),
    ([((0, 1), 2), (OwnKey((0, 1)), 3)], 3),
    ([((0, 1), 2), ((Idx(0), Idx(1)), 5), (OwnKey((0, 1)), 3), ((0, Idx(1)), 6)], 6),
])
def test_edge_keys_converting_to_one_pair_keep_the_later_entry(entries, power):
    edges = {key: (p, set()) for key, p in entries}
    assert len(edges) == len(entries)
    nx = Nexus(PTS[:2], edges, [])
    nx.set_boundary(set(), {(0, 1)})
    assert nx.tot_dofs() == [0, -power]


def test_method_conversion_errors():
    n = fresh()
    with pytest.raises(TypeError):
        n.set_dofs(1)
    cases = [
        (n.set_consts, (3.0,), TypeError, "argument 'consts': 'float' object cannot be converted to 'Sequence'"),
        (n.set_consts, ([1.0, 2.0],), ValueError, "expected a sequence of length 1 (got 2)"),
        (n.set_boundary, (frozenset(), set()), TypeError, "argument 'vers': 'frozenset' object cannot be converted to 'PySet'"),
        (n.set_boundary, (set(), [(0, 1)]), TypeError, "argument 'edges': 'list' object cannot be converted to 'PySet'"),
        (n.set_boundary, ({2**31}, set()), OverflowError, I32_TOO_BIG),
        (n.plot_curves, (-1,), OverflowError, "can't convert negative int to unsigned"),
        (n.plot_disp, (2**64,), OverflowError, "int too big to convert"),
        (n.solve, ("x",), TypeError, "argument 'tol': must be real number, not str"),
        (n.set_force, (0, {-1}, Arena(), [0]), OverflowError, "can't convert negative int to unsigned"),
        (n.set_force, (2**31, set(), Arena(), [0]), OverflowError, I32_TOO_BIG),
        (n.err, (5, [0]), TypeError, "argument 'arena': 'int' object cannot be converted to 'Arena'"),
        (n.err, (n, [0]), TypeError, "argument 'arena': 'Nexus' object cannot be converted to 'Arena'"),
        (n.err, (Arena(), [-1]), OverflowError, "can't convert negative int to unsigned"),
        (n.embed_bcond, ([0], [(0, 1, 2)], Arena(), [0]), ValueError, "expected a sequence of length 2 (got 3)"),
    ]
    for fn, args, exc, text in cases:
        with pytest.raises(exc) as info:
            fn(*args)
        assert type(info.value) is exc, text
        assert str(info.value) == text
    n.set_consts((3,))
    assert n.tot_dofs() == [0, -1]


class Hook:
    def __init__(self, fn, value=0):
        self.fn, self.value, self.seen, self.result = fn, value, None, None

    def __index__(self):
        try:
            self.result = self.fn()
        except BaseException as e:
            self.seen = e
        return self.value

    def __float__(self):
        self.__index__()
        return 1e-12


def test_borrow_kinds():
    n = fresh()
    # exclusive outer, shared inner
    h = Hook(n.tot_dofs)
    try:
        n.solve(h)
    except BaseException:
        pass
    assert type(h.seen) is RuntimeError and str(h.seen) == "Already mutably borrowed"
    # shared outer, shared inner
    h = Hook(n.tot_dofs)
    try:
        n.plot_curves(h)
    except BaseException:
        pass
    assert h.seen is None and h.result == [0, -1]
    # shared outer, exclusive inner
    h = Hook(n.set_dofs)
    try:
        n.plot_disp(h)
    except BaseException:
        pass
    assert type(h.seen) is RuntimeError and str(h.seen) == "Already borrowed"
    assert n.tot_dofs() == [0, -1]


# The borrow each method takes of its instance, as the method tables give it; a call that
# converts an argument runs a user's `__index__`/`__float__` while it holds its borrow.
X, S = "exclusive", "shared"
NEXUS_BORROWS = {
    "set_boundary": X, "set_dofs": X, "set_solver": X, "tot_dofs": S, "embed_bcond": X,
    "set_consts": X, "set_force": X, "assemble": S, "solve": X, "plot_sys": S, "set_vals": X,
    "plot_curves": S, "plot_disp": S, "err": S,
}
ARENA_UNARY = ["inv", "neg", "sqrt", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh",
               "tanh", "asinh", "acosh", "atanh", "exp", "ln", "log"]
ARENA_BINARY = ["add", "sub", "mul", "div", "pow", "add_f64", "sub_f64", "mul_f64", "div_f64",
                "rev_add_f64", "rev_sub_f64", "rev_mul_f64", "rev_div_f64"]
ARENA_BORROWS = {"new_var": X, "new_cst": X, **{m: X for m in ARENA_UNARY + ARENA_BINARY}}


def nexus_args(name, value=0):
    """Arguments for a Nexus method; `value` goes where a conversion can run user code."""
    return {
        "set_boundary": ({value}, set()), "embed_bcond": ([value], [], Arena(), [0]),
        "set_consts": ([value],), "set_force": (value, set(), Arena(), [0]), "solve": (value,),
        "plot_curves": (value,), "plot_disp": (value,), "err": (Arena(), [value]),
    }.get(name, ())


def arena_args(name, value=0):
    if name == "new_var":
        return ()
    return (value,) if name == "new_cst" or name in ARENA_UNARY else (value, 1)


def borrow_outcome(outer, inner):
    """What a call of borrow `inner` meets while a call of borrow `outer` holds the instance."""
    if inner == X:
        return "Already borrowed"
    return "Already mutably borrowed" if outer == X else None


def test_borrow_tables_list_every_method():
    assert NEXUS_BORROWS.keys() == {n for n in vars(Nexus) if not n.startswith("__")}
    assert ARENA_BORROWS.keys() == {n for n in vars(Arena) if not n.startswith("__")}


# Every method with a parameter is called with a hook in it; the hook calls every method of
# the same instance (no-argument methods are seen only from inside). Passing the Arena to a
# Nexus method borrows it shared while it is copied.
@pytest.mark.parametrize("cls,outer", [("Nexus", m) for m in NEXUS_BORROWS if nexus_args(m)] +
                         [("Arena", m) for m in ARENA_BORROWS if arena_args(m)])
def test_borrow_kind_of_every_method(cls, outer):
    if cls == "Nexus":
        table, args = NEXUS_BORROWS, nexus_args
        make = lambda: Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], {(0, 1): (1, set())},
                             [((0, 1, 2), (1, 1))])
        inner = {m: (lambda n, m=m: getattr(n, m)(*nexus_args(m))) for m in NEXUS_BORROWS}
    else:
        table, args = ARENA_BORROWS, arena_args

        def make():
            a = Arena()
            a.new_var(), a.new_var()
            return a
        inner = {m: (lambda a, m=m: getattr(a, m)(*arena_args(m))) for m in ARENA_BORROWS}
        inner["copied"] = lambda a: Nexus([], {}, []).err(a, [0])
    kinds = dict(table, copied=S)
    for name, call in inner.items():
        obj, ran = make(), []
        h = Hook(lambda: (ran.append(name), call(obj)))
        try:
            getattr(obj, outer)(*args(outer, h))
        except BaseException:
            pass
        assert ran, (outer, name)
        seen = str(h.seen) if isinstance(h.seen, RuntimeError) else None
        assert seen == borrow_outcome(table[outer], kinds[name]), (outer, name, h.seen)


def test_running_arena_cannot_be_copied():
    n, a = fresh(), Arena()
    a.new_var(), a.new_var()
    h = Hook(lambda: n.set_force(0, set(), a, [0]))
    assert a.neg(h) == 2
    assert type(h.seen) is RuntimeError and str(h.seen) == "Already mutably borrowed"
    # No borrow lingers: the copy works after the call and the arena stays usable.
    n.set_force(0, set(), a, [2])
    assert a.new_var() == 3


def test_internal_failure_is_a_base_exception():
    with pytest.raises(BaseException) as info:
        Nexus(PTS, {(0, 1): (0, set())}, [])
    exc = info.value
    assert not isinstance(exc, Exception)
    assert str(exc) == "undefined edge power!"
    with pytest.raises(BaseException) as again:
        Nexus(PTS, {(0, 1): (21, set())}, [])
    assert type(again.value) is type(exc)


def run_failing(env_extra):
    script = textwrap.dedent(
        """
        from tarvolix import Nexus
        for _ in range(2):
            try:
                Nexus([[0.0, 0.0], [1.0, 0.0]], {(0, 1): (0, set())}, [])
            except BaseException as e:
                print("caught", type(e).__name__, e)
        print("survived")
        """
    )
    env = dict(os.environ, **env_extra)
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=60)


def test_failure_diagnostics_in_a_subprocess():
    quiet = run_failing({"TARVOLIX_BACKTRACE": "0"})
    assert quiet.returncode == 0, quiet.stderr
    assert quiet.stdout.splitlines()[-1] == "survived"
    assert quiet.stdout.count("undefined edge power!") == 2
    assert quiet.stderr.count("failed: undefined edge power!") == 2
    assert quiet.stderr.count("TARVOLIX_BACKTRACE") == 1
    # The line names the source file from the source root, with line and column.
    assert re.search(r"failed: undefined edge power!, src/elems/edge\.cpp:\d+:\d+$", quiet.stderr,
                     re.M), quiet.stderr

    loud = run_failing({"TARVOLIX_BACKTRACE": "1"})
    assert loud.returncode == 0, loud.stderr
    assert loud.stdout.splitlines()[-1] == "survived"
    assert "backtrace" in loud.stderr


RESULT_OUT_OF_MEMORY = textwrap.dedent("""
    import gc, resource, sys
    sys.path[:0] = {path!r}
    from tarvolix import Nexus
    # plot_sys takes three points per edge, so it needs no size check; many edges make a large
    # result all the same.
    nx = Nexus([(float(i), 0.0) for i in range(400)],
               {{(i, j): (1, set()) for i in range(400) for j in range(i + 1, 400)}}, [])
    n = len(nx.plot_sys()[0])
    gc.collect()
    used = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
    # Room for the samples as doubles, not for them as a list of Python floats.
    limit = used * 1024 + 40 * n
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    try:
        nx.plot_sys()
    except MemoryError as e:
        print("MemoryError", e)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(nx.tot_dofs(), len(nx.plot_sys()[0]) == n)
""")


def test_result_list_without_memory_is_a_quiet_memory_error():
    script = RESULT_OUT_OF_MEMORY.format(path=sys.path)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["MemoryError not enough memory to build the result",
                                       "[0, -1] True"]
    assert out.stderr == ""


def test_nexus_instances():
    import gc
    import weakref

    n = fresh()
    assert not gc.is_tracked(n)
    with pytest.raises(AttributeError):
        n.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(n)
