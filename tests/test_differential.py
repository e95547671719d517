"""The reader against the plain reference decoder, on valid and damaged files.

Files start valid (from the test encoder, small random images) and are then
damaged: bits flipped, header fields and the LUT size rewritten, cut short,
bytes inserted, code 3 put into used and unused LUT positions. Whatever comes
out, the reader and the reference decoder must agree: the same header and
pixels, or a refusal with the same exception type. Both group decoders are
checked, since the environment picks one on every call.
"""

from __future__ import annotations

import json

import numpy as np
import pytest
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

import libqev
import reference_decoder
from conftest import VECTORS, read_through_fifo, vector_names
from qevfile import encode, with_code

INT32 = st.integers(-(2**31), 2**31 - 1)
# Field values at the edges of what the reader checks.
EDGE_INT32 = st.sampled_from(
    [0, 1, -1, 2, 3, 4, 5, 7, 8, 2**31 - 1, -(2**31), 2**30 + 1, 2**30, 2**16 + 1, 46341, 65535]
)
FIELD_OFFSETS = {
    "version": 8,
    "width": 12,
    "height": 16,
    "bits_per_pixel": 20,
    "bytes_per_pixel": 24,
    "compressed": 28,
    "LUT size": 32,
}

# A pixel value near its neighbours' or far from them, so that differences of
# every width turn up.
PIXEL = st.one_of(st.integers(-100, 100), st.integers(-40_000, 40_000), INT32)


@pytest.fixture(params=["avx2", "scalar"])
def kernel(request, monkeypatch):
    if request.param == "scalar":
        monkeypatch.setenv("LIBQEV_FORCE_SCALAR", "1")
    else:
        monkeypatch.delenv("LIBQEV_FORCE_SCALAR", raising=False)
    return request.param


@st.composite
def valid_files(draw):
    """(file bytes, difference count) of a small image encoded with random options."""
    height = draw(st.integers(1, 6))
    width = draw(st.integers(1, 12))
    image = np.array(draw(st.lists(PIXEL, min_size=width * height, max_size=width * height)), dtype=np.int64).reshape(
        height, width
    )
    data = encode(
        image,
        min_code=draw(st.integers(0, 2)),
        pad_code=draw(st.integers(0, 3)),
        surplus_lut=draw(st.binary(max_size=4)),
        trailing=draw(st.binary(max_size=8)),
        prefix=draw(st.binary(min_size=8, max_size=8)),
        version=draw(INT32),
        bits_per_pixel=draw(INT32),
        bytes_per_pixel=draw(INT32),
        compressed=draw(st.sampled_from([0, 1, -1])),
    )
    differences = width * height - width - 1 if height >= 2 else 0
    return data, differences


@st.composite
def damaged_files(draw):
    data, differences = draw(valid_files())
    lut_size = int.from_bytes(data[32:36], "little", signed=True)

    # Code 3 where a difference is decoded, or where it is ignored: the top
    # pairs of the last used LUT byte and the surplus bytes after it.
    unused = range(differences, 4 * lut_size)
    code_3 = draw(st.sampled_from(["none", "used", "unused"]))
    if code_3 == "used" and differences > 0:
        data = with_code(data, draw(st.integers(0, differences - 1)), 3)
    elif code_3 == "unused" and len(unused) > 0:
        data = with_code(data, draw(st.sampled_from(unused)), 3)
    data = bytearray(data)

    for damage in draw(st.lists(st.sampled_from(["flip", "field", "truncate", "insert"]), max_size=3)):
        if damage == "flip" and data:
            data[draw(st.integers(0, len(data) - 1))] ^= 1 << draw(st.integers(0, 7))
        elif damage == "field":
            offset = FIELD_OFFSETS[draw(st.sampled_from(sorted(FIELD_OFFSETS)))]
            value = draw(st.one_of(EDGE_INT32, INT32, st.integers(-4, 40)))
            data[offset : offset + 4] = value.to_bytes(4, "little", signed=True)
        elif damage == "truncate":
            del data[draw(st.integers(0, len(data))) :]
        elif damage == "insert":
            at = draw(st.integers(0, len(data)))
            data[at:at] = draw(st.binary(min_size=1, max_size=6))
    return bytes(data)


def outcome(read):
    """What a read gives: its header items and pixels, or the refusal's type
    and whether it names an invalid LUT code."""
    try:
        header, pixels = read()
    except (EOFError, ValueError, MemoryError) as error:
        return "refused", type(error).__name__, str(error) == reference_decoder.INVALID_CODE_MESSAGE
    if isinstance(pixels, np.ndarray):
        assert pixels.dtype == np.int32 and pixels.ndim == 1
        pixels = pixels.tolist()
    return "decoded", list(header.items()), pixels


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return tmp_path_factory.mktemp("differential")


@pytest.mark.parametrize("name", vector_names())
def test_reference_decoder_reads_the_reference_files(name):
    # The reference decoder is only worth comparing against once it reads the
    # independently made files right.
    expected = json.loads((VECTORS / f"{name}.json").read_text())
    got = outcome(lambda: reference_decoder.decode((VECTORS / f"{name}.qev").read_bytes()))
    if "error" in expected:
        assert got == ("refused", expected["error"], expected["message"] == reference_decoder.INVALID_CODE_MESSAGE)
    else:
        assert got == ("decoded", list(expected["header"].items()), expected["pixels"])


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=damaged_files())
def test_reader_agrees_with_reference_on_damaged_files(kernel, scratch, data):
    # The kernel fixture only sets the environment, the same for every example.
    note(f"file bytes: {data.hex()}")
    path = scratch / f"damaged-{kernel}.qev"
    path.write_bytes(data)
    assert outcome(lambda: libqev.qevreader(str(path))) == outcome(lambda: reference_decoder.decode(data))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=damaged_files())
def test_reader_agrees_with_reference_through_a_pipe(kernel, scratch, data):
    # A pipe's size is unknown until its end; problems still come in file order.
    note(f"file bytes: {data.hex()}")
    expected = outcome(lambda: reference_decoder.decode(data))
    assert outcome(lambda: read_through_fifo(data, scratch)) == expected


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("through", ["regular file", "pipe"])
def test_files_larger_than_a_decode_block(kernel, tmp_path, seed, through):
    # Differences are decoded in blocks of 256 KiB, and a group of four whose
    # bytes straddle a block's end is left for the next block; with random
    # widths the straddles fall at varied offsets.
    rng = np.random.default_rng(seed)
    height, width = 600, 597 + seed
    magnitude = rng.choice(np.array([100, 30_000, 2**31 - 1]), size=(height, width))
    image = rng.integers(-magnitude, magnitude)
    data = encode(image, trailing=b"\xff" * seed)
    assert len(data) > 3 * 256 * 1024
    if through == "pipe":
        got = outcome(lambda: read_through_fifo(data, tmp_path))
    else:
        (tmp_path / "large.qev").write_bytes(data)
        got = outcome(lambda: libqev.qevreader(str(tmp_path / "large.qev")))
    assert got[0] == "decoded"
    np.testing.assert_array_equal(np.array(got[2], dtype=np.int32), image.ravel().astype(np.int32))
