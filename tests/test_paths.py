"""What the reader accepts as a path, and how it refuses the rest: the
TypeError of an argument that does not fit, and, in both modules, the
ValueError of an embedded NUL and the OSError that open() itself would raise
for a path that cannot be read."""

from __future__ import annotations

import errno
import os
import pathlib
import re
import socket

import numpy as np
import pytest

import libqev
import qevio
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


NUL_NAMES = {
    # The file named by the part before the NUL exists, so a reader that cut
    # the name at the NUL would return an image here, and a writer replace it.
    "after an existing file's name": lambda image_path: image_path + "\0.other",
    "inside a relative name": lambda image_path: "a\0b.qev",
}
NAME_KINDS = {"str": str, "bytes": os.fsencode, "Path": pathlib.Path}
# Every call that takes a file name: (the call on a name, whether it takes an os.PathLike,
# whether it says of bytes with a NUL that they may have been meant as a file's contents).
NAMED_CALLS = {
    "libqev.qevreader": (libqev.qevreader, False, False),
    "qevio.imread": (qevio.imread, True, True),
    "qevio.read_header": (qevio.read_header, True, True),
    "qevio.imwrite": (lambda name: qevio.imwrite(name, IMAGE), True, False),
}
CONTENTS_NOTE = "a bytes argument is taken as a file name; for the bytes of a file in memory use qevio.frombuffer()"


@pytest.mark.parametrize("call", NAMED_CALLS)
@pytest.mark.parametrize("kind", NAME_KINDS, ids=NAME_KINDS.keys())
@pytest.mark.parametrize("make", NUL_NAMES.values(), ids=NUL_NAMES.keys())
def test_embedded_nul_is_refused_as_open_refuses_it(make, kind, call, image_path):
    function, takes_path_like, notes_contents = NAMED_CALLS[call]
    before = os.listdir(os.path.dirname(image_path))
    contents = open(image_path, "rb").read()
    # libqev.qevreader refuses a Path for its type before looking at it.
    error, message = (
        (TypeError, r"^qevreader\(\): incompatible function arguments")
        if kind == "Path" and not takes_path_like
        else (ValueError, "^embedded null byte$")
    )
    with pytest.raises(error) as raised:
        function(NAME_KINDS[kind](make(image_path)))
    assert re.search(message, str(raised.value))
    if error is ValueError:
        # A bytes name may have been a file's bytes, given where a name is taken.
        notes = [CONTENTS_NOTE] if kind == "bytes" and notes_contents else []
        assert getattr(raised.value, "__notes__", []) == notes
    assert os.listdir(os.path.dirname(image_path)) == before
    assert open(image_path, "rb").read() == contents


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


def _socket(request, tmp_path, image_path):
    listener = socket.socket(socket.AF_UNIX)
    request.addfinalizer(listener.close)
    listener.bind(str(tmp_path / "s"))
    return str(tmp_path / "s")


# Each name that open() refuses, made from (request, tmp_path, image_path),
# with the exception open() raises; path_like marks names that only the
# calls taking os.PathLike and surrogate escapes accept: libqev.qevreader
# refuses them with its TypeError (see MISMATCHES).
UNOPENABLE = {
    "missing": (lambda r, t, i: str(t / "missing.qev"), FileNotFoundError, False),
    "missing, Path": (lambda r, t, i: t / "missing.qev", FileNotFoundError, True),
    "missing, bytes": (lambda r, t, i: os.fsencode(t / "missing.qev"), FileNotFoundError, False),
    # As bytes, like open(), in the error's filename.
    "missing, bytes not UTF-8": (
        lambda r, t, i: os.path.join(os.fsencode(t), b"missing-\xff.qev"),
        FileNotFoundError,
        False,
    ),
    "missing, surrogate escapes": (
        lambda r, t, i: os.fsdecode(os.fsencode(t) + b"/\xff\xfe.qev"),
        FileNotFoundError,
        True,
    ),
    "missing directory": (lambda r, t, i: str(t / "no-such-dir" / "x.qev"), FileNotFoundError, False),
    "directory": (lambda r, t, i: str(t), IsADirectoryError, False),
    "directory, Path": (lambda r, t, i: t, IsADirectoryError, True),
    "unreadable": (lambda r, t, i: r.getfixturevalue("unreadable_path"), PermissionError, False),
    "through a file": (lambda r, t, i: i + "/x.qev", NotADirectoryError, False),
    "name too long": (lambda r, t, i: str(t / ("x" * 300)), OSError, False),
    "socket": (_socket, OSError, False),
}


@pytest.mark.parametrize("make, error, path_like", UNOPENABLE.values(), ids=UNOPENABLE.keys())
def test_unopenable_paths_raise_what_open_raises(make, error, path_like, binding, request, tmp_path, image_path):
    path = make(request, tmp_path, image_path)
    if path_like and not binding.takes_path_like:
        with pytest.raises(TypeError, match=r"^qevreader\(\): incompatible function arguments"):
            binding(path)
        return
    expected = _open_error(path)
    assert type(expected) is error
    with pytest.raises(error) as raised:
        binding(path)
    assert type(raised.value) is error
    assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (
        expected.errno,
        expected.strerror,
        expected.filename,
    )
    assert str(raised.value) == str(expected)
    assert (
        raised.value.errno
        == {
            FileNotFoundError: errno.ENOENT,
            IsADirectoryError: errno.EISDIR,
            PermissionError: errno.EACCES,
            NotADirectoryError: errno.ENOTDIR,
            OSError: expected.errno,
        }[error]
    )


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
