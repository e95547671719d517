"""The formats the command converts to and from: PNG, TIFF and NPY, their optional modules, and
the choice of the type each image is written in."""

from __future__ import annotations

import importlib
import io
import sys
from collections.abc import Iterable
from types import ModuleType
from typing import BinaryIO

import numpy as np

from qevio import _remote
from qevio._distribution import install_hint
from qevio._kinds import signature_of
from qevio._sources import write_file
from qevio.cli.inputs import STANDARD, head_of, input_source

FORMATS = {"png": ".png", "tiff": ".tif", "npy": ".npy"}
SUFFIXES = {".png": "png", ".tif": "tiff", ".tiff": "tiff", ".npy": "npy"}
# The formats encode reads, by the names of their signatures.
READ_FORMATS = {"PNG": "png", "TIFF": "tiff", "NPY": "npy"}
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
        raise MissingExtra(f"{purpose} needs {package}: {install_hint(extra)}") from None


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
    """Writes image to path as fmt, as qevio.imwrite writes its files; "-" is standard output."""
    dtype = png_dtype(image, bits_per_pixel) if fmt == "png" else stored_dtype(image, bits_per_pixel)
    # Made whole in memory first: TIFF writers seek, which a pipe cannot; a
    # file then goes to its name in one piece, and an object is uploaded in
    # one write, so that it is whole or as it was.
    buffer = io.BytesIO()
    _save(buffer, image.astype(dtype), fmt, ome=path.lower().endswith((".ome.tif", ".ome.tiff")))
    with buffer.getbuffer() as contents:
        if path == STANDARD:
            sys.stdout.buffer.write(contents)
            sys.stdout.buffer.flush()
        elif _remote.is_url(path):
            _remote.upload(path, bytes(contents), _remote.Options())
        else:
            write_file(path, contents)


def _save(target: BinaryIO, pixels: np.ndarray, fmt: str, *, ome: bool = False) -> None:
    if fmt == "png":
        optional_module("PIL.Image", "writing PNG").fromarray(pixels).save(target, format="PNG")
    elif fmt == "tiff":
        # What tifffile would choose from the name, which a buffer lacks.
        optional_module("tifffile", "writing TIFF").imwrite(target, pixels, ome=ome)
    else:
        np.save(target, pixels, allow_pickle=False)


def kind_of(head: bytes) -> str | None:
    """The format of a file from its first bytes: png, tiff, npy or None."""
    return READ_FORMATS.get(signature_of(head) or "")


PNG_MODES = {"L": np.uint8, "I;16": np.uint16, "I;16L": np.uint16, "I;16B": np.uint16, "I": np.int32}


def read_image(path: str) -> np.ndarray:
    """A 2-D integer image from a PNG, TIFF or NPY file, or from standard input for "-"."""
    source = input_source(path)
    head = head_of(source)
    fmt = kind_of(head)
    if isinstance(source, io.BufferedReader):
        # Read once: the head tells the format, and only a file of one is read on.
        with source:
            source = io.BytesIO(head + source.read() if fmt is not None else head)
    if fmt == "png":
        with optional_module("PIL.Image", "reading PNG").open(source) as picture:
            if picture.mode not in PNG_MODES:
                raise ValueError(
                    f"a PNG image of mode {picture.mode} has more than one channel "
                    "or a palette; only grey images can be stored"
                )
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
