"""Prints the project's runtime dependencies and one optional group, for pip.

Keeps pyproject.toml the one place where dependencies are listed.
"""

import pathlib
import shlex
import sys
import tomllib

project = tomllib.loads((pathlib.Path(__file__).parents[1] / "pyproject.toml").read_text())["project"]
groups = project.get("optional-dependencies", {})
print(shlex.join(project["dependencies"] + [r for g in sys.argv[1:] for r in groups[g]]))
