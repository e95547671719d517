"""Bands of rows (rows=): from every kind of input, into every output type, on
any number of threads, against the whole image read and sliced; slices as
Python takes them; what a band reads; damaged files, whose faults before a
band's end fail it as they fail a whole read and whose faults after it do not.
"""

import io
import os
import uuid

import fsspec
import numpy as np
import pytest

import qevio
from qevfile import encode, with_code

HEIGHT, WIDTH = 150, 203


def smooth(height=HEIGHT, width=WIDTH, seed=0) -> np.ndarray:
    """Values from 0 to 255 with differences of every width, so that every output type holds them."""
    rng = np.random.default_rng(seed)
    image = rng.integers(0, 256, size=(height, width))
    image[:, : width // 2] = np.cumsum(rng.integers(-1, 2, size=(height, width // 2)), axis=1) % 256
    return image.astype(np.int32)


IMAGE = smooth()
DATA = encode(IMAGE)

BANDS = [
    slice(0, 1),
    slice(-1, None),
    slice(None),
    slice(1, 2),
    slice(10, 37),
    slice(-50, None),
    slice(None, 15),
    slice(75, -3),
    slice(5, 5),
    slice(100, 1000),
    slice(-1000, 3),
    slice(40, 20),
]


class Unseekable(io.RawIOBase):
    """A stream with readinto alone, as a pipe or a socket gives."""

    def __init__(self, data: bytes) -> None:
        self._data = io.BytesIO(data)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        return self._data.readinto(buffer)


def reader_of(kind, data, tmp_path, request):
    """read(rows=..., **options) of data from one kind of input."""
    if kind in ("name", "path"):
        file = tmp_path / f"{uuid.uuid4().hex}.qev"
        file.write_bytes(data)
        name = str(file) if kind == "name" else file
        return lambda **options: qevio.imread(name, **options)
    if kind == "open file":
        file = tmp_path / f"{uuid.uuid4().hex}.qev"
        file.write_bytes(data)

        def from_open_file(**options):
            with open(file, "rb") as f:
                return qevio.imread(f, **options)

        return from_open_file
    if kind == "unseekable":
        return lambda **options: qevio.imread(Unseekable(data), **options)
    if kind == "bytes":
        return lambda **options: qevio.frombuffer(data, **options)
    if kind == "numpy buffer":
        return lambda **options: qevio.frombuffer(np.frombuffer(data, np.uint8), **options)
    if kind == "memory url":
        url = f"{request.getfixturevalue('memory')}/frame.qev"
        fsspec.filesystem("memory").pipe_file(url, data)
        return lambda **options: qevio.imread(url, **options)
    if kind == "http url":
        server = request.getfixturevalue("web")
        path = f"/{uuid.uuid4().hex}/frame.qev"
        server.objects[path] = data
        return lambda **options: qevio.imread(server.url + path, **options)
    raise AssertionError(kind)


KINDS = ["name", "path", "open file", "unseekable", "bytes", "numpy buffer", "memory url", "http url"]


# Threads split the reads of names and memory alone; a URL's ranges, which take a request each,
# are read once per type.
TABLE = [
    (kind, dtype, threads)
    for kind in KINDS
    for dtype in (np.int32, np.uint16, np.int16, np.uint8)
    for threads in ((1, 3, None) if "url" not in kind else (None,))
]


@pytest.mark.parametrize("kind, dtype, threads", TABLE)
def test_bands_equal_the_whole_image_sliced(kind, dtype, threads, kernel, tmp_path, request):
    read = reader_of(kind, DATA, tmp_path, request)
    for rows in BANDS:
        band = read(rows=rows, dtype=dtype, threads=threads)
        assert band.dtype == dtype
        np.testing.assert_array_equal(band, IMAGE[rows], err_msg=f"rows {rows}")


def test_a_band_into_out_of_its_shape(tmp_path):
    file = tmp_path / "frame.qev"
    file.write_bytes(DATA)
    out = np.zeros((2, 20, WIDTH), np.uint16)
    assert qevio.imread(file, rows=slice(-20, None), out=out[1]) is not None
    np.testing.assert_array_equal(out[1], IMAGE[-20:])
    flat = np.zeros(20 * WIDTH, np.int32)
    qevio.imread(file, rows=slice(3, 23), out=flat)
    np.testing.assert_array_equal(flat, IMAGE[3:23].ravel())
    whole = np.zeros((HEIGHT, WIDTH), np.int32)
    with pytest.raises(ValueError, match=r"out has shape \(150, 203\)"):
        qevio.imread(file, rows=slice(0, 20), out=whole)
    assert not whole.any()


@pytest.mark.parametrize(
    "rows, error, message",
    [
        (slice(0, 10, 2), ValueError, "rows must be a band of consecutive rows, a slice of step 1, not of step 2"),
        (slice(10, 0, -1), ValueError, "a slice of step 1, not of step -1"),
        (slice(0, 10, 0), ValueError, "not of step 0"),
        (range(0, 10), TypeError, "rows must be a slice (such as slice(100, 200)) or None, not range"),
        (5, TypeError, "not int"),
        (slice(0.5, 10), TypeError, "slice indices must be integers"),
    ],
)
def test_unsuitable_rows_are_refused_before_reading(rows, error, message, tmp_path):
    with pytest.raises(error) as raised:
        qevio.imread(tmp_path / "missing.qev", rows=rows)
    assert message in str(raised.value)
    with pytest.raises(error):
        qevio.frombuffer(b"", rows=rows)


def test_numpy_integers_and_a_step_of_one_are_taken():
    band = qevio.frombuffer(DATA, rows=slice(np.int64(3), np.int32(9), 1))
    np.testing.assert_array_equal(band, IMAGE[3:9])


def test_a_narrow_type_refuses_the_bands_first_misfit_by_its_place_in_the_image():
    image = IMAGE.copy()
    image[20, 7] = 300  # before the band: not decoded into uint8, so not refused
    image[60, 11] = -1
    image[61, 0] = 1000
    data = encode(image)
    np.testing.assert_array_equal(qevio.frombuffer(data, rows=slice(30, 60), dtype=np.uint8), image[30:60])
    with pytest.raises(OverflowError, match=r"^pixel 12191 \(row 60, column 11\) is -1, outside the range of uint8$"):
        qevio.frombuffer(data, rows=slice(30, 70), dtype=np.uint8)
    np.testing.assert_array_equal(qevio.frombuffer(data, rows=slice(61, 62), dtype=np.uint16), image[61:62])


def band_end(data: bytes, rows: slice) -> int:
    """How far into the file a band's read goes: a stream is left just after its last byte."""
    stream = io.BytesIO(data)
    qevio.imread(stream, rows=rows)
    return stream.tell()


def outcome(read, *args, **options):
    try:
        return read(*args, **options)
    except (EOFError, ValueError, MemoryError) as error:
        return type(error), str(error)


DAMAGE_KINDS = ["name", "open file", "unseekable", "bytes", "memory url", "http url"]


@pytest.mark.parametrize("kind", DAMAGE_KINDS)
def test_damage_before_a_bands_end_fails_it_as_a_whole_read_and_damage_after_it_does_not(kind, tmp_path, request):
    image = smooth(24, 13, seed=3)
    data = encode(image)
    differences = 13 * 23 - 1
    damaged = [(data[:n], n) for n in range(0, len(data), 7)]
    damaged += [(with_code(data, j, 3), j) for j in range(0, differences, 29)]
    for rows in [slice(0, 1), slice(5, 9), slice(-1, None), slice(20, 21)]:
        end = band_end(data, rows)
        last_difference = 13 * (rows.indices(24)[1] - 1) - 1
        for bad, at in damaged:
            before = at < end if len(bad) < len(data) else at < last_difference
            read = reader_of(kind, bad, tmp_path, request)
            whole = outcome(qevio.frombuffer, bad)
            assert isinstance(whole, tuple)
            got = outcome(read, rows=rows)
            if before:
                assert got == whole, (rows, len(bad), at)
            else:
                np.testing.assert_array_equal(got, image[rows], err_msg=f"{rows}, {len(bad)} bytes, {at}")


def test_a_damaged_files_band_error_names_the_file(tmp_path):
    file = tmp_path / "cut.qev"
    file.write_bytes(DATA[: len(DATA) // 2])
    with pytest.raises(EOFError) as raised:
        qevio.imread(file, rows=slice(-10, None))
    assert str(raised.value).startswith(f"file ends at byte {len(DATA) // 2}, inside the differences")
    assert any(str(file) in note for note in raised.value.__notes__)
    np.testing.assert_array_equal(qevio.imread(file, rows=slice(0, 10)), IMAGE[:10])


def test_a_url_band_reads_only_the_ranges_up_to_its_end(web):
    image = smooth(1000, 1000, seed=5)
    image[:, 500:] = image[:, :500]  # mostly one-byte differences: the LUT is a large part
    data = encode(image)
    web.objects["/big.qev"] = data
    web.counter.take()
    band = qevio.imread(web.url + "/big.qev", rows=slice(0, 100))
    np.testing.assert_array_equal(band, image[:100])
    requests = web.counter.take()
    assert all(r.method == "HEAD" or r.range for r in requests)
    sent = sum(r.sent for r in requests)
    assert sent <= 0.2 * len(data), (sent, len(data))
    assert sent <= band_end(data, slice(0, 100))
    with pytest.raises(EOFError) as raised:
        web.objects["/cut.qev"] = data[: len(data) // 2]
        qevio.imread(web.url + "/cut.qev", rows=slice(-100, None))
    assert raised.value.__notes__ == [f"while reading {web.url + '/cut.qev'!r}"]


def test_an_empty_band_reads_the_header_alone():
    stream = io.BytesIO(DATA)
    assert qevio.imread(stream, rows=slice(7, 7)).shape == (0, WIDTH)
    assert stream.tell() == 32
    with pytest.raises(EOFError):
        qevio.frombuffer(DATA[:20], rows=slice(0, 0))


def test_threads_sum_the_rows_before_a_band_of_a_large_image(tmp_path):
    image = smooth(1500, 1500, seed=9)
    file = tmp_path / "large.qev"
    file.write_bytes(encode(image))
    assert os.path.getsize(file) > 1 << 20
    for threads in (1, 2, 5):
        for rows in (slice(-150, None), slice(700, 701), slice(0, 150)):
            np.testing.assert_array_equal(qevio.imread(file, rows=rows, threads=threads), image[rows])
