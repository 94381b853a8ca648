#!/usr/bin/env bash
# Installs tarvolix (and matplotlib, for the picture) into the project's virtual environment and
# runs the demo solve. PYTHON names the interpreter (python3 by default; see scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# The demo draws its picture with matplotlib; the tests do not need it.
. scripts/setup.sh matplotlib
"$py" -m pip install -q .
"$py" examples/demo.py "$@"
