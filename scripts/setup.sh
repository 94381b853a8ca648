# Sourced by the other scripts: `. scripts/setup.sh [PACKAGE...]`.
#
# Installs what building and testing tarvolix needs, skipping what is already there: Debian
# packages with apt-get, Python packages with pip into a virtual environment of the project's
# own, never into the interpreter itself (which may be managed by the system's package manager).
#
#   PYTHON  the interpreter the environment is made from: python3 by default, or any CPython
#           from 3.10 on
#   VENV    where the environment lives: .venv in the project by default
#
# The environment is made once and reused while it was made from the same interpreter; made from
# another one, it is made anew. PACKAGEs are pip requirements installed beside the test tools.
# Afterwards `py` is the environment's interpreter, `base_py` the real path of the one it was
# made from (what the module is built against), and the environment's bin/ leads PATH, so that
# `cmake` and `ctest` are its own: Debian 12's CMake is too old for the module.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

die() {
    echo "setup: $*" >&2
    exit 1
}

as_root() {
    if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

apt_updated=""
apt_install() {
    [ -n "$apt_updated" ] || as_root apt-get update -qq
    apt_updated=1
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "$@" >/dev/null
}

need_apt=()
for pkg in build-essential ninja-build libtbb-dev googletest libgtest-dev libgmock-dev \
           libbenchmark-dev clang-format; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ -z "${PYTHON:-}" ] && ! command -v python3 >/dev/null 2>&1; then
    need_apt+=(python3)
fi
[ ${#need_apt[@]} -eq 0 ] || apt_install "${need_apt[@]}"

base=${PYTHON:-python3}
command -v "$base" >/dev/null 2>&1 || die "no Python interpreter '$base'"

# The interpreter's real path, its version, and whether it has the venv module with pip and the
# headers the module is built against.
probe() {
    "$base" - <<'PY'
import sys
if sys.version_info < (3, 10) or sys.implementation.name != "cpython":
    sys.exit("setup: %s is Python %s; tarvolix needs CPython 3.10 or newer"
             % (sys.executable, sys.version.split()[0]))
import importlib.util, os, sysconfig
has_venv = all(importlib.util.find_spec(m) is not None for m in ("venv", "ensurepip"))
has_headers = os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
print(os.path.realpath(sys.executable), "%d.%d" % sys.version_info[:2],
      int(has_venv), int(has_headers))
PY
}
read -r base_py base_ver has_venv has_headers < <(probe) || exit 1
if [ "$has_venv$has_headers" != 11 ]; then
    # Debian ships the venv module and the headers of its own interpreters apart.
    case "$base_py" in
    /usr/bin/*)
        apt_install "python$base_ver-venv" "python$base_ver-dev"
        read -r base_py base_ver has_venv has_headers < <(probe)
        ;;
    esac
fi
[ "$has_venv$has_headers" = 11 ] ||
    die "$base_py lacks the venv module with pip or the C headers (Python.h)"

venv=${VENV:-$root/.venv}
py=$venv/bin/python
stamp="$base_py $base_ver"
if ! { "$py" -c '' 2>/dev/null && [ "$(cat "$venv/.made-from" 2>/dev/null)" = "$stamp" ]; }; then
    # Making it anew clears the folder: only ever one that holds nothing or an environment.
    if [ -e "$venv" ] && [ ! -e "$venv/pyvenv.cfg" ] && [ -n "$(ls -A "$venv" 2>/dev/null)" ]; then
        die "$venv exists and is not a virtual environment; set VENV elsewhere"
    fi
    echo "setup: making the virtual environment $venv from $base_py"
    "$base_py" -m venv --clear "$venv"
    echo "$stamp" >"$venv/.made-from"
fi

missing=$("$py" - "$@" <<'PY'
import importlib.util, re, sys
wanted = ["pytest", "hypothesis", "numpy", "mpmath", "cmake>=3.26"] + sys.argv[1:]
def module(req):
    return re.split(r"[<>=!~\[; ]", req, maxsplit=1)[0].replace("-", "_").lower()
print(" ".join(r for r in wanted if importlib.util.find_spec(module(r)) is None))
PY
)
export PIP_DISABLE_PIP_VERSION_CHECK=1
# shellcheck disable=SC2086
[ -z "$missing" ] || "$py" -m pip install -q $missing
export PATH="$venv/bin:$PATH"
