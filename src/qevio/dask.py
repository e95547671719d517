"""Many image files as one lazy Dask array: a stack of frames, a chunk per file or per few files,
or per band of rows of a large image.

::

    import qevio.dask

    frames = qevio.dask.imread("runs/0042/*.qev")  # or a directory, or a list of paths
    frames.shape                                   # (files, height, width), int32
    frames.mean(axis=0).compute()                  # the files are read only now, in parallel

    large = qevio.dask.imread("mosaic.qev", rows_per_chunk=1024)  # a chunk per band of 1024 rows
    large[0, 5000:6000].compute()                  # decodes the bands holding those rows alone

Needs the ``dask`` extra (``pip install 'dask[array,distributed]'``). On a
``dask.distributed`` cluster the workers need only libqev installed: the tasks
refer to functions of this module by name, so nothing is uploaded, and name
the files by absolute path, so they mean the same whatever a worker's working
directory. With URLs (the ``remote`` extra and the store's own filesystem
package, such as s3fs), each task holds its objects' URLs and the storage
options, never an open file, and the worker that runs it reads them straight
from the store:

    frames = qevio.dask.imread("s3://bucket/runs/0042/", storage_options={"anon": True})
"""

from __future__ import annotations

import os
from typing import Any

from qevio._distribution import install_hint

try:
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph
except ImportError as error:
    raise ImportError(f"qevio.dask needs Dask: {install_hint('dask')}", name=error.name) from error

import numpy as np

from qevio import _remote
from qevio._header import read_header
from qevio._names import Files, expand_paths
from qevio._reading import pixel_dtype
from qevio._sources import StorageOptions
from qevio._stack import read_frame
from qevio._threads import thread_count

__all__ = ["expand_paths", "imread", "read_frames"]


def read_frames(
    paths: list[str] | _remote.URLs,
    shape: tuple[int, int],
    dtype: str,
    threads: int | None,
    storage_options: _remote.Options | None = None,
    rows: tuple[int, int] | None = None,
) -> np.ndarray:
    """The files' pixels as one (len(paths), height, width) block: a chunk's task.

    Each file's header is checked before its pixels are read, so a file of
    another size is refused with a ValueError that names it; any other error
    gets a note naming the file here, on the worker, so that its log says
    which file failed.

    Parameters
    ----------
    paths : list of str
        The chunk's files.
    shape : tuple of int
        (height, width) of every frame of the stack.
    dtype : str
        The pixels' type as NumPy spells it ("<u2", or a name such as "uint16").
    threads : int or None
        How many threads decode each file, as for ``qevio.imread``.
    storage_options : dict, optional
        The options of the URLs' filesystem.
    rows : tuple of int, optional
        (first, stop): rows [first, stop) of each file alone, which must
        lie in a frame of ``shape``.

    Returns
    -------
    numpy.ndarray
        The pixels, of shape (len(paths), height, width), or
        (len(paths), stop - first, width) with ``rows``.

    Raises
    ------
    ValueError
        A file whose image has another size, named in the message.
    EOFError, ValueError, MemoryError, OverflowError, OSError
        What ``qevio.imread`` raises, with a note naming the file.

    Examples
    --------
    >>> import qevio.dask
    >>> qevio.dask.read_frames(["frame.qev", "frame.qev"], (48, 64), "uint16", None).shape
    (2, 48, 64)
    """
    band = None if rows is None else ((rows[0], rows[1]), shape[0])
    height = shape[0] if rows is None else rows[1] - rows[0]
    block = np.empty((len(paths), height, shape[1]), dtype=dtype)
    for path, frame in zip(paths, block):
        try:
            read_frame(path, frame, 0 if threads is None else threads, storage_options, rows=band)
        except Exception as error:
            _name_file(error, _remote.display(path))
            raise
    return block


def _name_file(error: BaseException, path: str) -> None:
    """Adds a note naming path to error, unless the error names it already."""
    if isinstance(error, OSError) and error.filename is not None:
        return
    if path in str(error) or any(path in note for note in getattr(error, "__notes__", ())):
        return
    error.add_note(f"while reading {path!r}")


