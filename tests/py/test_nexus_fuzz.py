"""Random ill-typed and out-of-range arguments at every Nexus method, at every step of the road.

Every call must either succeed or raise a Python exception. The run happens in a subprocess so
that a crash of the interpreter shows up as a failed test rather than taking pytest down.
"""

import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import warnings
    from hypothesis import HealthCheck, given, settings, strategies as st
    from tarvolix import Arena, Nexus

    warnings.simplefilter("ignore")

    def arena(n):
        a = Arena()
        for _ in range(n):
            a.new_var()
        a.new_cst(1.5)
        return a

    small = st.integers(-3, 12)
    ints = st.one_of(small, st.booleans(),
                     st.integers(2**31 - 2, 2**31 + 2), st.integers(-2**31 - 2, -2**31 + 2),
                     st.integers(2**40, 2**70), st.integers(-2**70, -2**40))
    pairs = st.tuples(small, small)
    atoms = st.one_of(ints, st.floats(), st.none(), st.text(max_size=3),
                      st.builds(arena, st.integers(0, 3)), pairs)
    values = st.recursive(atoms, lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.tuples(inner, inner),
        st.sets(st.one_of(small, pairs), max_size=4),
        st.frozensets(st.one_of(small, pairs), max_size=4),
        st.dictionaries(pairs, st.tuples(small, st.sets(small, max_size=2)), max_size=3),
    ), max_leaves=8)

    METHODS = ["set_boundary", "set_dofs", "set_solver", "tot_dofs", "embed_bcond",
               "set_consts", "set_force", "assemble", "solve", "plot_sys", "set_vals",
               "plot_curves", "plot_disp", "err", "new"]

    def fresh():
        pts = [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (1.0, 1.0)]
        edges = {k: (2, set()) for k in [(0, 1), (0, 2), (1, 2)]}
        edges.update({k: (3, set()) for k in [(1, 3), (2, 3)]})
        return Nexus(pts, edges, [((0, 1, 2), (2, 2)), ((1, 2, 3), (3, 2))])

    def road(nx, steps):
        a = arena(2)
        if steps >= 1:
            nx.set_boundary({0, 1, 2}, {(0, 1), (0, 2)})
            nx.set_dofs()
            nx.embed_bcond([0, 1, 2], [(0, 1), (0, 2)], a, [2])
        if steps >= 2:
            nx.set_solver()
            nx.assemble()
            nx.solve(1e-10)
        if steps >= 3:
            nx.set_vals()

    calls = st.lists(st.tuples(st.sampled_from(METHODS), st.lists(values, max_size=5),
                               st.dictionaries(st.sampled_from(["vers", "edges", "arena", "nodes",
                                                                "seg", "tol", "pts", "x"]),
                                               values, max_size=2)),
                     min_size=1, max_size=10)

    @settings(max_examples=int(EXAMPLES), deadline=None, database=None,
              suppress_health_check=list(HealthCheck))
    @given(calls, st.integers(0, 3))
    def run(calls, steps):
        nx = fresh()
        try:
            road(nx, steps)
        except BaseException:
            pass  # a transition cell in the mesh may lack a kernel in this build
        for name, args, kwargs in calls:
            try:
                if name == "new":
                    Nexus(*args, **kwargs)
                else:
                    getattr(nx, name)(*args, **kwargs)
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException:
                pass

    run()
    print("survived")
""")


def test_random_arguments_never_crash():
    examples = os.environ.get("TARVOLIX_FUZZ_EXAMPLES", "300")
    env = dict(os.environ, TARVOLIX_NUM_THREADS="4")
    proc = subprocess.run([sys.executable, "-c", SCRIPT.replace("EXAMPLES", examples)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.strip().endswith("survived")
