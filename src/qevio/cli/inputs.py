"""The command's inputs and outputs by name: folders made into their files, "-" for
standard input and output, URLs (s3://, http://, ...), read whole through fsspec, and files
that can be read once (FIFOs, devices, pipes named by /dev/fd/N), opened once."""

from __future__ import annotations

import glob
import io
import os
import sys
import threading
from collections.abc import Iterable
from typing import Any

from qevio import _core, _remote, _sources
from qevio._header import Header, read_header
from qevio._names import folder_files
from qevio._reading import imread

# The name that stands for standard input, or for standard output as -o.
STANDARD = "-"

_stdin_lock = threading.Lock()
_stdin_data: bytes | None = None


def expand_inputs(
    names: Iterable[str], suffixes: tuple[str, ...], recursive: bool, found_in: dict[str, str] | None = None
) -> list[str]:
    """The files named, with each glob pattern that names no file replaced by its matches
    (sorted), as the shell would have, and each folder by its files whose names end in one of
    suffixes (sorted; with recursive, those in its subfolders too), each of which found_in maps
    to that folder. A folder that holds none stays, for its job to fail with
    check_not_empty_folder; so does a pattern that matches nothing."""
    files: list[str] = []
    for name in names:
        if _remote.is_url(name):
            files.extend(_url_folder(name, suffixes) or [name])
            continue
        for match in _matches(name):
            found = folder_files(match, suffixes, recursive) if match != STANDARD and os.path.isdir(match) else []
            if found_in is not None:
                found_in.update(dict.fromkeys(found, match))
            files.extend(found or [match])
    return files


def _matches(name: str) -> list[str]:
    """The names a glob pattern stands for, as the Python API reads them: a name that is a file
    (or anything else that exists) is itself."""
    if name == STANDARD or os.path.lexists(name) or not glob.has_magic(name):
        return [name]
    return sorted(glob.glob(name)) or [name]


def _url_folder(url: str, suffixes: tuple[str, ...]) -> list[str]:
    """The objects in the folder on a store that url names, whose names end in one of suffixes;
    none for a URL of another kind, or one that cannot be listed, for its job to report."""
    if url.endswith(suffixes):
        return []
    try:
        return _remote.expand(url, _remote.Options(), suffixes)
    except OSError:
        return []


def check_not_empty_folder(path: str, suffixes: tuple[str, ...], recursive: bool) -> None:
    """Raises FileNotFoundError for a path that is a folder: expand_inputs left it, holding no file to read."""
    if path != STANDARD and os.path.isdir(path):
        where = "in this folder or below it" if recursive else "in this folder (-r also looks below it)"
        raise FileNotFoundError(f"no {' or '.join('*' + s for s in suffixes)} files {where}")


def read_once(path: str) -> bool:
    """Whether path is a file that can be read only once (qevio._sources.read_once), which the
    command opens once and never looks at beforehand; "-" is standard input's, kept apart."""
    return path != STANDARD and _sources.read_once(path)


Source = str | io.BytesIO | io.BufferedReader


def input_source(path: str) -> Source:
    """path itself; for "-", standard input's bytes (read once, at first use) as a new file
    object; for a URL, its object's bytes, fetched whole, as one; for a file that can be read
    once, the file opened, for its caller to read and close."""
    global _stdin_data
    if _remote.is_url(path):
        return io.BytesIO(_remote.fetch(path, _remote.Options()))
    if read_once(path):
        return open(path, "rb")
    if path != STANDARD:
        return path
    with _stdin_lock:
        if _stdin_data is None:
            _stdin_data = sys.stdin.buffer.read()
    return io.BytesIO(_stdin_data)


def read_bytes(path: str) -> bytes:
    """The whole of the file that path names, or of standard input for "-"."""
    source = input_source(path)
    if isinstance(source, io.BytesIO):
        return source.getvalue()
    with source if isinstance(source, io.BufferedReader) else open(source, "rb") as file:
        return file.read()


def read_qev(path: str) -> tuple[Any, Header]:
    """The pixels and the header of the qev file that path names, each file read once: a
    regular file by name, anything else as a stream whose header is kept as it goes by."""
    source = input_source(path)
    if isinstance(source, str):
        header = read_header(source)
        return imread(source), header
    with source:
        recording = _HeaderRecording(source)
        image = imread(recording)
        return image, read_header(io.BytesIO(recording.head))


class _HeaderRecording:
    """A binary stream read through readinto that keeps the bytes of the header that go by."""

    def __init__(self, stream: io.BytesIO | io.BufferedReader) -> None:
        self.stream = stream
        self.name = getattr(stream, "name", None)  # for the notes of its errors
        self.head = bytearray()

    def readinto(self, buffer: Any) -> int | None:
        count = self.stream.readinto(buffer)
        wanted = _core.HEADER_BYTES - len(self.head)
        if count and wanted > 0:
            self.head += memoryview(buffer).cast("B")[: min(count, wanted)]
        return count


def is_url(name: str) -> bool:
    """Whether name is a URL, whose object is read and written whole and has no local folder."""
    return _remote.is_url(name)


def shown(name: str) -> str:
    """name as the command prints it: a URL without the user and password it may hold."""
    return _remote.display(name) if _remote.is_url(name) else name


def head_of(source: Source, size: int = 8) -> bytes:
    """The first size bytes of source, which a stream gives up: read_image keeps them."""
    if isinstance(source, io.BytesIO):
        return source.getvalue()[:size]
    if isinstance(source, io.BufferedReader):
        return source.read(size)
    with open(source, "rb") as file:
        return file.read(size)
