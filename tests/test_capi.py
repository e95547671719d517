"""The C interface of include/qev/qev.h, called through ctypes on the shared
core installed inside qevio, as a program of another language (MATLAB,
Julia, C#, LabVIEW) calls it: round trips of every pixel type through every
input and output, failures with their status, message and fields, the
options' size rule, and the read, write, produce and interrupt callbacks."""

from __future__ import annotations

import ctypes
import errno
import io
import os
import platform
import re
import signal
from pathlib import Path

import numpy as np
import pytest

import libqev
import qevio
from conftest import hang_guard
from qevfile import encode as layout
from qevfile import with_code

CORE = Path(qevio.__file__).resolve().parent / "libqevcore.so"
HEADER = Path(__file__).resolve().parents[1] / "include" / "qev" / "qev.h"

# The values of qev.h's enums, which never change.
OK, TRUNCATED, INVALID_FILE, INVALID_LUT_CODE, UNALLOCATABLE_LUT, IO = 0, 1, 2, 3, 4, 5
PIXEL_OVERFLOW, OUT_OF_MEMORY, INVALID_ARGUMENT, LENGTH, STATE, CALLBACK, OUT_OF_RANGE = 6, 7, 8, 9, 10, 11, 13
PIXEL_TYPES = {"int32": 0, "uint16": 1, "int16": 2, "uint8": 3, "int8": 4}
DECODED_TYPES = ["int32", "uint16", "int16", "uint8"]


class Header(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_int32)
        for name in ("version", "width", "height", "bits_per_pixel", "bytes_per_pixel", "compressed")
    ]


class Widths(ctypes.Structure):
    _fields_ = [("one_byte", ctypes.c_uint64), ("two_bytes", ctypes.c_uint64), ("four_bytes", ctypes.c_uint64)]


INTERRUPT_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
READ_FN = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
READ_AT_FN = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t)
WRITE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
PRODUCE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, WRITE_FN, ctypes.c_void_p)


# The fields qev_read_options and qev_write_options begin with.
OPTION_FIELDS = [
    ("size", ctypes.c_size_t),
    ("kernel", ctypes.c_int),
    ("threads", ctypes.c_uint32),
    ("on_interrupt", INTERRUPT_FN),
    ("interrupt_context", ctypes.c_void_p),
]


class ReadOptions(ctypes.Structure):
    _fields_ = OPTION_FIELDS


class WriteOptions(ctypes.Structure):
    _fields_ = [*OPTION_FIELDS, ("prefix", ctypes.c_ubyte * 8)]


