#!/usr/bin/env bash
# Installs tarvolix with pip and runs the demo solve.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
py=${PYTHON:-python3}
"$py" -m pip install -q .
"$py" examples/demo.py "$@"
