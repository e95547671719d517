"""The ``qev`` codec of numcodecs, for Zarr v2 arrays and the tools built on numcodecs.

numcodecs finds it by its id through the ``numcodecs.codecs`` entry point::

    >>> import numcodecs, numpy as np
    >>> codec = numcodecs.get_codec({"id": "qev", "dtype": "uint16"})
    >>> chunk = np.arange(12, dtype=np.uint16).reshape(3, 4)
    >>> np.array_equal(codec.decode(codec.encode(chunk)), chunk)
    True

An array of two or more dimensions is stored as one image: its last dimension
the width, all the others its rows. A 1-D buffer is one row.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numcodecs.abc import Codec

from . import _codec

__all__ = ["Qev"]

# The type of the pixels when neither the codec nor the caller names one, by
# the bytes per pixel that the file's header gives.
_BY_BYTES_PER_PIXEL: dict[int, np.dtype[Any]] = {1: np.dtype(np.uint8), 2: np.dtype(np.uint16), 4: np.dtype(np.int32)}


class Qev(Codec):  # type: ignore[misc]
    """Encodes integer arrays as qev images.

    Parameters
    ----------
    dtype : numpy.dtype or str, optional
        The type that ``decode`` gives when it is not handed ``out``: int8,
        uint8, int16, uint16 or int32. Without it, the file's bytes per pixel
        choose uint8, uint16 or int32; name the type for signed 8- or 16-bit
        data.

    Examples
    --------
    >>> from qevio.numcodecs import Qev
    >>> codec = Qev(dtype="uint16")
    >>> image = qevio.imread("frame.qev", dtype=np.uint16)
    >>> int(codec.decode(codec.encode(image))[47, 63])
    3071
    >>> codec.get_config()
    {'id': 'qev', 'dtype': '<u2'}
    """

    codec_id = "qev"

    def __init__(self, dtype: Any = None) -> None:
        if dtype is not None:
            _codec.check_dtype(np.dtype(dtype))
        self.dtype = None if dtype is None else np.dtype(dtype).str

    def encode(self, buf: Any) -> Any:
        array = np.asanyarray(buf)
        if array.ndim < 2:
            array = array.reshape(1, -1)
        if self.dtype is not None and array.dtype != np.dtype(self.dtype):
            raise TypeError(f"this codec stores {np.dtype(self.dtype)}, not {array.dtype}")
        return _codec.encode(array)

    def decode(self, buf: Any, out: Any = None) -> Any:
        data = np.frombuffer(buf, np.uint8) if not isinstance(buf, np.ndarray) else buf.view(np.uint8)
        if out is not None:
            target = np.asarray(out)
            shape = target.shape if target.ndim >= 2 else (1, target.size)
            target.reshape(shape)[...] = _codec.decode(data, target.dtype, shape)
            return out
        header = _codec.stored_header(data)
        dtype = np.dtype(self.dtype) if self.dtype is not None else _stored_dtype(header.bytes_per_pixel)
        return _codec.decode(data, dtype, header.shape)

    def __repr__(self) -> str:
        return f"Qev(dtype={self.dtype!r})" if self.dtype is not None else "Qev()"


def _stored_dtype(bytes_per_pixel: int) -> np.dtype[Any]:
    try:
        return _BY_BYTES_PER_PIXEL[bytes_per_pixel]
    except KeyError:
        raise ValueError(f"a qev file of {bytes_per_pixel} bytes per pixel; name the codec's dtype") from None