P = ctypes.POINTER
ERROR = ctypes.c_void_p
SIGNATURES = {
    "qev_version": (ctypes.c_char_p, []),
    "qev_best_kernel_name": (ctypes.c_char_p, []),
    "qev_read_options_init": (None, [P(ReadOptions)]),
    "qev_write_options_init": (None, [P(WriteOptions)]),
    "qev_error_free": (None, [ERROR]),
    "qev_error_status": (ctypes.c_int, [ERROR]),
    "qev_error_message": (ctypes.c_char_p, [ERROR]),
    "qev_error_path": (ctypes.c_char_p, [ERROR]),
    "qev_error_errno": (ctypes.c_int, [ERROR]),
    "qev_error_file_end": (ctypes.c_uint64, [ERROR]),
    "qev_error_part_begin": (ctypes.c_uint64, [ERROR]),
    "qev_error_part_end": (ctypes.c_uint64, [ERROR]),
    "qev_error_pixel_index": (ctypes.c_size_t, [ERROR]),
    "qev_error_pixel_row": (ctypes.c_size_t, [ERROR]),
    "qev_error_pixel_column": (ctypes.c_size_t, [ERROR]),
    "qev_error_pixel_value": (ctypes.c_int32, [ERROR]),
    "qev_error_bytes": (ctypes.c_size_t, [ERROR]),
    "qev_reader_open_path": (ctypes.c_int, [P(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_void_p, P(ERROR)]),
    "qev_reader_open_fd": (ctypes.c_int, [P(ctypes.c_void_p), ctypes.c_int, ctypes.c_void_p, P(ERROR)]),
    "qev_reader_open_memory": (
        ctypes.c_int,
        [P(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, P(ERROR)],
    ),
    "qev_reader_open_callback": (
        ctypes.c_int,
        [P(ctypes.c_void_p), READ_FN, ctypes.c_void_p, ctypes.c_void_p, P(ERROR)],
    ),
    "qev_reader_open_read_at": (
        ctypes.c_int,
        [P(ctypes.c_void_p), READ_AT_FN, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, P(ERROR)],
    ),
    "qev_reader_select_rows": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, P(ctypes.c_size_t), P(ERROR)],
    ),
    "qev_reader_free": (None, [ctypes.c_void_p]),
    "qev_reader_header": (ctypes.c_int, [ctypes.c_void_p, P(Header), P(ERROR)]),
    "qev_reader_pixel_count": (ctypes.c_int, [ctypes.c_void_p, P(ctypes.c_size_t), P(ERROR)]),
    "qev_reader_difference_widths": (ctypes.c_int, [ctypes.c_void_p, P(Widths), P(ERROR)]),
    "qev_reader_decode": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, P(ERROR)],
    ),
    "qev_reader_offset": (ctypes.c_uint64, [ctypes.c_void_p]),
    "qev_encoded_size_bound": (ctypes.c_int, [P(Header), P(ctypes.c_size_t), P(ERROR)]),
    "qev_encoder_new": (
        ctypes.c_int,
        [P(ctypes.c_void_p), P(Header), ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_void_p, P(ERROR)],
    ),
    "qev_encoder_free": (None, [ctypes.c_void_p]),
    "qev_encoder_encoded_size": (ctypes.c_int, [ctypes.c_void_p, P(ctypes.c_size_t), P(ERROR)]),
    "qev_encoder_to_memory": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, P(ctypes.c_size_t), P(ERROR)],
    ),
    "qev_encoder_to_buffer": (ctypes.c_int, [ctypes.c_void_p, P(ctypes.c_void_p), P(ctypes.c_size_t), P(ERROR)]),
    "qev_encoder_to_callback": (ctypes.c_int, [ctypes.c_void_p, WRITE_FN, ctypes.c_void_p, P(ERROR)]),
    "qev_encoder_to_fd": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, P(ERROR)]),
    "qev_encoder_to_path": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, P(ERROR)]),
    "qev_free": (None, [ctypes.c_void_p]),
    "qev_write_file": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, INTERRUPT_FN, ctypes.c_void_p, P(ERROR)],
    ),
    "qev_write_file_from": (
        ctypes.c_int,
        [ctypes.c_char_p, PRODUCE_FN, ctypes.c_void_p, INTERRUPT_FN, ctypes.c_void_p, P(ERROR)],
    ),
    "qev_writes_in_place": (ctypes.c_int, [ctypes.c_char_p]),
}


@pytest.fixture(scope="module")
def lib():
    core = ctypes.CDLL(str(CORE))
    for name, (result, arguments) in SIGNATURES.items():
        function = getattr(core, name)
        function.restype, function.argtypes = result, arguments
    return core


class Failed(Exception):
    """A call that returned a status other than QEV_OK, with its error's fields."""

    def __init__(self, lib, status: int, error: ctypes.c_void_p):
        self.status = status
        self.error_status = lib.qev_error_status(error)
        self.message = lib.qev_error_message(error).decode()
        path = lib.qev_error_path(error)
        self.path = None if path is None else path.decode()
        self.errno = lib.qev_error_errno(error)
        self.file_end = lib.qev_error_file_end(error)
        self.part = (lib.qev_error_part_begin(error), lib.qev_error_part_end(error))
        self.pixel = (
            lib.qev_error_pixel_index(error),
            lib.qev_error_pixel_row(error),
            lib.qev_error_pixel_column(error),
            lib.qev_error_pixel_value(error),
        )
        self.bytes = lib.qev_error_bytes(error)
        lib.qev_error_free(error)
        super().__init__(f"status {status}: {self.message}")


def check(lib, function, *arguments):
    """Calls a function of the interface whose last argument is its qev_error**."""
    error = ctypes.c_void_p()
    status = function(*arguments, ctypes.byref(error))
    if status != OK:
        assert error.value is not None, "a failure without its error object"
        raise Failed(lib, status, error)
    assert error.value is None


