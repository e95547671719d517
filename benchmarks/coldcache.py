"""Drops a file's pages from the page cache before a read that should come from the disk.

`evict(path)` needs no root: posix_fadvise(POSIX_FADV_DONTNEED) drops the clean
pages of one file, and fdatasync first makes the pages of a freshly written file
clean. The kernel may still keep pages (another process mapping the file, a
file system that ignores the advice, tmpfs, which has no disk to read back
from), so every eviction is checked with mincore and the caller is told how
many pages stayed. On a virtual machine the host may still hold the disk's
blocks in its own cache: "cold" here means out of this kernel's page cache.

    from benchmarks.coldcache import evict
    left = evict(path)      # an Eviction: left.complete, left.resident, left.pages
"""

from __future__ import annotations

import ctypes
import ctypes.util
import mmap
import os
from dataclasses import dataclass


@dataclass(frozen=True)
class Eviction:
    """What stayed in the page cache after an eviction.

    `resident` is None when the page cache could not be inspected, in which
    case nobody knows whether the following read was cold.
    """

    path: str
    pages: int
    resident: int | None

    @property
    def complete(self) -> bool:
        return self.resident == 0

    def describe(self) -> str:
        if self.resident is None:
            return f"{self.path}: page cache residency could not be checked"
        return f"{self.path}: {self.resident} of {self.pages} pages still cached"


def _load_libc():
    name = ctypes.util.find_library("c")
    if name is None:
        return None
    libc = ctypes.CDLL(name, use_errno=True)
    if not all(hasattr(libc, f) for f in ("mmap", "munmap", "mincore")):
        return None
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.munmap.restype = ctypes.c_int
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    libc.mincore.restype = ctypes.c_int
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_ubyte)]
    return libc


_libc = _load_libc()
_MAP_FAILED = ctypes.c_void_p(-1).value
CAN_EVICT = hasattr(os, "posix_fadvise") and hasattr(os, "POSIX_FADV_DONTNEED")
CAN_CHECK = _libc is not None


def resident_pages(path: str | os.PathLike) -> tuple[int, int] | None:
    """(pages in the page cache, pages of the file), or None where that cannot be seen.

    The file is mapped through libc rather than Python's mmap module, whose
    read-only maps give no address to pass to mincore. Mapping touches no page,
    so looking does not bring the file back in.
    """
    if _libc is None:
        return None
    page = mmap.PAGESIZE
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        if size == 0:
            return 0, 0
        count = (size + page - 1) // page
        address = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if address is None or address == _MAP_FAILED:
            return None
        try:
            status = (ctypes.c_ubyte * count)()
            if _libc.mincore(address, size, status) != 0:
                return None
            # Only the lowest bit of each entry says anything: the others are reserved.
            return sum(b & 1 for b in bytes(status)), count
        finally:
            _libc.munmap(address, size)
    finally:
        os.close(fd)


def evict(path: str | os.PathLike) -> Eviction:
    """Drops the file's pages from the page cache and reports what stayed."""
    fd = os.open(path, os.O_RDONLY)
    try:
        pages = (os.fstat(fd).st_size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
        if CAN_EVICT:
            # Dirty pages are not dropped, only written back.
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    seen = resident_pages(path)
    if seen is None:
        return Eviction(os.fspath(path), pages, None)
    return Eviction(os.fspath(path), seen[1], seen[0])


if __name__ == "__main__":
    import sys

    for name in sys.argv[1:]:
        before = resident_pages(name)
        result = evict(name)
        print(
            f"{name}: before {before[0] if before else '?'} of {result.pages} pages cached; "
            f"after {result.resident if result.resident is not None else '?'}"
        )
