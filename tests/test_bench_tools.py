"""The benchmarks' own tools: a cold read must start from an empty page cache or
say that it did not, and a contender's check must refuse anything but the image."""

from __future__ import annotations

import os
import pathlib
import re

import numpy as np
import pytest

from benchmarks import coldcache, harness

PAGE = os.sysconf("SC_PAGE_SIZE")


def file_system_of(path: pathlib.Path) -> str:
    """The type of the mount holding `path`, from /proc/self/mounts."""
    best, kind = "", "unknown"
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            _, point, fs_type = line.split()[:3]
            point = point.replace("\\040", " ")
            if (str(path) + "/").startswith(point.rstrip("/") + "/") and len(point) > len(best):
                best, kind = point, fs_type
    return kind


needs_mincore = pytest.mark.skipif(
    not (coldcache.CAN_CHECK and coldcache.CAN_EVICT), reason="no mincore or posix_fadvise here"
)


@needs_mincore
def test_evict_empties_the_cache_of_a_freshly_written_file(tmp_path):
    if file_system_of(tmp_path) in ("tmpfs", "ramfs", "unknown"):
        pytest.skip(f"{tmp_path} is not on a disk")
    path = tmp_path / "fresh.bin"
    # Just written, so its pages are dirty: advice alone would leave them cached.
    path.write_bytes(os.urandom(64 * PAGE + 1))
    assert coldcache.resident_pages(path) == (65, 65)

    eviction = coldcache.evict(path)
    assert (eviction.complete, eviction.resident, eviction.pages) == (True, 0, 65)
    assert coldcache.resident_pages(path) == (0, 65)

    path.read_bytes()
    assert coldcache.resident_pages(path) == (65, 65)


@needs_mincore
def test_evict_reports_pages_it_could_not_drop():
    shm = pathlib.Path("/dev/shm")
    if not shm.is_dir() or file_system_of(shm) != "tmpfs":
        pytest.skip("no tmpfs at /dev/shm")
    path = shm / f"libqev-test-{os.getpid()}.bin"
    try:
        path.write_bytes(bytes(3 * PAGE))
        eviction = coldcache.evict(path)
    finally:
        path.unlink()
    assert not eviction.complete
    assert (eviction.resident, eviction.pages) == (3, 3)
    assert "3 of 3 pages still cached" in eviction.describe()


IMAGE = np.arange(12, dtype=np.int32).reshape(3, 4) * 1000
ONE_WRONG = IMAGE.copy()
ONE_WRONG[2, 1] += 1


@pytest.mark.parametrize(
    "result, dtype, error",
    [
        (IMAGE, np.int32, None),
        (IMAGE.ravel(), np.int32, None),
        (IMAGE.astype(np.uint16), np.uint16, None),
        (IMAGE.astype(np.uint16), np.int32, "dtype uint16"),
        (IMAGE.astype(np.int64), np.int32, "dtype int64"),
        (IMAGE.reshape(4, 3), np.int32, "shape (4, 3)"),
        (IMAGE.ravel()[:-1], np.int32, "shape (11,)"),
        (ONE_WRONG, np.int32, "1 pixels differ, the first at flat index 9"),
        (ONE_WRONG.ravel(), np.int32, "the first at flat index 9"),
    ],
)
def test_same_pixels_accepts_the_image_only(result, dtype, error):
    check = harness.same_pixels(IMAGE, dtype)
    if error is None:
        check(result)
    else:
        with pytest.raises(harness.CheckFailed, match=re.escape(error)):
            check(result)


def test_same_pixels_refuses_values_wrapped_into_a_narrower_dtype():
    expected = IMAGE.copy()
    expected[1, 3] = 70000
    with pytest.raises(harness.CheckFailed, match=re.escape("1 pixels differ, the first at flat index 7")):
        harness.same_pixels(expected, np.uint16)(expected.astype(np.uint16))
