"""Type checkers see the installed module through its stub package.

The compiled module's own signature only says "(arg0: str) -> tuple"; the stub
package installed beside it gives checkers the real parameter and result
types. Each checker runs once over a correct script and one script per misuse,
and every misuse must be reported on its own line and nowhere else.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import libqev
from qevfile import encode

PRELUDE = """\
import pathlib
import numpy as np
import numpy.typing as npt
import libqev
"""

CORRECT_USE = PRELUDE + """\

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

# (name, offending line, part of mypy's message, part of pyright's message)
MISUSES = [
    ("path-object", 'libqev.qevreader(pathlib.Path("a.qev"))',
     'Argument 1 to "qevreader" has incompatible type "Path"; expected "str | bytes | bytearray"',
     'Argument of type "Path" cannot be assigned to parameter "path"'),
    ("keyword-path", 'libqev.qevreader(path="a.qev")',
     'Unexpected keyword argument "path" for "qevreader"',
     "Expected 1 more positional argument"),
    ("no-argument", "libqev.qevreader()",
     'Too few arguments for "qevreader"',
     "Expected 1 more positional argument"),
    ("header-value-as-str", 'name: str = libqev.qevreader("a.qev")[0]["version"]',
     'Incompatible types in assignment (expression has type "int", variable has type "str")',
     'Type "int" is not assignable to declared type "str"'),
    ("pixels-as-float", 'f: npt.NDArray[np.float64] = libqev.qevreader("a.qev")[1]',
     "Incompatible types in assignment",
     "is not assignable to declared type"),
    ("pixels-as-2d", 'g: np.ndarray[tuple[int, int], np.dtype[np.int32]] = libqev.qevreader("a.qev")[1]',
     "Incompatible types in assignment",
     "is not assignable to declared type"),
    ("three-way-unpack", 'a, b, c = libqev.qevreader("a.qev")',
     "Need more than 2 values to unpack (3 expected)",
     "Tuple size mismatch; expected 3 but received 2"),
]


def parse_mypy(output: str) -> list[tuple[str, int, str]]:
    found = []
    for line in output.splitlines():
        m = re.match(r"(?P<file>[^:]+\.py):(?P<line>\d+): error: (?P<message>.*)", line)
        if m:
            found.append((Path(m["file"]).stem, int(m["line"]), m["message"]))
    return found


def parse_pyright(output: str) -> list[tuple[str, int, str]]:
    report = json.loads(output)
    return [
        (Path(d["file"]).stem, d["range"]["start"]["line"] + 1, d["message"])
        for d in report["generalDiagnostics"]
        if d["severity"] == "error"
    ]


def run_mypy(files: list[Path], workdir: Path) -> list[tuple[str, int, str]]:
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(workdir / ".mypy_cache"), *map(str, files)],
        cwd=workdir, capture_output=True, text=True,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return parse_mypy(result.stdout)


def run_pyright(files: list[Path], workdir: Path) -> list[tuple[str, int, str]]:
    checker = Path(sys.executable).parent / "basedpyright"
    result = subprocess.run(
        [str(checker), "--pythonpath", sys.executable, "--outputjson", *map(str, files)],
        cwd=workdir, capture_output=True, text=True,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return parse_pyright(result.stdout)


CHECKERS = {"mypy": run_mypy, "pyright": run_pyright}


@pytest.fixture(scope="module", params=sorted(CHECKERS))
def checked(request, tmp_path_factory):
    """(checker name, errors by script name) for one run over every script."""
    run = CHECKERS[request.param]
    workdir = tmp_path_factory.mktemp(f"typing-{request.param}")
    scripts = {"correct_use": CORRECT_USE}
    for name, line, *_ in MISUSES:
        scripts["misuse_" + name.replace("-", "_")] = PRELUDE + line + "\n"
    files = []
    for stem, text in scripts.items():
        files.append(workdir / f"{stem}.py")
        files[-1].write_text(text)
    errors: dict[str, list[tuple[int, str]]] = {stem: [] for stem in scripts}
    for stem, line, message in run(files, workdir):
        errors[stem].append((line, message))
    return request.param, errors


def test_correct_use_passes(checked):
    checker, errors = checked
    assert errors["correct_use"] == [], f"{checker} rejects correct use"


@pytest.mark.parametrize("name,line,mypy_message,pyright_message", MISUSES, ids=[m[0] for m in MISUSES])
def test_misuse_is_reported_on_its_line(checked, name, line, mypy_message, pyright_message):
    checker, errors = checked
    expected = {"mypy": mypy_message, "pyright": pyright_message}[checker]
    offending_line = PRELUDE.count("\n") + 1
    reported = errors["misuse_" + name.replace("-", "_")]
    assert reported, f"{checker} accepts {line!r}"
    assert {n for n, _ in reported} == {offending_line}, reported
    assert any(expected in message for _, message in reported), reported


@pytest.mark.parametrize("as_path", [str, lambda p: p.encode(), lambda p: bytearray(p.encode())],
                         ids=["str", "bytes", "bytearray"])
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
