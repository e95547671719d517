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
``libqev.qevreader``; the file's name is added to them as a note. A file of
another format that its signature names (PNG, TIFF, NPY, ...) raises
``ValueError`` saying so first ("not a qev file: this looks like a PNG
file"), the reader's own error below it as a note; another file whose first
bytes no qev file can start with gets a note saying it does not look like
one. A pixel
that does not fit the ``dtype`` asked for raises ``OverflowError`` naming the
first such pixel. A file that cannot be opened, read or written raises the
``OSError`` subclass that ``open()`` raises, with ``filename`` set.

One image is decoded on several threads when ``threads`` asks for it, or, by
default, when it is large (4 megapixels and more) and few other reads are
under way in the process; see ``imread``.

Wherever a file name is taken, a URL that fsspec opens (``s3://``, ``gs://``,
``az://``, ``http(s)://``, ``memory://``, ...) may stand instead, with the
filesystem's options (credentials, endpoint, ...) in ``storage_options=``.
This needs the ``remote`` extra (``pip install fsspec``) and the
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

from typing import Final, TypeAlias

from . import _distribution, _reading, _sources
from ._header import Header, read_header
from ._reading import frombuffer, imread
from ._stack import imread_stack, imwrite_stack
from ._writing import imencode, imwrite, max_encoded_size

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

__version__: Final[str] = _distribution.VERSION

PathName: TypeAlias = _sources.PathName
"""A file name as open() takes it."""

ReadableFile: TypeAlias = _sources.ReadableFile
"""A file name, or a binary file object with readinto or read."""

WritableFile: TypeAlias = _sources.WritableFile
"""A file name, or a binary file object with write."""

StorageOptions: TypeAlias = _sources.StorageOptions
"""Options of a URL's filesystem (credentials, endpoint, ...), as fsspec takes them."""

Image: TypeAlias = _reading.Image
"""The pixels of an image: shape (height, width), int32, row-major."""

# The public names are documented, shown and pickled as the package's own, wherever they are defined.
for _public in (
    Header,
    frombuffer,
    imencode,
    imread,
    imread_stack,
    imwrite,
    imwrite_stack,
    max_encoded_size,
    read_header,
):
    _public.__module__ = __name__
del _public
