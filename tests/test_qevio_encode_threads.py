"""qevio.imwrite and imencode on threads and from narrow dtypes: the same file
whatever the thread count and kernel, into files or memory of one's own,
narrow images encoded where they are, and files that stay valid while another
thread changes the image being written."""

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


@pytest.mark.stress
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
            image[row, column : column + 64] = rng.choice(values, 64)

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


@pytest.mark.parametrize(
    "threads, error", [(0, ValueError), (-2, ValueError), (1.5, TypeError), ("2", TypeError), (True, TypeError)]
)
def test_unsuitable_thread_counts_are_refused_before_writing(threads, error, tmp_path):
    with pytest.raises(error, match="threads"):
        qevio.imwrite(tmp_path / "a.qev", np.zeros((4, 4), np.uint8), threads=threads)
    assert list(tmp_path.iterdir()) == []


def _out_of_size(kind):
    """Buffers for imencode's out, by their size against the file's and the bound's."""

    def make(file_size, bound):
        return {
            "none": None,
            "bytearray of the bound": bytearray(bound),
            "uint8 array of the bound": np.empty(bound, np.uint8),
            "int32 array holding the bound": np.empty(bound // 4 + 1, np.int32),
            "bytearray of the file's size": bytearray(file_size),
        }[kind]

    return make


IMENCODE_OUTS = [
    "none",
    "bytearray of the bound",
    "uint8 array of the bound",
    "int32 array holding the bound",
    "bytearray of the file's size",
]


@pytest.mark.parametrize("out", IMENCODE_OUTS)
@pytest.mark.parametrize("dtype", ENCODABLE, ids=[np.dtype(d).name for d in ENCODABLE])
def test_imencode_gives_the_bytes_imwrite_writes(dtype, out, tmp_path):
    image = _photo_like(dtype, 300, 500, seed=5)
    qevio.imwrite(tmp_path / "a.qev", image, version=3, prefix=b"12345678")
    expected = (tmp_path / "a.qev").read_bytes()
    buffer = _out_of_size(out)(len(expected), qevio.max_encoded_size(image.shape))
    for threads in [1, 4]:
        encoded = qevio.imencode(image, out=buffer, version=3, prefix=b"12345678", threads=threads)
        assert bytes(encoded) == expected
    if buffer is not None:
        assert encoded.obj is buffer or np.shares_memory(np.asarray(encoded), buffer)


@pytest.mark.parametrize(
    "out, error, match",
    [
        (lambda n: bytearray(n - 1), ValueError, "too few"),
        (lambda n: bytearray(40), ValueError, "too few"),
        (lambda n: bytes(n), BufferError, "not writable"),
        (lambda n: np.empty(2 * n, np.uint8)[::2], ValueError, "not C-contiguous"),
    ],
    ids=["one byte short", "header only", "read-only", "strided"],
)
def test_imencode_refuses_unsuitable_memory(out, error, match):
    image = _photo_like(np.uint16, 200, 300, seed=6)
    size = len(qevio.imencode(image))
    with pytest.raises(error, match=match):
        qevio.imencode(image, out=out(size), threads=4)


def test_max_encoded_size_is_the_size_of_a_file_of_four_byte_differences():
    # Every difference 2**30, which takes 4 bytes.
    height, width = 20, 30
    flat = [0] * (width + 1)
    for i in range(width + 1, height * width):
        flat.append((2**30 + flat[i - 1] + flat[i - width] - flat[i - width - 1]) % 2**32)
    image = np.array(flat, np.uint32).view(np.int32).reshape(height, width)
    assert len(qevio.imencode(image)) == qevio.max_encoded_size(image.shape)
    with pytest.raises(ValueError):
        qevio.max_encoded_size((0, 5))
