#!/usr/bin/env bash
# Builds one interpreter's wheel, and runs the whole test suite against it.
# Runs the same on the host and inside the Debian unstable root
# (tests/sid_root.sh); paths are relative to the top of the checkout.
#
#   tests/wheels.sh build PYTHON SDIST OUTDIR [aarch64 HEADERS]
#                                               a wheel for PYTHON from SDIST into OUTDIR, built as
#                                               `pip install` builds one, by zig's clang for glibc
#                                               2.28 (cmake/zig-toolchain.cmake); with aarch64, for
#                                               64-bit ARM, against the target's headers in HEADERS
#   tests/wheels.sh arm64-headers ROOT X.Y HEADERS
#                                               CPython X.Y's headers and libgcc_s of the arm64 root
#                                               ROOT, for build, into HEADERS
#   tests/wheels.sh arm64-install X.Y WHEELDIR VENV
#                                               into VENV (made by the arm64 root's pythonX.Y with
#                                               --without-pip): X.Y's aarch64 wheel from WHEELDIR,
#                                               NumPy's and the test tools', by this machine's pip
#   tests/wheels.sh emulated PYTHON VENV         in the arm64 root: the tests of the compiled paths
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

# The oldest glibc the wheels are built for; auditwheel tags them for it.
glibc=2.28

build() {
    local python=$1 sdist=$2 out=$3 arch=${4:-$(uname -m)} headers=${5:-} tag version venv libgcc_s
    tag=$(python_tag "$python")
    version=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
    venv=build/wheel-venv-$tag-$arch
    rm -rf "$venv"
    "$python" -m venv "$venv"
    # CMake and Ninja of the build machine, found on PATH: a cross build would
    # otherwise have pip fetch them for the target, whose binaries cannot run here.
    "$venv/bin/python" -m pip "${pip_flags[@]}" install --upgrade pip cmake ninja
    # Their binaries themselves: pip's isolated build hides the venv's packages
    # from the Python scripts that would start them.
    local tools
    tools=$("$venv/bin/python" -c 'import cmake, ninja; print(cmake.CMAKE_BIN_DIR + ":" + ninja.BIN_DIR)')
    export PATH="$tools:$PATH" CMAKE_EXECUTABLE="${tools%%:*}/cmake"
    shared_zig "$venv/bin/python"
    export QEV_ZIG_TARGET=$arch-linux-gnu.$glibc
    # The toolchain file of the unpacked sdist: CMake looks for a relative one in the source tree.
    local config=(-C cmake.define.CMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake)
    if [ "$arch" = "$(uname -m)" ]; then
        libgcc_s=$(ls /lib/"$arch"-linux-gnu/libgcc_s.so.1 /usr/lib/"$arch"-linux-gnu/libgcc_s.so.1 2>/dev/null | head -n 1)
        # Debian's interpreters keep pyconfig.h apart, where only the system's
        # compiler looks; zig's clang is given the headers as one folder.
        if [ -f "/usr/include/$arch-linux-gnu/python$version/pyconfig.h" ]; then
            joined_headers / "$arch" "$version" "build/python-headers-$tag"
            config+=(-C "cmake.define.Python_INCLUDE_DIR=$(realpath "build/python-headers-$tag/python$version")")
        fi
    else
        # What the build machine's interpreter would say of itself, said of the target's.
        local suffix
        suffix=.cpython-${version/./}-$arch-linux-gnu.so
        libgcc_s=$(realpath "$headers/libgcc_s.so.1")
        config+=(-C "cmake.define.Python_INCLUDE_DIR=$(realpath "$headers/python$version")"
                 -C "cmake.define.PYTHON_MODULE_EXTENSION=$suffix"
                 -C cmake.define.PYTHON_MODULE_DEBUG_POSTFIX= -C cmake.define.PYTHON_IS_DEBUG=0)
        export _PYTHON_HOST_PLATFORM=linux-$arch
    fi
    config+=(-C "cmake.define.QEV_LIBGCC_S=$libgcc_s")
    mkdir -p "$out"
    "$venv/bin/python" -m pip "${pip_flags[@]}" wheel --no-deps --wheel-dir "$out" "${config[@]}" "$sdist"
    rm -rf "$venv"
}

