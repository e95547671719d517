"""Images written as qev files: to a file, a URL, a stream or memory."""

from __future__ import annotations

import operator
from collections.abc import Buffer
from typing import Any, Final

import numpy as np

from . import _core, _remote
from ._sources import Descriptor, Name, StorageOptions, Url, WritableFile, source_of
from ._threads import thread_count

_INT32_MIN: Final = -(2**31)
_INT32_MAX: Final = 2**31 - 1


def imwrite(
    file: WritableFile,
    image: np.ndarray[Any, np.dtype[np.integer[Any]]],
    *,
    version: int = 1,
    bits_per_pixel: int | None = None,
    bytes_per_pixel: int | None = None,
    compressed: int = 1,
    prefix: bytes = _core.DEFAULT_PREFIX,
    threads: int | None = None,
    storage_options: StorageOptions | None = None,
) -> None:
    """Writes a 2-D integer image to a qev file.

    Each difference is stored in the narrowest of 1, 2 or 4 bytes that holds
    it, so `imread` gives back the same values as int32. Every pixel is read
    once: if another thread changes the image meanwhile, pixels may come out
    torn, but the file is always a valid one.

    Parameters
    ----------
    file : str, bytes, os.PathLike, URL or binary file object
        A file name, a URL or a binary file object. A name is written as an
        editor saves a file: a symbolic link is followed, not replaced; a
        FIFO, a device (``/dev/stdout`` too) or the open file that
        ``/dev/fd/N`` or ``/proc/self/fd/N`` names (a pipe, a deleted file)
        is opened as ``open()`` opens it and written to directly; anything
        else is written as a new file beside the old one that takes its name
        once whole, so the name holds the old file or the new one, never a
        part. A writer that fails leaves nothing behind. One that is killed
        leaves nothing where the folder takes unnamed files (``O_TMPFILE``),
        save a whole new file under a ``.qev-`` name if killed between
        linking it there and renaming it over the old one; where the folder
        refuses them (FUSE, NFS, SMB), its partly written ``.qev-`` file,
        which the next write into that folder removes (the writer's lock on
        it, gone with its process, tells it is abandoned). A file that cannot
        be replaced but can be written (another user's in a sticky folder,
        one in a read-only folder, a file mounted on its own) is written in
        place, as editors then do, and can then be left partly written. A
        replaced file keeps its mode, and its owner and group where the
        process may set them; a new file gets the mode ``open()`` gives it.
        A URL's object is encoded in memory and uploaded in one write: the
        object is whole, or as it was before. A file that ``open()``
        opened for writing on a regular file is written through its
        descriptor as the image is encoded, from its current position; any
        other file object's ``write`` gets the bytes in order, from its
        current position, as ``io.BufferedWriter`` gives them: ``write``
        returns the count it took as any integer (``operator.index``), what
        it leaves short is offered again, and a raw file in non-blocking mode that takes nothing
        (its ``write`` returns None) raises ``BlockingIOError``. Signal
        handlers run while a write waits (for a FIFO's reader, say), and an
        exception they raise ends it, as with ``open()`` and ``write()``.
    image : numpy.ndarray
        A non-empty 2-D array of an integer type whose values fit in int32:
        int8, uint8, int16, uint16 and int32 always do, and are read where
        they are, with no copy when the array is C-contiguous and aligned
        (any other array is copied first); uint32, int64
        and uint64 are accepted when every value does (converted to int32
        first).
    version, compressed : int, optional
        Stored as given (signed 32-bit each); 1 by default.
    bits_per_pixel, bytes_per_pixel : int, optional
        Stored as given; by default they follow the image's dtype: 8 and 1
        for (u)int8, 16 and 2 for (u)int16, 32 and 4 for wider types.
        Readers report these fields and decode every file the same way.
    prefix : bytes, optional
        The 8 bytes that open the file, which readers skip.
    threads : int, optional
        How many threads may encode the image: 1 for the calling thread
        alone, more for up to that many, or None for a count chosen as
        `imread` chooses it (one thread below 4 megapixels). The file is the
        same byte for byte whatever the count.
    storage_options : dict, optional
        As for `imread`: the options of a URL's filesystem.

    Returns
    -------
    None

    Raises
    ------
    TypeError
        An image that does not hold integers, fields that are not integers,
        a prefix that is not bytes, a file object without ``write``, or one
        whose ``write`` returns what is neither an integer nor None.
    ValueError
        An image of another dimension, an empty one, values outside int32,
        fields outside int32, a prefix that is not 8 bytes or an unsuitable
        ``threads``. Nothing is written.
    BlockingIOError
        A raw file in non-blocking mode that took no more; its
        ``characters_written`` is the bytes it took.
    OSError
        The subclass that ``open()`` raises for the name, with ``filename``
        set, when the file cannot be written: ``IsADirectoryError`` for a
        folder or a name ending in ``/``, ``FileNotFoundError`` for a missing
        folder, ``PermissionError``, ...

    Examples
    --------
    >>> image = np.arange(12, dtype=np.uint8).reshape(3, 4)
    >>> qevio.imwrite("small.qev", image)
    >>> qevio.imread("small.qev")
    array([[ 0,  1,  2,  3],
           [ 4,  5,  6,  7],
           [ 8,  9, 10, 11]], dtype=int32)
    >>> qevio.read_header("small.qev").bits_per_pixel
    8
    """
    pixels, fields, packed_prefix, count = _encoding(
        image, version, bits_per_pixel, bytes_per_pixel, compressed, prefix, threads
    )
    source = source_of(file, storage_options, "imwrite", "write", descriptor=True)
    if isinstance(source, Url):
        _remote.write(
            source.url, storage_options, lambda buffer: _core.write_stream(buffer, pixels, fields, packed_prefix, count)
        )
    elif isinstance(source, Name):
        _core.write_path(source.system, source.shown, pixels, fields, packed_prefix, count)
    elif isinstance(source, Descriptor):
        _core.write_descriptor(source.fd, pixels, fields, packed_prefix, count)
    else:
        _core.write_stream(source.file, pixels, fields, packed_prefix, count)


