"""qevio's reading side: imread, frombuffer and read_header from names, file
objects, pipes and memory; an array of the caller's own; the header alone;
and errors that name their file while keeping libqev's types and messages."""

from __future__ import annotations

import contextlib
import dataclasses
import io
import itertools
import mmap
import os
import socket
import struct
import threading
from pathlib import Path

import numpy as np
import pytest

import libqev
import qevio
from conftest import hang_guard
from qevfile import encode, with_code
from test_errors import CASES

rng = np.random.default_rng(2024)
SMALL = rng.integers(-(2**31), 2**31, (5, 7)).astype(np.int32)
# About 600 KiB of differences of every width: several 256 KiB read blocks,
# with groups of four straddling their ends.
LARGE = np.cumsum(rng.choice([3, -300, 70000], (400, 397)) * rng.integers(-1, 2, (400, 397)), axis=1).astype(np.int32)

_names = itertools.count()


class Trickle(io.RawIOBase):
    """A raw stream that gives at most `piece` bytes per readinto and counts
    every byte it hands out."""

    def __init__(self, data: bytes, piece: int = 7):
        self.data, self.piece, self.given = data, piece, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.piece, len(self.data) - self.given)
        buffer[:n] = self.data[self.given : self.given + n]
        self.given += n
        return n


class ReadOnly:
    """A file object with read() and nothing else, as some wrappers are."""

    def __init__(self, data: bytes):
        self.stream = io.BytesIO(data)

    def read(self, size: int) -> bytes:
        return self.stream.read(min(size, 5000))


def _feed(write_all, data):
    def run():
        with contextlib.suppress(BrokenPipeError, ConnectionResetError):
            write_all(data)

    writer = threading.Thread(target=run, daemon=True)
    writer.start()
    return writer


def source(kind: str, data: bytes, tmp_path: Path, stack: contextlib.ExitStack):
    """data as imread's `file` argument of the given kind; stack closes
    whatever is opened, the reading end first so that a feeding thread
    blocked on a full pipe gets EPIPE and ends."""
    if kind == "name with surrogate escapes":
        # Not UTF-8: os.listdir gives the name with a lone surrogate for the byte.
        folder = tmp_path / f"folder-{next(_names)}"
        folder.mkdir()
        with open(os.fsencode(folder) + b"/image-\xff.qev", "wb") as f:
            f.write(data)
        name = os.path.join(folder, os.listdir(folder)[0])
        assert "\udcff" in name
        return name
    if kind in ("str", "Path", "bytes name", "open file", "unbuffered file"):
        name = str(tmp_path / f"image-{next(_names)}-\u00e4.qev")
        Path(name).write_bytes(data)
        return {
            "str": lambda: name,
            "Path": lambda: Path(name),
            "bytes name": lambda: os.fsencode(name),
            "open file": lambda: stack.enter_context(open(name, "rb")),
            "unbuffered file": lambda: stack.enter_context(open(name, "rb", buffering=0)),
        }[kind]()
    if kind == "BytesIO":
        return io.BytesIO(data)
    if kind == "readinto, 7 bytes at a time":
        return Trickle(data)
    if kind == "read() only":
        return ReadOnly(data)
    if kind == "fifo name":
        path = tmp_path / f"stream-{next(_names)}.fifo"
        os.mkfifo(path)

        def write_fifo(d):
            with open(path, "wb") as pipe:
                pipe.write(d)

        writer = _feed(write_fifo, data)

        def unblock_writer():
            # A reader that never opened the FIFO leaves the writer in open().
            with contextlib.suppress(OSError):
                os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
            writer.join(timeout=30)

        stack.callback(unblock_writer)
        return str(path)
    if kind == "pipe":
        read_end, write_end = os.pipe()
        writer_file = open(write_end, "wb")

        def write_pipe(d):
            with writer_file:
                writer_file.write(d)

        writer = _feed(write_pipe, data)
        stack.callback(writer.join, 30)
        return stack.enter_context(open(read_end, "rb"))
    if kind == "socket":
        ours, theirs = socket.socketpair()

        def send(d):
            with theirs:
                theirs.sendall(d)
                theirs.shutdown(socket.SHUT_WR)

        writer = _feed(send, data)
        stack.callback(writer.join, 30)
        stack.callback(ours.close)
        return stack.enter_context(ours.makefile("rb"))
    raise AssertionError(kind)


