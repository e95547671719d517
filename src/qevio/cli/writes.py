"""Files written whole or not at all."""

from __future__ import annotations

import contextlib
import itertools
import os
from collections.abc import Callable

import qevio

_temporaries = itertools.count()


def write_whole(path: str, write: Callable[[str], None]) -> None:
    """Has write(name) write the file that path names under a new name beside it,
    and renames it into place once write has returned: path then holds a whole
    file, or what it held before, and a failure removes the new file.

    A symbolic link is followed, as open() would; a path that leads to a FIFO,
    a device or anything else that is no regular file is written directly.
    """
    if qevio._is_special(path):
        write(path)
        return
    target = os.path.realpath(path)
    folder, name = os.path.split(target)
    while True:
        # Ending in the output's own name, so that writers that go by its
        # suffix (tifffile's .ome.tif) see the same one.
        temporary = os.path.join(folder, f".tmp-{os.getpid()}-{next(_temporaries)}-{name}")
        try:
            os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            break
        except FileExistsError:
            continue
    try:
        write(temporary)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise

