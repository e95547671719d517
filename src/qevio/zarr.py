"""The ``qev`` codec of Zarr v3: array chunks stored as qev images.

Zarr finds it by its name through the ``zarr.codecs`` entry point, so an array
written with it opens wherever ``qevio`` is installed, without an import::

    import zarr
    from qevio.zarr import QevCodec

    z = zarr.create_array(store, shape=(4096, 4096), chunks=(256, 256), dtype="uint16",
                          serializer=QevCodec(), compressors=None)

A chunk of two dimensions is one image. A chunk of more dimensions stores its
last two as the image and its leading ones as further rows of it: a chunk of
shape (frames, height, width) is one image of frames x height rows, which
keeps every chunk one file and lets a band of rows be read alone.

Chunks of int8, uint8, int16, uint16 and int32 are taken; any other type is
refused when the array is made. A read that needs only some of a chunk's rows
(``z[300:700]``) fetches and decodes the chunk's image only down to the last
row it needs, whether the chunk is stored alone or inside a shard of Zarr's
sharding codec, which itself fetches only the inner chunks a region touches.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Final

import numpy as np
from zarr.abc.codec import ArrayBytesCodec, ArrayBytesCodecPartialDecodeMixin

from . import _codec

if TYPE_CHECKING:
    from typing import Self

    from zarr.abc.store import ByteGetter
    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer
    from zarr.core.indexing import SelectorTuple

__all__ = ["QevCodec"]

NAME: Final = "qev"


@dataclass(frozen=True)
class QevCodec(ArrayBytesCodec, ArrayBytesCodecPartialDecodeMixin):  # type: ignore[misc, unused-ignore]
    """Serializes each chunk as a qev image (Zarr's name for it: ``"qev"``).

    It has no configuration: the chunk's type and shape say everything the
    image needs. Chunks decode on the library's own threads, which share one
    budget however many chunks Zarr decodes at once.

    Examples
    --------
    >>> import zarr
    >>> from qevio.zarr import QevCodec
    >>> z = zarr.create_array({}, shape=(48, 64), chunks=(16, 64), dtype="uint16",
    ...                       serializer=QevCodec(), compressors=None)
    >>> z[...] = qevio.imread("frame.qev", dtype=np.uint16)
    >>> int(z[47, 63])
    3071
    >>> QevCodec().to_dict()
    {'name': 'qev'}
    """

    is_fixed_size = False

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Self:
        name = data.get("name") if isinstance(data, dict) else data
        configuration = data.get("configuration") if isinstance(data, dict) else None
        if name != NAME:
            raise ValueError(f"not the {NAME!r} codec: {data!r}")
        if configuration:
            raise ValueError(f"the {NAME!r} codec takes no configuration, not {configuration!r}")
        return cls()

    def to_dict(self) -> dict[str, Any]:
        return {"name": NAME}

    def validate(self, *, shape: tuple[int, ...], dtype: Any, chunk_grid: Any) -> None:
        _codec.check_dtype(_native_dtype(dtype))
        chunk_shape = getattr(chunk_grid, "chunk_shape", None)
        if chunk_shape is not None:
            _codec.check_chunk_shape(tuple(chunk_shape))
        elif len(shape) < 2:
            _codec.check_chunk_shape(tuple(shape))

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError("the size of a qev chunk depends on its pixels")

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        dtype = _native_dtype(chunk_spec.dtype)
        chunk = _codec.decode(chunk_bytes.as_numpy_array(), dtype, tuple(chunk_spec.shape))
        return chunk_spec.prototype.nd_buffer.from_numpy_array(chunk)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        return self._decode_sync(chunk_bytes, chunk_spec)

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        encoded = _codec.encode(chunk_array.as_numpy_array())
        return chunk_spec.prototype.buffer.from_array_like(np.frombuffer(encoded, np.uint8))

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        return self._encode_sync(chunk_array, chunk_spec)

    def _decode_partial_sync(
        self, byte_getter: Any, selection: SelectorTuple, chunk_spec: ArraySpec
    ) -> NDBuffer | None:
        get = _sync_get(byte_getter, chunk_spec)
        rows = _codec.row_span(selection, tuple(chunk_spec.shape))
        if _every_row(rows, chunk_spec):
            # One fetch and a whole decode on threads beat the band's many small ranges.
            found = get(None)
            return None if found is None else self._whole(found, selection, chunk_spec)
        return self._band(rows, selection, chunk_spec, get)

    async def _decode_partial_single(
        self, byte_getter: ByteGetter, selection: SelectorTuple, chunk_spec: ArraySpec
    ) -> NDBuffer | None:
        rows = _codec.row_span(selection, tuple(chunk_spec.shape))
        if _every_row(rows, chunk_spec):
            # Every row: fetched whole and decoded here, as a whole chunk is,
            # with no thread to hand it to.
            found = await byte_getter.get(prototype=chunk_spec.prototype)
            return None if found is None else self._whole(found, selection, chunk_spec)
        # The reader asks for ranges as it decodes, from a thread of its own,
        # each fetched on this event loop. That thread is not one of the
        # loop's default executor, on which stores such as LocalStore read:
        # decodes holding all of those threads would wait for reads that none
        # is left to run.
        loop = asyncio.get_running_loop()
        get = _async_get(byte_getter, chunk_spec, loop)
        return await loop.run_in_executor(_decoders(), functools.partial(self._band, rows, selection, chunk_spec, get))

    @staticmethod
    def _whole(found: Buffer, selection: SelectorTuple, chunk_spec: ArraySpec) -> NDBuffer:
        chunk = _codec.decode(found.as_numpy_array(), _native_dtype(chunk_spec.dtype), tuple(chunk_spec.shape))
        return chunk_spec.prototype.nd_buffer.from_numpy_array(chunk[selection])

    @staticmethod
    def _band(
        rows: tuple[int, int], selection: SelectorTuple, chunk_spec: ArraySpec, get: Callable[[Any], Any]
    ) -> NDBuffer | None:
        """What selection, within the image rows [first, stop), picks of the chunk that
        get(byte_range) fetches the bytes of."""
        shape = tuple(chunk_spec.shape)
        dtype = _native_dtype(chunk_spec.dtype)
        first, stop = rows
        read_at = _ranges(get)
        # Only the band is written, and only what the selection picks is read:
        # pages of the chunk's other rows are never touched.
        whole = np.empty(_codec.image_shape(shape), dtype)
        if first < stop:
            band = _codec.decode_band(read_at, first, stop, dtype, shape)
            if band is None:
                return None
            whole[first:stop] = band
        return chunk_spec.prototype.nd_buffer.from_numpy_array(whole.reshape(shape)[selection])


_decoder_pool: concurrent.futures.ThreadPoolExecutor | None = None
_decoder_pool_lock = threading.Lock()


def _decoders() -> concurrent.futures.ThreadPoolExecutor:
    """The threads that decode chunks read partially on an event loop, made at first use."""
    global _decoder_pool
    with _decoder_pool_lock:
        if _decoder_pool is None:
            _decoder_pool = concurrent.futures.ThreadPoolExecutor(thread_name_prefix="qevio-zarr")
        return _decoder_pool


def _range(offset: int, n: int) -> Any:
    from zarr.abc.store import RangeByteRequest

    return RangeByteRequest(offset, offset + n)


def _ranges(get: Callable[[Any], Any]) -> Callable[[int, int], bytes]:
    """read_at over get(byte_range), which fetches a stored chunk's bytes, or
    None where it is not stored. Byte getters that take no ranges (those of
    shards before Zarr 3.2 assert that none is asked for, or with assertions
    off give the whole chunk) are asked for the whole chunk once."""
    whole: list[bytes] = []

    def fetched(byte_range: Any) -> bytes:
        found = get(byte_range)
        if found is None:
            raise _codec.MissingChunk
        return bytes(found.to_bytes())

    def read_at(offset: int, n: int) -> bytes:
        if not whole:
            try:
                data = fetched(_range(offset, n))
            except (AssertionError, ValueError, NotImplementedError, TypeError):
                whole.append(fetched(None))
            else:
                if len(data) <= n:
                    return data
                whole.append(data)
        return whole[0][offset : offset + n]

    return read_at


def _every_row(rows: tuple[int, int], chunk_spec: ArraySpec) -> bool:
    return rows == (0, _codec.image_shape(tuple(chunk_spec.shape))[0])


def _sync_get(byte_getter: Any, chunk_spec: ArraySpec) -> Callable[[Any], Any]:
    return lambda byte_range: byte_getter.get_sync(prototype=chunk_spec.prototype, byte_range=byte_range)


def _async_get(byte_getter: ByteGetter, chunk_spec: ArraySpec, loop: asyncio.AbstractEventLoop) -> Callable[[Any], Any]:
    def get(byte_range: Any) -> Any:
        fetch = byte_getter.get(prototype=chunk_spec.prototype, byte_range=byte_range)
        return asyncio.run_coroutine_threadsafe(fetch, loop).result()

    return get


def _native_dtype(dtype: Any) -> np.dtype[Any]:
    """Zarr's data type as NumPy's (Zarr 3.1 on has its own data type objects)."""
    to_native = getattr(dtype, "to_native_dtype", None)
    native: np.dtype[Any] = np.dtype(to_native() if to_native is not None else dtype)
    return native