NAMED = ["str", "Path", "bytes name", "name with surrogate escapes", "fifo name"]
FILE_OBJECTS = [
    "open file",
    "unbuffered file",
    "BytesIO",
    "readinto, 7 bytes at a time",
    "read() only",
    "pipe",
    "socket",
]
ALL_SOURCES = NAMED + FILE_OBJECTS


@pytest.fixture
def stack():
    with contextlib.ExitStack() as s, hang_guard():
        yield s


@pytest.mark.parametrize("image", [SMALL, LARGE], ids=["small", "large"])
@pytest.mark.parametrize("kind", ALL_SOURCES)
def test_imread_reads_every_kind_of_source(kind, image, kernel, tmp_path, stack):
    # The FIFO and the pipes are fed by Python threads: a reader that kept
    # the interpreter lock while it waits would starve them (hang_guard ends
    # such a run).
    data = encode(image, trailing=b"trailing bytes")
    pixels = qevio.imread(source(kind, data, tmp_path, stack))
    assert type(pixels) is np.ndarray and pixels.dtype == np.int32 and pixels.flags.c_contiguous
    np.testing.assert_array_equal(pixels, image)


MEMORY = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "memoryview slice": lambda data: memoryview(b"skipped" + data)[7:],
    "NumPy array": lambda data: np.frombuffer(data, dtype=np.uint8),
    "mmap": lambda data: _mapped(data),
}


def _mapped(data: bytes) -> mmap.mmap:
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    return mapped


@pytest.mark.parametrize("image", [SMALL, LARGE], ids=["small", "large"])
@pytest.mark.parametrize("as_buffer", MEMORY.values(), ids=MEMORY.keys())
def test_frombuffer_reads_any_contiguous_buffer(as_buffer, image, kernel):
    pixels = qevio.frombuffer(as_buffer(encode(image)))
    assert pixels.dtype == np.int32 and pixels.flags.writeable
    np.testing.assert_array_equal(pixels, image)


def test_frombuffer_holds_the_buffer_while_it_decodes():
    # While a thread decodes, the lock is given back and this thread runs:
    # resizing the bytearray then must fail (it is exported), never move the
    # memory under the decoder.
    image = np.cumsum(np.random.default_rng(8).integers(-9, 9, (3000, 2000)), axis=1).astype(np.int32)
    data = bytearray(encode(image))
    refused = 0
    # A loaded machine may not run this thread at all during one decode of a
    # few milliseconds: decode again until it has, a bounded number of times.
    for _ in range(50):
        result: list[np.ndarray] = []
        reader = threading.Thread(target=lambda result=result: result.append(qevio.frombuffer(data)))
        reader.start()
        while reader.is_alive():
            try:
                data.append(0)  # after the last difference: ignored by a reader
                del data[-1]
            except BufferError:
                refused += 1
        reader.join()
        np.testing.assert_array_equal(result[0], image)
        if refused:
            break
    assert refused > 0


@pytest.mark.parametrize(
    "kind", ["BytesIO", "open file", "readinto, 7 bytes at a time", "read() only", "pipe", "socket"]
)
def test_a_file_object_is_left_just_after_the_image(kind, tmp_path, stack):
    # Frames sent one after another on one stream read one at a time: no
    # byte of the next frame is consumed, even after a LUT with surplus bytes.
    frames = [SMALL, LARGE, SMALL[:1]]
    data = encode(frames[0], surplus_lut=bytes(300_000)) + encode(frames[1], min_code=1) + encode(frames[2])
    stream = source(kind, data + b"after", tmp_path, stack)
    for frame in frames:
        np.testing.assert_array_equal(qevio.imread(stream), frame)
    assert stream.read(5) == b"after"


# --- out ---------------------------------------------------------------------


