"""Many image files as one lazy Dask array: a stack of frames, one chunk per file.

::

    import qevio.dask

    frames = qevio.dask.imread("runs/0042/*.qev")  # or a directory, or a list of paths
    frames.shape                                   # (files, height, width), int32
    frames.mean(axis=0).compute()                  # the files are read only now, in parallel

Needs the ``dask`` extra (``pip install 'libqev[dask]'``). On a
``dask.distributed`` cluster the workers need only libqev installed: the tasks
refer to functions of this module by name, so nothing is uploaded.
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

__all__ = ["expand_paths", "imread", "read_frame"]

Files = str | os.PathLike[str] | Iterable[str | os.PathLike[str]]


def expand_paths(files: Files) -> list[str]:
    """The files a stack reads, in its order.

    Parameters
    ----------
    files : str, os.PathLike or iterable of them
        A directory stands for its ``*.qev`` files, sorted by name; a name
        that is not an existing file is a glob pattern, whose matches are
        sorted; a list keeps its own order.

    Returns
    -------
    list of str
        The paths.

    Raises
    ------
    FileNotFoundError
        Nothing to read: an empty folder, a pattern that matches nothing or
        an empty list.

    Examples
    --------
    >>> import qevio.dask
    >>> qevio.dask.expand_paths("*.qev")
    ['frame.qev']
    """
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


def _name_file(error: BaseException, path: str) -> None:
    """Adds a note naming path to error, unless the error names it already."""
    if isinstance(error, OSError) and error.filename is not None:
        return
    if not any(path in note for note in getattr(error, "__notes__", ())):
        error.add_note(f"while reading {path}")


def read_frame(path: str, shape: tuple[int, int]) -> np.ndarray:
    """One file's pixels as a (1, height, width) block: the task of one chunk of `imread`.

    Parameters
    ----------
    path : str
        The file.
    shape : tuple of int
        (height, width) of every frame of the stack.

    Returns
    -------
    numpy.ndarray
        int32 pixels of shape (1, height, width).

    Raises
    ------
    ValueError
        The file holds an image of another size; its header is checked
        first, so it is refused before its pixels are read. The message names
        the file.
    EOFError, MemoryError, OverflowError, OSError
        What `qevio.imread` raises, with a note naming the file.

    Examples
    --------
    >>> import qevio.dask
    >>> qevio.dask.read_frame("frame.qev", (48, 64)).shape
    (1, 48, 64)
    """
    try:
        found = qevio.read_header(path).shape
        if found == tuple(shape):
            image = qevio.imread(path)
            found = image.shape  # the file may have been replaced since its header was read
    except Exception as error:
        _name_file(error, path)
        raise
    if found != tuple(shape):
        raise ValueError(
            f"{path}: image is {found[0]} x {found[1]} pixels (height x width), "
            f"but the stack holds {shape[0]} x {shape[1]} images"
        )
    return image[np.newaxis]


def _read_block(paths: np.ndarray, shape: tuple[int, int]) -> np.ndarray:
    return read_frame(paths[0], shape)


def imread(files: Files) -> da.Array:
    """A lazy (files, height, width) int32 array of image files, one chunk per file.

    Only the first file's header is read here: it fixes the frame size. Every
    file is read, and its size checked, when its chunk is computed.

    Parameters
    ----------
    files : str, os.PathLike or iterable of them
        A directory (its ``*.qev`` files, sorted by name), a glob pattern
        (its matches, sorted) or a list of paths (in its order); see
        `expand_paths`.

    Returns
    -------
    dask.array.Array
        int32, of shape (files, height, width), one chunk per file.

    Raises
    ------
    FileNotFoundError
        Nothing to read.
    EOFError, ValueError, OSError
        The first file's header cannot be read. Later files fail the
        computation of their chunk instead, with an error naming them: a
        file of another size with ValueError, a damaged one with the
        reader's own error.

    Examples
    --------
    >>> import qevio.dask
    >>> frames = qevio.dask.imread(["frame.qev", "frame.qev", "frame.qev"])
    >>> frames.shape, frames.dtype, frames.chunksize
    ((3, 48, 64), dtype('int32'), (1, 48, 64))
    >>> frames.mean(axis=0).compute()[1, 2]
    np.float64(66.0)
    """
    paths = expand_paths(files)
    shape = qevio.read_header(paths[0]).shape
    # Modification times go into the name, so a file rewritten since is not served from a cache.
    token = tokenize(paths, shape, [os.stat(p).st_mtime_ns for p in paths])
    names = np.empty(len(paths), dtype=object)
    names[:] = paths
    dask_array: Any = da  # its functions carry no types that calls can be checked against
    blocks = dask_array.from_array(names, chunks=1, name="qev-paths-" + token)
    frames: da.Array = dask_array.map_blocks(
        _read_block,
        blocks,
        shape,
        new_axis=[1, 2],
        chunks=((1,) * len(paths), (shape[0],), (shape[1],)),
        dtype=np.int32,
        meta=np.empty((0, 0, 0), dtype=np.int32),
        name="qev-imread-" + token,
    )
    return frames

