"""What the reader accepts as a path, and how it refuses the rest: the
TypeError of an argument that does not fit, and the OSError that open()
itself would raise for a path that cannot be read."""

from __future__ import annotations

import errno
import os
import pathlib
import socket

import numpy as np
import pytest

import libqev
from qevfile import encode

IMAGE = np.array([[1, -2, 3], [40000, -5, 2**31 - 1]], dtype=np.int32)


@pytest.fixture
def image_path(write_file):
    # Not ASCII, so that a str path must reach the system as UTF-8.
    return write_file(encode(IMAGE), name="bild-\u00e4-\u753b.qev")


class StrPath(str):
    pass


class BytesPath(bytes):
    pass


class BytearrayPath(bytearray):
    pass


PATH_KINDS = {
    "str": str,
    "bytes": os.fsencode,
    "bytearray": lambda p: bytearray(os.fsencode(p)),
    "str subclass": StrPath,
    "bytes subclass": lambda p: BytesPath(os.fsencode(p)),
    "bytearray subclass": lambda p: BytearrayPath(os.fsencode(p)),
}


@pytest.mark.parametrize("kind", PATH_KINDS.values(), ids=PATH_KINDS.keys())
def test_path_kinds_read_the_same_file(kind, image_path):
    header, pixels = libqev.qevreader(kind(image_path))
    assert (header["height"], header["width"]) == IMAGE.shape
    np.testing.assert_array_equal(pixels, IMAGE.ravel())


def test_bytes_path_that_is_not_utf8(tmp_path):
    path = os.path.join(os.fsencode(tmp_path), b"image-\xff.qev")
    with open(path, "wb") as f:
        f.write(encode(IMAGE))
    np.testing.assert_array_equal(libqev.qevreader(path)[1], IMAGE.ravel())


SIGNATURE_ERROR = (
    "qevreader(): incompatible function arguments. The following argument types are supported:\n"
    "    1. (arg0: str) -> tuple\n"
    "\n"
    "Invoked with: "
)


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


MISMATCHES = {
    "pathlib.Path": ((pathlib.Path("/tmp/x.qev"),), {}, "PosixPath('/tmp/x.qev')"),
    "int": ((3,), {}, "3"),
    "float": ((1.5,), {}, "1.5"),
    "memoryview": ((memoryview(b"x"),), {}, None),
    "no argument": ((), {}, ""),
    "two arguments": (("a.qev", "b.qev"), {}, "'a.qev', 'b.qev'"),
    "keyword only": ((), {"path": "a.qev"}, "kwargs: path='a.qev'"),
    "positional and keyword": (("a.qev",), {"arg0": "b.qev"}, "'a.qev'; kwargs: arg0='b.qev'"),
    "lone surrogate": (("image-\udcff.qev",), {}, "'image-\\udcff.qev'"),
    "repr raises": ((BadRepr(),), {}, "<repr raised Error>"),
}


@pytest.mark.parametrize("args, kwargs, shown", MISMATCHES.values(), ids=MISMATCHES.keys())
def test_arguments_that_do_not_match_raise_the_binding_type_error(args, kwargs, shown):
    with pytest.raises(TypeError) as raised:
        libqev.qevreader(*args, **kwargs)
    message = str(raised.value)
    if shown is None:
        shown = ", ".join(map(repr, args))
    assert message == SIGNATURE_ERROR + shown


def test_none_is_refused_with_type_error():
    with pytest.raises(TypeError):
        libqev.qevreader(None)


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_embedded_nul_is_refused_not_cut_short(as_bytes, image_path):
    # The file named by the part before the NUL exists, so a reader that cut
    # the path at the NUL would return an image here.
    path = image_path + "\0.other"
    with pytest.raises(ValueError, match="^embedded null byte$"):
        libqev.qevreader(os.fsencode(path) if as_bytes else path)


@pytest.fixture
def unreadable_path(tmp_path):
    if os.geteuid() != 0:
        path = tmp_path / "unreadable.qev"
        path.write_bytes(encode(IMAGE))
        path.chmod(0)
        yield str(path)
        path.chmod(0o600)
        return
    # Root reads any file whatever its mode bits, but a write-only sysctl
    # stays unreadable even to root.
    for candidate in ("/proc/sys/vm/compact_memory", "/proc/sys/vm/drop_caches"):
        try:
            open(candidate, "rb").close()
        except PermissionError:
            yield candidate
            return
        except OSError:
            continue
    pytest.skip("running as root and no file here is unreadable to root")


def _open_error(path):
    try:
        open(path, "rb").close()
    except OSError as e:
        return e
    raise AssertionError(f"{path!r} opened")


@pytest.fixture(params=["missing", "directory", "unreadable", "missing directory",
                        "through a file", "name too long", "socket"])
def unopenable(request, tmp_path, image_path):
    if request.param == "socket":
        listener = socket.socket(socket.AF_UNIX)
        request.addfinalizer(listener.close)
        listener.bind(str(tmp_path / "s"))
        return str(tmp_path / "s"), OSError
    if request.param == "through a file":
        return image_path + "/x.qev", NotADirectoryError
    if request.param == "name too long":
        return str(tmp_path / ("x" * 300)), OSError
    if request.param == "missing":
        return str(tmp_path / "missing.qev"), FileNotFoundError
    if request.param == "missing directory":
        return str(tmp_path / "no-such-dir" / "x.qev"), FileNotFoundError
    if request.param == "directory":
        return str(tmp_path), IsADirectoryError
    return request.getfixturevalue("unreadable_path"), PermissionError


def test_unopenable_paths_raise_what_open_raises(unopenable):
    path, error = unopenable
    expected = _open_error(path)
    assert type(expected) is error
    with pytest.raises(error) as raised:
        libqev.qevreader(path)
    assert type(raised.value) is error
    assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (
        expected.errno, expected.strerror, expected.filename)
    assert raised.value.errno == {FileNotFoundError: errno.ENOENT, IsADirectoryError: errno.EISDIR,
                                  PermissionError: errno.EACCES, NotADirectoryError: errno.ENOTDIR,
                                  OSError: expected.errno}[error]


def test_unopenable_bytes_path_raises_the_same_error_type(tmp_path):
    path = os.path.join(os.fsencode(tmp_path), b"missing-\xff.qev")
    with pytest.raises(FileNotFoundError) as raised:
        libqev.qevreader(path)
    assert raised.value.errno == errno.ENOENT
    assert raised.value.filename == path  # as bytes, like open()


def test_a_read_that_fails_raises_its_os_error():
    # /proc/self/mem opens, but reading its first bytes (an unmapped address)
    # fails with EIO, as Python's own read() shows first.
    with pytest.raises(OSError) as expected:
        with open("/proc/self/mem", "rb") as mem:
            mem.read(8)
    with pytest.raises(OSError) as raised:
        libqev.qevreader("/proc/self/mem")
    assert type(raised.value) is type(expected.value)
    assert raised.value.errno == expected.value.errno == errno.EIO
