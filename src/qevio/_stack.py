"""Runs of frames as one (frames, height, width) array: read from many files, and written to them."""

from __future__ import annotations

import functools
import os
from collections.abc import Mapping
from typing import Any, Final, TypeVar

import numpy as np

from . import _core, _remote
from ._header import read_header
from ._names import Files, stack_names
from ._reading import check_out, pixel_dtype, read
from ._sources import read_once, writes_in_place
from ._threads import Commit, in_parallel, processors, thread_count
from ._writing import check_image_size, check_int32_values, check_integers, imwrite, int32_field, prefix_number

_Stack = TypeVar("_Stack", bound=np.ndarray[Any, Any])

# What imwrite stores as it is given: the header's fields but the image's size, and the prefix.
_STORED_AS_GIVEN: Final = frozenset(_core.HEADER_FIELDS) - {"width", "height"} | {"prefix"}


def imread_stack(
    files: Files,
    *,
    out: _Stack | None = None,
    dtype: Any = None,
    threads: int | None = None,
    storage_options: Mapping[str, Any] | None = None,
) -> Any:
    """Reads a run of qev files of one size into one array of shape (frames, height, width).

    Parameters
    ----------
    files : str, os.PathLike or iterable of them
        A folder (its ``*.qev`` files, sorted by name), a glob pattern (its
        matches, sorted) or a list of file names (in its order); or the same
        as URLs (``s3://bucket/run/``, ``s3://bucket/run/*.qev``, a list of
        URLs), listed on their store.
    out : numpy.ndarray, optional
        A writable, C-contiguous array of shape (frames, height, width) and
        one of the dtypes ``imread`` takes, to read into instead of a new one.
    dtype : int32, uint16, int16 or uint8, optional
        The type of the pixels, as for ``imread``; with ``out``, ``out``'s.
    threads : int, optional
        How many threads read and decode, all files together: several files
        are read at once, and a file gets more than one thread only when
        there are fewer files than threads. By default, one per processor
        this process may run on.
    storage_options : dict, optional
        The options of the URLs' filesystem, as fsspec takes them (see
        ``imread``).

    Returns
    -------
    numpy.ndarray
        The frames in file order: a new array, or ``out``.

    Raises
    ------
    FileNotFoundError
        Nothing to read.
    ValueError
        A file whose image has another size than the first file's (or than
        ``out``'s frames), named in the message; ``out`` with another number
        of frames than there are files.
    EOFError, ValueError, MemoryError, OSError, OverflowError
        What ``imread`` raises for a file, with a note naming it.

    Notes
    -----
    Nothing is returned when a file fails; what ``out`` then holds is
    unspecified. A ``KeyboardInterrupt`` (Ctrl-C) stops the call at once: no
    further frame is begun, a frame being decoded is finished first, and a
    frame still waiting (on a FIFO's writer, say) never changes ``out``.

    Examples
    --------
    >>> qevio.imwrite_stack("run", np.zeros((3, 48, 64), dtype=np.uint16))
    ['run/frame00000.qev', 'run/frame00001.qev', 'run/frame00002.qev']
    >>> qevio.imread_stack("run", dtype=np.uint16).shape
    (3, 48, 64)
    """
    paths = stack_names(files, storage_options)
    budget = thread_count(threads) or processors()
    first = 0
    if out is not None:
        check_out(out, dtype, (3,))
        if out.shape[0] != len(paths):
            raise ValueError(f"out holds {out.shape[0]} frames, but there are {len(paths)} files")
        stack: Any = out
    elif read_once(paths[0]):
        # A FIFO or a device gives its header once: the first frame is read whole, and the
        # stack is made when its header tells the size.
        made: list[Any] = []

        def allocate(height: int, width: int) -> Any:
            made.append(np.empty((len(paths), height, width), dtype=pixel_dtype(dtype)))
            return made[0][0]

        read(paths[0], allocate, budget, storage_options)
        stack, first = made[0], 1
    else:
        height, width = read_header(paths[0], storage_options=storage_options).shape
        stack = np.empty((len(paths), height, width), dtype=pixel_dtype(dtype))
    rest = range(first, len(paths))
    if rest:
        readers = min(len(rest), budget)
        per_file = max(1, budget // readers)
        calls = [functools.partial(read_frame, paths[i], stack[i], per_file, storage_options) for i in rest]
        in_parallel(readers, calls)
    return stack


def read_frame(
    path: str,
    frame: np.ndarray[Any, Any],
    threads: int,
    storage_options: Mapping[str, Any] | None = None,
    commit: Commit | None = None,
    *,
    rows: tuple[tuple[int, int], int] | None = None,
) -> None:
    """Reads the file at path into frame, an image of the stack: a file of another size is
    refused, naming it, once its header is read (a URL's object once it is fetched). commit()
    of in_parallel is called once the header is read, before the frame is written to, so that
    an interrupted stack's frame is decoded whole or left as it was. With rows,
    ((first, stop), height), frame holds rows [first, stop) of images of that height."""
    expected = frame.shape if rows is None else (rows[1], frame.shape[1])

    def allocate(height: int, width: int, image_height: int | None = None) -> np.ndarray[Any, Any]:
        # A band's read is told the image's height beside the band's.
        full_height = height if image_height is None else image_height
        if (full_height, width) != expected:
            raise ValueError(
                f"{_remote.display(path)}: image is {width} x {full_height} pixels, "
                f"but the stack holds {expected[1]} x {expected[0]} images"
            )
        if commit is not None:
            commit()
        return frame

    read(path, allocate, threads, storage_options, None if rows is None else slice(*rows[0]))


def imwrite_stack(
    folder: str | os.PathLike[str],
    stack: np.ndarray[Any, Any],
    *,
    pattern: str | None = None,
    threads: int | None = None,
    storage_options: Mapping[str, Any] | None = None,
    **fields: Any,
) -> list[str]:
    """Writes a (frames, height, width) integer array as numbered qev files in a folder.

    Parameters
    ----------
    folder : str or os.PathLike
        Where the files go; made, with its parents, when missing. A URL
        (``s3://bucket/run``) puts each frame as an object of its own under it.
    stack : numpy.ndarray
        Three dimensions, frames first, of any integer type ``imwrite`` takes.
    pattern : str, optional
        The name of frame ``i`` is ``pattern.format(i)``; by default
        ``frame00000.qev``, ``frame00001.qev``, ... (more digits when there
        are more frames), which sort in frame order.
    threads : int, optional
        How many threads write, all files together: several files at once,
        and each file's image encoded on a share of them when there are fewer
        files than threads. By default, one per processor.
    storage_options : dict, optional
        The options of a URL's filesystem, as fsspec takes them.
    **fields
        ``version``, ``bits_per_pixel``, ``bytes_per_pixel``, ``compressed``
        and ``prefix``, stored in every file as ``imwrite`` stores them.

    Returns
    -------
    list of str
        The names written, in frame order.

    Raises
    ------
    TypeError, ValueError
        What ``imwrite`` refuses, for the whole stack and before any file is
        written; a stack that is not 3-D or has no frames; a pattern that
        does not give each frame a name of its own.
    OSError
        A file that cannot be written, with a note naming it. Each file is
        written whole or not at all, as ``imwrite`` writes it; the frames
        written before the failure stay.

    Notes
    -----
    A ``KeyboardInterrupt`` (Ctrl-C) stops the call at once: no further
    file is begun and the files being written are finished whole first; a
    FIFO or device still waiting for its reader is left to its thread.

    Examples
    --------
    >>> stack = np.arange(2 * 48 * 64, dtype=np.int32).reshape(2, 48, 64)
    >>> names = qevio.imwrite_stack("out", stack, pattern="t{:03d}.qev")
    >>> names
    ['out/t000.qev', 'out/t001.qev']
    >>> np.array_equal(qevio.imread_stack(names), stack)
    True
    """
    if not isinstance(stack, np.ndarray):
        raise TypeError(f"stack must be a numpy.ndarray, not {type(stack).__name__}")
    if stack.ndim != 3:
        raise ValueError(f"stack must have 3 dimensions (frames, height, width), not {stack.ndim}")
    if stack.shape[0] == 0:
        raise ValueError(f"stack of shape {stack.shape} has no frames")
    _check_fields(stack, fields)
    if pattern is None:
        pattern = f"frame{{:0{max(5, len(str(stack.shape[0] - 1)))}d}}.qev"
    url = _remote.url_of(folder, storage_options)
    if url is not None:
        names = [f"{url.rstrip('/')}/{pattern.format(i)}" for i in range(stack.shape[0])]
    else:
        names = [os.path.join(os.fspath(folder), pattern.format(i)) for i in range(stack.shape[0])]
    if len(set(names)) != len(names):
        raise ValueError(f"pattern {pattern!r} gives several frames the same name")
    if url is None:
        os.makedirs(folder, exist_ok=True)
    budget = thread_count(threads) or processors()
    writers = min(len(names), budget)
    per_file = max(1, budget // writers)

    def write(i: int, commit: Commit) -> None:
        # A file is written whole once begun; a FIFO or a device, which waits for its reader,
        # is not waited for when the stack is interrupted.
        if not writes_in_place(names[i]):
            commit()
        try:
            imwrite(names[i], stack[i], threads=per_file, storage_options=storage_options, **fields)
        except Exception as error:
            if not isinstance(error, OSError) or error.filename is None:
                error.add_note(f"while writing {_remote.display(names[i])!r}")
            raise

    in_parallel(writers, [functools.partial(write, i) for i in range(len(names))])
    return names


def _check_fields(stack: np.ndarray[Any, Any], fields: dict[str, Any]) -> None:
    """Refuses what imwrite would refuse of any frame, before the first is written."""
    unknown = set(fields) - _STORED_AS_GIVEN
    if unknown:
        raise TypeError(f"imwrite_stack() got unexpected keyword arguments: {', '.join(sorted(unknown))}")
    for name, value in fields.items():
        if name == "prefix":
            prefix_number(value)
        elif value is not None or name not in ("bits_per_pixel", "bytes_per_pixel"):
            int32_field(name, value)
    check_integers(stack, "stack")
    check_image_size(stack.shape, "stack")
    check_int32_values(stack, "stack")
