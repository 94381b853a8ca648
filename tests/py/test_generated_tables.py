"""The committed quadrature tables are exactly what their generator writes."""
import importlib.util
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_quad_tables_match_generator():
    # The generator needs mpmath, which scripts/setup.sh installs. Without it the check fails
    # instead of skipping, so that a run without it cannot pass unnoticed.
    if importlib.util.find_spec("mpmath") is None:
        pytest.fail("mpmath is not installed; scripts/setup.sh installs it")
    res = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gen_quad.py"), "--check"],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr


def test_edge_projection_references_match_their_script():
    # The high-precision projection numbers pinned in the C++ edge tests come from
    # scripts/ref_edge_projection.py; a change on either side must show.
    if importlib.util.find_spec("mpmath") is None:
        pytest.fail("mpmath is not installed; scripts/setup.sh installs it")
    res = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "ref_edge_projection.py")],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    with open(os.path.join(ROOT, "tests", "cpp", "test_edge.cpp"), encoding="utf-8") as f:
        source = f.read()
    start = source.index("projection_refs[] = {")
    table = source[start:source.index("};", start)]
    number = re.compile(r"-?\d+(?:\.\d+e[+-]\d+)?")
    assert number.findall(table.split("{", 1)[1]) == number.findall(res.stdout)
