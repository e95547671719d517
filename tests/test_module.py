"""The module as Python sees it: its one function, its import behaviour and
version guard, and the objects a call returns."""

from __future__ import annotations

import importlib
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import libqev
from qevfile import encode


def test_only_public_name_is_qevreader():
    assert [name for name in dir(libqev) if not name.startswith("_")] == ["qevreader"]
    assert libqev.__doc__ is None


def test_function_identity():
    f = libqev.qevreader
    assert (f.__name__, f.__module__, f.__doc__) == ("qevreader", "libqev", "qevreader(arg0: str) -> tuple\n")


def test_reimport_gives_the_same_module_object():
    original = sys.modules.pop("libqev")
    try:
        again = importlib.import_module("libqev")
        assert again is original
        assert again.qevreader is original.qevreader
    finally:
        sys.modules["libqev"] = original


def test_isolated_subinterpreter_refuses_the_module():
    # The module declares it does not support several interpreters.
    interpreters = pytest.importorskip("_interpreters")
    subinterpreter = interpreters.create()
    try:
        failure = interpreters.run_string(subinterpreter, "import libqev")
    finally:
        interpreters.destroy(subinterpreter)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert "does not support loading in subinterpreters" in failure.msg


# Runs a call in a legacy sub-interpreter (shared lock, the kind that can load
# the module), before or after a call in the main one, then calls in the main.
LEGACY_SUBINTERPRETER = textwrap.dedent("""
    import sys, _testcapi
    path, main_first = sys.argv[1], sys.argv[2] == "main first"
    if main_first:
        import libqev
        libqev.qevreader(path)
    call = (
        "import sys, libqev\\n"
        "try:\\n"
        f"    libqev.qevreader({path!r})\\n"
        "    print('read')\\n"
        "except Exception as e:\\n"
        "    print(type(e).__name__, e, 'numpy' in sys.modules)\\n"
    )
    print(_testcapi.run_in_subinterp(call))
    sys.stdout.flush()
    import libqev
    print(libqev.qevreader(path)[1].tolist())
""")


@pytest.mark.parametrize("order", ["sub-interpreter first", "main first"])
def test_legacy_subinterpreter_call_is_refused_before_numpy(order, image_file):
    # NumPy loads into one interpreter per process: a sub-interpreter that
    # imported it first would break every later call in the main one.
    pytest.importorskip("_testcapi")
    path, image = image_file
    done = subprocess.run(
        [sys.executable, "-c", LEGACY_SUBINTERPRETER, path, order], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "ImportError libqev works only in the main interpreter: NumPy, which holds what it "
        "reads, can be loaded into just one interpreter per process False",
        "0",
        str(image.ravel().tolist()),
    ]


def test_import_does_not_import_numpy():
    script = "import sys, libqev; print('numpy' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "False"


def test_a_missing_numpy_surfaces_as_its_import_error(image_file):
    # NumPy is looked up at the first array, not at import: a call without it
    # raises the import error unchanged, and leaves nothing behind that would
    # stop a later call once NumPy can be imported.
    path, image = image_file
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None
        import libqev
        for _ in range(2):
            try:
                libqev.qevreader(sys.argv[1])
            except ImportError as e:
                print(type(e).__name__)
        del sys.modules["numpy"]
        print(libqev.qevreader(sys.argv[1])[1].tolist())
    """)
    done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:3] == ["ModuleNotFoundError", "ModuleNotFoundError", str(image.ravel().tolist())]


# Loads the built module into another interpreter version by its file name.
FOREIGN_LOAD = textwrap.dedent("""
    import importlib.machinery, importlib.util, os, sys
    if sys.argv[2] == "lazy":
        sys.setdlopenflags(os.RTLD_LAZY)
    loader = importlib.machinery.ExtensionFileLoader("libqev", sys.argv[1])
    spec = importlib.util.spec_from_file_location("libqev", sys.argv[1], loader=loader)
    try:
        importlib.util.module_from_spec(spec)
        print("loaded")
    except ImportError as e:
        print(str(e) + "\\0" + sys.version, end="")
""")


def interpreter(version: str) -> str | None:
    """The real executable of python<version>, found behind a pyenv shim if
    that is what PATH holds, so that the test can run it with the environment
    unchanged."""
    python = shutil.which(f"python{version}")
    if python is None:
        return None
    found = subprocess.run(
        [python, "-c", "import sys; print(sys.executable)"],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYENV_VERSION=version),
        timeout=60,
    )
    return found.stdout.strip() if found.returncode == 0 else None


BUILT_FOR = f"{sys.version_info[0]}.{sys.version_info[1]}"


@pytest.mark.parametrize("version", ["3.11", "3.12", "3.13", "3.14", "3.15"])
# A module built for a newer version imports interpreter functions that older
# versions lack. Under the default, immediate binding the loader would refuse
# it with an undefined-symbol ImportError before the guard could run, unless
# those imports are weak; lazy binding shows the guard alone.
@pytest.mark.parametrize("binding", ["default", "lazy"])
def test_other_python_version_is_refused_by_the_version_guard(binding, version):
    if version == BUILT_FOR:
        pytest.skip("the module's own version")
    python = interpreter(version)
    if python is None:
        pytest.skip(f"no python{version} here")
    done = subprocess.run(
        [python, "-c", FOREIGN_LOAD, libqev.__file__, binding], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    message, _, running = done.stdout.partition("\0")
    assert running.startswith(version + "."), done.stdout
    assert message == (
        f"Python version mismatch: module was compiled for Python {BUILT_FOR}, but the "
        f"interpreter version is incompatible: {running}."
    )


@pytest.fixture
def image_file(write_file):
    image = np.arange(-6, 6, dtype=np.int32).reshape(3, 4) * 123457
    return write_file(encode(image, version=-2, bits_per_pixel=-32, compressed=-1)), image


def test_pixel_array_is_a_fresh_owned_int32_vector(image_file):
    path, image = image_file
    _, pixels = libqev.qevreader(path)
    assert type(pixels) is np.ndarray
    assert pixels.dtype == np.dtype(np.int32)
    assert (pixels.ndim, pixels.shape, pixels.strides) == (1, (12,), (4,))
    assert pixels.flags.c_contiguous and pixels.flags.owndata and pixels.flags.writeable
    assert pixels.base is None
    np.testing.assert_array_equal(pixels.reshape(3, 4), image)


def test_two_calls_give_equal_independent_results(image_file):
    path, image = image_file
    first = libqev.qevreader(path)
    second = libqev.qevreader(path)
    assert type(first) is tuple and len(first) == 2
    assert first[0] == second[0] and first[0] is not second[0]
    np.testing.assert_array_equal(first[1], second[1])
    assert not np.shares_memory(first[1], second[1])
    first[1][:] = 0
    first[0]["width"] = 0
    np.testing.assert_array_equal(second[1].reshape(3, 4), image)
    assert second[0]["width"] == 4
    np.testing.assert_array_equal(libqev.qevreader(path)[1].reshape(3, 4), image)


def test_header_values_are_signed_python_ints(image_file):
    path, _ = image_file
    header, _ = libqev.qevreader(path)
    assert all(type(value) is int for value in header.values())
    assert (header["version"], header["bits_per_pixel"], header["compressed"]) == (-2, -32, -1)
