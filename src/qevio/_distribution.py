"""The distribution the package is installed from: its name and version."""

from __future__ import annotations

import importlib.metadata
from typing import Final

NAME: Final = "libqev"

VERSION: Final[str] = importlib.metadata.version(NAME)
