import math

import pytest

from tarvolix import Arena

# Every method with the arguments of one valid call on a tape of two nodes (x and y).
# Node operands are 0 or 1; constants are floats.
CALLS = [
    ("new_cst", (2.5,)),
    ("inv", (0,)),
    ("add", (0, 1)),
    ("sub", (0, 1)),
    ("mul", (0, 1)),
    ("div", (0, 1)),
    ("pow", (0, 3.0)),
    ("add_f64", (0, 1.5)),
    ("sub_f64", (0, 1.5)),
    ("mul_f64", (0, 1.5)),
    ("div_f64", (0, 4.0)),
    ("rev_add_f64", (1.5, 0)),
    ("rev_sub_f64", (1.5, 0)),
    ("rev_mul_f64", (1.5, 0)),
    ("rev_div_f64", (2.0, 0)),
] + [
    (name, (1,))
    for name in [
        "neg", "sqrt", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh",
        "tanh", "asinh", "acosh", "atanh", "exp", "ln", "log",
    ]
]

PARAMS = {
    "new_cst": ("val",),
    "add": ("arg0", "arg1"),
    "sub": ("arg0", "arg1"),
    "mul": ("arg0", "arg1"),
    "div": ("arg0", "arg1"),
    "pow": ("arg", "cst"),
    "add_f64": ("arg", "cst"),
    "sub_f64": ("arg", "cst"),
    "mul_f64": ("arg", "cst"),
    "div_f64": ("arg", "cst"),
    "rev_add_f64": ("cst", "arg"),
    "rev_sub_f64": ("cst", "arg"),
    "rev_mul_f64": ("cst", "arg"),
    "rev_div_f64": ("cst", "arg"),
}


def params(name):
    return PARAMS.get(name, ("arg",))


def xy():
    a = Arena()
    assert (a.new_var(), a.new_var()) == (0, 1)
    return a


def appended(a):
    """Index the next push gets, i.e. the tape length; the push itself lengthens the tape."""
    return a.new_var()


def test_arena_ignores_constructor_arguments():
    a = Arena(1, 2, key=None)
    assert a.new_var() == 0


@pytest.mark.parametrize("name,args", CALLS)
def test_method_returns_index_of_its_node(name, args):
    a = xy()
    r = getattr(a, name)(*args)
    assert type(r) is int
    if name == "rev_div_f64":
        # Two nodes: the reciprocal at 2, the scaled one at 3.
        assert r == 3
        assert appended(a) == 4
    else:
        assert r == 2
        assert appended(a) == 3


@pytest.mark.parametrize("name,args", CALLS)
def test_method_takes_keywords(name, args):
    a = xy()
    kwargs = dict(zip(params(name), args))
    assert getattr(a, name)(**kwargs) == (3 if name == "rev_div_f64" else 2)


def test_keywords_fill_the_named_parameter():
    # An out-of-range operand names the parameter it arrived in.
    a = xy()
    with pytest.raises(IndexError, match=r"^argument 'arg1': "):
        a.add(arg1=7, arg0=0)
    with pytest.raises(IndexError, match=r"^argument 'arg0': "):
        a.add(arg1=0, arg0=7)
    with pytest.raises(IndexError, match=r"^argument 'arg': "):
        a.rev_sub_f64(cst=7.0, arg=7)
    assert a.rev_sub_f64(cst=1.0, arg=0) == 2


def test_indices_grow_with_the_tape():
    a = Arena()
    assert [a.new_var(), a.new_var(), a.new_cst(2), a.new_cst(True)] == [0, 1, 2, 3]
    assert a.rev_div_f64(2.0, 0) == 5
    assert a.mul(5, 4) == 6


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Flt:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize(
    "node", [0, 1, True, False, Idx(1), 2**0], ids=["0", "1", "True", "False", "__index__", "int"]
)
def test_node_argument_accepts_integers(node):
    assert xy().neg(node) == 2