def options_of(init, kind, **fields):
    """An options struct of kind filled by init, then with fields set."""
    options = kind()
    init(ctypes.byref(options))
    for name, value in fields.items():
        setattr(options, name, value)
    return options


def read_options(lib, **fields) -> ReadOptions:
    return options_of(lib.qev_read_options_init, ReadOptions, **fields)


def write_options(lib, **fields) -> WriteOptions:
    return options_of(lib.qev_write_options_init, WriteOptions, **fields)


def header_of(image: np.ndarray, **fields) -> Header:
    values = {"version": 1, "bits_per_pixel": 32, "bytes_per_pixel": 4, "compressed": 1, **fields}
    return Header(width=image.shape[1], height=image.shape[0], **values)


class Reader:
    """A qev_reader, freed when the block ends; keep holds what must outlive it."""

    def __init__(self, lib, open_function, *arguments, keep=None, close=None):
        self.lib, self.handle, self.keep, self.close = lib, ctypes.c_void_p(), keep, close
        check(lib, open_function, ctypes.byref(self.handle), *arguments)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.lib.qev_reader_free(self.handle)
        if self.close is not None:
            self.close()

    def header(self) -> Header:
        header = Header()
        check(self.lib, self.lib.qev_reader_header, self.handle, ctypes.byref(header))
        return header

    def pixel_count(self) -> int:
        count = ctypes.c_size_t()
        check(self.lib, self.lib.qev_reader_pixel_count, self.handle, ctypes.byref(count))
        return count.value

    def decode(self, dtype: str, count: int | None = None) -> np.ndarray:
        pixels = np.full(self.pixel_count() if count is None else count, 99, dtype=dtype)
        check(self.lib, self.lib.qev_reader_decode, self.handle, pixels.ctypes.data, pixels.size, PIXEL_TYPES[dtype])
        return pixels


class Encoder:
    """A qev_encoder of an image (kept alive as long as the encoder), freed when the block ends."""

    def __init__(self, lib, image: np.ndarray, header: Header | None = None, options=None):
        self.lib, self.image, self.handle = lib, np.ascontiguousarray(image), ctypes.c_void_p()
        header = header_of(image) if header is None else header
        check(
            lib,
            lib.qev_encoder_new,
            ctypes.byref(self.handle),
            ctypes.byref(header),
            self.image.ctypes.data,
            self.image.size,
            PIXEL_TYPES[self.image.dtype.name],
            None if options is None else ctypes.byref(options),
        )

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.lib.qev_encoder_free(self.handle)


def sample(dtype: str) -> np.ndarray:
    """An image of 7 x 45 pixels of dtype with differences of every stored width."""
    info = np.iinfo(dtype)
    rng = np.random.default_rng(7)
    image = rng.integers(info.min, info.max, size=(45, 7), endpoint=True, dtype=np.int64)
    image[10:20] = image[10] + rng.integers(-3, 4, size=(10, 7))  # small differences too
    return np.clip(image, info.min, info.max).astype(dtype)


# ---------------------------------------------------------------------------
# Writing: every pixel type to every output gives the test writer's bytes.


def to_memory(lib, encoder, tmp_path):
    size = ctypes.c_size_t()
    check(lib, lib.qev_encoder_encoded_size, encoder.handle, ctypes.byref(size))
    out = ctypes.create_string_buffer(size.value)  # exactly the file's size
    written = ctypes.c_size_t()
    check(lib, lib.qev_encoder_to_memory, encoder.handle, out, size.value, ctypes.byref(written))
    assert written.value == size.value
    return out.raw


def to_buffer(lib, encoder, tmp_path):
    data, size = ctypes.c_void_p(), ctypes.c_size_t()
    check(lib, lib.qev_encoder_to_buffer, encoder.handle, ctypes.byref(data), ctypes.byref(size))
    try:
        return ctypes.string_at(data, size.value)
    finally:
        lib.qev_free(data)


def to_callback(lib, encoder, tmp_path):
    pieces = []
    callback = WRITE_FN(lambda context, data, size: pieces.append(ctypes.string_at(data, size)) or 0)
    check(lib, lib.qev_encoder_to_callback, encoder.handle, callback, None)
    return b"".join(pieces)


