"""mypy --strict and pyright over small scripts, for the typing tests.

A test module gives a prelude (the scripts' imports), a script of correct
uses and a table of misuses, each one line after the prelude:
(name, offending line, part of mypy's message, part of pyright's message).
Each checker runs once over the correct script and one script per misuse, and
every misuse must be reported on its own line and nowhere else.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import pytest

Misuse = tuple[str, str, str, str]
Diagnostic = tuple[str, int, str]  # script name, line, message


def parse_mypy(output: str) -> list[Diagnostic]:
    found = []
    for line in output.splitlines():
        m = re.match(r"(?P<file>[^:]+\.py):(?P<line>\d+): error: (?P<message>.*)", line)
        if m:
            found.append((Path(m["file"]).stem, int(m["line"]), m["message"]))
    return found


def parse_pyright(output: str) -> list[Diagnostic]:
    report = json.loads(output)
    return [
        (Path(d["file"]).stem, d["range"]["start"]["line"] + 1, d["message"])
        for d in report["generalDiagnostics"]
        if d["severity"] == "error"
    ]


def run_mypy(files: list[Path], workdir: Path) -> list[Diagnostic]:
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(workdir / ".mypy_cache"), *map(str, files)],
        cwd=workdir,
        capture_output=True,
        text=True,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return parse_mypy(result.stdout)


def run_pyright(files: list[Path], workdir: Path) -> list[Diagnostic]:
    checker = Path(sys.executable).parent / "basedpyright"
    result = subprocess.run(
        [str(checker), "--pythonpath", sys.executable, "--outputjson", *map(str, files)],
        cwd=workdir,
        capture_output=True,
        text=True,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return parse_pyright(result.stdout)


CHECKERS: dict[str, Callable[[list[Path], Path], list[Diagnostic]]] = {"mypy": run_mypy, "pyright": run_pyright}


def _stem(misuse_name: str) -> str:
    return "misuse_" + misuse_name.replace("-", "_")


@dataclass
class Checked:
    """What one checker reported, by script."""

    checker: str
    prelude: str
    errors: dict[str, list[tuple[int, str]]]

    def assert_correct_use_passes(self) -> None:
        assert self.errors["correct_use"] == [], f"{self.checker} rejects correct use"

    def assert_reported_on_its_line(self, name: str, line: str, mypy_message: str, pyright_message: str) -> None:
        expected = {"mypy": mypy_message, "pyright": pyright_message}[self.checker]
        offending_line = self.prelude.count("\n") + 1
        reported = self.errors[_stem(name)]
        assert reported, f"{self.checker} accepts {line!r}"
        assert {n for n, _ in reported} == {offending_line}, reported
        assert any(expected in message for _, message in reported), reported


def check(checker: str, prelude: str, correct_use: str, misuses: Sequence[Misuse], workdir: Path) -> Checked:
    """Runs checker once over the correct script and every misuse's script, written into workdir."""
    scripts = {"correct_use": correct_use}
    for name, line, *_ in misuses:
        scripts[_stem(name)] = prelude + line + "\n"
    files = []
    for stem, text in scripts.items():
        files.append(workdir / f"{stem}.py")
        files[-1].write_text(text)
    errors: dict[str, list[tuple[int, str]]] = {stem: [] for stem in scripts}
    for stem, line, message in CHECKERS[checker](files, workdir):
        errors[stem].append((line, message))
    return Checked(checker, prelude, errors)


def checked_fixture(prelude: str, correct_use: str, misuses: Sequence[Misuse]) -> Callable[..., Checked]:
    """A module-scoped fixture that gives each checker's Checked in turn, from one run over every script."""

    @pytest.fixture(scope="module", params=sorted(CHECKERS))
    def checked(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Checked:
        workdir = tmp_path_factory.mktemp(f"typing-{request.param}")
        return check(request.param, prelude, correct_use, misuses, workdir)

    return checked
