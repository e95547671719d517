"""Type checkers see the installed module through its stub package.

The compiled module's own signature only says "(arg0: str) -> tuple"; the stub
package installed beside it gives checkers the real parameter and result
types. Each checker runs once over a correct script and one script per misuse,
and every misuse must be reported on its own line and nowhere else (see
typecheck.py).
"""

from __future__ import annotations

import numpy as np
import pytest

import libqev
from qevfile import encode
from typecheck import checked_fixture

PRELUDE = """\
import pathlib
import numpy as np
import numpy.typing as npt
import libqev
"""

CORRECT_USE = (
    PRELUDE
    + """\

def pixel_sum(values: npt.NDArray[np.int32]) -> int:
    return int(values.sum(dtype=np.int64))

def load(path: str) -> npt.NDArray[np.int32]:
    header, pixels = libqev.qevreader(path)
    width: int = header["width"]
    height: int = header["height"]
    flat: np.ndarray[tuple[int], np.dtype[np.int32]] = pixels
    print(pixel_sum(flat), header.get("version", 0) + 1)
    return pixels.reshape(height, width)

load("image.qev")
libqev.qevreader(b"image.qev")
libqev.qevreader(bytearray(b"image.qev"))
libqev.qevreader(str(pathlib.Path("image.qev")))
"""
)

# (name, offending line, part of mypy's message, part of pyright's message)
MISUSES = [
    (
        "path-object",
        'libqev.qevreader(pathlib.Path("a.qev"))',
        'Argument 1 to "qevreader" has incompatible type "Path"; expected "str | bytes | bytearray"',
        'Argument of type "Path" cannot be assigned to parameter "path"',
    ),
    (
        "keyword-path",
        'libqev.qevreader(path="a.qev")',
        'Unexpected keyword argument "path" for "qevreader"',
        "Expected 1 more positional argument",
    ),
    ("no-argument", "libqev.qevreader()", 'Too few arguments for "qevreader"', "Expected 1 more positional argument"),
    (
        "header-value-as-str",
        'name: str = libqev.qevreader("a.qev")[0]["version"]',
        'Incompatible types in assignment (expression has type "int", variable has type "str")',
        'Type "int" is not assignable to declared type "str"',
    ),
    (
        "pixels-as-float",
        'f: npt.NDArray[np.float64] = libqev.qevreader("a.qev")[1]',
        "Incompatible types in assignment",
        "is not assignable to declared type",
    ),
    (
        "pixels-as-2d",
        'g: np.ndarray[tuple[int, int], np.dtype[np.int32]] = libqev.qevreader("a.qev")[1]',
        "Incompatible types in assignment",
        "is not assignable to declared type",
    ),
    (
        "three-way-unpack",
        'a, b, c = libqev.qevreader("a.qev")',
        "Need more than 2 values to unpack (3 expected)",
        "Tuple size mismatch; expected 3 but received 2",
    ),
]


checked = checked_fixture(PRELUDE, CORRECT_USE, MISUSES)


def test_correct_use_passes(checked):
    checked.assert_correct_use_passes()


@pytest.mark.parametrize("name,line,mypy_message,pyright_message", MISUSES, ids=[m[0] for m in MISUSES])
def test_misuse_is_reported_on_its_line(checked, name, line, mypy_message, pyright_message):
    checked.assert_reported_on_its_line(name, line, mypy_message, pyright_message)


@pytest.mark.parametrize(
    "as_path", [str, lambda p: p.encode(), lambda p: bytearray(p.encode())], ids=["str", "bytes", "bytearray"]
)
def test_runtime_matches_the_stub(tmp_path, as_path):
    """What the stub promises is what a call returns, for each path type it allows."""
    image = np.arange(12, dtype=np.int32).reshape(3, 4) * 1000 - 5000
    path = tmp_path / "a.qev"
    path.write_bytes(encode(image))
    header, pixels = libqev.qevreader(as_path(str(path)))
    assert type(header) is dict
    assert all(type(k) is str and type(v) is int for k, v in header.items())
    assert type(pixels) is np.ndarray and pixels.dtype == np.int32 and pixels.ndim == 1
    np.testing.assert_array_equal(pixels.reshape(header["height"], header["width"]), image)