def test_imread_decodes_into_out(tmp_path, kernel):
    path = tmp_path / "a.qev"
    path.write_bytes(encode(LARGE))
    flat = np.empty(LARGE.size, np.int32)
    assert qevio.imread(path, out=flat) is flat
    np.testing.assert_array_equal(flat, LARGE.ravel())
    # A contiguous part of a bigger array: only that part is written.
    stack3 = np.full((3, *LARGE.shape), 7, np.int32)
    assert qevio.imread(io.BytesIO(path.read_bytes()), out=stack3[1]) is not None
    np.testing.assert_array_equal(stack3[1], LARGE)
    assert (stack3[0] == 7).all() and (stack3[2] == 7).all()


def _unaligned(count):
    return np.frombuffer(bytearray(4 * count + 1), dtype=np.int32, offset=1, count=count)


def _read_only(count):
    a = np.zeros(count, np.int32)
    a.flags.writeable = False
    return a


H, W = SMALL.shape
BAD_OUTS = {
    "list": (lambda: [0] * (H * W), TypeError, "numpy.ndarray, not list"),
    "bytearray": (lambda: bytearray(4 * H * W), TypeError, "numpy.ndarray, not bytearray"),
    "float32": (lambda: np.zeros((H, W), np.float32), TypeError, "dtype int32, uint16, int16 or uint8, not float32"),
    "int64": (lambda: np.zeros((H, W), np.int64), TypeError, "dtype int32, uint16, int16 or uint8, not int64"),
    "uint32": (lambda: np.zeros((H, W), np.uint32), TypeError, "dtype int32, uint16, int16 or uint8, not uint32"),
    "big-endian int32": (lambda: np.zeros((H, W), ">i4"), TypeError, "dtype int32, uint16, int16 or uint8, not >i4"),
    "3-D": (lambda: np.zeros((1, H, W), np.int32), ValueError, "1 or 2 dimensions, not 3"),
    "0-D": (lambda: np.zeros((), np.int32), ValueError, "1 or 2 dimensions, not 0"),
    "Fortran order": (lambda: np.zeros((H, W), np.int32, order="F"), ValueError, "C-contiguous"),
    "every other column": (lambda: np.zeros((H, 2 * W), np.int32)[:, ::2], ValueError, "C-contiguous"),
    "read-only": (lambda: _read_only(H * W), ValueError, "writable"),
    "unaligned": (lambda: _unaligned(H * W), ValueError, "aligned"),
    # Only known once the header is read, but still before any pixel is written.
    "one value short": (
        lambda: np.zeros(H * W - 1, np.int32),
        ValueError,
        rf"shape \({H * W - 1},\), but the image is {W} x {H}",
    ),
    "transposed": (lambda: np.zeros((W, H), np.int32), ValueError, rf"needs shape \({H}, {W}\) or \({H * W},\)"),
    "one row short": (lambda: np.zeros((H - 1, W), np.int32), ValueError, "but the image is"),
}


@pytest.mark.parametrize("make, error, message", BAD_OUTS.values(), ids=BAD_OUTS.keys())
def test_unsuitable_out_is_refused_and_left_alone(make, error, message, tmp_path):
    path = tmp_path / "a.qev"
    path.write_bytes(encode(SMALL))
    out = make()
    before = np.array(out, copy=True)
    with pytest.raises(error, match=message):
        qevio.imread(path, out=out)
    assert np.array_equal(np.array(out), before) and np.array(out).dtype == before.dtype


BAD_FOR_OUT = {
    name: CASES[name].data
    for name in [
        "cut in LUT size",
        "cut before leading values",
        "cut in last difference",
        "LUT one byte short",
        "negative LUT size",
        "code 3 last",
        "code 3 right at the cut",
    ]
}


@pytest.mark.parametrize("kind", ["str", "fifo name", "BytesIO", "pipe"])
@pytest.mark.parametrize("data", BAD_FOR_OUT.values(), ids=BAD_FOR_OUT.keys())
def test_out_is_untouched_by_a_damaged_file(data, kind, tmp_path, stack, kernel):
    # Every fault is found before decode writes: out keeps what it held.
    out = np.full((3, 4), -7, np.int32)
    with pytest.raises((EOFError, ValueError, MemoryError)):
        qevio.imread(source(kind, data, tmp_path, stack), out=out)
    assert (out == -7).all()


