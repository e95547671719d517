"""qevio.imwrite on threads and from narrow dtypes: the same file whatever the
thread count and kernel, narrow images encoded where they are, and files that
stay valid while another thread changes the image being written."""

from __future__ import annotations

import threading
import time
import tracemalloc

import numpy as np
import pytest

import qevio

ENCODABLE = [np.uint8, np.int8, np.uint16, np.int16, np.int32]


def _photo_like(dtype, height, width, seed):
    """Smooth gradients with noise and a few hard edges, over the dtype's range."""
    info = np.iinfo(dtype)
    rng = np.random.default_rng(seed)
    rows, columns = np.mgrid[0:height, 0:width]
    span = min(int(info.max) - int(info.min), 2**20)
    values = int(info.min) + (rows * 7 + columns * 3) % span + rng.integers(0, 40, (height, width))
    values[rng.random((height, width)) < 0.01] = info.max
    values[rng.random((height, width)) < 0.01] = info.min
    return np.clip(values, info.min, info.max).astype(dtype)


@pytest.mark.parametrize("dtype", ENCODABLE, ids=[np.dtype(d).name for d in ENCODABLE])
def test_every_thread_count_writes_the_same_file(dtype, kernel, tmp_path):
    # Several of the encoder's chunks of 65536 differences, split among threads.
    image = _photo_like(dtype, 500, 700, seed=1)
    one = tmp_path / "one.qev"
    qevio.imwrite(one, image, threads=1)
    expected = one.read_bytes()
    np.testing.assert_array_equal(qevio.imread(one), image.astype(np.int32))
    for threads in [None, 2, 3, 4, 8]:
        name = tmp_path / f"{threads}.qev"
        qevio.imwrite(name, image, threads=threads)
        assert name.read_bytes() == expected, f"threads={threads}"


def test_narrow_images_are_encoded_without_a_widening_copy(tmp_path):
    # A widened copy of this image would take 24 MB; NumPy's allocations are
    # traced, the encoder's own scratch is not (and is far smaller).
    image = _photo_like(np.uint16, 2000, 3000, seed=2)
    tracemalloc.start()
    try:
        qevio.imwrite(tmp_path / "a.qev", image, threads=2)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < image.nbytes // 4
    np.testing.assert_array_equal(qevio.imread(tmp_path / "a.qev", dtype=np.uint16), image)


@pytest.mark.parametrize("threads", [1, 4])
def test_files_stay_valid_while_another_thread_changes_the_image(threads, kernel, tmp_path):
    image = _photo_like(np.int32, 1200, 1500, seed=3)
    stop = threading.Event()

    def change_pixels():
        rng = np.random.default_rng(4)
        # Values that move differences between stored widths.
        values = np.array([0, 100, 1000, 100_000, -(2**31)], np.int32)
        deadline = time.monotonic() + 60
        for _ in range(10_000_000):
            if stop.is_set() or time.monotonic() > deadline:
                return
            row = int(rng.integers(0, image.shape[0]))
            column = int(rng.integers(0, image.shape[1] - 64))
            image[row, column:column + 64] = rng.choice(values, 64)

    mutator = threading.Thread(target=change_pixels)
    mutator.start()
    try:
        names = [tmp_path / f"{k}.qev" for k in range(10)]
        for name in names:
            qevio.imwrite(name, image, threads=threads)
    finally:
        stop.set()
        mutator.join(60)
    for name in names:
        # Whole and consistent: every pixel decodes and nothing is left over.
        pixels = qevio.imread(name)
        assert pixels.shape == image.shape
        with open(name, "rb") as f:
            qevio.imread(f)
            assert f.read() == b"", name


@pytest.mark.parametrize("threads, error", [(0, ValueError), (-2, ValueError), (1.5, TypeError),
                                            ("2", TypeError), (True, TypeError)])
def test_unsuitable_thread_counts_are_refused_before_writing(threads, error, tmp_path):
    with pytest.raises(error, match="threads"):
        qevio.imwrite(tmp_path / "a.qev", np.zeros((4, 4), np.uint8), threads=threads)
    assert list(tmp_path.iterdir()) == []
