"""qevio.imwrite: what it writes reads back bit for bit with libqev and with
the independent reference decoder, agrees byte for byte with the test suite's
own writer, and appears whole or not at all."""

from __future__ import annotations

import io
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import libqev
import qevio
import reference_decoder
from conftest import hang_guard
from qevfile import encode

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.int32, np.uint32, np.int64, np.uint64]
# What imwrite reports by default for each dtype, and what a reader sees.
DEFAULT_FIELDS = {
    np.uint8: (8, 1),
    np.int8: (8, 1),
    np.uint16: (16, 2),
    np.int16: (16, 2),
    np.int32: (32, 4),
    np.uint32: (32, 4),
    np.int64: (32, 4),
    np.uint64: (32, 4),
}


@st.composite
def integer_images(draw):
    """2-D images of every accepted dtype with values that fit int32: noise over
    the whole range, the range's ends side by side (the largest differences,
    wrapping around at 32 bits for int32), and smooth gradients."""
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    info = np.iinfo(dtype)
    low, high = max(info.min, INT32_MIN), min(info.max, INT32_MAX)
    height = draw(st.integers(1, 24))
    width = draw(st.one_of(st.integers(1, 5), st.integers(6, 40)))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["noise", "ends", "smooth"]))
    if kind == "noise":
        values = rng.integers(low, high, (height, width), endpoint=True, dtype=np.int64)
    elif kind == "ends":
        values = rng.choice(np.array([low, low + 1, high - 1, high], np.int64), (height, width))
    else:
        start = int(rng.integers(low, high, endpoint=True))
        values = np.clip(start + np.cumsum(rng.integers(-200, 200, (height, width)), axis=1), low, high)
    return values.astype(dtype)


fields = st.integers(INT32_MIN, INT32_MAX)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    image=integer_images(),
    version=fields,
    bits_per_pixel=st.none() | fields,
    bytes_per_pixel=st.none() | fields,
    compressed=fields,
    prefix=st.binary(min_size=8, max_size=8),
    to_path=st.booleans(),
)
def test_round_trip_through_every_reader(
    tmp_path, kernel, image, version, bits_per_pixel, bytes_per_pixel, compressed, prefix, to_path
):
    options = dict(
        version=version,
        bits_per_pixel=bits_per_pixel,
        bytes_per_pixel=bytes_per_pixel,
        compressed=compressed,
        prefix=prefix,
    )
    path = tmp_path / "written.qev"
    if to_path:
        qevio.imwrite(path, image, **options)
    else:
        with io.BytesIO() as sink:
            qevio.imwrite(sink, image, **options)
            path.write_bytes(sink.getvalue())
    data = path.read_bytes()

    default_bits, default_bytes = DEFAULT_FIELDS[image.dtype.type]
    expected_fields = {
        "version": version,
        "width": image.shape[1],
        "height": image.shape[0],
        "bits_per_pixel": default_bits if bits_per_pixel is None else bits_per_pixel,
        "bytes_per_pixel": default_bytes if bytes_per_pixel is None else bytes_per_pixel,
        "compressed": compressed,
    }
    as_int32 = image.astype(np.int32)
    # The test suite's writer makes the same choices: narrowest codes, a LUT
    # of exactly the bytes the codes need, a zero word after it.
    assert data == encode(
        as_int32, prefix=prefix, **{k: v for k, v in expected_fields.items() if k not in ("width", "height")}
    )
    header, pixels = reference_decoder.decode(data)
    assert header == expected_fields
    assert pixels == as_int32.ravel().tolist()
    header, pixels = libqev.qevreader(str(path))
    assert header == expected_fields
    np.testing.assert_array_equal(pixels, as_int32.ravel())
    np.testing.assert_array_equal(qevio.imread(path), as_int32)


@pytest.mark.parametrize("dtype", DTYPES, ids=[np.dtype(d).name for d in DTYPES])
def test_defaults_follow_the_dtype(dtype, tmp_path):
    path = tmp_path / "default.qev"
    qevio.imwrite(path, np.ones((2, 3), dtype))
    bits, size = DEFAULT_FIELDS[dtype]
    assert qevio.read_header(path) == qevio.Header(
        version=1, width=3, height=2, bits_per_pixel=bits, bytes_per_pixel=size, compressed=1
    )
    assert path.read_bytes()[:8] == b"QEVIMAGE"


