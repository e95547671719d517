"""Where a file is: a URL, a name, a descriptor or a stream, told apart once for every call.

The lowest layer of the package beside the modules it builds on (``_core``,
``_remote``, ``_kinds``): every read and write asks ``source_of`` what it was
given, and reads through ``on_path`` and ``on_stream`` to get the notes that
name what a file that failed to read looks like.
"""

from __future__ import annotations

import dataclasses
import errno
import io
import os
import stat
from collections.abc import Buffer, Callable, Mapping
from typing import Any, Final, Protocol, TypeAlias, TypeVar

from . import _core, _remote
from ._kinds import HEAD_BYTES, format_article, kind_note, other_format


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


@dataclasses.dataclass(frozen=True, slots=True)
class Url:
    """A URL that fsspec opens."""

    url: str


@dataclasses.dataclass(frozen=True, slots=True)
class Name:
    """A local file name."""

    system: bytes
    """The name as the system takes it; _core refuses one with a NUL."""
    shown: str | bytes
    """The name as open() reports it."""


@dataclasses.dataclass(frozen=True, slots=True)
class Descriptor:
    """A file object open for writing on a regular file, by its descriptor (see regular_file_descriptor)."""

    fd: int


@dataclasses.dataclass(frozen=True, slots=True)
class Stream:
    """Any other binary file object."""

    file: Any

    @property
    def name(self) -> str | bytes | None:
        """The name the file object was opened under, for error notes."""
        return _name_of(self.file)


Source: TypeAlias = Url | Name | Descriptor | Stream


def source_of(
    file: object, storage_options: Mapping[str, Any] | None, function: str, *methods: str, descriptor: bool = False
) -> Source:
    """What file is, for function, which reads or writes through methods of a file object: a URL
    (storage_options are refused for anything else), a name, with descriptor a file object
    that its descriptor writes, or a file object that has one of methods."""
    url = _remote.url_of(file, storage_options)
    if url is not None:
        return Url(url)
    path = path_of(file)
    if path is not None:
        return Name(*path)
    if descriptor:
        fd = _regular_file_descriptor(file)
        if fd is not None:
            return Descriptor(fd)
    return Stream(_file_object(file, function, *methods))


_Pixels = TypeVar("_Pixels")


# What a damaged file raises; a file of another kind raises one of them too.
FILE_FAULTS: Final = (EOFError, ValueError, MemoryError)

# For bytes given where a file name is taken.
_BYTES_NOTE: Final = (
    "a bytes argument is taken as a file name; for the bytes of a file in memory use qevio.frombuffer()"
)


def on_path(path: Name, call: Callable[[], _Pixels]) -> _Pixels:
    """call(), which reads the file that path names, with notes on what went wrong added to its errors."""
    try:
        return call()
    except FILE_FAULTS as error:
        if isinstance(path.shown, bytes) and b"\0" in path.system:
            error.add_note(_BYTES_NOTE)  # the core refuses the NUL; the note says what was meant
            raise
        raise as_kind_error(error, lambda: _head_of_path(path.system)) from None
    except OSError as error:
        if error.errno == errno.ENAMETOOLONG and isinstance(path.shown, bytes):
            error.add_note(_BYTES_NOTE)
        raise


def on_stream(stream: object, start: int | None, call: Callable[[], _Pixels]) -> _Pixels:
    """call(), which reads stream from position start (None when it cannot seek), with a note on
    what the file looks like added to its errors."""
    try:
        return call()
    except FILE_FAULTS as error:
        if start is None:
            raise
        raise as_kind_error(error, lambda: _head_of_stream(stream, start)) from None


def as_kind_error(error: BaseException, head: Callable[[], bytes]) -> BaseException:
    """error, the reader's, said of a file whose first bytes head() gives, as it is to be raised.
    A file of another format, which its signature tells, is said to be that first: a ValueError
    "not a qev file: this looks like a PNG file", with error's message and notes as its notes.
    A file that no qev file can start as gets a note saying so. Nothing changes when its first
    bytes cannot be had again."""
    try:
        first = head()
    except Exception:  # the error being raised matters, not this one
        return error
    name = other_format(first)
    if name is not None:
        other = ValueError(f"not a qev file: this looks like {format_article(name)} {name} file")
        for note in getattr(error, "__notes__", ()):
            other.add_note(note)
        other.add_note(f"read as a qev file: {type(error).__name__}: {error}")
        return other
    note = kind_note(first)
    if note is not None:
        error.add_note(note)
    return error


def open_flags(*flags: str) -> int:
    """os.open's flags of those names that this system has, and O_BINARY where there is one
    (Windows, where a descriptor is otherwise in text mode). The POSIX ones that are missing
    (O_NONBLOCK, O_CLOEXEC, O_NOFOLLOW on Windows) count as 0: what they guard against has
    no counterpart there."""
    combined = 0
    for flag in (*flags, "O_BINARY"):
        combined |= getattr(os, flag, 0)
    return combined


def _head_of_path(system_name: bytes) -> bytes:
    # Only a regular file can be read a second time; a FIFO would wait for, or take, new bytes.
    # Opened without waiting, as a FIFO's open would wait for a writer.
    descriptor = os.open(system_name, open_flags("O_RDONLY", "O_NONBLOCK", "O_CLOEXEC"))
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


def position(stream: Any) -> int | None:
    """Where stream is, when it can seek back there; None otherwise."""
    try:
        if not stream.seekable():
            return None
        return int(stream.tell())
    except (AttributeError, OSError, ValueError):
        return None


def path_of(file: object) -> tuple[bytes, str | bytes] | None:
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


def read_once(path: str) -> bool:
    """Whether path names a local file that is neither regular nor a folder (a FIFO, a device,
    a pipe named by /dev/fd/N or /dev/stdin), whose bytes can be read only once."""
    if _remote.is_url(path):
        return False
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False  # for the read to report
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def writes_in_place(name: str | bytes | os.PathLike[Any]) -> bool:
    """Whether a name given to imwrite is written where it is (a FIFO, a
    device, a folder) rather than replaced by a new file."""
    path = path_of(name)
    return path is not None and _core.writes_in_place(path[0])


def write_file(name: str | bytes | os.PathLike[Any], contents: Buffer) -> None:
    """Writes bytes to a file by name as imwrite writes its files, for outputs
    of other formats."""
    path = path_of(name)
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