@pytest.mark.parametrize(
    "cst",
    [3, True, 2.5, Flt(), Idx(4), math.nan, math.inf, -math.inf, 0.0, -0.0, -(2.0**31), -1e300],
    ids=lambda c: type(c).__name__ + ":" + repr(c)[:20],
)
def test_constant_argument_accepts_numbers(cst):
    a = xy()
    assert a.new_cst(cst) == 2
    assert a.pow(0, cst) == 3
    assert a.div_f64(0, cst) == 4


# (method, args, exception, exact text). Every failing call must leave the tape as it was.
ERRORS = [
    ("add", (0,), TypeError, "Arena.add() missing 1 required positional argument: 'arg1'"),
    ("add", (), TypeError, "Arena.add() missing 2 required positional arguments: 'arg0' and 'arg1'"),
    ("add", (0, 1, 2), TypeError, "Arena.add() takes 2 positional arguments but 3 were given"),
    ("neg", (0, 1), TypeError, "Arena.neg() takes 1 positional arguments but 2 were given"),
    ("new_cst", (1.0, 2.0), TypeError, "Arena.new_cst() takes 1 positional arguments but 2 were given"),
    ("neg", (-1,), OverflowError, "can't convert negative int to unsigned"),
    ("neg", (2**64,), OverflowError, "int too big to convert"),
    ("neg", (1.0,), TypeError, "argument 'arg': 'float' object cannot be interpreted as an integer"),
    ("neg", ("0",), TypeError, "argument 'arg': 'str' object cannot be interpreted as an integer"),
    ("neg", (None,), TypeError, "argument 'arg': 'NoneType' object cannot be interpreted as an integer"),
    ("sub", (0, 1.5), TypeError, "argument 'arg1': 'float' object cannot be interpreted as an integer"),
    ("new_cst", ("x",), TypeError, "argument 'val': must be real number, not str"),
    ("new_cst", (10**400,), OverflowError, "int too large to convert to float"),
    ("pow", (0, None), TypeError, "argument 'cst': must be real number, not NoneType"),
    ("rev_mul_f64", ([], 0), TypeError, "argument 'cst': must be real number, not list"),
    # Conversion runs in parameter order and stops at the first failure.
    ("add", (-1, 1.0), OverflowError, "can't convert negative int to unsigned"),
    ("add", (1.0, -1), TypeError, "argument 'arg0': 'float' object cannot be interpreted as an integer"),
    # Operands must name earlier nodes of the same tape (two nodes here).
    ("neg", (2,), IndexError, "argument 'arg': node index 2 is out of range for an arena of 2 nodes"),
    ("add", (0, 2), IndexError, "argument 'arg1': node index 2 is out of range for an arena of 2 nodes"),
    ("mul", (2**63, 0), IndexError, "argument 'arg0': node index 9223372036854775808 is out of range for an arena of 2 nodes"),
    ("rev_div_f64", (1.0, 5), IndexError, "argument 'arg': node index 5 is out of range for an arena of 2 nodes"),
    ("pow", (2, 2.0), IndexError, "argument 'arg': node index 2 is out of range for an arena of 2 nodes"),
]


@pytest.mark.parametrize("name,args,exc,text", ERRORS)
def test_argument_errors(name, args, exc, text):
    a = xy()
    with pytest.raises(exc) as info:
        getattr(a, name)(*args)
    assert type(info.value) is exc
    assert str(info.value) == text
    assert appended(a) == 2


KW_ERRORS = [
    ("add", (0,), {"arg0": 1}, "Arena.add() got multiple values for argument 'arg0'"),
    ("add", (0, 1), {"x": 2}, "Arena.add() got an unexpected keyword argument 'x'"),
    ("add", (), {"arg1": 1}, "Arena.add() missing 1 required positional argument: 'arg0'"),
    ("neg", (), {"args": 1}, "Arena.neg() got an unexpected keyword argument 'args'"),
    ("rev_add_f64", (1.0,), {"cst": 1.0, "arg": 0}, "Arena.rev_add_f64() got multiple values for argument 'cst'"),
    ("new_cst", (), {}, "Arena.new_cst() missing 1 required positional argument: 'val'"),
    ("pow", (), {"cst": 2.0}, "Arena.pow() missing 1 required positional argument: 'arg'"),
]


