#!/usr/bin/env bash
# Installs tarvolix (and matplotlib, for the picture) with pip and runs the demo solve.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
py=${PYTHON:-python3}
# The demo draws its picture with matplotlib; the tests do not need it.
"$py" -c "import matplotlib" 2>/dev/null || "$py" -m pip install -q matplotlib
"$py" -m pip install -q .
"$py" examples/demo.py "$@"
