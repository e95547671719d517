"""The code samples of the README, the documentation pages and qevio's docstrings, run as a reader runs them.

A page's samples run as on a fresh machine: in an empty temporary folder,
with nothing imported, so that each page makes what it reads. The docstrings'
examples, which the reference shows one by one, run in a folder holding
frame.qev, a 64 x 48 image of uint16 values 0 to 3071 (pixel k is k), with
`np` and `qevio` imported, as the reference page says. A page's samples run
in order in one namespace, as a reader types them:
```python blocks are executed, ```pycon blocks are doctests, and in ```console
blocks each `$ ` command that the test environment installs (qevio, npe2) is
run and its output compared with the lines under it (doctest's `...` matches
anything). Other blocks (shell, C++, CMake) are not run.
"""

from __future__ import annotations

import doctest
import importlib
import importlib.util
import pathlib
import re
import shlex
import subprocess
import sys

import numpy as np
import pytest

import qevio

ROOT = pathlib.Path(__file__).resolve().parents[1]
# docs/_generated holds the benchmark tables a documentation build draws up: no samples.
PAGES = sorted([ROOT / "README.md", *(p for p in (ROOT / "docs").rglob("*.md") if "_generated" not in p.parts)])
# Packages that the test environment lacks on some interpreters (numcodecs has no
# wheel for every Python yet, and zarr needs it); what needs them is skipped there.
OPTIONAL = {"zarr": "qevio.zarr", "numcodecs": "qevio.numcodecs"}
MISSING = {name for name in OPTIONAL if importlib.util.find_spec(name) is None}
# The modules whose public docstrings are the reference's text.
MODULES = ("qevio", "qevio.dask", "qevio.napari", "qevio.imageio") + tuple(
    module for name, module in OPTIONAL.items() if name not in MISSING
)
FRAME = np.arange(48 * 64, dtype=np.uint16).reshape(48, 64)
FENCE = re.compile(r"^(?P<fence>```+)(?P<lang>[\w{}-]*)[^\n]*\n(?P<body>.*?)^(?P=fence)\s*$", re.DOTALL | re.MULTILINE)
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


@pytest.fixture
def doc_folder(tmp_path, monkeypatch):
    """The folder samples run in, as the documentation promises it."""
    monkeypatch.chdir(tmp_path)
    qevio.imwrite("frame.qev", FRAME)
    return tmp_path


def samples(page: pathlib.Path) -> list[tuple[str, int, str]]:
    """(language, line number, code) of each fenced block of a page, in order."""
    text = page.read_text()
    return [(m["lang"], text.count("\n", 0, m.start("body")) + 1, m["body"]) for m in FENCE.finditer(text)]


def run_doctest(text: str, namespace: dict, name: str, filename: str, line: int) -> None:
    test = doctest.DocTestParser().get_doctest(text, namespace, name, filename, line - 1)
    report: list[str] = []
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    runner.run(test, out=report.append, clear_globs=False)
    if runner.failures:
        pytest.fail("".join(report), pytrace=False)
    # The doctest ran on a copy of the namespace: what it defined is for the blocks after it.
    namespace.update(test.globs)


def run_console(text: str, where: str) -> None:
    checker = doctest.OutputChecker()
    for command in re.split(r"^\$ ", text, flags=re.MULTILINE)[1:]:
        line, _, expected = command.partition("\n")
        words = shlex.split(line, comments=True)
        # Commands of the packages installed beside the tests (qevio, npe2); others are for the reader alone.
        program = pathlib.Path(sys.executable).parent / words[0]
        if not program.is_file():
            continue
        done = subprocess.run([str(program), *words[1:]], capture_output=True, text=True, timeout=60)
        got = done.stdout + done.stderr
        if not checker.check_output(expected, got, FLAGS):
            pytest.fail(
                f"{where}: $ {line}\nexpected:\n{expected}got (status {done.returncode}):\n{got}", pytrace=False
            )


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_page_samples_run(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    needed = {name for name in MISSING if re.search(rf"^(>>> )?import {name}\b", page.read_text(), re.MULTILINE)}
    if needed:
        pytest.skip(f"needs {', '.join(sorted(needed))}, which this interpreter lacks")
    namespace = {"__name__": "__main__"}
    for lang, line, code in samples(page):
        where = f"{page.relative_to(ROOT)}:{line}"
        if lang == "python":
            # Blank lines before the code give its lines their numbers on the page.
            exec(compile("\n" * (line - 1) + code, str(page.relative_to(ROOT)), "exec"), namespace)
        elif lang == "pycon":
            run_doctest(code, namespace, where, str(page), line)
        elif lang == "console":
            run_console(code, where)


def docstring_tests() -> list[doctest.DocTest]:
    """The examples of each module's docstring and of every name in its __all__, wherever it is defined."""
    finder = doctest.DocTestFinder(exclude_empty=True)
    found: dict[str, doctest.DocTest] = {}
    for name in MODULES:
        module = importlib.import_module(name)
        tests = finder.find(module, globs={})
        for attr in module.__all__:
            obj = getattr(module, attr)
            # Functions and classes of the package, not aliases of NumPy's types.
            if callable(obj) and getattr(obj, "__module__", "").startswith("qevio"):
                tests += finder.find(obj, f"{name}.{attr}", module=False, globs={})
        for test in tests:
            if test.examples and test.name not in found:
                found[test.name] = test
    return list(found.values())


@pytest.mark.parametrize("test", docstring_tests(), ids=lambda t: t.name)
def test_docstring_examples_run(test, doc_folder):
    test.globs = {"np": np, "qevio": qevio}
    report: list[str] = []
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    runner.run(test, out=report.append)
    if runner.failures:
        pytest.fail("".join(report), pytrace=False)


def public_objects() -> list[tuple[str, object]]:
    objects = []
    for name in MODULES:
        module = importlib.import_module(name)
        objects += [
            (f"{name}.{attr}", getattr(module, attr))
            for attr in module.__all__
            if callable(getattr(module, attr))
            and not attr.startswith("_")
            and getattr(getattr(module, attr), "__module__", "").startswith("qevio")
        ]
    return objects


@pytest.mark.parametrize("name,obj", public_objects(), ids=[n for n, _ in public_objects()])
def test_public_docstrings_have_the_reference_sections(name, obj):
    """The reference shows each public function's parameters, result, errors and an example."""
    doc = obj.__doc__ or ""
    sections = ["Examples"] if isinstance(obj, type) else ["Parameters", "Returns", "Raises", "Examples"]
    missing = [s for s in sections if not re.search(rf"^\s*{s}\n\s*-{{{len(s)}}}$", doc, re.MULTILINE)]
    assert not missing, f"{name}'s docstring lacks the numpydoc sections {missing}"
