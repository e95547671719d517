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
from collections.abc import Awaitable, Callable
from typing import Any, Final

import numpy as np

from ._header import Header, read_header
from ._kinds import HEAD_BYTES
from ._reading import frombuffer
from ._writing import imencode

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
    rows, width = math.prod(shape[:-1]), shape[-1]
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


def decode(data: Any, dtype: np.dtype[Any], shape: tuple[int, ...], rows: slice | None = None) -> Any:
    """The array of ``shape`` and ``dtype`` stored in ``data``; with ``rows``,
    only those rows of its image, as a 2-D array."""
    check_dtype(dtype)
    native = dtype.newbyteorder("=")
    decoded = frombuffer(data, dtype=_DECODED_AS[native]) if rows is None else _band(data, native, rows)
    height, width = image_shape(shape)
    expected = (height, width) if rows is None else (len(range(height)[rows]), width)
    if decoded.shape != expected:
        raise ValueError(
            f"the stored image is {decoded.shape[1]} x {decoded.shape[0]} pixels, "
            f"but a chunk of shape {shape} needs {width} x {height}"
        )
    result = decoded.astype(dtype, copy=False)
    return result if rows is not None else result.reshape(shape)


def _band(data: Any, native: np.dtype[Any], rows: slice) -> Any:
    return frombuffer(data, dtype=_DECODED_AS[native])[rows]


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


# Reads bytes [start, stop) of a stored chunk (to its end for None), or None
# when the chunk is not stored.
RangeReader = Callable[[int, int | None], Awaitable[bytes | None]]


async def read_band(read: RangeReader, first: int, stop: int, dtype: np.dtype[Any], shape: tuple[int, ...]) -> Any:
    """Rows [first, stop) of a stored chunk's image, as a 2-D array, or None
    when the chunk is not stored."""
    data = await read(0, None)
    if data is None:
        return None
    return decode(data, dtype, shape, rows=slice(first, stop))


def stored_header(data: Any) -> Header:
    """The header of the image in ``data``."""
    return read_header(io.BytesIO(memoryview(data).cast("B")[:HEAD_BYTES]))


def stored_shape(data: Any) -> tuple[int, int]:
    """(height, width) of the image in ``data``."""
    return stored_header(data).shape
