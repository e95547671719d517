"""Every install command that the documentation or a message gives names what exists.

libqev is installed from a checkout (or a wheel built from one), not from a
package index: ``pip install 'libqev[png]'`` finds no distribution. So a
hint installs the extra's own requirements, or the checkout with extras
that pyproject.toml has.
"""

from __future__ import annotations

import pathlib
import re
import shlex
import tomllib

import pytest

from qevio._distribution import extra_requirements, install_hint

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
EXTRAS: dict[str, list[str]] = PROJECT["optional-dependencies"]
TEXTS = sorted(
    [
        ROOT / "README.md",
        *(p for p in (ROOT / "docs").rglob("*.md") if "_generated" not in p.parts),
        *(ROOT / "src" / "qevio").rglob("*.py"),
    ]
)
# A pip install command as a page or a message writes it, up to the end of its code span or line.
COMMAND = re.compile(r"pip install ([^`\n#]+)")


def name_of(requirement: str) -> str:
    return re.split(r"[\[<>=!~;\s]", requirement, maxsplit=1)[0].lower()


# Every package that some requirement of the project names.
KNOWN = {name_of(r) for r in PROJECT["dependencies"] + [r for rs in EXTRAS.values() for r in rs]}


def commands() -> list[tuple[str, str]]:
    found = []
    for path in TEXTS:
        for match in COMMAND.finditer(path.read_text()):
            if "{" not in match[1]:  # a message's f-string, which the tests of the message check
                found.append((str(path.relative_to(ROOT)), match[1].strip()))
    return found


@pytest.mark.parametrize("where, command", commands(), ids=[f"{w}:{c}" for w, c in commands()])
def test_each_install_command_names_what_exists(where, command):
    for word in shlex.split(command):
        word = word if word == "." else word.rstrip(".,;:)")  # a sentence's end, not a checkout
        if word.startswith("-"):
            continue
        checkout = re.fullmatch(r"\.(?:\[([\w,-]+)\])?", word)
        if checkout:
            assert set((checkout[1] or "").split(",")) - {""} <= EXTRAS.keys(), f"{where}: {word}"
            continue
        assert name_of(word) != PROJECT["name"], f"{where}: {word} is on no package index"
        assert name_of(word) in KNOWN, f"{where}: {word} is required nowhere in pyproject.toml"


@pytest.mark.parametrize("extra", sorted(EXTRAS))
def test_a_missing_extra_is_named_by_its_own_requirements(extra):
    """What the installed metadata lists for each extra, markers aside, is pyproject.toml's."""
    assert extra_requirements(extra) == [r.partition(";")[0].strip() for r in EXTRAS[extra]]
    assert install_hint(extra) == "pip install " + " ".join(f"'{r}'" for r in extra_requirements(extra))
