"""qevio explains itself: type checkers see precise types through py.typed,
and at run time every public function has a real signature and docstring.

As in test_typing.py, each checker runs once over a script of correct uses
and one script per misuse; every misuse must be reported on its own line and
nowhere else (see typecheck.py).
"""

from __future__ import annotations

import importlib.metadata
import inspect
import re
from pathlib import Path

import pytest

import qevio
from typecheck import checked_fixture

PRELUDE = """\
import io
import pathlib
from typing import BinaryIO
import numpy as np
import numpy.typing as npt
import qevio
"""

CORRECT_USE = (
    PRELUDE
    + """\

def load(name: str) -> np.ndarray[tuple[int, int], np.dtype[np.int32]]:
    return qevio.imread(name)

def load_stream(stream: BinaryIO) -> npt.NDArray[np.int32]:
    return qevio.imread(stream)

image = load("a.qev")
height, width = image.shape
qevio.imread(pathlib.Path("a.qev"))
qevio.imread(b"a.qev")
qevio.imread(io.BytesIO(b""))
with open("a.qev", "rb") as buffered, open("a.qev", "rb", buffering=0) as raw:
    qevio.imread(buffered)
    qevio.read_header(raw)
flat: np.ndarray[tuple[int], np.dtype[np.int32]] = qevio.imread("a.qev", out=np.empty(6, np.int32))
into = np.empty((2, 3), np.int32)
same: np.ndarray[tuple[int, int], np.dtype[np.int32]] = qevio.imread("a.qev", out=into)
header: qevio.Header = qevio.read_header(pathlib.Path("a.qev"))
shape: tuple[int, int] = header.shape
fields: list[int] = [header.version, header.width, header.height, header.bits_per_pixel,
                     header.bytes_per_pixel, header.compressed]
decoded: np.ndarray[tuple[int, int], np.dtype[np.int32]] = qevio.frombuffer(b"...")
narrow: np.ndarray[tuple[int, int], np.dtype[np.uint16]] = qevio.imread("a.qev", dtype=np.uint16, threads=4)
signed: np.ndarray[tuple[int, int], np.dtype[np.int16]] = qevio.imread("a.qev", dtype=np.dtype(np.int16))
small: np.ndarray[tuple[int, int], np.dtype[np.uint8]] = qevio.frombuffer(b"...", dtype=np.uint8, threads=None)
reused = np.empty((2, 3), np.uint16)
same16: np.ndarray[tuple[int, int], np.dtype[np.uint16]] = qevio.imread("a.qev", out=reused, threads=2)
remote: np.ndarray[tuple[int, int], np.dtype[np.uint16]] = qevio.imread(
    "s3://bucket/a.qev", dtype=np.uint16, storage_options={"anon": True})
qevio.read_header("http://127.0.0.1/a.qev", storage_options=None)
qevio.imwrite("memory://a.qev", np.zeros((2, 2), np.uint8), storage_options={"client_kwargs": {"region_name": "x"}})
qevio.frombuffer(bytearray(b"..."))
qevio.frombuffer(memoryview(b"..."))
qevio.frombuffer(np.zeros(10, np.uint8))
qevio.imwrite("b.qev", np.zeros((2, 3), np.uint16))
qevio.imwrite(pathlib.Path("b.qev"), image, version=2, bits_per_pixel=12, bytes_per_pixel=2,
              compressed=0, prefix=b"MYCAMERA")
qevio.imwrite(io.BytesIO(), np.zeros((2, 3), np.int64))
with open("b.qev", "wb") as out:
    qevio.imwrite(out, image)
version: str = qevio.__version__
"""
)