# --- read_header -------------------------------------------------------------

FIELDS = dict(version=-3, bits_per_pixel=12, bytes_per_pixel=2, compressed=-(2**31))


@pytest.mark.parametrize("kind", ALL_SOURCES)
def test_read_header_gives_the_fields_libqev_reports(kind, tmp_path, stack):
    data = encode(SMALL, **FIELDS)
    header = qevio.read_header(source(kind, data, tmp_path, stack))
    expected, _ = libqev.qevreader(qevio_file(tmp_path, data))
    assert dataclasses.asdict(header) == expected
    assert header.shape == SMALL.shape


def qevio_file(tmp_path: Path, data: bytes) -> str:
    path = tmp_path / f"expected-{next(_names)}.qev"
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize(
    "stream",
    [lambda d: Trickle(d, 1 << 20), lambda d: Trickle(d, 3), io.BytesIO],
    ids=["readinto", "readinto, 3 bytes at a time", "BytesIO"],
)
def test_read_header_reads_the_header_alone(stream):
    # What follows the header is never looked at: a damaged LUT included.
    data = with_code(encode(LARGE), 0, 3)
    source = stream(data)
    assert qevio.read_header(source) == qevio.Header(1, LARGE.shape[1], LARGE.shape[0], 32, 4, 1)
    if isinstance(source, Trickle):
        assert source.given == 32  # a stream that cannot seek is left after the header
    else:
        assert source.tell() == 0  # a seekable file is put back where it was


@pytest.mark.parametrize(
    "case", ["empty file", "cut in header fields", "width 0 in a bare header", "2^31 pixels", "negative height"]
)
@pytest.mark.parametrize("kind", ["str", "BytesIO", "fifo name"])
def test_read_header_fails_as_a_full_read_does(case, kind, tmp_path, stack):
    data = CASES[case].data
    with pytest.raises(CASES[case].error) as expected:
        libqev.qevreader(qevio_file(tmp_path, data))
    with pytest.raises(CASES[case].error) as raised:
        qevio.read_header(source(kind, data, tmp_path, stack))
    assert str(raised.value) == str(expected.value)


def test_header_is_an_immutable_record_in_libqevs_field_order(tmp_path):
    header = qevio.Header(version=1, width=3, height=2, bits_per_pixel=8, bytes_per_pixel=1, compressed=1)
    assert header.shape == (2, 3)
    fields, _ = libqev.qevreader(qevio_file(tmp_path, encode(SMALL)))
    assert [f.name for f in dataclasses.fields(header)] == list(fields)
    with pytest.raises(dataclasses.FrozenInstanceError):
        header.width = 4
    assert header == qevio.Header(1, 3, 2, 8, 1, 1) and hash(header) == hash(qevio.Header(1, 3, 2, 8, 1, 1))


# --- errors ------------------------------------------------------------------


def _name_reported(kind: str, file) -> str | bytes | None:
    """The name open() would give this file in an error: None for a file
    object without one."""
    if kind in ("open file", "unbuffered file"):
        return file.name
    if kind in NAMED:
        return os.fspath(file)
    return None


def no_image_has_this_header(data: bytes) -> bool:
    """Whether a file's first 36 bytes rule out every image: too short for the header, dimensions
    out of range, or a LUT size that is negative or too small for the image's codes."""
    if len(data) < 32:
        return True
    width, height = struct.unpack_from("<ii", data, 12)
    if width <= 0 or height <= 0 or width * height >= 2**31:
        return True
    if len(data) < 36:
        return False
    lut_size = struct.unpack_from("<i", data, 32)[0]
    return lut_size < 0 or 4 * lut_size < width * (height - 1) - 1


ERROR_SOURCES = [
    "str",
    "Path",
    "bytes name",
    "name with surrogate escapes",
    "fifo name",
    "open file",
    "BytesIO",
    "read() only",
]


