"""The header's fields, read alone."""

from __future__ import annotations

import dataclasses
import io

from . import _core, _remote
from ._sources import Name, ReadableFile, StorageOptions, Stream, Url, on_path, on_stream, position, source_of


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
    source = source_of(file, storage_options, "read_header", "readinto", "read")
    if isinstance(source, Url):
        head = io.BytesIO(_remote.fetch_header(source.url, _remote.Options(storage_options)))
        return Header(**on_stream(head, 0, lambda: _core.header_stream(head, _remote.display(source.url))))
    if isinstance(source, Name):
        return Header(**on_path(source, lambda: _core.header_path(source.system, source.shown)))
    assert isinstance(source, Stream)
    stream = source.file
    start = position(stream)
    try:
        return Header(**on_stream(stream, start, lambda: _core.header_stream(stream, source.name)))
    finally:
        if start is not None:
            stream.seek(start)
