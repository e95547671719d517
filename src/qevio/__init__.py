"""Reads and writes qev images as NumPy arrays.

>>> image = qevio.imread("frame.qev")   # numpy.ndarray of shape (height, width), int32
>>> qevio.imwrite("copy.qev", image)

A qev file holds one image of signed 32-bit pixels, stored as 1-, 2- or
4-byte differences from a planar prediction (the documentation's file format
page describes the layout).

- ``imread(file, *, out=None, dtype=None, threads=None)``: the pixels of a
  file given by name or as a binary file object, optionally into an array of
  your own, as int32 or, where they fit, uint16, int16 or uint8, on one
  thread or several.
- ``frombuffer(buffer, *, dtype=None, threads=None)``: the pixels of a file's
  bytes already in memory, decoded where they lie.
- ``read_header(file)``: the header fields alone, as a ``Header``, reading
  only the 32 bytes they take.
- ``imwrite(file, image, ...)``: writes a 2-D integer image.
- ``imencode(image, *, out=None, ...)``: the same file's bytes in memory,
  optionally in a buffer of your own (``max_encoded_size`` bytes hold any).
- ``imread_stack(files, *, out=None, dtype=None, threads=None)``: a run of
  files of one size (a folder, a glob pattern or a list) as one array of
  shape (frames, height, width), the files read in parallel.
- ``imwrite_stack(folder, stack, ...)``: a (frames, height, width) array as
  numbered files, written in parallel.

Files are opened, read, decoded and encoded without the interpreter lock (a
file object's own read and write methods run with it), so threads read and
write several files at once.

A damaged file raises ``EOFError`` (it ends too early), ``ValueError`` (a
field no image can have, or an invalid width code) or ``MemoryError`` (a
negative LUT size, or memory running out), with the messages of
``libqev.qevreader``; the file's name is added to them as a note, and so,
for a file whose first bytes no qev file can start with, is what it looks like
instead ("this looks like a PNG file, not a qev file"). A pixel
that does not fit the ``dtype`` asked for raises ``OverflowError`` naming the
first such pixel. A file that cannot be opened, read or written raises the
``OSError`` subclass that ``open()`` raises, with ``filename`` set.

One image is decoded on several threads when ``threads`` asks for it, or, by
default, when it is large (4 megapixels and more) and few other reads are
under way in the process; see ``imread``.

Wherever a file name is taken, a URL that fsspec opens (``s3://``, ``gs://``,
``az://``, ``http(s)://``, ``memory://``, ...) may stand instead, with the
filesystem's options (credentials, endpoint, ...) in ``storage_options=``.
This needs the ``remote`` extra (``pip install 'libqev[remote]'``) and the
store's own package (s3fs, gcsfs, adlfs, aiohttp for http). An object is
fetched whole and decoded in memory as ``frombuffer`` does; ``read_header``
fetches the header's 32 bytes in one range request; ``imwrite`` encodes in
memory and uploads the file in one write, so a failed upload leaves no
partial object. A missing object raises ``FileNotFoundError``, refused
credentials ``PermissionError``, other failures on the way ``OSError``, each
with the URL as ``filename``; a damaged object raises the reader's own error
with a note naming the URL. Credentials, in ``storage_options`` or in the
URL, are never shown in a message. ``file://`` URLs are local names.
"""

from __future__ import annotations

import dataclasses
import errno
import importlib.metadata
import io
import operator
import os
import stat
from collections.abc import Buffer, Callable, Mapping
from typing import Any, Final, Protocol, TypeAlias, TypeVar, overload

import numpy as np

from . import _core, _remote
from ._kinds import HEAD_BYTES, kind_note

__all__ = [
    "Header",
    "Image",
    "PathName",
    "ReadableFile",
    "StorageOptions",
    "WritableFile",
    "__version__",
    "frombuffer",
    "imencode",
    "imread",
    "imread_stack",
    "imwrite",
    "imwrite_stack",
    "max_encoded_size",
    "read_header",
]

__version__: Final[str] = importlib.metadata.version("libqev")


