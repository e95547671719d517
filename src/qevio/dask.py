"""Many image files as one lazy Dask array: a stack of frames, one chunk per file.

    import qevio.dask

    frames = qevio.dask.imread("runs/0042/*.qev")  # or a directory, or a list of paths
    frames.shape                                   # (files, height, width), int32
    frames.mean(axis=0).compute()                  # the files are read only now, in parallel

    frames = qevio.dask.imread("s3://bucket/runs/0042/", storage_options={"anon": True})

Needs the ``dask`` extra (``pip install 'libqev[dask]'``). On a
``dask.distributed`` cluster the workers need only libqev installed: the tasks
refer to functions of this module by name, so nothing is uploaded. With URLs
(``libqev[remote]`` and the store's own filesystem package, such as s3fs),
each task holds a file's URL and the storage options, and the worker that
runs it reads the object straight from the store.
"""

from __future__ import annotations

import glob
import os
import pathlib
from collections.abc import Iterable
from typing import Any

import dask.array as da
import numpy as np
from dask.base import tokenize

import qevio
from qevio import _remote

__all__ = ["expand_paths", "imread", "read_frame"]

Files = str | os.PathLike[str] | Iterable[str | os.PathLike[str]]


def expand_paths(files: Files, *, storage_options: qevio.StorageOptions | None = None) -> list[str]:
    """The files a stack reads, in its order.

    A directory stands for its ``*.qev`` files, sorted by name; a name that is
    not an existing file is a glob pattern, whose matches are sorted; a list
    keeps its own order. Nothing to read is a FileNotFoundError. A URL is
    listed on its store the same way (a folder, an object or a glob), and
    its files come back as URLs.
    """
    if _remote.is_url(files):
        return _expand_url(str(files), _remote.Options(storage_options))
    if isinstance(files, (str, os.PathLike)):
        text = os.fspath(files)
        if os.path.isdir(text):
            paths = sorted(str(p) for p in pathlib.Path(text).glob("*.qev") if p.is_file())
        elif os.path.isfile(text):
            paths = [text]  # a name holding glob characters, such as "[1].qev"
        else:
            paths = sorted(glob.glob(text))
        if not paths:
            raise FileNotFoundError(f"no image files found at {text!r}")
        return paths
    paths = [os.fspath(p) for p in files]
    if not paths:
        raise FileNotFoundError("no image files given")
    return paths


def _expand_url(url: str, options: _remote.Options) -> list[str]:
    fs, path = _remote.filesystem(url, options)
    with _remote.translated(url, options):
        if fs.isdir(path):
            found = fs.glob(path.rstrip("/") + "/*.qev")
        elif fs.isfile(path):
            found = [path]  # a name holding glob characters, such as "[1].qev"
        else:
            found = fs.glob(path)
    paths = sorted(p for p in found if not fs.isdir(p)) if len(found) != 1 else list(found)
    if not paths:
        raise FileNotFoundError(f"no image files found at {_remote.display(url)!r}")
    return [fs.unstrip_protocol(p) for p in paths]


def _name_file(error: BaseException, path: str) -> None:
    """Adds a note naming path to error, unless the error names it already."""
    if isinstance(error, OSError) and error.filename is not None:
        return
    if not any(path in note for note in getattr(error, "__notes__", ())):
        error.add_note(f"while reading {path}")


def read_frame(path: str, shape: tuple[int, int], storage_options: qevio.StorageOptions | None = None) -> np.ndarray:
    """One file's pixels as a (1, height, width) block.

    The header is checked first, so a file of another size is refused before
    its pixels are read, with a ValueError that names it. A URL is fetched
    whole once, and its header checked in memory.
    """
    shown = _remote.display(path)
    try:
        if _remote.is_url(path):
            image = qevio.imread(path, storage_options=storage_options)
            found = image.shape
        else:
            found = qevio.read_header(path).shape
            if found == tuple(shape):
                image = qevio.imread(path)
                found = image.shape  # the file may have been replaced since its header was read
    except Exception as error:
        _name_file(error, shown)
        raise
    if found != tuple(shape):
        raise ValueError(
            f"{shown}: image is {found[0]} x {found[1]} pixels (height x width), "
            f"but the stack holds {shape[0]} x {shape[1]} images"
        )
    return image[np.newaxis]


def _read_block(paths: np.ndarray, shape: tuple[int, int], storage_options: _remote.Options | None = None) -> np.ndarray:
    return read_frame(paths[0], shape, storage_options)


def imread(files: Files, *, storage_options: qevio.StorageOptions | None = None) -> da.Array:
    """A lazy (files, height, width) int32 array of image files, one chunk per file.

    ``files`` is a directory (its ``*.qev`` files, sorted by name), a glob
    pattern (its matches, sorted) or a list of paths (in its order). Only the
    first file's header is read here: it fixes the frame size. Every file is
    read, and its size checked, when its chunk is computed; a file of another
    size, or a damaged one, fails that computation with an error naming it.

    URLs (``s3://bucket/run/*.qev``, a folder on a store, or a list of URLs)
    are listed on their store, with ``storage_options`` as fsspec takes them.
    Each task holds its file's URL and the options, never an open file, so
    the worker that computes it reads the object from the store; the graph's
    repr shows the options' keys alone, never their values.
    """
    paths = expand_paths(files, storage_options=storage_options)
    options = _remote.Options(storage_options) if storage_options is not None else None
    if _remote.is_url(paths[0]):
        shape = qevio.read_header(paths[0], storage_options=storage_options).shape
        # The store's version of each object goes into the name, so one rewritten since is not
        # served from a cache.
        token = tokenize(paths, shape, options, _versions(paths, _remote.Options(storage_options)))
        extra: tuple[Any, ...] = (options,) if options is not None else ()
    else:
        if options is not None:
            raise ValueError("storage_options are for URLs (s3://, http://, ...), not for local files")
        shape = qevio.read_header(paths[0]).shape
        # Modification times go into the name, so a file rewritten since is not served from a cache.
        token = tokenize(paths, shape, [os.stat(p).st_mtime_ns for p in paths])
        extra = ()
    names = np.empty(len(paths), dtype=object)
    names[:] = paths
    dask_array: Any = da  # its functions carry no types that calls can be checked against
    blocks = dask_array.from_array(names, chunks=1, name="qev-paths-" + token)
    frames: da.Array = dask_array.map_blocks(
        _read_block,
        blocks,
        shape,
        *extra,
        new_axis=[1, 2],
        chunks=((1,) * len(paths), (shape[0],), (shape[1],)),
        dtype=np.int32,
        meta=np.empty((0, 0, 0), dtype=np.int32),
        name="qev-imread-" + token,
    )
    return frames



def _versions(urls: list[str], options: _remote.Options) -> list[str]:
    """What each object's store says of its version (ETag, modification time, size)."""
    fs, _ = _remote.filesystem(urls[0], options)
    versions = []
    for url in urls:
        with _remote.translated(url, options):
            info = fs.info(fs._strip_protocol(url))
        versions.append(repr(sorted((k, str(v)) for k, v in info.items() if k in _VERSION_KEYS)))
    return versions


_VERSION_KEYS = {"ETag", "LastModified", "mtime", "size", "created", "last_modified", "etag", "generation"}
