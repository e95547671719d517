"""What qevio says to the usual mistakes: a file of another kind, a file's bytes given as its
name, a header read before the pixels on one file object, and the wrong Python for make."""

from __future__ import annotations

import errno
import gzip
import io
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

import libqev
import qevio
from qevfile import encode

REPO = Path(__file__).resolve().parent.parent
PICTURE = np.arange(48, dtype=np.uint8).reshape(6, 8)


def saved(save) -> bytes:
    buffer = io.BytesIO()
    save(buffer)
    return buffer.getvalue()


def npz() -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("frame.npy", saved(lambda f: np.save(f, PICTURE)))
    return buffer.getvalue()


def fits() -> bytes:
    cards = [
        "SIMPLE  =                    T",
        "BITPIX  =                    8",
        "NAXIS   =                    0",
        "END",
    ]
    return "".join(card.ljust(80) for card in cards).ljust(2880).encode()


# A small file of each kind, as its usual writer makes it where one is at hand, and the note expected.
OTHER_KINDS = {
    "PNG": (lambda: saved(lambda f: Image.fromarray(PICTURE).save(f, format="PNG")), "a PNG"),
    "TIFF": (lambda: saved(lambda f: tifffile.imwrite(f, PICTURE)), "a TIFF"),
    "big-endian TIFF": (lambda: saved(lambda f: tifffile.imwrite(f, PICTURE, byteorder=">")), "a TIFF"),
    "JPEG": (lambda: saved(lambda f: Image.fromarray(PICTURE).save(f, format="JPEG")), "a JPEG"),
    "GIF": (lambda: saved(lambda f: Image.fromarray(PICTURE).save(f, format="GIF")), "a GIF"),
    "BMP": (lambda: saved(lambda f: Image.fromarray(PICTURE).save(f, format="BMP")), "a BMP"),
    "NPY": (lambda: saved(lambda f: np.save(f, PICTURE)), "an NPY"),
    "NPZ": (npz, "a ZIP (or NPZ)"),
    "HDF5": (lambda: b"\x89HDF\r\n\x1a\n" + bytes([0, 0, 0, 0, 0, 8, 8, 0]) + bytes(200), "an HDF5"),
    "FITS": (fits, "a FITS"),
    "gzip": (lambda: gzip.compress(encode(PICTURE.astype(np.int32))), "a gzip"),
}
NOT_QEV = {
    "text": lambda: b"width,height\n640,480\n" * 4,
    "zeros": lambda: bytes(4096),
    "random bytes": lambda: np.random.default_rng(3).integers(0, 256, 4096, dtype=np.uint8).tobytes(),
    "shorter than a header": lambda: b"QEV\n",
    "negative LUT size": lambda: encode(PICTURE.astype(np.int32))[:32] + (-5).to_bytes(4, "little", signed=True),
}
# A file whose signature tells its format is said not to be a qev file first, as readers of
# other formats say it; the others keep the reader's error, with a note.
EXPECTED_MESSAGES = {name: f"not a qev file: this looks like {kind} file" for name, (_, kind) in OTHER_KINDS.items()}
NOT_QEV_NOTE = "this does not look like a qev file"
CONTENTS = {**{name: make for name, (make, _) in OTHER_KINDS.items()}, **NOT_QEV}


def read_as(how: str, path: Path):
    """One way a user reads the file at path, returning what it returns."""
    if how == "imread name":
        return qevio.imread(path)
    if how == "read_header name":
        return qevio.read_header(str(path))
    if how == "frombuffer":
        return qevio.frombuffer(path.read_bytes())
    if how == "imread BytesIO":
        return qevio.imread(io.BytesIO(path.read_bytes()))
    with open(path, "rb") as file:  # "read_header file"
        file.seek(0)
        return qevio.read_header(file)


# Files whose first 36 bytes could start a qev file, which only a full read refuses.
SOUND_HEADERS = {"negative LUT size", "big-endian TIFF"}

HOW = ["imread name", "read_header name", "frombuffer", "imread BytesIO", "read_header file"]


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("kind", list(CONTENTS))
def test_a_file_of_another_kind_is_called_what_it_looks_like(kind, how, tmp_path):
    path = tmp_path / f"picture.{kind}"
    path.write_bytes(CONTENTS[kind]())
    if kind in SOUND_HEADERS and how.startswith("read_header"):
        read_as(how, path)  # the header alone could be a qev file's: it is not refused
        return
    with pytest.raises((ValueError, EOFError, MemoryError)) as expected:
        libqev.qevreader(str(path))
    reader_error = f"{type(expected.value).__name__}: {expected.value}"
    if kind in EXPECTED_MESSAGES:
        with pytest.raises(ValueError) as raised:
            read_as(how, path)
        assert str(raised.value) == EXPECTED_MESSAGES[kind]
        # What the reader found stays to be seen, below the file's name.
        assert raised.value.__notes__[-1] == f"read as a qev file: {reader_error}"
        assert raised.value.__suppress_context__
        return
    # The compatible reader's type and message stay; the note comes on top.
    with pytest.raises(type(expected.value)) as raised:
        read_as(how, path)
    assert str(raised.value) == str(expected.value)
    assert NOT_QEV_NOTE in raised.value.__notes__