def imencode(
    image: np.ndarray[Any, np.dtype[np.integer[Any]]],
    *,
    out: Buffer | None = None,
    version: int = 1,
    bits_per_pixel: int | None = None,
    bytes_per_pixel: int | None = None,
    compressed: int = 1,
    prefix: bytes = _core.DEFAULT_PREFIX,
    threads: int | None = None,
) -> memoryview:
    """Encodes a 2-D integer image into memory, as the bytes of a qev file.

    Takes ``image`` and the fields as ``imwrite`` does, and writes the same
    bytes that ``imwrite`` would write to a file.

    Parameters
    ----------
    image : numpy.ndarray
        A non-empty 2-D array of int8, uint8, int16, uint16 or int32 (read
        where it is), or of a wider integer type whose values fit in int32.
    out : bytearray or writable buffer, optional
        Memory to encode into, reused from call to call: a ``bytearray``, a
        NumPy array or any writable C-contiguous buffer. ``max_encoded_size``
        bytes always hold the file. Without it, new memory is used.
    version, bits_per_pixel, bytes_per_pixel, compressed, prefix
        The header fields and prefix, as for ``imwrite``.
    threads : int, optional
        How many threads may encode the image, as for ``imwrite``.

    Returns
    -------
    memoryview
        The file's bytes: the first part of ``out``, or of new memory.

    Raises
    ------
    ValueError
        When ``out`` is too small for the file (what it holds is then
        unspecified), and for the images, fields and ``threads`` that
        ``imwrite`` refuses.
    BufferError
        For an ``out`` that is read-only (NumPy raises ValueError for an
        array that is not C-contiguous).
    TypeError
        For what ``imwrite`` refuses with TypeError.

    Examples
    --------
    >>> image = qevio.imread("frame.qev", dtype=np.uint16)
    >>> buffer = bytearray(qevio.max_encoded_size(image.shape))  # reused for every frame
    >>> encoded = qevio.imencode(image, out=buffer)
    >>> encoded.obj is buffer, len(encoded) <= len(buffer)
    (True, True)
    >>> np.array_equal(qevio.frombuffer(encoded, dtype=np.uint16), image)
    True
    """
    pixels, fields, packed_prefix, count = _encoding(
        image, version, bits_per_pixel, bytes_per_pixel, compressed, prefix, threads
    )
    if out is None:
        # Pages that the file does not reach are never touched.
        out = np.empty(_core.encoded_size_bound(*pixels.shape), np.uint8)
    size = _core.encode_into(out, pixels, fields, packed_prefix, count)
    return memoryview(out).cast("B")[:size]


