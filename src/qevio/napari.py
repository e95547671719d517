"""The napari reader of image files, declared to napari through qevio/napari.yaml.

Needs the ``napari`` extra (``pip install npe2 'dask[array]'``). One file opens
as one image layer holding its pixels; a folder, or several files opened
together, opens as one lazy stack of frames (``qevio.dask.imread``) whose
first axis napari shows as a slider. URLs (``s3://...``, ``https://...``)
open the same way with the ``remote`` extra (fsspec) and the store's filesystem
package, with the credentials the store's client finds in the environment or
the URL holds; a URL whose path does not end in ``.qev`` is taken for a
folder. A layer's name and metadata show no user, password or signature of a
URL.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from typing import Any

from qevio import _core, _remote
from qevio._header import read_header
from qevio._reading import imread

__all__ = ["get_reader", "read"]

PathOrPaths = str | Sequence[str]
LayerData = tuple[Any, dict[str, Any], str]


def _as_list(path: PathOrPaths) -> list[str]:
    return [os.fspath(path)] if isinstance(path, (str, os.PathLike)) else [os.fspath(p) for p in path]


def get_reader(path: PathOrPaths) -> Callable[[PathOrPaths], list[LayerData]] | None:
    """napari's reader hook: the function that reads path, or None when path is not ours.

    Parameters
    ----------
    path : str or sequence of str
        What napari was asked to open. Ours are one or more ``.qev`` files,
        or one folder holding some.

    Returns
    -------
    callable or None
        `read`, or None for anything else, which napari then offers to other
        readers.

    Raises
    ------
    OSError
        A folder that cannot be listed.

    Examples
    --------
    >>> import qevio.napari
    >>> qevio.napari.get_reader("frame.qev") is qevio.napari.read
    True
    >>> qevio.napari.get_reader("notes.txt") is None
    True
    """
    paths = _as_list(path)
    if paths and all(_remote.is_url(p) for p in paths):
        return _url_reader(paths)
    if len(paths) == 1 and os.path.isdir(paths[0]):
        return read if any(name.endswith(".qev") for name in os.listdir(paths[0])) else None
    if paths and all(p.endswith(".qev") and not os.path.isdir(p) for p in paths):
        return read
    return None


def _url_reader(urls: list[str]) -> Callable[[PathOrPaths], list[LayerData]] | None:
    """read for .qev objects, or for one folder on a store that holds some; None otherwise."""
    if all(_remote.basename(url).endswith(".qev") for url in urls):
        return read
    if len(urls) == 1:
        from qevio import dask as qevio_dask

        try:
            qevio_dask.expand_paths(urls[0])
        except (OSError, ValueError):
            return None
        return read
    return None


def _is_dir(path: str) -> bool:
    """Whether path is a folder: on a store, a name that does not end in .qev."""
    return not _remote.basename(path).endswith(".qev") if _remote.is_url(path) else os.path.isdir(path)


def _name(path: str) -> str:
    """The layer's name for a file or folder: its last part, which for a URL is that of its path
    (its host's name when it has none), never its user, password or query."""
    return _remote.basename(path) if _remote.is_url(path) else os.path.basename(os.path.normpath(path))


def read(path: PathOrPaths) -> list[LayerData]:
    """One image layer: a file's pixels, or a lazy stack of a folder's files or of several files.

    Parameters
    ----------
    path : str or sequence of str
        One file, one folder, or several files.

    Returns
    -------
    list of tuple
        One layer, ``(data, attributes, "image")``: ``data`` is the int32
        array of one file or a Dask stack (`qevio.dask.imread`) of several,
        named after the file or its folder, grey, with the header's fields
        in its metadata.

    Raises
    ------
    EOFError, ValueError, MemoryError, OSError
        What `qevio.imread` raises for the file (for a stack, when a frame
        is shown), with a note naming it.

    Examples
    --------
    >>> import qevio.napari
    >>> [(data, attributes, kind)] = qevio.napari.read("frame.qev")
    >>> data.shape, attributes["name"], kind
    ((48, 64), 'frame.qev', 'image')
    >>> attributes["metadata"]["header"]["bits_per_pixel"]
    16
    """
    paths = _as_list(path)
    data: Any  # an array, or a Dask array
    if len(paths) == 1 and not _is_dir(paths[0]):
        data = imread(paths[0])
        first, name = paths[0], _name(paths[0])
    else:
        from qevio import dask as qevio_dask

        if len(paths) == 1:
            name = _name(paths[0])
            paths = qevio_dask.expand_paths(paths[0])
        elif _remote.is_url(paths[0]):
            name = _remote.basename(_remote.parent(paths[0]))
        else:
            name = os.path.basename(os.path.dirname(os.path.abspath(paths[0])))
        data = qevio_dask.imread(paths)
        first = paths[0]
    header = read_header(first)
    shown = [_remote.display(p) if _remote.is_url(p) else p for p in paths]
    metadata = {"header": {field: getattr(header, field) for field in _core.HEADER_FIELDS}, "paths": shown}
    # rgb=False: an image 3 or 4 pixels wide would otherwise be taken for colour channels.
    return [(data, {"name": name, "rgb": False, "metadata": metadata}, "image")]
