"""Prints the project's runtime dependencies and optional groups as a pip requirements file.

Keeps pyproject.toml the one place where dependencies are listed.
"""

import pathlib
import sys
import tomllib

project = tomllib.loads((pathlib.Path(__file__).parents[1] / "pyproject.toml").read_text())["project"]
groups = project.get("optional-dependencies", {})
print("\n".join(project["dependencies"] + [r for g in sys.argv[1:] for r in groups[g]]))