def max_encoded_size(shape: tuple[int, int]) -> int:
    """The most bytes a file of an image of this shape can take.

    Parameters
    ----------
    shape : tuple of int
        (height, width), each positive.

    Returns
    -------
    int
        The size of a file whose every difference takes 4 bytes: a buffer
        this size holds the file of any image of ``shape`` (see ``imencode``).

    Raises
    ------
    ValueError
        For dimensions that are not positive or exceed 2**31 - 1 pixels.

    Examples
    --------
    >>> qevio.max_encoded_size((2, 3))
    65
    """
    height, width = (operator.index(n) for n in shape)
    return _core.encoded_size_bound(height, width)


def _encoding(
    image: object,
    version: int,
    bits_per_pixel: int | None,
    bytes_per_pixel: int | None,
    compressed: int,
    prefix: bytes,
    threads: int | None,
) -> tuple[np.ndarray[Any, np.dtype[np.integer[Any]]], tuple[int, int, int, int], int, int]:
    """What _core's encoders take: the pixels, the fields, the prefix and the thread count."""
    count = thread_count(threads)
    pixels, stored_bits = _as_encodable(image)
    fields = (
        int32_field("version", version),
        int32_field("bits_per_pixel", stored_bits if bits_per_pixel is None else bits_per_pixel),
        int32_field("bytes_per_pixel", stored_bits // 8 if bytes_per_pixel is None else bytes_per_pixel),
        int32_field("compressed", compressed),
    )
    return pixels, fields, prefix_number(prefix), count


# The header's default bits_per_pixel by the image dtype's item size;
# anything wider than 4 bytes is stored as int32.
_STORED_BITS: Final = {1: 8, 2: 16, 4: 32, 8: 32}


def _as_encodable(image: object) -> tuple[np.ndarray[Any, np.dtype[np.integer[Any]]], int]:
    """The image as a C-contiguous array of a type the encoder reads as it is
    (itself when it is one), and the bits per pixel its dtype suggests."""
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image must be a numpy.ndarray, not {type(image).__name__}")
    check_integers(image, "image")
    if image.ndim != 2:
        raise ValueError(f"image must have 2 dimensions (height, width), not {image.ndim}")
    check_image_size(image.shape, "image")
    check_int32_values(image, "image")
    stored_bits = _STORED_BITS[image.dtype.itemsize]
    if image.dtype.itemsize < 4 or image.dtype == np.int32:
        # In native byte order, which is what the encoder reads.
        pixels = np.ascontiguousarray(image, dtype=image.dtype.newbyteorder("="))
    else:
        pixels = np.ascontiguousarray(image, dtype=np.int32)
    # A view at an odd offset of a buffer is a valid array that the encoder
    # cannot read in place: its copy is aligned.
    return (pixels if pixels.flags.aligned else pixels.copy()), stored_bits


def check_integers(array: np.ndarray[Any, Any], what: str) -> None:
    if array.dtype.kind not in "iu":
        raise TypeError(f"{what} must hold integers, not {array.dtype}")


def check_image_size(shape: tuple[int, ...], what: str) -> None:
    """Refuses an image shape, (height, width), that holds no pixel or more than a file can."""
    pixels = shape[-2] * shape[-1]
    if pixels == 0:
        raise ValueError(f"{what} of shape {shape} is empty")
    if pixels > _INT32_MAX:
        raise ValueError(f"{what} of shape {shape} exceeds {_INT32_MAX} pixels")


def check_int32_values(array: np.ndarray[Any, Any], what: str) -> None:
    if array.dtype.itemsize > 4 or array.dtype == np.uint32:
        low, high = int(array.min()), int(array.max())
        if low < _INT32_MIN or high > _INT32_MAX:
            raise ValueError(f"{what} values from {low} to {high} do not fit int32")


def int32_field(name: str, value: int) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not _INT32_MIN <= number <= _INT32_MAX:
        raise ValueError(f"{name} {number} does not fit a signed 32-bit field")
    return number


def prefix_number(prefix: bytes) -> int:
    """The prefix as _core takes it: its 8 bytes as one little-endian integer."""
    try:
        data = memoryview(prefix).tobytes()
    except TypeError:
        raise TypeError(f"prefix must be bytes, not {type(prefix).__name__}") from None
    if len(data) != 8:
        raise ValueError(f"prefix must be 8 bytes, not {len(data)}")
    return int.from_bytes(data, "little")
