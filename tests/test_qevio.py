"""The qevio package: reading from names, file objects and memory, writing,
and the header alone."""

from __future__ import annotations

import io
from pathlib import Path

import numpy as np
import pytest

import libqev
import qevio
from qevfile import encode

# 3 x 2, the README's worked example.
WORKED_EXAMPLE = np.array([[10, 20, 30], [40, 51, 59]], dtype=np.int32)


@pytest.mark.parametrize("as_file", [str, Path, lambda p: str(p).encode(), lambda p: io.BytesIO(p.read_bytes())],
                         ids=["str", "Path", "bytes", "BytesIO"])
def test_imread_sources(tmp_path, kernel, as_file):
    path = tmp_path / "a.qev"
    path.write_bytes(encode(WORKED_EXAMPLE))
    image = qevio.imread(as_file(path))
    assert image.dtype == np.int32 and image.shape == (2, 3)
    np.testing.assert_array_equal(image, WORKED_EXAMPLE)
    np.testing.assert_array_equal(qevio.frombuffer(path.read_bytes()), WORKED_EXAMPLE)
    assert qevio.read_header(as_file(path)) == qevio.Header(1, 3, 2, 32, 4, 1)


def test_imwrite_reads_back(tmp_path):
    image = np.arange(-50, 50, dtype=np.int16).reshape(10, 10) * 300
    qevio.imwrite(tmp_path / "b.qev", image)
    header, pixels = libqev.qevreader(str(tmp_path / "b.qev"))
    assert header["bits_per_pixel"] == 16 and header["bytes_per_pixel"] == 2
    np.testing.assert_array_equal(pixels.reshape(10, 10), image)