# One zig (pinned in pyproject.toml's wheels group) for every build, on the
# host and in the root alike, and one cache of what it compiles: zig builds
# its C++ runtime once per target there, instead of once per wheel.
shared_zig() {
    local python=$1
    if [ ! -x build/zig/ziglang/zig ]; then
        rm -rf build/zig
        "$python" -m pip "${pip_flags[@]}" install --target build/zig --group wheels
    fi
    ZIG=$(realpath build/zig/ziglang/zig)
    ZIG_GLOBAL_CACHE_DIR=$(realpath -m build/zig-cache)
    export ZIG ZIG_GLOBAL_CACHE_DIR
}

# Debian splits a CPython's headers between /usr/include/pythonX.Y and the
# architecture's pyconfig.h; joined_headers ROOT ARCH X.Y OUT makes them one
# folder again in OUT/pythonX.Y, as CMake and a compiler without Debian's
# search path expect.
joined_headers() {
    local root=$1 arch=$2 version=$3 out=$4
    rm -rf "${out:?}/python$version"
    mkdir -p "$out"
    cp -rL "$root/usr/include/python$version" "$out/python$version"
    cp -L "$root/usr/include/$arch-linux-gnu/python$version/pyconfig.h" "$out/python$version/pyconfig.h"
}

# The arm64 root's CPython X.Y headers and its libgcc_s, for build.
arm64_headers() {
    local root=$1 version=$2 out=$3
    joined_headers "$root" aarch64 "$version" "$out"
    cp -L "$root/usr/lib/aarch64-linux-gnu/libgcc_s.so.1" "$out/libgcc_s.so.1"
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

# pip itself takes minutes under qemu, so the build machine's pip (HOST_PYTHON's)
# installs for the target, as it would on it: the same wheels, chosen for its
# platform, interpreter and ABI.
arm64_install() {
    local version=$1 wheels=$2 venv=$3 tag
    tag=cp${version/./}
    "${HOST_PYTHON:-python3}" -m pip --disable-pip-version-check -q install --only-binary :all: \
        --platform manylinux_2_28_aarch64 --platform manylinux_2_17_aarch64 --platform manylinux2014_aarch64 \
        --python-version "$version" --implementation cp --abi "$tag" \
        --target "$venv/lib/python$version/site-packages" \
        "$(ls "$wheels"/libqev-*-"$tag"-"$tag"-*aarch64.whl)" pytest hypothesis
}

# What runs on every compiled path of the aarch64 build, in minutes under
# qemu: libqev.qevreader's contract (the module, the reference files, the bad
# files of tests/faults.txt), the core's C interface through ctypes, round trips of every pixel type on every thread
# count, reads into every type on several threads, threads against serial
# calls, and threads that the interpreter ends at exit inside calls, with the
# lock given back and inside a file object's read.
emulated_tests=(
    tests/test_module.py
    tests/test_capi.py
    tests/test_vectors.py
    tests/test_errors.py::test_bad_files
    tests/test_qevio_encode_threads.py::test_every_thread_count_writes_the_same_file
    tests/test_qevio_threads_and_types.py::test_large_images_into_new_and_reused_arrays
    tests/test_streams_and_threads.py::test_threads_give_the_results_of_serial_calls
    "tests/test_exit.py::test_exit_with_calls_in_flight_is_clean[libqev.qevreader-file-auto-4]"
    "tests/test_exit.py::test_exit_with_calls_in_flight_is_clean[qevio.imread file object-file-auto-4]"
)

emulated() {
    local python=$1 venv=$2
    "$venv/bin/python" -c 'import platform, sys, numpy, libqev
print("Python", sys.version.split()[0], "on", platform.machine(), "NumPy", numpy.__version__, "from", libqev.__file__)'
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "${emulated_tests[@]}"
}

case ${1:-} in
    build) shift; build "$@" ;;
    arm64-headers) shift; arm64_headers "$@" ;;
    arm64-install) shift; arm64_install "$@" ;;
    emulated) shift; emulated "$@" ;;
    plain) shift; plain "$@" ;;
    suite) shift; suite "$@" ;;
    *) echo "usage: $0 build PYTHON SDIST OUTDIR [aarch64 HEADERS] | arm64-headers ROOT X.Y HEADERS | arm64-install X.Y WHEELDIR VENV | emulated PYTHON VENV | plain PYTHON | suite PYTHON WHEELDIR oldest|newest" >&2; exit 2 ;;
esac
