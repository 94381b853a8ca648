#!/usr/bin/env bash
# Installs what building and testing tarvolix needs, skipping what is already there.
set -euo pipefail

need_apt=()
for pkg in build-essential cmake ninja-build libtbb-dev googletest libgtest-dev libgmock-dev \
           libbenchmark-dev clang-format; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

py=${PYTHON:-python3}
missing=$("$py" - <<'PY'
import importlib.util
mods = {"pytest": "pytest", "hypothesis": "hypothesis", "numpy": "numpy",
        "scikit_build_core": "scikit-build-core", "cmake": "cmake", "ninja": "ninja",
        "mpmath": "mpmath"}
print(" ".join(pkg for mod, pkg in mods.items() if importlib.util.find_spec(mod) is None))
PY
)
if [ -n "$missing" ]; then
    "$py" -m pip install -q $missing
fi
