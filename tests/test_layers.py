"""The modules of the qevio package in layers: each imports only modules of the layers below its own.

Read from the checkout's sources, not imported, so that an import inside a
function (one put off to break a circle) counts as well. The face of the
package, ``qevio/__init__.py``, stands above everything it names: no module of
the package imports it, the command and the Dask and napari readers included.
"""

from __future__ import annotations

import ast
import pathlib

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "src" / "qevio"

# Lowest first. A module imports only modules of the layers before its own.
LAYERS: list[set[str]] = [
    {"qevio._core", "qevio._distribution"},
    {"qevio._kinds", "qevio._remote", "qevio._threads"},
    {"qevio._names", "qevio._sources"},
    {"qevio._header", "qevio._reading", "qevio._writing"},
    {"qevio._stack", "qevio._codec"},
    {"qevio.dask", "qevio.cli.inputs", "qevio.zarr", "qevio.numcodecs", "qevio.imageio"},
    {"qevio.napari", "qevio.cli.formats"},
    {"qevio.cli.info", "qevio.cli.runner"},
    {"qevio.cli.main"},
    {"qevio.cli"},
    {"qevio.cli.__main__"},
    {"qevio"},
    {"qevio.__main__"},
]
RANK = {module: rank for rank, layer in enumerate(LAYERS) for module in layer}


def module_name(path: pathlib.Path) -> str:
    parts = ["qevio", *path.relative_to(PACKAGE).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def is_module(name: str) -> bool:
    relative = pathlib.Path(*name.split(".")[1:])
    # _core is compiled: its stub stands for it in the sources.
    return (
        any((PACKAGE / relative).with_suffix(s).is_file() for s in (".py", ".pyi"))
        or (PACKAGE / relative / "__init__.py").is_file()
    )


def imported(path: pathlib.Path) -> set[str]:
    """The modules of the package that the source at path imports, wherever in it."""
    return imports_of(path.read_text(), module_name(path), path.name == "__init__.py")


def imports_of(source: str, own: str, is_package: bool) -> set[str]:
    package = own if is_package else own.rpartition(".")[0]
    found: set[str] = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            found |= {alias.name for alias in node.names if alias.name.split(".")[0] == "qevio"}
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - (node.level - 1)]
                base = ".".join([*anchor, *([base] if base else [])])
            if base.split(".")[0] != "qevio":
                continue
            # "from qevio import _remote" imports a module; "from qevio import imread" the face.
            for alias in node.names:
                found.add(f"{base}.{alias.name}" if is_module(f"{base}.{alias.name}") else base)
    found.discard(own)
    return found


SOURCES = sorted(PACKAGE.rglob("*.py"))


def test_every_module_has_its_layer():
    assert sorted(set(map(module_name, SOURCES)) - RANK.keys()) == []


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: module_name(p))
def test_imports_only_lower_layers(path):
    own = module_name(path)
    above = sorted(m for m in imported(path) if RANK.get(m, len(LAYERS)) >= RANK[own])
    assert above == [], f"{own} imports {above}, which do not stand below it"


@pytest.mark.parametrize(
    "source,expected",
    [
        ("import qevio", {"qevio"}),
        ("import qevio.dask", {"qevio.dask"}),
        ("from qevio import imread", {"qevio"}),
        ("from qevio import _remote, imread", {"qevio._remote", "qevio"}),
        ("from .. import _core", {"qevio._core"}),
        ("from .formats import FORMATS", {"qevio.cli.formats"}),
        ("from ..  import _sources, imread", {"qevio._sources", "qevio"}),
        ("from .._kinds import HEAD_BYTES", {"qevio._kinds"}),
        ("from ..cli.formats import FORMATS", {"qevio.cli.formats"}),
        ("def later():\n    from qevio import _stack", {"qevio._stack"}),
        ("import numpy, os", set()),
    ],
)
def test_every_form_of_import_is_seen(source, expected):
    """The forms that would break the layers, as a module of qevio.cli writes them."""
    assert imports_of(source, "qevio.cli.info", is_package=False) == expected
