"""Prints the project's runtime dependencies and optional groups as a pip requirements file.

Keeps pyproject.toml the one place where dependencies are listed.

    python requirements.py [GROUP...]       the dependencies and the groups' requirements
    python requirements.py --oldest NAME    NAME pinned to the lowest release the dependencies
                                            allow on the running interpreter, e.g. numpy==2.1.0
"""

import operator
import pathlib
import re
import sys
import tomllib

project = tomllib.loads((pathlib.Path(__file__).parents[1] / "pyproject.toml").read_text())["project"]
groups = project.get("optional-dependencies", {})

comparisons = {"<": operator.lt, "<=": operator.le, "==": operator.eq, ">=": operator.ge, ">": operator.gt}


def applies(marker: str) -> bool:
    """Whether an environment marker holds here; the project's markers compare python_version alone."""
    match = re.fullmatch(r"\s*python_version\s*(<=|>=|==|<|>)\s*'(\d+)\.(\d+)'\s*", marker)
    if not match:
        raise SystemExit(f"requirements.py: a marker it cannot evaluate: {marker!r}")
    return comparisons[match[1]](sys.version_info[:2], (int(match[2]), int(match[3])))


def oldest(name: str) -> str:
    for requirement in project["dependencies"]:
        spec, _, marker = requirement.partition(";")
        match = re.fullmatch(rf"\s*{re.escape(name)}\s*>=\s*([0-9.]+)\s*", spec)
        if match and (not marker or applies(marker)):
            return f"{name}=={match[1]}"
    raise SystemExit(f"requirements.py: no {name}>=X dependency for Python {sys.version.split()[0]}")


if sys.argv[1:2] == ["--oldest"]:
    print(oldest(sys.argv[2]))
else:
    print("\n".join(project["dependencies"] + [r for g in sys.argv[1:] for r in groups[g]]))
