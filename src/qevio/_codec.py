"""Arrays of any number of dimensions as qev images: what the Zarr and
numcodecs codecs share.

An array of two or more dimensions is stored as one image whose width is its
last dimension and whose rows are all the rest, in C order: (frames, height,
width) becomes frames x height rows. That keeps one file per chunk, and a band
of the array's leading index is a band of the image's rows.
"""

from __future__ import annotations

import io
import math
from collections.abc import Callable
from typing import Any, Final

import numpy as np

from . import _core
from ._header import Header, read_header
from ._reading import frombuffer
from ._writing import imencode, max_encoded_size

# What the encoder takes as it is, and what each is decoded through: int8 has
# no decoded type of its own, and int16 holds all of its values.
_DECODED_AS: Final[dict[np.dtype[Any], np.dtype[Any]]] = {
    np.dtype(np.int8): np.dtype(np.int16),
    np.dtype(np.uint8): np.dtype(np.uint8),
    np.dtype(np.int16): np.dtype(np.int16),
    np.dtype(np.uint16): np.dtype(np.uint16),
    np.dtype(np.int32): np.dtype(np.int32),
}
SUPPORTED: Final = ", ".join(str(dtype) for dtype in _DECODED_AS)

# An image holds at most this many pixels, and each side fits an int32.
_MAX_PIXELS: Final = 2**31 - 1


def check_dtype(dtype: np.dtype[Any]) -> None:
    """Refuses a type that chunks cannot be stored as; either byte order is fine."""
    if dtype.kind not in "iu" or dtype.newbyteorder("=") not in _DECODED_AS:
        raise TypeError(f"the qev codec stores arrays of {SUPPORTED}, not {dtype}")


def check_chunk_shape(shape: tuple[int, ...]) -> None:
    if len(shape) < 2:
        raise ValueError(f"the qev codec stores chunks of two or more dimensions, not of shape {shape}")
    rows, width = image_shape(shape)
    if rows * width > _MAX_PIXELS:
        raise ValueError(
            f"a chunk of shape {shape} is an image of {width} x {rows} pixels, "
            f"more than the {_MAX_PIXELS} an image can hold"
        )


def image_shape(shape: tuple[int, ...]) -> tuple[int, int]:
    """(height, width) of the image an array of this shape is stored as."""
    return math.prod(shape[:-1]), shape[-1]


def encode(array: np.ndarray[Any, Any]) -> memoryview:
    check_dtype(array.dtype)
    check_chunk_shape(array.shape)
    native = array.astype(array.dtype.newbyteorder("="), copy=False)
    return imencode(np.ascontiguousarray(native).reshape(image_shape(array.shape)))


def decode(data: Any, dtype: np.dtype[Any], shape: tuple[int, ...]) -> Any:
    """The array of ``shape`` and ``dtype`` stored in ``data``."""
    check_dtype(dtype)
    decoded = frombuffer(data, dtype=_DECODED_AS[dtype.newbyteorder("=")])
    _check_image_shape(decoded.shape, shape)
    return decoded.astype(dtype, copy=False).reshape(shape)


def row_span(selection: Any, shape: tuple[int, ...]) -> tuple[int, int]:
    """The band of image rows [first, stop) that a selection of an array of
    ``shape`` reaches."""
    leading = shape[:-1]
    lows: list[int] = []
    highs: list[int] = []
    for axis, size in enumerate(leading):
        picked = np.arange(size)[selection[axis]] if axis < len(selection) else np.arange(size)
        picked = np.atleast_1d(picked)
        if picked.size == 0:
            return 0, 0
        lows.append(int(picked.min()))
        highs.append(int(picked.max()))
    first = int(np.ravel_multi_index(lows, leading)) if leading else 0
    last = int(np.ravel_multi_index(highs, leading)) if leading else 0
    return first, last + 1


class MissingChunk(Exception):
    """The chunk is not stored: Zarr fills it with the array's fill value."""


def decode_band(
    read_at: Callable[[int, int], bytes], first: int, stop: int, dtype: np.dtype[Any], shape: tuple[int, ...]
) -> Any:
    """Rows [first, stop) of a stored chunk's image as a 2-D array, asking
    read_at(offset, n) for byte ranges only up to the band's last one; None
    when read_at raises MissingChunk."""
    check_dtype(dtype)
    height, width = image_shape(shape)
    band = np.empty((stop - first, width), _DECODED_AS[dtype.newbyteorder("=")])

    def into(rows: int, columns: int, image_height: int) -> Any:
        _check_image_shape((image_height, columns), shape)
        return band

    # No stored image of this chunk is larger: a bound that the reader may
    # take as the object's size, as nothing past the band is asked for.
    bound = max_encoded_size((height, width))
    try:
        _core.read_ranges(read_at, bound, None, into, slice(first, stop))
    except MissingChunk:
        return None
    return band.astype(dtype, copy=False)


def _check_image_shape(stored: tuple[int, ...], shape: tuple[int, ...]) -> None:
    height, width = image_shape(shape)
    if stored != (height, width):
        raise ValueError(
            f"the stored image is {stored[1]} x {stored[0]} pixels, "
            f"but a chunk of shape {shape} needs {width} x {height}"
        )


def stored_header(data: Any) -> Header:
    """The header of the image in ``data``."""
    return read_header(io.BytesIO(memoryview(data).cast("B")[: _core.HEADER_BYTES]))