# (name, offending line, part of mypy's message, part of pyright's message)
MISUSES = [
    (
        "int-as-file",
        "qevio.imread(3)",
        'No overload variant of "imread" matches argument type "int"',
        'cannot be assigned to parameter "file"',
    ),
    (
        "text-mode-file",
        'qevio.imread(open("a.qev"))',
        'No overload variant of "imread" matches argument type "TextIOWrapper',
        'cannot be assigned to parameter "file"',
    ),
    (
        "float-out",
        'qevio.imread("a.qev", out=np.zeros((2, 3)))',
        'Value of type variable "_Out" of "imread" cannot be "ndarray[',
        'No overloads for "imread" match the provided arguments',
    ),
    (
        "positional-out",
        'qevio.imread("a.qev", np.empty((2, 3), np.int32))',
        'No overload variant of "imread" matches argument types',
        'No overloads for "imread" match the provided arguments',
    ),
    (
        "float-dtype",
        'qevio.imread("a.qev", dtype=np.float32)',
        'Value of type variable "_Narrow" of "imread" cannot be',
        'No overloads for "imread" match the provided arguments',
    ),
    (
        "threads-as-str",
        'qevio.frombuffer(b"...", threads="all")',
        'No overload variant of "frombuffer" matches argument types',
        'cannot be assigned to parameter "threads"',
    ),
    (
        "narrow-as-int32",
        'n: npt.NDArray[np.int32] = qevio.imread("a.qev", dtype=np.uint8)',
        'Argument "dtype" to "imread" has incompatible type',
        "is not assignable to declared type",
    ),
    (
        "pixels-as-float",
        'f: npt.NDArray[np.float64] = qevio.imread("a.qev")',
        "Incompatible types in assignment",
        "is not assignable to declared type",
    ),
    (
        "pixels-as-1d",
        'g: np.ndarray[tuple[int], np.dtype[np.int32]] = qevio.imread("a.qev")',
        "Incompatible types in assignment",
        "is not assignable to declared type",
    ),
    (
        "float-image",
        'qevio.imwrite("a.qev", np.zeros((2, 2)))',
        'Argument 2 to "imwrite" has incompatible type',
        'cannot be assigned to parameter "image"',
    ),
    (
        "compressed-as-str",
        'qevio.imwrite("a.qev", np.zeros((2, 2), np.uint8), compressed="yes")',
        'Argument "compressed" to "imwrite" has incompatible type "str"; expected "int"',
        'cannot be assigned to parameter "compressed"',
    ),
    (
        "prefix-as-str",
        'qevio.imwrite("a.qev", np.zeros((2, 2), np.uint8), prefix="QEVIMAGE")',
        'Argument "prefix" to "imwrite" has incompatible type "str"; expected "bytes"',
        'cannot be assigned to parameter "prefix"',
    ),
    (
        "write-to-a-reader",
        "qevio.imwrite(qevio.read_header, np.zeros((2, 2), np.uint8))",
        'Argument 1 to "imwrite" has incompatible type',
        'cannot be assigned to parameter "file"',
    ),
    (
        "frombuffer-of-str",
        'qevio.frombuffer("a.qev")',
        'No overload variant of "frombuffer" matches argument type "str"',
        'cannot be assigned to parameter "buffer"',
    ),
    (
        "header-is-frozen",
        'qevio.read_header("a.qev").width = 3',
        'Property "width" defined in "Header" is read-only',
        'Attribute "width" is read-only',
    ),
    (
        "header-field-as-str",
        's: str = qevio.read_header("a.qev").version',
        'Incompatible types in assignment (expression has type "int", variable has type "str")',
        'Type "int" is not assignable to declared type "str"',
    ),
]


checked = checked_fixture(PRELUDE, CORRECT_USE, MISUSES)


def test_correct_use_passes(checked):
    checked.assert_correct_use_passes()


@pytest.mark.parametrize("name,line,mypy_message,pyright_message", MISUSES, ids=[m[0] for m in MISUSES])
def test_misuse_is_reported_on_its_line(checked, name, line, mypy_message, pyright_message):
    checked.assert_reported_on_its_line(name, line, mypy_message, pyright_message)


# name: the parameters (name, kind, default) that callers rely on
SIGNATURES = {
    "imread": [
        ("file", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("out", "KEYWORD_ONLY", None),
        ("dtype", "KEYWORD_ONLY", None),
        ("threads", "KEYWORD_ONLY", None),
        ("storage_options", "KEYWORD_ONLY", None),
        ("rows", "KEYWORD_ONLY", None),
    ],
    "frombuffer": [
        ("buffer", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("dtype", "KEYWORD_ONLY", None),
        ("threads", "KEYWORD_ONLY", None),
        ("rows", "KEYWORD_ONLY", None),
    ],
    "read_header": [
        ("file", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("storage_options", "KEYWORD_ONLY", None),
    ],
    "imwrite": [
        ("file", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("image", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("version", "KEYWORD_ONLY", 1),
        ("bits_per_pixel", "KEYWORD_ONLY", None),
        ("bytes_per_pixel", "KEYWORD_ONLY", None),
        ("compressed", "KEYWORD_ONLY", 1),
        ("prefix", "KEYWORD_ONLY", b"QEVIMAGE"),
        ("threads", "KEYWORD_ONLY", None),
        ("storage_options", "KEYWORD_ONLY", None),
    ],
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_functions_show_their_signature_and_document_every_parameter(name):
    function = getattr(qevio, name)
    parameters = inspect.signature(function).parameters.values()
    assert [(p.name, p.kind.name, p.default) for p in parameters] == SIGNATURES[name]
    assert inspect.signature(function).return_annotation is not inspect.Signature.empty
    doc = inspect.getdoc(function)
    # Entries of the numpydoc Parameters section, up to the next section: "name : type" or "one, other : type".
    section = re.split(r"\n\n\w+\n-+\n", (doc or "").partition("Parameters\n----------\n")[2])[0]
    entries = re.findall(r"^(\w+(?:, \w+)*) :", section, re.MULTILINE)
    assert {p.name for p in parameters} <= {name for entry in entries for name in entry.split(", ")}


def test_the_package_describes_itself():
    assert qevio.__version__ == importlib.metadata.version("libqev")
    assert (Path(qevio.__file__).parent / "py.typed").is_file()
    assert set(qevio.__all__) <= set(dir(qevio))
    assert "qevio.imread(" in qevio.__doc__ and inspect.getdoc(qevio.Header)
