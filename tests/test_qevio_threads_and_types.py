"""qevio on several threads and into narrow types, held against
libqev.qevreader, which decodes int32 on one thread.

Hypothesis makes images of every shape from a single pixel to some thousands
(enough for a few hundred pixels per thread), with pixels at the edges of
uint8, int16 and uint16 and differences of every stored width, and damages
some of them. Whatever dtype and thread count are asked for, the pixels must
be libqev's, or the first that does not fit must be refused with
OverflowError, or the file refused exactly as libqev refuses it. Both group
decoders are checked (LIBQEV_FORCE_SCALAR), from files, which threads share,
and from memory; file objects are read on one thread whatever is asked.
"""

from __future__ import annotations

import io
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

import libqev
import qevio
from qevfile import encode, with_code

DTYPES = [np.int32, np.uint16, np.int16, np.uint8]
THREADS = [None, 1, 2, 3, 4, 8]
# Value ranges that straddle each narrow type's edges by a little.
RANGES = {
    "uint8": (-2, 257),
    "int16": (-32770, 32769),
    "uint16": (-1, 65537),
    "12-bit": (0, 4095),
    "int32": (-(2**31), 2**31 - 1),
}


def walk(rng: np.random.Generator, shape: tuple[int, int], low: int, high: int, jumps: float) -> np.ndarray:
    """A random walk in [low, high] with jumps anywhere in it: mostly one-byte
    differences, some of every width."""
    count = shape[0] * shape[1]
    steps = rng.integers(-3, 4, count)
    values = np.clip(np.cumsum(steps) + (low + high) // 2, low, high)
    jump_at = rng.random(count) < jumps
    values[jump_at] = rng.integers(low, high, jump_at.sum(), endpoint=True)
    return values.reshape(shape)


@st.composite
def image_files(draw, damaged: bool = False):
    """(file bytes, image) of a random image; damaged ones have their image
    as it was before the damage."""
    height = draw(st.integers(1, 90))
    width = draw(st.integers(1, 130))
    low, high = RANGES[draw(st.sampled_from(sorted(RANGES)))]
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    image = walk(rng, (height, width), low, high, draw(st.sampled_from([0.0, 0.002, 0.05, 0.5])))
    data = encode(image, min_code=draw(st.sampled_from([0, 0, 1, 2])), trailing=draw(st.binary(max_size=5)))
    if damaged:
        differences = width * height - width - 1 if height >= 2 else 0
        damage = draw(st.sampled_from(["cut", "code 3", "flip"]))
        if damage == "cut":
            data = data[: draw(st.integers(0, len(data) - 1))]
        elif damage == "code 3" and differences > 0:
            data = with_code(data, draw(st.integers(0, differences - 1)), 3)
        else:
            data = bytearray(data)
            data[draw(st.integers(0, len(data) - 1))] ^= 1 << draw(st.integers(0, 7))
            data = bytes(data)
    return data, image


def expected_read(read):
    """What a read gives: its pixels as int64, or its refusal's type and message."""
    try:
        pixels = read()
    except (EOFError, ValueError, MemoryError, OverflowError) as error:
        return type(error).__name__, str(error)
    return "decoded", pixels


def reference(path):
    """libqev's pixels as (height, width) int64, or its refusal."""

    def read():
        header, pixels = libqev.qevreader(str(path))
        return pixels.astype(np.int64).reshape(header["height"], header["width"])

    return expected_read(read)


def as_dtype(expected, dtype):
    """What a read into dtype must give, from libqev's outcome: the same
    pixels, or OverflowError for the first that dtype cannot hold."""
    if expected[0] != "decoded":
        return expected
    pixels = expected[1]
    info = np.iinfo(dtype)
    misfits = np.flatnonzero((pixels < info.min) | (pixels > info.max))
    if misfits.size == 0:
        return expected
    k = int(misfits[0])
    width = pixels.shape[1]
    return (
        "OverflowError",
        f"pixel {k} (row {k // width}, column {k % width}) is "
        f"{pixels.flat[k]}, outside the range of {np.dtype(dtype).name}",
    )


def check_read(read, expected, dtype):
    got = expected_read(read)
    if expected[0] != "decoded":
        assert got == expected
        return
    assert got[0] == "decoded", got
    assert got[1].dtype == dtype and got[1].shape == expected[1].shape
    np.testing.assert_array_equal(got[1], expected[1])


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return tmp_path_factory.mktemp("threads-and-types")


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(file=image_files(), dtype=st.sampled_from(DTYPES), threads=st.sampled_from(THREADS))
def test_threads_and_types_agree_with_libqev(kernel, scratch, file, dtype, threads):
    data, _ = file
    note(f"dtype {np.dtype(dtype).name}, threads {threads}, file bytes: {data.hex()}")
    path = scratch / f"image-{kernel}.qev"
    path.write_bytes(data)
    expected = as_dtype(reference(path), dtype)
    check_read(lambda: qevio.imread(path, dtype=dtype, threads=threads), expected, dtype)
    check_read(lambda: qevio.frombuffer(data, dtype=dtype, threads=threads), expected, dtype)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(file=image_files(damaged=True), dtype=st.sampled_from(DTYPES), threads=st.sampled_from(THREADS))
def test_damaged_files_are_refused_as_libqev_refuses_them(kernel, scratch, file, dtype, threads):
    # Every fault of a file is found before a pixel is decoded, on any
    # number of threads: the refusal is libqev's, whatever the dtype.
    data, _ = file
    note(f"dtype {np.dtype(dtype).name}, threads {threads}, file bytes: {data.hex()}")
    path = scratch / f"damaged-{kernel}.qev"
    path.write_bytes(data)
    expected = as_dtype(reference(path), dtype)
    check_read(lambda: qevio.imread(path, dtype=dtype, threads=threads), expected, dtype)
    check_read(lambda: qevio.imread(io.BytesIO(data), dtype=dtype, threads=threads), expected, dtype)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(file=image_files(), dtype=st.sampled_from(DTYPES), threads=st.sampled_from(THREADS))
def test_out_of_each_dtype_is_filled_again_and_again(kernel, scratch, file, dtype, threads):
    # An array read into twice, first holding a pattern: every pixel written
    # each time, and its dtype taken from out.
    data, _ = file
    path = scratch / f"out-{kernel}.qev"
    path.write_bytes(data)
    expected = as_dtype(reference(path), dtype)
    if expected[0] != "decoded":
        return
    out = np.full(expected[1].shape, 0x5A, dtype)
    for _ in range(2):
        assert qevio.imread(path, out=out, threads=threads) is out
        np.testing.assert_array_equal(out, expected[1])
        out[...] = 0x33


# Outputs of several megabytes in memory already in use are streamed out of a
# window in the cache, and those in fresh memory written in place; each on a
# few threads, into every type that holds the image.
@pytest.mark.parametrize("dtype", DTYPES)
def test_large_images_into_new_and_reused_arrays(kernel, tmp_path, dtype):
    rng = np.random.default_rng(5)
    low, high = (0, 255) if dtype == np.uint8 else (0, 4095)
    image = walk(rng, (1100, 2048), low, high, 0.003).astype(np.int32)
    path = tmp_path / "large.qev"
    qevio.imwrite(path, image)
    for threads in (None, 1, 3, 8):
        fresh = qevio.imread(path, dtype=dtype, threads=threads)
        np.testing.assert_array_equal(fresh, image)
        reused = np.full(image.shape, 7, dtype)
        qevio.imread(path, out=reused, threads=threads)
        np.testing.assert_array_equal(reused, image)


def test_automatic_threads_on_an_image_large_enough_to_split(tmp_path):
    # 4 megapixels and more go to several threads by default, unless many
    # reads are under way at once; either way the pixels are the same.
    rng = np.random.default_rng(9)
    image = walk(rng, (2048, 2100), -70000, 70000, 0.01).astype(np.int32)
    path = tmp_path / "big.qev"
    qevio.imwrite(path, image)
    np.testing.assert_array_equal(qevio.imread(path), image)
    with ThreadPoolExecutor(max_workers=6) as pool:
        for got in pool.map(lambda threads: qevio.imread(path, threads=threads), [None, None, 2, 4, None, 8]):
            np.testing.assert_array_equal(got, image)


def test_overflow_names_the_first_misfit_and_the_file(tmp_path):
    image = np.full((300, 400), 100, np.int32)
    image[250, 7] = 70000
    image[120, 399] = -5  # the first, though the threads may meet the other first
    path = tmp_path / "misfit.qev"
    qevio.imwrite(path, image)
    message = re.escape("pixel 48399 (row 120, column 399) is -5, outside the range of uint16")
    for threads in (1, 4):
        with pytest.raises(OverflowError, match=f"^{message}") as raised:
            qevio.imread(path, dtype=np.uint16, threads=threads)
        assert raised.value.__notes__ == [f"while reading {str(path)!r}"]
    with pytest.raises(OverflowError, match=message):
        qevio.frombuffer(path.read_bytes(), dtype="uint16", threads=4)
    # int16 holds -5, not 70000.
    with pytest.raises(OverflowError, match=re.escape("pixel 100007 (row 250, column 7) is 70000, outside")):
        qevio.imread(path, dtype=np.int16, threads=3)


BAD_ARGUMENTS = {
    "threads 0": (dict(threads=0), ValueError, "threads must be at least 1, not 0"),
    "threads -2": (dict(threads=-2), ValueError, "threads must be at least 1, not -2"),
    "threads 1.5": (dict(threads=1.5), TypeError, "threads must be an int or None, not float"),
    "threads '4'": (dict(threads="4"), TypeError, "threads must be an int or None, not str"),
    "threads True": (dict(threads=True), TypeError, "threads must be an int or None, not bool"),
    "dtype float32": (
        dict(dtype=np.float32),
        TypeError,
        "dtype must be one of int32, uint16, int16 or uint8, not float32",
    ),
    "dtype int64": (dict(dtype="int64"), TypeError, "not int64"),
    "dtype big-endian uint16": (dict(dtype=">u2"), TypeError, "not >u2"),
    "dtype nonsense": (dict(dtype="pixels"), TypeError, "not 'pixels'"),
    "dtype against out": (
        dict(dtype=np.uint16, out=np.zeros((5, 7), np.int32)),
        TypeError,
        "out has dtype int32, but dtype uint16 was asked for",
    ),
}


@pytest.mark.parametrize("arguments, error, message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_unsuitable_dtype_and_threads_are_refused_before_reading(arguments, error, message, tmp_path):
    path = tmp_path / "never-read.qev"  # does not exist: the arguments fail first
    with pytest.raises(error, match=re.escape(message)):
        qevio.imread(path, **arguments)
    if "out" not in arguments:
        with pytest.raises(error, match=re.escape(message)):
            qevio.frombuffer(b"", **arguments)
