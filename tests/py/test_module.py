import gc
import sys
import weakref

import pytest

import tarvolix

CLASSES = ["Arena", "Nexus"]
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14
# The methods that take no arguments.
NO_ARGS = {"Arena": {"new_var"},
           "Nexus": {"set_dofs", "set_solver", "tot_dofs", "assemble", "plot_sys", "set_vals"}}


def check_no_doc_nor_signature(cls, name):
    """The module gives its methods neither a docstring nor a text signature. From 3.13 on the
    interpreter itself gives a method without arguments and without docstring "($self, /)"."""
    method = getattr(cls, name)
    assert method.__doc__ is None, name
    allowed = {None}
    if sys.version_info >= (3, 13) and name in NO_ARGS[cls.__name__]:
        allowed.add("($self, /)")
    assert method.__text_signature__ in allowed, name


def test_module_contents():
    assert tarvolix.__name__ == "tarvolix"
    assert tarvolix.__doc__ == ""
    assert type(tarvolix.__all__) is list
    assert tarvolix.__all__ == CLASSES
    public = sorted(n for n in vars(tarvolix) if not n.startswith("__"))
    assert public == CLASSES


@pytest.mark.parametrize("name", CLASSES)
def test_class_properties(name):
    cls = getattr(tarvolix, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__doc__ is None
    assert cls.__flags__ & Py_TPFLAGS_BASETYPE == 0
    assert cls.__flags__ & Py_TPFLAGS_HAVE_GC == 0
    assert cls.__mro__ == (cls, object)
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)
    methods = [n for n, v in vars(cls).items() if callable(v) and not n.startswith("__")]
    assert NO_ARGS[name] <= set(methods)
    for n in methods:
        check_no_doc_nor_signature(cls, n)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_arena_instances():
    a = tarvolix.Arena()
    assert not gc.is_tracked(a)
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(a)
    assert a == a and a != tarvolix.Arena()
    assert hash(a) == hash(a)


def test_arena_method_table():
    names = [n for n in vars(tarvolix.Arena) if not n.startswith("__")]
    assert names == [
        "new_var", "new_cst", "inv", "add", "sub", "mul", "div", "pow", "add_f64", "sub_f64",
        "mul_f64", "div_f64", "rev_add_f64", "rev_sub_f64", "rev_mul_f64", "rev_div_f64",
        "neg", "sqrt", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh",
        "asinh", "acosh", "atanh", "exp", "ln", "log",
    ]
    for n in names:
        check_no_doc_nor_signature(tarvolix.Arena, n)


def test_module_exports_its_init_function_only():
    # Anything else exported could clash with another extension module in the same process.
    import shutil
    import subprocess

    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", tarvolix.__file__], capture_output=True,
                         text=True, check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert exported == ["PyInit_tarvolix"]