def to_fd(lib, encoder, tmp_path):
    with open(tmp_path / "by-fd.qev", "w+b") as file:
        file.write(b"kept")
        file.flush()
        check(lib, lib.qev_encoder_to_fd, encoder.handle, file.fileno())
        assert os.lseek(file.fileno(), 0, os.SEEK_CUR) == file.seek(0, os.SEEK_END)
        file.seek(0)
        kept = file.read(4)
        assert kept == b"kept"
        return file.read()


def to_path(lib, encoder, tmp_path):
    path = tmp_path / "by-name.qev"
    path.write_bytes(b"replaced whole")
    check(lib, lib.qev_encoder_to_path, encoder.handle, os.fsencode(path))
    return path.read_bytes()


OUTPUTS = [to_memory, to_buffer, to_callback, to_fd, to_path]


@pytest.mark.parametrize("dtype", PIXEL_TYPES)
@pytest.mark.parametrize("output", OUTPUTS, ids=lambda output: output.__name__)
def test_every_pixel_type_encodes_to_every_output_as_the_test_writer_lays_it_out(lib, dtype, output, tmp_path):
    image = sample(dtype)
    prefix = (ctypes.c_ubyte * 8)(*b"OTHERPFX")
    options = write_options(lib, threads=3, prefix=prefix)
    with Encoder(lib, image, header_of(image, version=7, compressed=0), options) as encoder:
        assert output(lib, encoder, tmp_path) == layout(image, prefix=b"OTHERPFX", version=7, compressed=0)


# ---------------------------------------------------------------------------
# Reading: every input into every pixel type.


def from_path(lib, path, data):
    return Reader(lib, lib.qev_reader_open_path, os.fsencode(path), None)


def from_fd(lib, path, data):
    fd = os.open(path, os.O_RDONLY)
    return Reader(lib, lib.qev_reader_open_fd, fd, None, close=lambda: os.close(fd))


def from_memory(lib, path, data):
    return Reader(lib, lib.qev_reader_open_memory, data, len(data), None)


def from_callback(lib, path, data):
    stream = io.BytesIO(data)

    def read(context, buffer, size):
        piece = stream.read(min(size, 1000))  # short reads, as a pipe gives
        ctypes.memmove(buffer, piece, len(piece))
        return len(piece)

    callback = READ_FN(read)
    return Reader(lib, lib.qev_reader_open_callback, callback, None, None, keep=callback)


INPUTS = [from_path, from_fd, from_memory, from_callback]


@pytest.mark.parametrize("dtype", DECODED_TYPES)
@pytest.mark.parametrize("source", INPUTS, ids=lambda source: source.__name__)
def test_every_input_decodes_into_every_pixel_type(lib, dtype, source, tmp_path):
    image = sample(dtype)
    data = layout(image, surplus_lut=b"\xff", trailing=b"tail")
    path = tmp_path / "frame.qev"
    path.write_bytes(data)
    with source(lib, path, data) as reader:
        header = reader.header()
        assert (header.width, header.height) == (7, 45)
        widths = Widths()
        check(lib, lib.qev_reader_difference_widths, reader.handle, ctypes.byref(widths))
        assert widths.one_byte + widths.two_bytes + widths.four_bytes == image.size - 8
        pixels = reader.decode(dtype)
        np.testing.assert_array_equal(pixels.reshape(image.shape), image)
        assert lib.qev_reader_offset(reader.handle) == len(data) - len(b"tail")


