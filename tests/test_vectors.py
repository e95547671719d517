"""The reference files, made by an encoder and decoder written apart from this
project: a reader that only agrees with our own encoder could share its
misreading of the format, these files cannot."""

from __future__ import annotations

import json
import os
from pathlib import Path

import numpy as np
import pytest

VECTORS = Path(os.environ.get("QEV_VECTORS") or Path(__file__).resolve().parents[2] / "shared" / "vectors")


def _vector_names():
    if not VECTORS.is_dir():
        return []
    return sorted(p.stem for p in VECTORS.glob("*.qev"))


@pytest.fixture
def vectors_dir():
    if not VECTORS.is_dir() or not _vector_names():
        message = f"no reference vectors in {VECTORS} (set QEV_VECTORS to their folder)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return VECTORS


def test_every_vector_has_its_expected_result(vectors_dir):
    for name in _vector_names():
        assert (vectors_dir / f"{name}.json").is_file(), name


@pytest.mark.parametrize("name", _vector_names() or ["(none found)"])
def test_vector(name, vectors_dir, kernel, read_bytes):
    expected = json.loads((vectors_dir / f"{name}.json").read_text())
    data = (vectors_dir / f"{name}.qev").read_bytes()
    if "error" in expected:
        with pytest.raises(Exception) as raised:
            read_bytes(data)
        assert type(raised.value).__name__ == expected["error"]
        assert str(raised.value) == expected["message"]
        return
    header, pixels = read_bytes(data)
    assert list(header.items()) == list(expected["header"].items())
    height, width = expected["shape"]
    assert (header["height"], header["width"]) == (height, width)
    assert pixels.shape == (height * width,)
    np.testing.assert_array_equal(pixels.reshape(height, width),
                                  np.array(expected["pixels"], dtype=np.int32).reshape(height, width))