BASE = np.arange(-60, 60, dtype=np.int32).reshape(8, 15) * 1001
LAYOUTS = {
    "Fortran order": np.asfortranarray(BASE),
    "every other column": np.repeat(BASE, 2, axis=1)[:, ::2],
    "negative strides": BASE[::-1, ::-1].copy()[::-1, ::-1],
    "inside a bigger array": np.pad(BASE, 2)[2:-2, 2:-2],
    "big-endian": BASE.astype(">i4"),
    "read-only": np.frombuffer(BASE.tobytes(), np.int32).reshape(BASE.shape),
}


@pytest.mark.parametrize("image", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_any_memory_layout_writes_the_same_file(image, tmp_path):
    qevio.imwrite(tmp_path / "a.qev", image)
    assert (tmp_path / "a.qev").read_bytes() == encode(BASE)


def _wide(dtype, value):
    image = np.zeros((2, 2), dtype)
    image[1, 1] = value
    return image


REFUSED_IMAGES = {
    "float64": (np.zeros((2, 2)), TypeError, "must hold integers, not float64"),
    "float32": (np.zeros((2, 2), np.float32), TypeError, "not float32"),
    "bool": (np.zeros((2, 2), bool), TypeError, "not bool"),
    "complex": (np.zeros((2, 2), complex), TypeError, "not complex128"),
    "object": (np.zeros((2, 2), object), TypeError, "not object"),
    "list": ([[1, 2], [3, 4]], TypeError, "numpy.ndarray, not list"),
    "1-D": (np.zeros(4, np.int32), ValueError, r"2 dimensions \(height, width\), not 1"),
    "3-D": (np.zeros((1, 2, 2), np.int32), ValueError, "not 3"),
    "0-D": (np.zeros((), np.int32), ValueError, "not 0"),
    "no rows": (np.zeros((0, 5), np.int32), ValueError, r"shape \(0, 5\) is empty"),
    "no columns": (np.zeros((5, 0), np.uint8), ValueError, r"shape \(5, 0\) is empty"),
    "uint32 above int32": (_wide(np.uint32, 2**31), ValueError, "from 0 to 2147483648 do not fit int32"),
    "int64 below int32": (_wide(np.int64, INT32_MIN - 1), ValueError, "from -2147483649 to 0"),
    "int64 above int32": (_wide(np.int64, INT32_MAX + 1), ValueError, "do not fit int32"),
    "uint64 far above": (_wide(np.uint64, 2**64 - 1), ValueError, "do not fit int32"),
}
REFUSED_FIELDS = {
    "version as str": (dict(version="1"), TypeError, "version must be an int, not str"),
    "compressed as float": (dict(compressed=1.0), TypeError, "compressed must be an int, not float"),
    "bits_per_pixel of 2^31": (
        dict(bits_per_pixel=2**31),
        ValueError,
        "bits_per_pixel 2147483648 does not fit a signed 32-bit field",
    ),
    "bytes_per_pixel below int32": (dict(bytes_per_pixel=INT32_MIN - 1), ValueError, "bytes_per_pixel"),
    "prefix of 7 bytes": (dict(prefix=b"QEVIMAG"), ValueError, "prefix must be 8 bytes, not 7"),
    "prefix of 9 bytes": (dict(prefix=b"QEVIMAGE!"), ValueError, "not 9"),
    "prefix as str": (dict(prefix="QEVIMAGE"), TypeError, "prefix must be bytes, not str"),
}
REFUSALS = {
    **{k: (image, {}, error, message) for k, (image, error, message) in REFUSED_IMAGES.items()},
    **{k: (BASE, options, error, message) for k, (options, error, message) in REFUSED_FIELDS.items()},
}


@pytest.mark.parametrize("image, options, error, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_write_nothing(image, options, error, message, tmp_path):
    sink = io.BytesIO()
    with pytest.raises(error, match=message):
        qevio.imwrite(sink, image, **options)
    with pytest.raises(error, match=message):
        qevio.imwrite(tmp_path / "refused.qev", image, **options)
    assert sink.getvalue() == b"" and os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "dtype, value", [(np.int64, INT32_MIN), (np.int64, INT32_MAX), (np.uint32, INT32_MAX), (np.uint64, INT32_MAX)]
)
def test_wide_types_are_accepted_at_the_ends_of_int32(dtype, value, tmp_path):
    qevio.imwrite(tmp_path / "a.qev", _wide(dtype, value))
    assert qevio.imread(tmp_path / "a.qev")[1, 1] == value


@pytest.mark.parametrize("file", [3, None, bytearray(b"name.qev")], ids=["int", "None", "bytearray"])
def test_what_is_neither_a_name_nor_a_writable_file_is_refused(file):
    with pytest.raises(
        TypeError,
        match=r"file name \(str, bytes or os.PathLike\) or a binary file object "
        r"with write\(\)",
    ):
        qevio.imwrite(file, BASE)


def test_text_mode_files_are_refused(tmp_path):
    with open(tmp_path / "text", "w") as text, pytest.raises(TypeError, match="binary mode"):
        qevio.imwrite(text, BASE)


# --- names -------------------------------------------------------------------


def test_an_existing_file_is_replaced_whole(tmp_path):
    path = tmp_path / "a.qev"
    path.write_bytes(b"x" * 100_000)
    qevio.imwrite(path, BASE)
    assert path.read_bytes() == encode(BASE)
    assert os.listdir(tmp_path) == ["a.qev"]


def test_a_write_that_fails_midway_leaves_the_old_file(tmp_path):
    # A file size limit makes the write fail after its first megabyte: the
    # old file must stay as it was, and no temporary file must stay behind.
    path = tmp_path / "kept.qev"
    path.write_bytes(encode(BASE))
    script = textwrap.dedent("""
        import resource, signal, sys
        import numpy as np, qevio
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        noise = np.random.default_rng(1).integers(-2**31, 2**31, (1000, 1000)).astype(np.int32)
        try:
            qevio.imwrite(sys.argv[1], noise)
        except OSError as e:
            print(type(e).__name__, e.errno, e.filename)
    """)
    done = subprocess.run(
        [sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120, cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["OSError", "27", str(path)]  # EFBIG
    assert path.read_bytes() == encode(BASE)
    assert os.listdir(tmp_path) == ["kept.qev"]


def test_a_symbolic_link_is_written_through(tmp_path):
    target = tmp_path / "target.qev"
    target.write_bytes(b"old")
    link = tmp_path / "link.qev"
    link.symlink_to(target.name)
    qevio.imwrite(link, BASE)
    assert link.is_symlink() and target.read_bytes() == encode(BASE)
    assert sorted(os.listdir(tmp_path)) == ["link.qev", "target.qev"]


def test_a_fifo_is_written_to_with_the_lock_given_back(tmp_path):
    # The reader is a Python thread: an encoder that kept the lock while the
    # pipe is full would never let it drain (hang_guard ends such a run).
    path = tmp_path / "out.fifo"
    os.mkfifo(path)
    image = np.random.default_rng(2).integers(INT32_MIN, INT32_MAX, (300, 300)).astype(np.int32)
    received = []
    reader = threading.Thread(target=lambda: received.append(path.read_bytes()), daemon=True)
    reader.start()
    with hang_guard():
        qevio.imwrite(path, image)
        reader.join(timeout=30)
    assert received == [encode(image)]
    assert path.is_fifo()


def test_a_character_device_is_written_to(tmp_path):
    qevio.imwrite("/dev/null", BASE)
    assert Path("/dev/null").is_char_device()


def _missing_folder(tmp_path):
    return tmp_path / "no such folder" / "a.qev"


UNWRITABLE = {
    "missing folder, str": lambda tmp_path: str(_missing_folder(tmp_path)),
    "missing folder, Path": _missing_folder,
    "missing folder, bytes": lambda tmp_path: os.fsencode(_missing_folder(tmp_path)),
    "missing folder, surrogate escapes": lambda tmp_path: os.fsdecode(os.fsencode(tmp_path) + b"/\xff/a.qev"),
    "a directory": lambda tmp_path: _folder(tmp_path),
    "under a regular file": lambda tmp_path: _regular(tmp_path) + "/a.qev",
    "name too long": lambda tmp_path: str(tmp_path / ("n" * 300)),
    "trailing slash, new name": lambda tmp_path: str(tmp_path / "s.qev") + "/",
    "trailing slash, regular file": lambda tmp_path: _regular(tmp_path) + "/",
    "trailing slash, folder": lambda tmp_path: _folder(tmp_path) + "/",
    "link to a folder": lambda tmp_path: _link(tmp_path, _folder(tmp_path)),
    "dangling link into a missing folder": lambda tmp_path: _link(tmp_path, _missing_folder(tmp_path)),
}


def _link(tmp_path, target):
    os.symlink(target, tmp_path / "link")
    return str(tmp_path / "link")


def _folder(tmp_path):
    (tmp_path / "folder").mkdir()
    return str(tmp_path / "folder")


def _regular(tmp_path):
    (tmp_path / "regular").write_bytes(b"")
    return str(tmp_path / "regular")


@pytest.mark.parametrize("make", UNWRITABLE.values(), ids=UNWRITABLE.keys())
def test_unwritable_names_raise_what_open_raises(make, tmp_path):
    file = make(tmp_path)
    with pytest.raises(OSError) as expected:
        open(file, "wb").close()
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(OSError) as raised:
        qevio.imwrite(file, BASE)
    assert sorted(os.listdir(tmp_path)) == before
    assert type(raised.value) is type(expected.value)
    assert (raised.value.errno, raised.value.filename, str(raised.value)) == (
        expected.value.errno,
        expected.value.filename,
        str(expected.value),
    )


# --- file objects ------------------------------------------------------------


class ShortWrites(io.RawIOBase):
    """Takes at most 1000 bytes per write and says how many, as raw files may."""

    def __init__(self):
        self.written = bytearray()

    def writable(self):
        return True

    def write(self, data):
        taken = bytes(data[:1000])
        self.written += taken
        return len(taken)


class Collects:
    """A duck-typed sink: keeps every piece and returns None."""

    def __init__(self):
        self.pieces = []

    def write(self, data):
        self.pieces.append(data)


LARGE = np.random.default_rng(4).integers(INT32_MIN, INT32_MAX, (700, 700)).astype(np.int32)


def test_file_objects_get_the_bytes_in_order(tmp_path):
    expected = encode(LARGE)
    short = ShortWrites()
    qevio.imwrite(short, LARGE)
    assert bytes(short.written) == expected
    collected = Collects()
    qevio.imwrite(collected, LARGE)
    assert len(collected.pieces) > 1 and b"".join(collected.pieces) == expected
    # From the current position on, after what is already there.
    with open(tmp_path / "two.qev", "w+b") as f:
        f.write(b"already here")
        qevio.imwrite(f, BASE)
        f.seek(0)
        assert f.read() == b"already here" + encode(BASE)


# File objects on a regular file, of the kinds that are written through their
# descriptor (plain, buffered, appending) and one that is not (read and write).
REGULAR_FILE_OPENINGS = {
    "unbuffered": dict(mode="wb", buffering=0),
    "buffered": dict(mode="wb"),
    "appending": dict(mode="ab"),
    "unbuffered appending": dict(mode="ab", buffering=0),
    "read and write": dict(mode="r+b"),
}


@pytest.mark.parametrize("opening", REGULAR_FILE_OPENINGS.values(), ids=REGULAR_FILE_OPENINGS)
@pytest.mark.parametrize("threads", [1, 4])
def test_a_regular_file_object_gets_the_image_at_its_position_and_is_left_after_it(opening, threads, tmp_path):
    # Past the first chunk of differences, so that threads share the work.
    image = np.random.default_rng(9).integers(-300, 300, (300, 700)).cumsum(axis=1).astype(np.int32)
    path = tmp_path / "framed.qev"
    path.write_bytes(b"")
    with open(path, **opening) as f:
        f.write(b"HEAD")
        qevio.imwrite(f, image, threads=threads)
        position = f.tell()
        f.write(b"TAIL")
    assert path.read_bytes() == b"HEAD" + encode(image) + b"TAIL"
    assert position == 4 + len(encode(image))


def test_a_file_objects_own_error_comes_through_unchanged():
    error = OSError(28, "No space left on device")

    class Full:
        def write(self, data):
            raise error

    with pytest.raises(OSError) as raised:
        qevio.imwrite(Full(), BASE)
    assert raised.value is error


class WritesTooMuch:
    def write(self, data):
        return len(data) + 1


def test_a_write_that_claims_more_than_it_was_given_is_refused():
    with pytest.raises(OSError, match=r"write\(\) returned \d+ for \d+ bytes"):
        qevio.imwrite(WritesTooMuch(), BASE)
