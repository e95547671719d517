"""The command's inputs and outputs by name: folders made into their files, "-" for
standard input and output, and URLs (s3://, http://, ...), read whole through fsspec."""

from __future__ import annotations

import glob
import io
import os
import sys
import threading
from collections.abc import Iterable

from qevio import _remote
from qevio._names import folder_files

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


def input_source(path: str) -> str | io.BytesIO:
    """path itself; for "-", standard input's bytes (read once, at first use) as a new file
    object; for a URL, its object's bytes, fetched whole, as one."""
    global _stdin_data
    if _remote.is_url(path):
        return io.BytesIO(_remote.fetch(path, _remote.Options()))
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
    with open(source, "rb") as file:
        return file.read()


def is_url(name: str) -> bool:
    """Whether name is a URL, whose object is read and written whole and has no local folder."""
    return _remote.is_url(name)


def shown(name: str) -> str:
    """name as the command prints it: a URL without the user and password it may hold."""
    return _remote.display(name) if _remote.is_url(name) else name


def head_of(source: str | io.BytesIO, size: int = 8) -> bytes:
    """The first size bytes of source."""
    if isinstance(source, io.BytesIO):
        return source.getvalue()[:size]
    with open(source, "rb") as file:
        return file.read(size)
