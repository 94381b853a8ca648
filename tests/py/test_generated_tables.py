"""The committed quadrature tables are exactly what their generator writes."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_quad_tables_match_generator():
    pytest.importorskip("mpmath")
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gen_quad.py"), "--check"],
                   check=True)