def test_a_band_of_rows_through_a_read_at_callback_asks_for_nothing_after_it(lib):
    image = sample("int32")
    data = layout(image)
    asked = []

    def read_at(context, offset, buffer, size):
        piece = data[offset : offset + size]
        asked.append((offset, len(piece)))
        ctypes.memmove(buffer, piece, len(piece))
        return len(piece)

    callback = READ_AT_FN(read_at)
    with Reader(lib, lib.qev_reader_open_read_at, callback, None, len(data), None, keep=callback) as reader:
        with pytest.raises(Failed) as outside:
            check(lib, lib.qev_reader_select_rows, reader.handle, 40, 6, ctypes.byref(ctypes.c_size_t()))
        assert (outside.value.status, outside.value.message) == (
            OUT_OF_RANGE,
            "6 rows from row 40 are outside a 7 x 45 image",
        )
    with Reader(lib, lib.qev_reader_open_read_at, callback, None, len(data), None, keep=callback) as reader:
        count = ctypes.c_size_t()
        asked.clear()
        check(lib, lib.qev_reader_select_rows, reader.handle, 2, 3, ctypes.byref(count))
        assert count.value == 3 * 7
        band = reader.decode("int32", count.value)
    np.testing.assert_array_equal(band.reshape(3, 7), image[2:5])
    assert max(offset + size for offset, size in asked) < len(data) // 2


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("kernel", [0, 1], ids=["best", "scalar"])
def test_options_choose_threads_and_kernel_for_the_same_pixels(lib, threads, kernel):
    image = np.random.default_rng(3).integers(-(2**31), 2**31, size=(700, 900), dtype=np.int64).astype(np.int32)
    data = layout(image)
    options = read_options(lib, threads=threads, kernel=kernel)
    with Reader(lib, lib.qev_reader_open_memory, data, len(data), ctypes.byref(options)) as reader:
        np.testing.assert_array_equal(reader.decode("int32").reshape(image.shape), image)


def kernel_this_processor_runs() -> str | None:
    """The kernel the core should pick here: AVX2 where Linux lists it among
    the processor's flags (it lists it only where it saves the AVX registers
    too), the scalar one off x86-64, None where neither can be told."""
    if platform.machine().lower() not in {"x86_64", "amd64"}:
        return "scalar"
    try:
        lines = Path("/proc/cpuinfo").read_text().splitlines()
    except OSError:
        return None
    flags = next((line.partition(":")[2].split() for line in lines if line.startswith("flags")), None)
    if flags is None:
        return None
    return "avx2" if "avx2" in flags else "scalar"


def test_version_and_kernel_name(lib):
    assert lib.qev_version().decode() == qevio.__version__
    # The kernel follows the processor, whatever compiler built the core: one
    # that never found AVX2 would pass every other test at the scalar speed.
    name, expected = lib.qev_best_kernel_name().decode(), kernel_this_processor_runs()
    assert name in {"avx2", "scalar"}
    if expected is not None:
        assert name == expected


# ---------------------------------------------------------------------------
# Failures: each with its status, the message the Python modules give, and
# the fields of its kind.


WORKED = layout(np.array([[10, 20, 30], [40, 50, 59]]))


def failure_of(lib, data: bytes, path: Path, dtype: str = "int32") -> Failed:
    path.write_bytes(data)
    with pytest.raises(Failed) as failed:
        with Reader(lib, lib.qev_reader_open_path, os.fsencode(path), None) as reader:
            reader.decode(dtype)
    return failed.value


def python_message(path: Path) -> str:
    with pytest.raises(Exception) as raised:
        libqev.qevreader(str(path))
    return str(raised.value)


def test_a_cut_file_fails_with_where_it_ends_and_the_part(lib, tmp_path):
    path = tmp_path / "cut.qev"
    failed = failure_of(lib, WORKED[:40], path)
    assert failed.status == failed.error_status == TRUNCATED
    assert failed.message == python_message(path)
    begin, end = map(int, re.search(r"bytes (\d+) to (\d+)", failed.message).groups())
    assert (failed.file_end, failed.part) == (40, (begin, end))
    assert failed.path == str(path)


BAD_FILES = {
    "zero width": (WORKED[:12] + bytes(4) + WORKED[16:], INVALID_FILE),
    "code 3 in use": (with_code(WORKED, 0, 3), INVALID_LUT_CODE),
    "negative LUT size": (WORKED[:32] + (-4).to_bytes(4, "little", signed=True) + WORKED[36:], UNALLOCATABLE_LUT),
}


@pytest.mark.parametrize(("data", "status"), BAD_FILES.values(), ids=BAD_FILES.keys())
def test_bad_files_fail_with_their_status_and_the_python_message(lib, tmp_path, data, status):
    path = tmp_path / "bad.qev"
    failed = failure_of(lib, data, path)
    assert (failed.status, failed.error_status) == (status, status)
    assert failed.message == python_message(path)


