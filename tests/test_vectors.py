"""The reference files, made by an encoder and decoder written apart from this
project: a reader that only agrees with our own encoder could share its
misreading of the format, these files cannot."""

from __future__ import annotations

import json

import numpy as np
import pytest

from conftest import VECTORS, vector_names


def test_the_listed_cases_are_exactly_the_files_present():
    # A case whose files went missing would otherwise just drop out of the run.
    names = vector_names()
    assert names and len(set(names)) == len(names), names
    assert {p.name for p in VECTORS.iterdir() if p.name != "README.md"} == {
        f"{name}{suffix}" for name in names for suffix in (".qev", ".json")
    }


@pytest.mark.parametrize("name", vector_names())
def test_vector(name, kernel, read_bytes):
    expected = json.loads((VECTORS / f"{name}.json").read_text())
    data = (VECTORS / f"{name}.qev").read_bytes()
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
    np.testing.assert_array_equal(
        pixels.reshape(height, width), np.array(expected["pixels"], dtype=np.int32).reshape(height, width)
    )
