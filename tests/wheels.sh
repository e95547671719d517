#!/usr/bin/env bash
# Builds one interpreter's wheel, and runs the whole test suite against it.
# Runs the same on the host and inside the Debian unstable root
# (tests/sid_root.sh); paths are relative to the top of the checkout.
#
#   tests/wheels.sh build PYTHON SDIST OUTDIR   a wheel for PYTHON from SDIST into OUTDIR, built as
#                                               `pip install` builds one
#   tests/wheels.sh plain PYTHON                `pip install .` into a fresh venv with nothing set,
#                                               then the installed module checked there
#   tests/wheels.sh suite PYTHON WHEELDIR oldest|newest
#                                               a fresh venv holding PYTHON's wheel from WHEELDIR,
#                                               the test group and the oldest or newest NumPy that
#                                               pyproject.toml allows, then pytest over tests/
set -euo pipefail
cd "$(dirname "$0")/.."

pip_flags=(--disable-pip-version-check -q)

# cp314 for CPython 3.14.
python_tag() {
    "$1" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")'
}

build() {
    local python=$1 sdist=$2 out=$3 tag venv
    tag=$(python_tag "$python")
    venv=build/wheel-venv-$tag
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip "${pip_flags[@]}" install --upgrade pip
    mkdir -p "$out"
    "$venv/bin/python" -m pip "${pip_flags[@]}" wheel --no-deps --wheel-dir "$out" "$sdist"
    rm -rf "$venv"
}

plain() {
    local python=$1 venv
    venv=build/plain-venv-$(python_tag "$python")
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip "${pip_flags[@]}" install --upgrade pip
    "$venv/bin/python" -m pip "${pip_flags[@]}" install .
    "$venv/bin/python" -c 'import sys, libqev, qevio, numpy as np
header, pixels = libqev.qevreader(sys.argv[1])
assert np.array_equal(qevio.imread(sys.argv[1]).ravel(), pixels), "qevio and libqev disagree"
print("pip install . on Python", sys.version.split()[0], "reads", header["width"], "x", header["height"])' \
        tests/vectors/random-all-widths-16x16.qev
    rm -rf "$venv"
}

suite() {
    local python=$1 wheels=$2 numpy=$3 tag venv wheel pin
    tag=$(python_tag "$python")
    venv=.venv-matrix-$tag-numpy-$numpy
    wheel=$(ls "$wheels"/libqev-*-"$tag"-"$tag"-*"$(uname -m)".whl)
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip "${pip_flags[@]}" install --upgrade pip
    if [ "$numpy" = oldest ]; then
        pin=$("$venv/bin/python" tests/requirements.py --oldest numpy)
    else
        pin=numpy
    fi
    echo "$pin" > "$venv/constraints.txt"
    "$venv/bin/python" tests/requirements.py test > "$venv/requirements.txt"
    "$venv/bin/python" -m pip "${pip_flags[@]}" install -c "$venv/constraints.txt" "$wheel" \
        -r "$venv/requirements.txt"
    "$venv/bin/python" -c 'import sys, numpy, libqev
print(sys.argv[1], "Python", sys.version.split()[0], "NumPy", numpy.__version__, "from", libqev.__file__)' \
        "$(basename "$wheel")"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider tests
}

case ${1:-} in
    build) shift; build "$@" ;;
    plain) shift; plain "$@" ;;
    suite) shift; suite "$@" ;;
    *) echo "usage: $0 build PYTHON SDIST OUTDIR | plain PYTHON | suite PYTHON WHEELDIR oldest|newest" >&2; exit 2 ;;
esac
