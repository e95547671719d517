"""The distribution the package is installed from: its name, version and optional extras.

libqev is installed from a checkout or a wheel built from one, not from a
package index, where pip finds no distribution of its name; so what a missing
extra brings is named by its own requirements, read from the installed
metadata, which pyproject.toml writes.
"""

from __future__ import annotations

import importlib.metadata
import re
from typing import Final

NAME: Final = "libqev"

VERSION: Final[str] = importlib.metadata.version(NAME)


def extra_requirements(extra: str) -> list[str]:
    """The requirements of one of the distribution's extras, without their markers."""
    marker = re.compile(rf"""\bextra\s*==\s*["']{re.escape(extra)}["']""")
    found = []
    for line in importlib.metadata.requires(NAME) or []:
        requirement, _, condition = line.partition(";")
        if marker.search(condition):
            found.append(requirement.strip())
    return found


def install_hint(extra: str) -> str:
    """The command that installs what extra brings, for a message about a missing module."""
    requirements = extra_requirements(extra) or [f"{NAME}[{extra}]"]
    return "pip install " + " ".join(f"'{requirement}'" for requirement in requirements)
