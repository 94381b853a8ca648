"""The committed quadrature tables are exactly what their generator writes."""
import importlib.util
import os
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
