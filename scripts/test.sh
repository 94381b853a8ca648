#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests with ctest, the Python tests with pytest.
# PYTHON names the interpreter (python3 by default); the test tools go into the project's virtual
# environment (see scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh

build=${BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVOLIX_TESTS=ON \
      -DTARVOLIX_WERROR=ON -DPython_EXECUTABLE="$base_py" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure
PYTHONPATH="$PWD/$build${PYTHONPATH:+:$PYTHONPATH}" "$py" -m pytest -q tests/py