def test_a_pixel_that_does_not_fit_is_named_with_its_place_and_value(lib, tmp_path):
    image = np.zeros((3, 5), np.int32)
    image[1, 3] = 300
    failed = failure_of(lib, layout(image), tmp_path / "wide.qev", "uint8")
    assert failed.status == PIXEL_OVERFLOW
    assert failed.pixel == (8, 1, 3, 300)
    assert failed.message == "pixel 8 (row 1, column 3) is 300, outside the range of uint8"


@pytest.mark.parametrize(
    ("make", "number"),
    [(lambda tmp: tmp / "missing.qev", errno.ENOENT), (lambda tmp: tmp, errno.EISDIR)],
    ids=["missing", "directory"],
)
def test_files_that_cannot_be_opened_fail_with_errno_and_name(lib, tmp_path, make, number):
    path = make(tmp_path)
    with pytest.raises(Failed) as failed:
        Reader(lib, lib.qev_reader_open_path, os.fsencode(path), None)
    assert (failed.value.status, failed.value.errno, failed.value.path) == (IO, number, str(path))
    assert failed.value.message == os.strerror(number)


def test_a_reader_refuses_a_wrong_count_then_decodes_and_is_spent_after_a_failure(lib, tmp_path):
    with Reader(lib, lib.qev_reader_open_memory, WORKED, len(WORKED), None) as reader:
        with pytest.raises(Failed) as wrong:
            reader.decode("int32", count=5)
        assert wrong.value.status == INVALID_ARGUMENT
        assert wrong.value.message == "the pixel span holds 5 values; the image has 6"
        assert list(reader.decode("int32")) == [10, 20, 30, 40, 50, 59]
        with pytest.raises(Failed) as again:
            reader.decode("int32")
        assert again.value.status == STATE
    short = WORKED[:45]
    with Reader(lib, lib.qev_reader_open_memory, short, len(short), None) as reader:
        with pytest.raises(Failed):
            reader.decode("int32")
        with pytest.raises(Failed) as spent:
            reader.header()
        assert (spent.value.status, spent.value.message) == (STATE, "this reader has already failed")


def test_a_call_without_an_error_pointer_returns_its_status_alone(lib):
    handle = ctypes.c_void_p()
    assert lib.qev_reader_open_path(ctypes.byref(handle), b"/nonexistent/frame.qev", None, None) == IO
    assert handle.value is None


def test_encoder_refusals(lib, tmp_path):
    image = np.arange(6, dtype=np.int32).reshape(2, 3)
    with pytest.raises(Failed) as mismatch:
        Encoder(lib, image, Header(width=4, height=2))
    assert mismatch.value.status == INVALID_ARGUMENT
    with Encoder(lib, image) as encoder:
        out = ctypes.create_string_buffer(20)
        with pytest.raises(Failed) as small:
            check(lib, lib.qev_encoder_to_memory, encoder.handle, out, 20, ctypes.byref(ctypes.c_size_t()))
        assert (small.value.status, small.value.message) == (
            LENGTH,
            "the output span is too small for the encoded file",
        )
        with pytest.raises(Failed) as unwritable:
            check(lib, lib.qev_encoder_to_path, encoder.handle, os.fsencode(tmp_path / "no" / "such.qev"))
        assert (unwritable.value.status, unwritable.value.errno) == (IO, errno.ENOENT)
        assert unwritable.value.path == str(tmp_path / "no" / "such.qev")
    bound = ctypes.c_size_t()
    with pytest.raises(Failed) as empty:
        check(lib, lib.qev_encoded_size_bound, ctypes.byref(Header(width=0, height=2)), ctypes.byref(bound))
    assert empty.value.status == INVALID_ARGUMENT
    with pytest.raises(Failed) as int8:
        with Reader(lib, lib.qev_reader_open_memory, WORKED, len(WORKED), None) as reader:
            reader.decode("int8")
    assert int8.value.status == INVALID_ARGUMENT


class LaterReadOptions(ctypes.Structure):
    """qev_read_options as a later header might extend it."""

    _fields_ = [*ReadOptions._fields_, ("later", ctypes.c_uint64)]