class _ReadsInto(Protocol):
    def readinto(self, buffer: Buffer, /) -> int | None: ...


class _Reads(Protocol):
    def read(self, size: int, /) -> bytes: ...


class _Writes(Protocol):
    def write(self, data: bytes, /) -> object: ...


PathName: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
"""A file name as open() takes it."""

ReadableFile: TypeAlias = PathName | _ReadsInto | _Reads
"""A file name, or a binary file object with readinto or read."""

WritableFile: TypeAlias = PathName | _Writes
"""A file name, or a binary file object with write."""

StorageOptions: TypeAlias = Mapping[str, Any]
"""Options of a URL's filesystem (credentials, endpoint, ...), as fsspec takes them."""

Image: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.int32]]
"""The pixels of an image: shape (height, width), int32, row-major."""

_Pixel: TypeAlias = np.int32 | np.uint16 | np.int16 | np.uint8
_Out = TypeVar("_Out", bound=np.ndarray[Any, np.dtype[_Pixel]])
_Narrow = TypeVar("_Narrow", np.int32, np.uint16, np.int16, np.uint8)

# The types pixels are decoded into; every pixel fits int32.
_DTYPES: Final = tuple(np.dtype(t) for t in (np.int32, np.uint16, np.int16, np.uint8))
_DTYPE_NAMES: Final = "int32, uint16, int16 or uint8"

_INT32_MIN: Final = -(2**31)
_INT32_MAX: Final = 2**31 - 1


@dataclasses.dataclass(frozen=True, slots=True)
class Header:
    """The six header fields of a file, each a signed 32-bit value as stored.

    Only ``width`` and ``height`` take part in decoding; ``version``,
    ``bits_per_pixel``, ``bytes_per_pixel`` and ``compressed`` are reported as
    the writer set them and do not change how a file is read.

    Attributes
    ----------
    version : int
        The format version the writer stored (1 by default).
    width : int
        Pixels per row.
    height : int
        Rows.
    bits_per_pixel : int
        The writer's account of the pixels' bit depth.
    bytes_per_pixel : int
        The writer's account of the bytes a raw pixel takes.
    compressed : int
        The writer's flag; every file is decoded the same way.

    Examples
    --------
    >>> header = qevio.read_header("frame.qev")
    >>> header
    Header(version=1, width=64, height=48, bits_per_pixel=16, bytes_per_pixel=2, compressed=1)
    >>> header.shape
    (48, 64)
    """

    version: int
    width: int
    height: int
    bits_per_pixel: int
    bytes_per_pixel: int
    compressed: int

    @property
    def shape(self) -> tuple[int, int]:
        """(height, width): the shape of the image's array.

        Examples
        --------
        >>> qevio.read_header("frame.qev").shape
        (48, 64)
        """
        return (self.height, self.width)