@pytest.mark.parametrize("name,args,kwargs,text", KW_ERRORS)
def test_keyword_errors(name, args, kwargs, text):
    a = xy()
    with pytest.raises(TypeError) as info:
        getattr(a, name)(*args, **kwargs)
    assert str(info.value) == text
    assert appended(a) == 2


def test_new_var_takes_no_arguments():
    a = Arena()
    with pytest.raises(TypeError, match="takes no arguments"):
        a.new_var(1)
    with pytest.raises(TypeError):
        a.new_var(x=1)
    assert a.new_var() == 0


def test_keyword_name_built_at_run_time_matches():
    a = xy()
    name = "".join(["ar", "g1"])
    assert a.add(0, **{name: 1}) == 2


def test_foreign_self_is_refused_by_the_interpreter():
    with pytest.raises(TypeError):
        Arena.add(5, 0, 1)
    with pytest.raises(TypeError):
        Arena.new_var("x")


class Hook:
    """An operand whose __index__ runs `fn` first; records what `fn` raised."""

    def __init__(self, fn, value=0, swallow=True):
        self.fn, self.value, self.swallow, self.seen = fn, value, swallow, None

    def __index__(self):
        try:
            self.fn()
        except BaseException as e:
            self.seen = e
            if not self.swallow:
                raise
        return self.value


def test_reentry_from_conversion_is_refused():
    a = xy()
    h = Hook(a.new_var)
    assert a.neg(h) == 2
    assert type(h.seen) is RuntimeError and str(h.seen) == "Already borrowed"
    # The borrow ends with the call.
    assert appended(a) == 3


def test_reentry_error_propagates_unchanged_and_appends_nothing():
    a = xy()
    with pytest.raises(RuntimeError) as info:
        a.add(0, Hook(lambda: a.new_cst(1.0), swallow=False))
    assert str(info.value) == "Already borrowed"
    assert appended(a) == 2


def test_other_instances_stay_usable_during_conversion():
    a, b = xy(), Arena()
    h = Hook(b.new_var)
    assert a.neg(h) == 2
    assert h.seen is None
    assert b.new_var() == 1


def test_errors_raised_in_user_conversions():
    a = xy()

    def bad(exc):
        def fn():
            raise exc
        return Hook(fn, swallow=False)

    with pytest.raises(TypeError) as info:
        a.neg(bad(TypeError("inner text")))
    assert str(info.value) == "argument 'arg': inner text"
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(ValueError) as info:
        a.neg(bad(ValueError("inner text")))
    assert str(info.value) == "inner text"
    with pytest.raises(KeyboardInterrupt):
        a.neg(bad(KeyboardInterrupt()))

    class BadFloat:
        def __float__(self):
            raise TypeError("no float")

    with pytest.raises(TypeError) as info:
        a.new_cst(BadFloat())
    assert str(info.value) == "argument 'val': no float"

    class NotInt:
        def __index__(self):
            return "3"

    with pytest.raises(TypeError, match=r"^argument 'arg': __index__ returned non-int"):
        a.neg(NotInt())
    assert appended(a) == 2


def test_operand_may_not_name_the_node_being_appended():
    a = xy()
    # Node 2 would be the new node itself.
    with pytest.raises(IndexError):
        a.add(2, 0)
    assert a.add(1, 0) == 2
    assert a.add(2, 2) == 3


def test_dropping_an_arena_keeps_the_current_exception():
    import sys

    try:
        raise KeyError("kept")
    except KeyError:
        for _ in range(50):
            a = xy()
            a.add(0, 1)
            del a
        assert isinstance(sys.exc_info()[1], KeyError)
        assert str(sys.exc_info()[1]) == "'kept'"