@pytest.mark.parametrize(
    ("size", "later", "status"),
    [
        (ctypes.sizeof(ReadOptions), 0, OK),
        (ctypes.sizeof(LaterReadOptions), 0, OK),  # a field this library does not know, left at zero
        (ctypes.sizeof(LaterReadOptions), 1, INVALID_ARGUMENT),  # set: refused, not ignored
        (0, 0, INVALID_ARGUMENT),  # not filled in
        (ctypes.sizeof(ReadOptions) - 8, 0, INVALID_ARGUMENT),  # smaller than any release's
    ],
)
def test_options_of_other_sizes(lib, size, later, status):
    options = LaterReadOptions(size=size, later=later)
    handle = ctypes.c_void_p()
    error = ctypes.c_void_p()
    got = lib.qev_reader_open_memory(
        ctypes.byref(handle), WORKED, len(WORKED), ctypes.byref(options), ctypes.byref(error)
    )
    lib.qev_reader_free(handle)
    lib.qev_error_free(error)
    assert got == status


# ---------------------------------------------------------------------------
# Callbacks that fail, and the interrupt callback.


@pytest.mark.parametrize(
    ("returned", "status"), [(lambda size: -1, CALLBACK), (lambda size: size + 1, LENGTH)], ids=["failure", "too many"]
)
def test_a_read_callback_that_fails_or_gives_too_much_ends_the_call(lib, returned, status):
    callback = READ_FN(lambda context, buffer, size: returned(size))
    with pytest.raises(Failed) as failed:
        with Reader(lib, lib.qev_reader_open_callback, callback, None, None) as reader:
            reader.header()
    assert failed.value.status == status


def test_a_failing_write_callback_ends_the_call(lib):
    with Encoder(lib, np.arange(6, dtype=np.int32).reshape(2, 3)) as encoder:
        with pytest.raises(Failed) as failed:
            check(lib, lib.qev_encoder_to_callback, encoder.handle, WRITE_FN(lambda *a: 1), None)
    assert (failed.value.status, failed.value.message) == (CALLBACK, "the write callback failed")


@pytest.mark.parametrize("fails", [False, True], ids=["whole", "producer fails"])
def test_a_producer_writes_a_file_whole_or_leaves_the_old_one(lib, tmp_path, fails):
    path = tmp_path / "produced.txt"
    path.write_bytes(b"old")

    def produce(context, write, write_context):
        for piece in (b"new ", b"contents"):
            assert write(write_context, piece, len(piece)) == 0
        return 1 if fails else 0

    if fails:
        with pytest.raises(Failed) as failed:
            check(lib, lib.qev_write_file_from, os.fsencode(path), PRODUCE_FN(produce), None, INTERRUPT_FN(), None)
        assert failed.value.status == CALLBACK
        assert path.read_bytes() == b"old"
    else:
        check(lib, lib.qev_write_file_from, os.fsencode(path), PRODUCE_FN(produce), None, INTERRUPT_FN(), None)
        assert path.read_bytes() == b"new contents"
    assert lib.qev_writes_in_place(os.fsencode(path)) == 0
    assert lib.qev_writes_in_place(b"/dev/null") == 1


def test_the_interrupt_callback_runs_when_a_signal_interrupts_a_wait_and_may_end_it(lib, tmp_path):
    # No writer ever opens the FIFO: the open waits until the callback, run
    # for each interrupting SIGALRM, ends it on the third.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    calls = []

    def on_interrupt(context):
        calls.append(context)
        return 1 if len(calls) == 3 else 0

    callback = INTERRUPT_FN(on_interrupt)
    options = read_options(lib, on_interrupt=callback, interrupt_context=42)
    previous = signal.signal(signal.SIGALRM, lambda *a: None)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    try:
        with hang_guard(30), pytest.raises(Failed) as failed:
            Reader(lib, lib.qev_reader_open_path, os.fsencode(fifo), ctypes.byref(options))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert calls == [42, 42, 42]
    assert (failed.value.status, failed.value.message) == (CALLBACK, "the interrupt callback ended the call")
    assert failed.value.path == str(fifo)


def test_writing_a_file_by_name(lib, tmp_path):
    path = tmp_path / "written.bin"
    check(lib, lib.qev_write_file, os.fsencode(path), b"bytes", 5, INTERRUPT_FN(), None)
    assert path.read_bytes() == b"bytes"