@overload
def imread(
    file: ReadableFile,
    *,
    out: None = None,
    dtype: None = None,
    threads: int | None = None,
    storage_options: StorageOptions | None = None,
    rows: slice | None = None,
) -> Image: ...
@overload
def imread(
    file: ReadableFile,
    *,
    out: None = None,
    dtype: type[_Narrow] | np.dtype[_Narrow],
    threads: int | None = None,
    storage_options: StorageOptions | None = None,
    rows: slice | None = None,
) -> np.ndarray[tuple[int, int], np.dtype[_Narrow]]: ...
@overload
def imread(
    file: ReadableFile,
    *,
    out: _Out,
    dtype: type[_Pixel] | np.dtype[_Pixel] | None = None,
    threads: int | None = None,
    storage_options: StorageOptions | None = None,
    rows: slice | None = None,
) -> _Out: ...
def imread(
    file: ReadableFile,
    *,
    out: _Out | None = None,
    dtype: Any = None,
    threads: int | None = None,
    storage_options: StorageOptions | None = None,
    rows: slice | None = None,
) -> Any:
    """Reads the image of a qev file, or a band of its rows.

    Parameters
    ----------
    file : str, bytes, os.PathLike, URL or binary file object
        A file name (names go to the system as ``os.fsencode`` gives them, as
        with ``open()``), a binary file object read from its current
        position through ``readinto`` or ``read``, up to the image's last
        byte and no further, or a URL (``s3://bucket/frame.qev``,
        ``https://...``; see the module's documentation), whose object is
        fetched whole and decoded in memory.
    out : numpy.ndarray, optional
        A writable, C-contiguous array of shape (height, width) or
        (height * width,) and dtype int32, uint16, int16 or uint8 that the
        pixels are decoded into. It is checked before any pixel is decoded
        and left untouched when the file turns out to be damaged.
    dtype : numpy.dtype or type, optional
        int32 (the default, which holds every pixel), or uint16, int16 or
        uint8 for images whose pixels fit, which halves or quarters the
        memory the pixels take and is written to. With ``out``, it defaults
        to ``out``'s dtype.
    threads : int, optional
        How many threads may decode the image: 1 for the calling thread
        alone, N for up to N (fewer for images too small to share out).
        ``None``, the default, uses one thread below 4 megapixels, and above
        that one per megapixel up to a fair share of the processors this
        process may run on: their count divided by the number of reads under
        way in the process, so that a pool of threads that each read a file
        keeps to one thread per read. Images in a file are split among
        threads; from a file object they are decoded on the calling thread.
    storage_options : dict, optional
        The options of a URL's filesystem, as fsspec takes them; refused
        with a local name.
    rows : slice, optional
        A band of rows to read alone, as a slice of the image's rows with
        Python's meaning (``slice(100, 200)``, ``slice(-50, None)``; a step
        other than 1 is refused). The rows before it are summed without
        being kept, nothing after its last byte is read (of a URL, only the
        byte ranges up to the band's end are fetched), and ``out`` then has
        the band's shape. The errors are those of a whole read up to the
        band's end: a band before a file's damage reads well.

    Returns
    -------
    numpy.ndarray
        A new array of shape (height, width) and dtype ``dtype``, or ``out``;
        (rows in the band, width) with ``rows``.

    Raises
    ------
    EOFError
        The file ends before a part that its header or LUT promises.
    ValueError
        A field that no image can have, a LUT too short for the image, a used
        width code 3; or an ``out`` of another shape or layout, or a
        ``threads`` below 1.
    MemoryError
        A negative LUT size, or memory for the LUT, a read-ahead buffer or
        the pixels that cannot be had.
    OverflowError
        A pixel does not fit ``dtype``: the first such pixel, by its index,
        row, column and value. Nothing is returned, and what ``out`` then
        holds is unspecified.
    OSError
        The subclass that ``open()`` raises, for a file that cannot be opened
        or read.
    TypeError
        An ``out``, ``dtype`` or ``threads`` of an unsuitable type, or a file
        object that is neither binary nor readable.
    ImportError
        A URL, when fsspec is missing (``pip install 'libqev[remote]'``).

    Notes
    -----
    The errors of a damaged file carry a note naming it, which tracebacks
    show after the message, and, for a file whose first bytes no qev file can
    start with, one saying what it looks like instead ("this looks like a PNG
    file, not a qev file").

    Examples
    --------
    >>> image = qevio.imread("frame.qev")
    >>> image.shape, image.dtype
    ((48, 64), dtype('int32'))
    >>> int(image[1, 2])
    66

    Into a narrower type, or into an array of your own:

    >>> qevio.imread("frame.qev", dtype=np.uint16).dtype
    dtype('uint16')
    >>> stack = np.zeros((2, 48, 64), dtype=np.uint16)
    >>> plane = stack[1]
    >>> qevio.imread("frame.qev", out=plane) is plane
    True
    >>> int(stack[1].max())
    3071

    From a file object:

    >>> with open("frame.qev", "rb") as f:
    ...     int(qevio.imread(f, threads=1).sum())
    4717056

    From a URL (here fsspec's store in memory):

    >>> qevio.imwrite("memory://run/copy.qev", qevio.imread("frame.qev"))
    >>> qevio.imread("memory://run/copy.qev", dtype=np.uint16).dtype
    dtype('uint16')

    A band of rows, the last ten here:

    >>> qevio.imread("frame.qev", rows=slice(-10, None)).shape
    (10, 64)
    """
    count = _thread_count(threads)
    band = _rows(rows)
    allocate = _new_image(_pixel_dtype(dtype)) if out is None else _into(out, dtype)
    return _read(file, allocate, count, storage_options, band)