def imread(
    files: Files,
    *,
    dtype: Any = None,
    threads: int | None = None,
    frames_per_chunk: int = 1,
    storage_options: StorageOptions | None = None,
    rows_per_chunk: int | None = None,
) -> da.Array:
    """A lazy (files, height, width) array of image files.

    Parameters
    ----------
    files : str, os.PathLike or iterable of them
        A directory (its ``*.qev`` files, sorted by name), a glob pattern
        (its matches, sorted) or a list of paths (in its order). They are
        made absolute here, against this process's working directory. Or
        the same as URLs (``s3://bucket/run/``, ``s3://bucket/run/*.qev``,
        a list of URLs), listed on their store.
    dtype : int32, uint16, int16 or uint8, optional
        The pixels' type, as for ``qevio.imread`` (int32 by default).
    threads : int, optional
        How many threads decode each file within a task, as for
        ``qevio.imread``; by default its automatic count.
    frames_per_chunk : int, optional
        How many files each chunk, and each task, reads (1 by default; the
        last chunk may hold fewer).
    storage_options : dict, optional
        The options of the URLs' filesystem, as fsspec takes them. Every
        task carries them to its worker; the graph's repr shows their keys
        alone, never their values.
    rows_per_chunk : int, optional
        How many rows of each image a chunk holds: each task then decodes
        its band of rows alone (``qevio.imread``'s ``rows``), summing the
        rows before it without keeping them and reading nothing after it,
        so one large image becomes many chunks that workers read side by
        side, and a slice of rows computes only the bands it touches. By
        default a chunk holds whole images.

    Returns
    -------
    dask.array.Array
        Only the first file's header is read here: it fixes the frame size.
        Every file is read, and its size checked, when its chunk is
        computed; a file of another size, or a damaged one, fails that
        computation with an error naming it.

    Raises
    ------
    FileNotFoundError
        Nothing to read.
    EOFError, ValueError, OSError
        The first file's header cannot be read. Later files fail the
        computation of their chunk instead.
    TypeError, ValueError
        A ``dtype``, ``threads`` or ``frames_per_chunk`` that does not suit.

    Examples
    --------
    >>> import qevio.dask
    >>> frames = qevio.dask.imread(["frame.qev"] * 4, dtype=np.uint16, frames_per_chunk=2)
    >>> frames.shape, frames.dtype, frames.chunksize
    ((4, 48, 64), dtype('uint16'), (2, 48, 64))
    >>> float(frames.mean(axis=0).compute()[1, 2])
    66.0

    One image in bands of 16 rows:

    >>> bands = qevio.dask.imread("frame.qev", rows_per_chunk=16)
    >>> bands.chunks[1]
    (16, 16, 16)
    >>> int(bands[0, 40:].sum().compute())
    1441536
    """
    paths = expand_paths(files, storage_options)
    chosen = pixel_dtype(dtype)
    count = None if threads is None else thread_count(threads)
    if isinstance(frames_per_chunk, bool) or not isinstance(frames_per_chunk, int) or frames_per_chunk < 1:
        raise ValueError(f"frames_per_chunk must be a positive int, not {frames_per_chunk!r}")
    if rows_per_chunk is not None and (
        isinstance(rows_per_chunk, bool) or not isinstance(rows_per_chunk, int) or rows_per_chunk < 1
    ):
        raise ValueError(f"rows_per_chunk must be a positive int or None, not {rows_per_chunk!r}")
    shape = read_header(paths[0], storage_options=storage_options).shape
    options = None if storage_options is None else _remote.Options(storage_options)
    # Modification times (on a store, its versions of the objects) go into the name, so a file
    # rewritten since is not served from a cache.
    if _remote.is_url(paths[0]):
        versions = _remote.versions(paths, _remote.Options(storage_options))
    else:
        versions = [str(os.stat(p).st_mtime_ns) for p in paths]
    token = tokenize(paths, shape, chosen.str, count, frames_per_chunk, rows_per_chunk, options, versions)
    name = "qev-imread-" + token
    groups = [paths[i : i + frames_per_chunk] for i in range(0, len(paths), frames_per_chunk)]
    # Each task holds its file names: they show in a worker's report of a failed task.
    # A URL's user and password stay in its task, for the worker to read with, but out of reprs.
    held: list[Any] = [_remote.URLs(group) if _remote.is_url(group[0]) else group for group in groups]
    step = shape[0] if rows_per_chunk is None else rows_per_chunk
    bands = [(first, min(first + step, shape[0])) for first in range(0, shape[0], step)]
    tasks: dict[Any, Any] = {
        (name, i, j, 0): (read_frames, group, shape, chosen.str, count, options)
        + (() if rows_per_chunk is None else (band,))
        for i, group in enumerate(held)
        for j, band in enumerate(bands)
    }
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=())
    chunks = (tuple(len(group) for group in groups), tuple(stop - first for first, stop in bands), (shape[1],))
    dask_array: Any = da  # its functions carry no types that calls can be checked against
    frames: da.Array = dask_array.Array(graph, name, chunks, dtype=chosen, meta=np.empty((0, 0, 0), dtype=chosen))
    return frames
