"""Shared test set-up: the example mesh builders are importable as `meshes`."""

import os
import sys

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
if os.path.abspath(EXAMPLES) not in sys.path:
    sys.path.insert(0, os.path.abspath(EXAMPLES))
