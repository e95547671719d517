"""Images read into NumPy arrays: from a file, a URL, a stream or memory."""

from __future__ import annotations

from collections.abc import Buffer, Callable
from typing import Any, Final, TypeAlias, TypeVar, overload

import numpy as np

from . import _core, _remote
from ._kinds import HEAD_BYTES
from ._sources import (
    FILE_FAULTS,
    Name,
    ReadableFile,
    StorageOptions,
    Stream,
    Url,
    as_kind_error,
    on_path,
    on_stream,
    position,
    source_of,
)
from ._threads import thread_count

Image: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.int32]]
"""The pixels of an image: shape (height, width), int32, row-major."""

_Pixel: TypeAlias = np.int32 | np.uint16 | np.int16 | np.uint8
_Out = TypeVar("_Out", bound=np.ndarray[Any, np.dtype[_Pixel]])
_Narrow = TypeVar("_Narrow", np.int32, np.uint16, np.int16, np.uint8)

# The types pixels are decoded into; every pixel fits int32.
_DTYPES: Final = tuple(np.dtype(t) for t in (np.int32, np.uint16, np.int16, np.uint8))
_DTYPE_NAMES: Final = "int32, uint16, int16 or uint8"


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
        width code 3; a file of another format (PNG, TIFF, NPY, ...); or an
        ``out`` of another shape or layout, or a ``threads`` below 1.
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
        A URL, when fsspec is missing (the ``remote`` extra: ``pip install fsspec``).

    Notes
    -----
    The errors of a damaged file carry a note naming it, which tracebacks
    show after the message. A file of another format whose signature tells it
    raises ``ValueError`` ("not a qev file: this looks like a PNG file"), with
    the reader's own error as a note.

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
    count = thread_count(threads)
    band = _rows(rows)
    allocate = _new_image(pixel_dtype(dtype)) if out is None else _into(out, dtype)
    return read(file, allocate, count, storage_options, band)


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
    allocate, count, band = _new_image(pixel_dtype(dtype)), thread_count(threads), _rows(rows)
    try:
        return _core.read_buffer(buffer, allocate, count, band)
    except FILE_FAULTS as error:
        raise as_kind_error(error, lambda: memoryview(buffer).cast("B")[:HEAD_BYTES].tobytes()) from None


_Pixels = TypeVar("_Pixels")


def read(
    file: ReadableFile,
    allocate: Callable[..., _Pixels],
    threads: int,
    storage_options: StorageOptions | None = None,
    rows: slice | None = None,
) -> _Pixels:
    """The image of file, or the band of rows (a slice of step 1) of it, into what
    allocate(height, width) gives, decoded on up to threads threads."""
    source = source_of(file, storage_options, "imread", "readinto", "read")
    if isinstance(source, Url) and rows is not None:
        # Only the byte ranges the band needs, asked for as the decoder goes.
        return _remote.read_ranges(
            source.url,
            storage_options,
            lambda read_at, size: _core.read_ranges(read_at, size, None, allocate, rows),
        )
    if isinstance(source, Url):
        # Fetched whole, then decoded on threads as from memory.
        def decode(data: bytes) -> _Pixels:
            try:
                return _core.read_buffer(data, allocate, threads)
            except FILE_FAULTS as error:
                raise as_kind_error(error, lambda: data[:HEAD_BYTES]) from None

        return _remote.read(source.url, storage_options, decode)
    if isinstance(source, Name):
        return on_path(source, lambda: _core.read_path(source.system, source.shown, allocate, threads, rows))
    # A stream is read in order, on the calling thread.
    assert isinstance(source, Stream)
    stream = source.file
    return on_stream(stream, position(stream), lambda: _core.read_stream(stream, source.name, allocate, rows))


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


def pixel_dtype(dtype: Any) -> np.dtype[Any]:
    """dtype as one of the types pixels are decoded into; None is int32."""
    if dtype is None:
        return _DTYPES[0]
    try:
        chosen: np.dtype[Any] = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be one of {_DTYPE_NAMES}, not {dtype!r}") from None
    if chosen not in _DTYPES or not chosen.isnative:
        raise TypeError(f"dtype must be one of {_DTYPE_NAMES}, not {chosen}")
    return chosen


def _new_image(dtype: np.dtype[Any]) -> Callable[..., np.ndarray[Any, Any]]:
    def allocate(height: int, width: int, image_height: int | None = None) -> np.ndarray[Any, Any]:
        return np.empty((height, width), dtype=dtype)

    return allocate


def _into(out: _Out, dtype: Any) -> Callable[..., _Out]:
    """Checks what can be checked of out before the file is read, and returns
    the allocator that checks its size against the image's."""
    check_out(out, dtype, (1, 2))

    def allocate(height: int, width: int, image_height: int | None = None) -> _Out:
        if out.shape not in ((height, width), (height * width,)):
            raise ValueError(
                f"out has shape {out.shape}, but the image is {width} x {height}: "
                f"out needs shape ({height}, {width}) or ({height * width},)"
            )
        return out

    return allocate


def check_out(out: object, dtype: Any, dimensions: tuple[int, ...]) -> None:
    """Refuses an out that pixels of dtype (None: out's own) cannot be decoded into, in one of
    the numbers of dimensions given."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy.ndarray, not {type(out).__name__}")
    if out.dtype not in _DTYPES or not out.dtype.isnative:
        raise TypeError(f"out must have dtype {_DTYPE_NAMES}, not {out.dtype}")
    if dtype is not None and pixel_dtype(dtype) != out.dtype:
        raise TypeError(f"out has dtype {out.dtype}, but dtype {pixel_dtype(dtype)} was asked for")
    if out.ndim not in dimensions:
        raise ValueError(f"out must have {' or '.join(map(str, dimensions))} dimensions, not {out.ndim}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out must be writable")
    if not out.flags.aligned:
        raise ValueError("out must be aligned")
