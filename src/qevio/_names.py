"""The files a stack of frames is read from: a folder, a glob pattern or a list, made into names.

Every reader of many files (``qevio.imread_stack``, ``qevio.dask.imread``,
the napari reader) goes through ``expand_paths``; the command's folder
arguments through ``folder_files``. URLs are listed on their store.
"""

from __future__ import annotations

import glob
import os
from collections.abc import Iterable, Mapping
from typing import Any

from . import _remote

Files = str | os.PathLike[str] | Iterable[str | os.PathLike[str]]


def folder_files(folder: str, suffixes: tuple[str, ...] = (".qev",), recursive: bool = False) -> list[str]:
    """The regular files in folder (and, if recursive, below it) whose names end in one of
    suffixes, sorted by their path inside folder, each joined to folder."""
    found = []
    for root, folders, names in os.walk(folder):
        if not recursive:
            folders.clear()
        else:
            folders.sort()
        for name in names:
            path = os.path.join(root, name)
            if name.endswith(suffixes) and os.path.isfile(path):
                found.append(path)
    return sorted(found, key=lambda p: os.path.relpath(p, folder).split(os.sep))


def expand_paths(files: Files, storage_options: Mapping[str, Any] | None = None) -> list[str]:
    """The files a stack reads, in its order, as absolute names.

    Names are made absolute here, so that they mean the same on another
    thread, process or machine whatever its working folder.

    Parameters
    ----------
    files : str, os.PathLike or iterable of them
        A folder stands for its ``*.qev`` files, sorted by name; a name that
        is not an existing file is a glob pattern, whose matches are sorted;
        a list keeps its own order. A URL is listed on its store the same way
        (a folder, an object or a glob), and its objects come back as URLs.
    storage_options : dict, optional
        Options for the store of a URL, as fsspec takes them.

    Returns
    -------
    list of str
        The absolute names, or URLs.

    Raises
    ------
    FileNotFoundError
        Nothing to read: an empty folder, a pattern that matches nothing or
        an empty list.

    Examples
    --------
    >>> import os
    >>> import qevio.dask
    >>> qevio.dask.expand_paths("*.qev") == [os.path.abspath("frame.qev")]
    True
    """
    return [p if _remote.is_url(p) else os.path.abspath(p) for p in stack_names(files, storage_options)]


def stack_names(files: Files, storage_options: Mapping[str, Any] | None = None) -> list[str]:
    """The files a stack reads, in its order, as expand_paths finds them but named as they were
    given: relative to the working folder when the names or the pattern given are, as this
    process reads them and as its messages show them."""
    if _remote.is_url(files):
        assert isinstance(files, str)
        return _remote.expand(files, _remote.Options(storage_options))
    if not isinstance(files, (str, os.PathLike)):
        files = [os.fspath(p) for p in files]  # once, for an iterator
        if storage_options is not None and not all(_remote.is_url(p) for p in files):
            raise ValueError("storage_options are for URLs (s3://, http://, ...), not for local files")
    elif storage_options is not None:
        raise ValueError("storage_options are for URLs (s3://, http://, ...), not for local files")
    if isinstance(files, (str, os.PathLike)):
        text = os.fspath(files)
        if os.path.isdir(text):
            paths = folder_files(text)
        elif os.path.isfile(text):
            paths = [text]  # a name holding glob characters, such as "[1].qev"
        else:
            paths = sorted(glob.glob(text))
        if not paths:
            raise FileNotFoundError(f"no image files found at {text!r}")
    else:
        paths = [os.fspath(p) for p in files]
        if not paths:
            raise FileNotFoundError("no image files given")
    return paths