@pytest.mark.parametrize(
    "damage",
    [
        lambda data: data[:-1],
        lambda data: data[:36] + b"\xff" + data[37:],
    ],
    ids=["cut in the pixels", "code 3"],
)
@pytest.mark.parametrize("prefix", [b"QEVIMAGE", b"BM-FRAME", b"\x1f\x8bQEV001"])
def test_a_damaged_qev_file_is_not_called_another_kind(damage, prefix, tmp_path):
    # Its free prefix may start with a short signature; its header is sound.
    image = PICTURE.astype(np.int32) * 1000
    data = encode(image, prefix=prefix)
    path = tmp_path / "frame.qev"
    path.write_bytes(damage(data))
    with pytest.raises((EOFError, ValueError)) as raised:
        qevio.imread(path)
    assert not any("look" in note for note in raised.value.__notes__)
    path.write_bytes(data)
    np.testing.assert_array_equal(qevio.imread(path), image)


def test_a_qev_file_may_start_with_any_signature(tmp_path):
    path = tmp_path / "frame.qev"
    qevio.imwrite(path, PICTURE, prefix=b"\x89PNG\r\n\x1a\n")
    np.testing.assert_array_equal(qevio.imread(path), PICTURE)


def test_a_file_of_another_kind_behind_a_fifo_is_reported_as_before(tmp_path):
    # What was read from a FIFO cannot be read again to look at: the error comes without the note.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = subprocess.Popen([sys.executable, "-c", f"open({str(fifo)!r}, 'wb').write(bytes(64))"])
    try:
        with pytest.raises(ValueError, match="image size 0 x 0 is not positive") as raised:
            qevio.imread(fifo)
    finally:
        writer.wait(timeout=30)
    assert not any("look" in note for note in raised.value.__notes__)


FRAME = encode(PICTURE.astype(np.int32))


@pytest.mark.parametrize("function", [qevio.imread, qevio.read_header], ids=["imread", "read_header"])
@pytest.mark.parametrize(
    "name, error",
    [
        (FRAME, ValueError),  # a file's contents: NUL bytes in its header
        (b"x" * 5000, OSError),  # no NUL, but longer than a name can be
    ],
    ids=["with NUL", "too long"],
)
def test_bytes_given_as_a_name_point_at_frombuffer(function, name, error):
    with pytest.raises(error) as raised:
        function(name)
    if error is OSError:
        assert raised.value.errno == errno.ENAMETOOLONG
    else:
        assert str(raised.value) == "embedded null byte"
    assert any("qevio.frombuffer()" in note for note in raised.value.__notes__)


@pytest.mark.parametrize("opener", ["open", "BytesIO", "raw open"])
@pytest.mark.parametrize("outcome", ["good", "damaged header"])
def test_read_header_puts_a_seekable_file_back_for_imread(opener, outcome, tmp_path):
    # Two frames one after another, the second read from where the first ends.
    image = PICTURE.astype(np.int32)
    second = FRAME if outcome == "good" else bytes(40)
    path = tmp_path / "two.qev"
    path.write_bytes(FRAME + second)
    file = {
        "open": lambda: open(path, "rb"),
        "BytesIO": lambda: io.BytesIO(path.read_bytes()),
        "raw open": lambda: open(path, "rb", buffering=0),
    }[opener]()
    with file:
        assert qevio.read_header(file).shape == image.shape
        assert file.tell() == 0
        np.testing.assert_array_equal(qevio.imread(file), image)
        start = file.tell()
        if outcome == "good":
            assert qevio.read_header(file).shape == image.shape
            np.testing.assert_array_equal(qevio.imread(file), image)
        else:
            with pytest.raises(ValueError):
                qevio.read_header(file)
            assert file.tell() == start


def test_make_names_python_when_the_interpreter_is_too_old(tmp_path):
    # An interpreter that reports itself as 3.11 and refuses the version check, as python3.11 would.
    old = tmp_path / "python3.11"
    old.write_text("#!/bin/sh\ncase \"$1\" in --version) echo 'Python 3.11.7';; *) exit 1;; esac\n")
    old.chmod(0o755)
    venv = tmp_path / "venv"
    result = subprocess.run(
        ["make", "-C", str(REPO), "demo", f"PYTHON={old}", f"VENV={venv}"], capture_output=True, text=True, timeout=60
    )
    assert result.returncode != 0
    assert "Python 3.11.7" in result.stdout and "PYTHON=" in result.stdout
    assert not venv.exists()  # nothing made, nothing installed
