"""The formats the command converts to and from: PNG, TIFF and NPY, their optional modules, and
the choice of the type each image is written in."""

from __future__ import annotations

import contextlib
import importlib
import io
from collections.abc import Iterable
from types import ModuleType
from typing import Any

import numpy as np

from qevio import _remote
from qevio.cli.writes import write_whole

FORMATS = {"png": ".png", "tiff": ".tif", "npy": ".npy"}
SUFFIXES = {".png": "png", ".tif": "tiff", ".tiff": "tiff", ".npy": "npy"}
# The optional module that reads and writes each format that needs one.
FORMAT_MODULES = {"png": "PIL.Image", "tiff": "tifffile"}
# Where each optional module comes from, for the message when it is missing.
EXTRAS = {"PIL.Image": ("Pillow", "png"), "tifffile": ("tifffile", "tiff")}


class MissingExtra(Exception):
    pass


def optional_module(module: str, purpose: str) -> ModuleType:
    try:
        return importlib.import_module(module)
    except ImportError:
        package, extra = EXTRAS[module]
        raise MissingExtra(f"{purpose} needs {package}: pip install 'libqev[{extra}]'") from None


def require_modules(formats: Iterable[str | None], action: str) -> None:
    """Fails before any file is done when one of formats needs a module that is missing."""
    wanted = set(formats)
    for fmt, module in FORMAT_MODULES.items():
        if fmt in wanted:
            optional_module(module, f"{action} {fmt.upper()}")


def png_dtype(image: np.ndarray, bits_per_pixel: int) -> type[np.unsignedinteger]:
    """8-bit for images whose header says 8 bits or fewer, 16-bit otherwise, if the values fit."""
    low, high = int(image.min()), int(image.max())
    if low >= 0 and high <= 255 and bits_per_pixel <= 8:
        return np.uint8
    if low >= 0 and high <= 65535:
        return np.uint16
    raise ValueError(f"values {low}..{high} do not fit a 16-bit PNG (0..65535): use --to tiff or --to npy")


def stored_dtype(image: np.ndarray, bits_per_pixel: int) -> type[np.integer]:
    """The type of the file's bit depth that holds every value: int32 when none of them does."""
    low, high = int(image.min()), int(image.max())
    candidates: list[type[np.integer]] = []
    if 0 < bits_per_pixel <= 8:
        candidates = [np.uint8, np.int8]
    elif 0 < bits_per_pixel <= 16:
        candidates = [np.uint16, np.int16]
    for dtype in candidates:
        limits = np.iinfo(dtype)
        if limits.min <= low and high <= limits.max:
            return dtype
    return np.int32



def write_image(path: str, image: np.ndarray, bits_per_pixel: int, fmt: str) -> None:
    """Writes image to path as fmt, whole or not at all (see write_whole)."""
    dtype = png_dtype(image, bits_per_pixel) if fmt == "png" else stored_dtype(image, bits_per_pixel)
    pixels = image.astype(dtype)
    if _remote.is_url(path):
        # Encoded in memory and uploaded in one write, so the object is whole or as it was.
        buffer = io.BytesIO()
        _save(buffer, pixels, fmt)
        _remote.upload(path, buffer.getvalue(), _remote.Options())
        return
    write_whole(path, lambda name: _save(name, pixels, fmt))


def _save(name: str | io.BytesIO, pixels: np.ndarray, fmt: str) -> None:
    if fmt == "png":
        with _opened(name) as file:
            optional_module("PIL.Image", "writing PNG").fromarray(pixels).save(file, format="PNG")
    elif fmt == "tiff":
        optional_module("tifffile", "writing TIFF").imwrite(name, pixels)
    else:
        with _opened(name) as file:
            np.save(file, pixels, allow_pickle=False)


def _opened(name: str | io.BytesIO) -> Any:
    return contextlib.nullcontext(name) if isinstance(name, io.BytesIO) else open(name, "wb")


def kind_of(head: bytes) -> str | None:
    """The format of a file from its first bytes: png, tiff, npy or None."""
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if head[:4] in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
        return "tiff"
    if head.startswith(b"\x93NUMPY"):
        return "npy"
    return None


PNG_MODES = {"L": np.uint8, "I;16": np.uint16, "I;16L": np.uint16, "I;16B": np.uint16, "I": np.int32}


def read_image(path: str) -> np.ndarray:
    """A 2-D integer image from a PNG, TIFF or NPY file, or from such an object behind a URL."""
    source: str | io.BytesIO
    if _remote.is_url(path):
        source = io.BytesIO(_remote.fetch(path, _remote.Options()))
        fmt = kind_of(source.getvalue()[:8])
    else:
        source = path
        with open(path, "rb") as file:
            fmt = kind_of(file.read(8))
    if fmt == "png":
        with optional_module("PIL.Image", "reading PNG").open(source) as picture:
            if picture.mode not in PNG_MODES:
                raise ValueError(f"a PNG image of mode {picture.mode} has more than one channel "
                                 "or a palette; only grey images can be stored")
            image = np.asarray(picture).astype(PNG_MODES[picture.mode], copy=False)
    elif fmt == "tiff":
        image = optional_module("tifffile", "reading TIFF").imread(source)
    elif fmt == "npy":
        image = np.load(source, allow_pickle=False)
    else:
        raise ValueError("not a PNG, TIFF or NPY file")
    if image.ndim != 2:
        raise ValueError(f"holds an array of shape {image.shape}; only single 2-D images can be stored")
    return image

