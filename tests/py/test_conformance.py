"""Behaviour that scripts rely on at the edges of the road: calls whose documented result does
not depend on steps that have nothing to act on."""

import pytest

from tarvolix import Arena, Nexus


def x_plus_y():
    a = Arena()
    x, y = a.new_var(), a.new_var()
    return a, [a.add(x, y)]


def empty_tape():
    return Arena(), []


# A mesh without elements holds no coefficients to recover, so sampling and measuring it need
# no set_vals: the three plots give three empty lists and the error is 0.0, whatever the tape.
@pytest.mark.parametrize("call,expected", [
    (lambda nx: nx.plot_sys(), [[], [], []]),
    (lambda nx: nx.plot_curves(0), [[], [], []]),
    (lambda nx: nx.plot_curves(5), [[], [], []]),
    (lambda nx: nx.plot_disp(0), [[], [], []]),
    (lambda nx: nx.plot_disp(5), [[], [], []]),
    (lambda nx: nx.err(*x_plus_y()), 0.0),
    # the tape is never evaluated when there is nothing to evaluate it on
    (lambda nx: nx.err(*empty_tape()), 0.0),
], ids=["plot_sys", "plot_curves0", "plot_curves5", "plot_disp0", "plot_disp5", "err",
        "err_empty_tape"])
@pytest.mark.parametrize("stage", ["fresh", "numbered", "solved"])
def test_empty_mesh_samples_without_recovery(call, expected, stage):
    nx = Nexus([], {}, [])
    if stage != "fresh":
        nx.set_boundary(set(), set())
        nx.set_dofs()
    if stage == "solved":
        nx.set_solver()
        nx.assemble()
        nx.solve(1e-12)
    result = call(nx)
    assert result == expected
    assert type(result) is type(expected)
    assert nx.tot_dofs() == [0, -1]


def test_points_without_elements_sample_nothing_either():
    # Unused vertices are kept, but without edges or elements there is nothing to sample.
    nx = Nexus([(0.0, 0.0), (1.0, 0.0)], {}, [])
    assert nx.plot_disp(3) == [[], [], []]
    assert nx.err(*x_plus_y()) == 0.0


def test_mesh_with_elements_still_needs_recovery():
    # The relaxation is for meshes without elements only: element samples read coefficients.
    nx = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], {}, [((0, 1, 2), (1, 1))])
    with pytest.raises(BaseException) as info:
        nx.plot_disp(3)
    assert not isinstance(info.value, Exception)
    with pytest.raises(BaseException) as info:
        nx.err(*x_plus_y())
    assert not isinstance(info.value, Exception)