@overload
def frombuffer(
    buffer: Buffer, *, dtype: None = None, threads: int | None = None, rows: slice | None = None
) -> Image: ...
@overload
def frombuffer(
    buffer: Buffer,
    *,
    dtype: type[_Narrow] | np.dtype[_Narrow],
    threads: int | None = None,
    rows: slice | None = None,
) -> np.ndarray[tuple[int, int], np.dtype[_Narrow]]: ...
def frombuffer(buffer: Buffer, *, dtype: Any = None, threads: int | None = None, rows: slice | None = None) -> Any:
    """Decodes the image of a qev file whose bytes are already in memory.

    Parameters
    ----------
    buffer : bytes-like object
        Any contiguous object with the buffer protocol (``bytes``,
        ``bytearray``, ``memoryview``, ``mmap``, a NumPy array, ...). Nothing
        is copied: its memory is decoded where it lies, held against resizing
        while the interpreter lock is given back.
    dtype : numpy.dtype or type, optional
        int32 by default; uint16, int16 or uint8 as for `imread`.
    threads : int, optional
        How many threads may decode the image, as for `imread`.
    rows : slice, optional
        A band of rows to decode alone, as for `imread`.

    Returns
    -------
    numpy.ndarray
        A new array of shape (height, width), or (rows in the band, width),
        and dtype ``dtype``.

    Raises
    ------
    EOFError, ValueError, MemoryError
        For damaged bytes, as `imread` raises them.
    OverflowError
        A pixel outside ``dtype``, as for `imread`.
    TypeError
        A ``str``, or an object without the buffer protocol; a ``dtype`` or
        ``threads`` of an unsuitable type.

    Examples
    --------
    >>> with open("frame.qev", "rb") as f:
    ...     data = f.read()
    >>> int(qevio.frombuffer(data, dtype=np.uint16)[47, 63])
    3071
    """
    if isinstance(buffer, str):
        raise TypeError("frombuffer() takes the bytes of a file, not str; use imread() for a file name")
    allocate, count, band = _new_image(_pixel_dtype(dtype)), _thread_count(threads), _rows(rows)
    try:
        return _core.read_buffer(buffer, allocate, count, band)
    except _FILE_FAULTS as error:
        _note_kind(error, lambda: memoryview(buffer).cast("B")[:HEAD_BYTES].tobytes())
        raise


def read_header(file: ReadableFile, *, storage_options: StorageOptions | None = None) -> Header:
    """Reads the header fields of a qev file, and nothing after them.

    Checks what the header alone tells; the rest of the file is not checked.

    Parameters
    ----------
    file : str, bytes, os.PathLike, URL or binary file object
        What `imread` takes. From a file object exactly the first 32 bytes
        are read, and a seekable one is then put back where it was, so that
        `imread` can read it next; a stream (a pipe, a socket) is consumed.
        Of a URL's object the first 32 bytes are fetched, in one range
        request.
    storage_options : dict, optional
        As for `imread`.

    Returns
    -------
    Header
        The six fields, as stored.

    Raises
    ------
    EOFError
        The file is shorter than the header's 32 bytes.
    ValueError
        Dimensions that are not positive or exceed 2**31 - 1 pixels, as a
        full read would refuse them.
    OSError
        The subclass that ``open()`` raises, for a file that cannot be read.

    Examples
    --------
    >>> header = qevio.read_header("frame.qev")
    >>> header.width, header.height, header.bits_per_pixel
    (64, 48, 16)
    >>> with open("frame.qev", "rb") as file:
    ...     qevio.read_header(file).width, qevio.imread(file).shape
    (64, (48, 64))
    """
    url = _remote.url_of(file, storage_options)
    if url is not None:
        data = _remote.fetch_header(url, _remote.Options(storage_options))
        return Header(**_core.header_stream(io.BytesIO(data), _remote.display(url)))
    path = _path_of(file)
    if path is not None:
        return Header(**_on_path(path, lambda: _core.header_path(path[0], path[1])))
    stream = _file_object(file, "read_header", "readinto", "read")
    start = _position(stream)
    try:
        return Header(**_on_stream(stream, start, lambda: _core.header_stream(stream, _name_of(file))))
    finally:
        if start is not None:
            stream.seek(start)  # type: ignore[attr-defined]