@pytest.mark.parametrize("kind", ERROR_SOURCES)
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_damaged_files_fail_as_in_libqev_and_name_the_file(case, kind, tmp_path, stack):
    with pytest.raises(case.error) as expected:
        libqev.qevreader(qevio_file(tmp_path, case.data))
    file = source(kind, case.data, tmp_path, stack)
    with pytest.raises(case.error) as raised:
        qevio.imread(file)
    assert type(raised.value) is type(expected.value)
    assert str(raised.value) == str(expected.value)
    name = _name_reported(kind, file)
    named = [] if name is None else [f"while reading {name!r}"]
    # What the file looks like is said when its first bytes can be read again (not from a pipe).
    kind_noted = kind not in ("fifo name", "read() only") and no_image_has_this_header(case.data)
    assert getattr(raised.value, "__notes__", []) == named + (["this does not look like a qev file"] * kind_noted)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_frombuffer_fails_as_libqev_does(case, tmp_path):
    with pytest.raises(case.error) as expected:
        libqev.qevreader(qevio_file(tmp_path, case.data))
    with pytest.raises(case.error) as raised:
        qevio.frombuffer(case.data)
    assert (type(raised.value), str(raised.value)) == (type(expected.value), str(expected.value))


def _regular(tmp_path):
    path = tmp_path / "regular"
    path.write_bytes(b"")
    return str(path)


class ReadintoGivesTooMuch(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, buffer):
        return len(buffer) + 1


class NonBlockingEmpty(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, buffer):
        return None


class ReadGivesStr:
    def read(self, size):
        return "QEVIMAGE"


class ReadintoRaises(io.RawIOBase):
    error = TimeoutError("timed out")

    def readable(self):
        return True

    def readinto(self, buffer):
        raise self.error


class KeepsWhatItIsGiven(Trickle):
    """Keeps a view of every buffer readinto is given, and later writes to them."""

    def __init__(self, data):
        super().__init__(data, 1 << 16)
        self.kept = []

    def readinto(self, buffer):
        self.kept.append(memoryview(buffer))
        return super().readinto(buffer)


WRONG_FILES = {
    "int": (lambda tmp_path: 3, TypeError, r"file name \(str, bytes or os.PathLike\) or a binary file object"),
    "None": (lambda tmp_path: None, TypeError, "not NoneType"),
    "bytearray": (lambda tmp_path: bytearray(encode(SMALL)), TypeError, "use frombuffer"),
    "text-mode file": (lambda tmp_path: open(_regular(tmp_path)), TypeError, "binary mode"),
    "StringIO": (lambda tmp_path: io.StringIO("QEVIMAGE"), TypeError, "binary mode"),
    "read() gives str": (lambda tmp_path: ReadGivesStr(), TypeError, "returned str, not bytes"),
    "readinto() overruns": (lambda tmp_path: ReadintoGivesTooMuch(), OSError, "for a buffer of 32 bytes"),
    "non-blocking, no data": (lambda tmp_path: NonBlockingEmpty(), BlockingIOError, r"readinto\(\) returned None"),
}


@pytest.mark.parametrize("function", [qevio.imread, qevio.read_header], ids=["imread", "read_header"])
@pytest.mark.parametrize("make, error, message", WRONG_FILES.values(), ids=WRONG_FILES.keys())
def test_what_is_not_a_binary_file_is_refused(make, error, message, function, tmp_path):
    file = make(tmp_path)
    try:
        with pytest.raises(error, match=message):
            function(file)
    finally:
        if hasattr(file, "close"):
            file.close()


def test_a_file_objects_own_error_comes_through_unchanged():
    with pytest.raises(TimeoutError) as raised:
        qevio.imread(ReadintoRaises())
    assert raised.value is ReadintoRaises.error


def test_buffers_kept_by_readinto_are_not_the_readers_memory():
    # Writing through them after the call must not reach freed or reused
    # memory (make test-asan would report it).
    stream = KeepsWhatItIsGiven(encode(LARGE))
    pixels = qevio.imread(stream)
    for view in stream.kept:
        view[:] = b"\xff" * len(view)
    np.testing.assert_array_equal(pixels, LARGE)
