"""Checks an installed wheel in a venv of its own, and the sdist it was built from.

Run by `make test-wheel` with the venv's interpreter, outside the source tree:
    python check_dist.py libqev-<version>.tar.gz
Needs nothing but the standard library and what the wheel pulls in (NumPy).
"""

import importlib.metadata
import pathlib
import struct
import sys
import sysconfig
import tarfile
import tempfile

site_packages = pathlib.Path(sysconfig.get_paths()["platlib"])

installed = sorted(d.metadata["Name"].lower() for d in importlib.metadata.distributions())
assert set(installed) - {"pip"} == {"libqev", "numpy"}, f"venv holds more than libqev and NumPy: {installed}"

import libqev  # noqa: E402  (the venv check above comes first)

assert pathlib.Path(libqev.__file__).parent == site_packages, f"libqev imported from {libqev.__file__}"
assert (site_packages / "libqev-stubs" / "__init__.pyi").is_file(), "the stub package is not installed"
assert libqev.qevreader.__doc__ == "qevreader(arg0: str) -> tuple\n", repr(libqev.qevreader.__doc__)

import qevio  # noqa: E402

assert pathlib.Path(qevio.__file__).parent == site_packages / "qevio", f"qevio imported from {qevio.__file__}"
assert (site_packages / "qevio" / "py.typed").is_file(), "qevio's py.typed is not installed"
assert qevio.__version__ == importlib.metadata.version("libqev"), qevio.__version__

# Three by two pixels: the first row and one more pixel whole, then two 1-byte
# differences (+1, -2) whose codes share the only LUT byte.
sample = b"".join(
    [
        b"QEVIMAGE",
        struct.pack("<7i", 1, 3, 2, 32, 4, 1, 1),  # version, width, height, bits, bytes, compressed, LUT size
        bytes([0b0000]),  # codes 0 and 0: one byte each
        bytes(4),  # the word after the LUT
        struct.pack("<4i", 10, 20, 30, 40),
        struct.pack("<2b", 1, -2),
    ]
)
with tempfile.TemporaryDirectory() as tmp:
    path = pathlib.Path(tmp) / "sample.qev"
    path.write_bytes(sample)
    header, pixels = libqev.qevreader(str(path))
    image = qevio.imread(path)
assert header == {"version": 1, "width": 3, "height": 2, "bits_per_pixel": 32, "bytes_per_pixel": 4, "compressed": 1}, (
    header
)
assert pixels.tolist() == [10, 20, 30, 40, 51, 59], pixels
assert image.tolist() == [[10, 20, 30], [40, 51, 59]], image

with tarfile.open(sys.argv[1]) as sdist:
    (top,) = {name.split("/")[0] for name in sdist.getnames()}
    members = {name.removeprefix(top + "/") for name in sdist.getnames()}
needed = {
    "pyproject.toml",
    "CMakeLists.txt",
    "LICENSE",
    "README.md",
    "module/libqev.cpp",
    "module/qevread.cpp",
    "lib/decode/decode_run.cpp",
    "include/qev/qev.h",
    "include/qev/qev.hpp",
    "lib/capi/reader.cpp",
    "src/libqev-stubs/__init__.pyi",
    "module/qevio_core.cpp",
    "src/qevio/__init__.py",
    "src/qevio/_core.pyi",
    "src/qevio/py.typed",
}
assert needed <= members, f"sdist lacks {sorted(needed - members)}"
junk_parts = {"build", "dist", ".hypothesis", ".pytest_cache", "__pycache__", ".mypy_cache"}
junk = sorted(
    m
    for m in members
    if junk_parts & set(m.split("/"))
    or m.startswith((".venv", ".interpreters", "examples/out/"))
    or m.endswith((".so", ".pyc"))
)
assert not junk, f"sdist carries {junk}"

print(
    f"wheel and sdist fine: libqev from {site_packages}, NumPy {importlib.metadata.version('numpy')}, "
    f"{len(members)} files in {pathlib.Path(sys.argv[1]).name}"
)