def imwrite(
    file: WritableFile,
    image: np.ndarray[Any, np.dtype[np.integer[Any]]],
    *,
    version: int = 1,
    bits_per_pixel: int | None = None,
    bytes_per_pixel: int | None = None,
    compressed: int = 1,
    prefix: bytes = b"QEVIMAGE",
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
        FIFO or a device (``/dev/stdout`` too) is written to directly;
        anything else is written as a new file beside the old one that takes
        its name once whole, so the name holds the old file or the new one,
        never a part, and a writer that is killed or fails leaves nothing
        behind. A replaced file keeps its mode, and its owner and group where
        the process may set them; a new file gets the mode ``open()`` gives
        it. A URL's object is encoded in memory and uploaded in one write:
        the object is whole, or as it was before. A file that ``open()``
        opened for writing on a regular file is written through its
        descriptor as the image is encoded, from its current position; any
        other file object's ``write`` gets the bytes in order, from its
        current position, as ``io.BufferedWriter`` gives them: what a write leaves short is
        offered again, and a raw file in non-blocking mode that takes nothing
        (its ``write`` returns None) raises ``BlockingIOError``. Signal
        handlers run while a write waits (for a FIFO's reader, say), and an
        exception they raise ends it, as with ``open()`` and ``write()``.
    image : numpy.ndarray
        A non-empty 2-D array of an integer type whose values fit in int32:
        int8, uint8, int16, uint16 and int32 always do, and are read where
        they are, with no copy when the array is C-contiguous; uint32, int64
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
        a prefix that is not bytes, or a file object without ``write``.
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
    pixels, fields, prefix, count = _encoding(
        image, version, bits_per_pixel, bytes_per_pixel, compressed, prefix, threads
    )
    url = _remote.url_of(file, storage_options)
    if url is not None:
        _remote.write(url, storage_options, lambda buffer: _core.write_stream(buffer, pixels, fields, prefix, count))
        return
    path = _path_of(file)
    if path is not None:
        _core.write_path(path[0], path[1], pixels, fields, prefix, count)
        return
    fd = _regular_file_descriptor(file)
    if fd is None:
        _core.write_stream(_file_object(file, "imwrite", "write"), pixels, fields, prefix, count)
        return
    _core.write_descriptor(fd, pixels, fields, prefix, count)


def imencode(
    image: np.ndarray[Any, np.dtype[np.integer[Any]]],
    *,
    out: Buffer | None = None,
    version: int = 1,
    bits_per_pixel: int | None = None,
    bytes_per_pixel: int | None = None,
    compressed: int = 1,
    prefix: bytes = b"QEVIMAGE",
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
    pixels, fields, prefix, count = _encoding(
        image, version, bits_per_pixel, bytes_per_pixel, compressed, prefix, threads
    )
    if out is None:
        # Pages that the file does not reach are never touched.
        out = np.empty(_core.encoded_size_bound(*pixels.shape), np.uint8)
    size = _core.encode_into(out, pixels, fields, prefix, count)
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
    count = _thread_count(threads)
    pixels, stored_bits = _as_encodable(image)
    fields = (
        _int32_field("version", version),
        _int32_field("bits_per_pixel", stored_bits if bits_per_pixel is None else bits_per_pixel),
        _int32_field("bytes_per_pixel", stored_bits // 8 if bytes_per_pixel is None else bytes_per_pixel),
        _int32_field("compressed", compressed),
    )
    return pixels, fields, _prefix(prefix), count


_Pixels = TypeVar("_Pixels")


def _read(
    file: ReadableFile,
    allocate: Callable[[int, int], _Pixels],
    threads: int,
    storage_options: StorageOptions | None = None,
    rows: slice | None = None,
) -> _Pixels:
    url = _remote.url_of(file, storage_options)
    if url is not None and rows is not None:
        # Only the byte ranges the band needs, asked for as the decoder goes.
        return _remote.read_ranges(
            url, storage_options, lambda read_at, size: _core.read_ranges(read_at, size, None, allocate, rows)
        )
    if url is not None:
        # Fetched whole, then decoded on threads as from memory.
        def decode(data: bytes) -> _Pixels:
            try:
                return _core.read_buffer(data, allocate, threads)
            except _FILE_FAULTS as error:
                _note_kind(error, lambda: data[:HEAD_BYTES])
                raise

        return _remote.read(url, storage_options, decode)
    path = _path_of(file)
    if path is not None:
        return _on_path(path, lambda: _core.read_path(path[0], path[1], allocate, threads, rows))
    # A stream is read in order, on the calling thread.
    stream = _file_object(file, "imread", "readinto", "read")
    return _on_stream(stream, _position(stream), lambda: _core.read_stream(stream, _name_of(file), allocate, rows))


# What a damaged file raises; a file of another kind raises one of them too.
_FILE_FAULTS: Final = (EOFError, ValueError, MemoryError)

# For bytes given where a file name is taken.
_BYTES_NOTE: Final = (
    "a bytes argument is taken as a file name; for the bytes of a file in memory use qevio.frombuffer()"
)


def _on_path(path: tuple[bytes, str | bytes], call: Callable[[], _Pixels]) -> _Pixels:
    """call(), which reads the file that path names, with notes on what went wrong added to its errors."""
    try:
        return call()
    except _FILE_FAULTS as error:
        if isinstance(path[1], bytes) and b"\0" in path[0]:
            error.add_note(_BYTES_NOTE)  # the core refuses the NUL; the note says what was meant
        else:
            _note_kind(error, lambda: _head_of_path(path[0]))
        raise
    except OSError as error:
        if error.errno == errno.ENAMETOOLONG and isinstance(path[1], bytes):
            error.add_note(_BYTES_NOTE)
        raise


def _on_stream(stream: object, start: int | None, call: Callable[[], _Pixels]) -> _Pixels:
    """call(), which reads stream from position start (None when it cannot seek), with a note on
    what the file looks like added to its errors."""
    try:
        return call()
    except _FILE_FAULTS as error:
        if start is not None:
            _note_kind(error, lambda: _head_of_stream(stream, start))
        raise


def _note_kind(error: BaseException, head: Callable[[], bytes]) -> None:
    """Adds to error what the file looks like when its first bytes, which head() gives, cannot
    start a qev file. Nothing is added when they cannot be had again."""
    try:
        first = head()
    except Exception:  # the error being raised matters, not this one
        return
    note = kind_note(first)
    if note is not None:
        error.add_note(note)


def _head_of_path(system_name: bytes) -> bytes:
    # Only a regular file can be read a second time; a FIFO would wait for, or take, new bytes.
    # Opened without waiting, as a FIFO's open would wait for a writer.
    descriptor = os.open(system_name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(descriptor, "rb", buffering=0) as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise OSError("not a regular file")
        return file.read(HEAD_BYTES)


def _head_of_stream(stream: Any, start: int) -> bytes:
    end = stream.tell()
    stream.seek(start)
    try:
        head = stream.read(HEAD_BYTES)
    finally:
        stream.seek(end)
    return bytes(head)


def _position(stream: Any) -> int | None:
    """Where stream is, when it can seek back there; None otherwise."""
    try:
        if not stream.seekable():
            return None
        return int(stream.tell())
    except (AttributeError, OSError, ValueError):
        return None


def _rows(rows: object) -> slice | None:
    """rows as _core takes it: None for the whole image, or a slice of step 1 (its bounds are
    taken against the image's height, as Python takes a slice's)."""
    if rows is None:
        return None
    if not isinstance(rows, slice):
        raise TypeError(f"rows must be a slice (such as slice(100, 200)) or None, not {type(rows).__name__}")
    if rows.step is not None and rows.step != 1:
        raise ValueError(f"rows must be a band of consecutive rows, a slice of step 1, not of step {rows.step!r}")
    rows.indices(0)  # refuses bounds that are not integers
    return rows


def _thread_count(threads: object) -> int:
    """threads as _core takes it: 0 for the automatic count."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    count = int(threads)
    if count < 1:
        raise ValueError(f"threads must be at least 1, not {count}")
    # More than any machine has; the pool of helpers grows to what is asked.
    return min(count, 256)


def _pixel_dtype(dtype: Any) -> np.dtype[Any]:
    """dtype as one of the types pixels are decoded into; None is int32."""
    if dtype is None:
        return _DTYPES[0]
    try:
        chosen = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be one of {_DTYPE_NAMES}, not {dtype!r}") from None
    if chosen not in _DTYPES or not chosen.isnative:
        raise TypeError(f"dtype must be one of {_DTYPE_NAMES}, not {chosen}")
    return chosen


def _path_of(file: object) -> tuple[bytes, str | bytes] | None:
    """(the name as the system takes it, the name as open() reports it), or
    None for anything that is not a name. _core refuses a name with a NUL."""
    if isinstance(file, (str, bytes, os.PathLike)):
        name = _remote.local_path(file) or os.fspath(file)
        return os.fsencode(name), name
    return None


def _regular_file_descriptor(file: object) -> int | None:
    """The descriptor of a file object open for writing on a regular file
    through nothing but the system's own calls, flushed, or None for any other
    file object. Such a file takes the image as it is encoded, with no copy
    of the file in memory and no Python between the encoder and the file."""
    raw = file
    if type(file) is io.BufferedWriter:
        raw = file.raw
    if type(raw) is not io.FileIO or raw.closed or not raw.writable():
        return None
    fd = raw.fileno()
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        return None
    if raw is not file:
        file.flush()  # type: ignore[attr-defined]
    return fd


def _writes_in_place(name: str | bytes | os.PathLike[Any]) -> bool:
    """Whether a name given to imwrite is written where it is (a FIFO, a
    device, a folder) rather than replaced by a new file."""
    path = _path_of(name)
    return path is not None and _core.writes_in_place(path[0])


def _write_file(name: str | bytes | os.PathLike[Any], contents: Buffer) -> None:
    """Writes bytes to a file by name as imwrite writes its files, for outputs
    of other formats."""
    path = _path_of(name)
    if path is None:
        raise TypeError(f"expected a file name, not {type(name).__name__}")
    _core.write_file(path[0], path[1], contents)


def _file_object(file: object, function: str, *methods: str) -> object:
    if isinstance(file, io.TextIOBase):
        raise TypeError(f"{function}() needs a file opened in binary mode, not text mode")
    if not any(hasattr(file, method) for method in methods):
        hint = "; for bytes in memory use frombuffer()" if isinstance(file, (bytearray, memoryview)) else ""
        raise TypeError(
            f"{function}() takes a file name (str, bytes or os.PathLike) or a binary file "
            f"object with {' or '.join(methods)}(), not {type(file).__name__}{hint}"
        )
    return file


def _name_of(file: object) -> str | bytes | None:
    """The name a file object was opened under, for error notes."""
    name = getattr(file, "name", None)
    return name if isinstance(name, (str, bytes)) else None


def _new_image(dtype: np.dtype[Any]) -> Callable[[int, int], np.ndarray[Any, Any]]:
    def allocate(height: int, width: int) -> np.ndarray[Any, Any]:
        return np.empty((height, width), dtype=dtype)

    return allocate


def _into(out: _Out, dtype: Any) -> Callable[[int, int], _Out]:
    """Checks what can be checked of out before the file is read, and returns
    the allocator that checks its size against the image's."""
    _check_out(out, dtype, (1, 2))

    def allocate(height: int, width: int) -> _Out:
        if out.shape not in ((height, width), (height * width,)):
            raise ValueError(
                f"out has shape {out.shape}, but the image is {width} x {height}: "
                f"out needs shape ({height}, {width}) or ({height * width},)"
            )
        return out

    return allocate


def _check_out(out: object, dtype: Any, dimensions: tuple[int, ...]) -> None:
    """Refuses an out that pixels of dtype (None: out's own) cannot be decoded into, in one of
    the numbers of dimensions given."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy.ndarray, not {type(out).__name__}")
    if out.dtype not in _DTYPES or not out.dtype.isnative:
        raise TypeError(f"out must have dtype {_DTYPE_NAMES}, not {out.dtype}")
    if dtype is not None and _pixel_dtype(dtype) != out.dtype:
        raise TypeError(f"out has dtype {out.dtype}, but dtype {_pixel_dtype(dtype)} was asked for")
    if out.ndim not in dimensions:
        raise ValueError(f"out must have {' or '.join(map(str, dimensions))} dimensions, not {out.ndim}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out must be writable")
    if not out.flags.aligned:
        raise ValueError("out must be aligned")


# The header's default bits_per_pixel by the image dtype's item size;
# anything wider than 4 bytes is stored as int32.
_STORED_BITS: Final = {1: 8, 2: 16, 4: 32, 8: 32}


def _as_encodable(image: object) -> tuple[np.ndarray[Any, np.dtype[np.integer[Any]]], int]:
    """The image as a C-contiguous array of a type the encoder reads as it is
    (itself when it is one), and the bits per pixel its dtype suggests."""
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image must be a numpy.ndarray, not {type(image).__name__}")
    _check_integers(image, "image")
    if image.ndim != 2:
        raise ValueError(f"image must have 2 dimensions (height, width), not {image.ndim}")
    _check_image_size(image.shape, "image")
    _check_int32_values(image, "image")
    stored_bits = _STORED_BITS[image.dtype.itemsize]
    if image.dtype.itemsize < 4 or image.dtype == np.int32:
        # In native byte order, which is what the encoder reads.
        return np.ascontiguousarray(image, dtype=image.dtype.newbyteorder("=")), stored_bits
    return np.ascontiguousarray(image, dtype=np.int32), stored_bits


def _check_integers(array: np.ndarray[Any, Any], what: str) -> None:
    if array.dtype.kind not in "iu":
        raise TypeError(f"{what} must hold integers, not {array.dtype}")


def _check_image_size(shape: tuple[int, ...], what: str) -> None:
    """Refuses an image shape, (height, width), that holds no pixel or more than a file can."""
    pixels = shape[-2] * shape[-1]
    if pixels == 0:
        raise ValueError(f"{what} of shape {shape} is empty")
    if pixels > _INT32_MAX:
        raise ValueError(f"{what} of shape {shape} exceeds {_INT32_MAX} pixels")


def _check_int32_values(array: np.ndarray[Any, Any], what: str) -> None:
    if array.dtype.itemsize > 4 or array.dtype == np.uint32:
        low, high = int(array.min()), int(array.max())
        if low < _INT32_MIN or high > _INT32_MAX:
            raise ValueError(f"{what} values from {low} to {high} do not fit int32")


def _int32_field(name: str, value: int) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not _INT32_MIN <= number <= _INT32_MAX:
        raise ValueError(f"{name} {number} does not fit a signed 32-bit field")
    return number


def _prefix(prefix: bytes) -> int:
    """The prefix as _core takes it: its 8 bytes as one little-endian integer."""
    try:
        data = memoryview(prefix).tobytes()
    except TypeError:
        raise TypeError(f"prefix must be bytes, not {type(prefix).__name__}") from None
    if len(data) != 8:
        raise ValueError(f"prefix must be 8 bytes, not {len(data)}")
    return int.from_bytes(data, "little")


# Last: they are built on the functions above.
from ._stack import imread_stack, imwrite_stack  # noqa: E402
