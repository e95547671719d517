"""Pixels come back right: hand-computed files first, then random images
through the test encoder, with every variation of the layout that must not
change the result, on both decoding kernels."""

from __future__ import annotations

import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import libqev
from qevfile import build_file, differences_of, encode

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def le32(*values):
    return struct.pack(f"<{len(values)}i", *values)


# Each file is laid out by hand, byte by byte, and each expected image worked
# out by hand from the planar prediction P[i-1] + P[i-W] - P[i-W-1] + d.
HAND_COMPUTED = {
    # Codes 0, 0 in the low bits of the only LUT byte: 40+20-10+1, 51+30-20-2.
    "3x2 worked example": (3, 2, bytes([0b0000]), [10, 20, 30, 40], bytes([1, 0xFE]), [10, 20, 30, 40, 51, 59]),
    # One column: pixel 2 = 2 x 9 - 5 + 87.
    "1x3 one column": (1, 3, bytes([0b00]), [5, 9], bytes([87]), [5, 9, 100]),
    # The three neighbours predict 0 + 2147483647 - 0; adding 1 wraps.
    "2x2 wraparound": (2, 2, bytes([0b00]), [0, INT32_MAX, 0], bytes([1]), [0, INT32_MAX, 0, INT32_MIN]),
    # D = 7: byte 0 holds codes 0,1,2,0 for pixels 5-8, byte 1 codes 2,1,0 for
    # pixels 9-11 and a 3 in its top pair, which is not a used position.
    "4x3 mixed widths, top pair ignored": (
        4,
        3,
        bytes([0b00_10_01_00, 0b11_00_01_10]),
        [1, 2, 3, 4, 5],
        bytes([1]) + struct.pack("<hi", 300, -70000) + bytes([0xFF]) + struct.pack("<ihb", 100000, -2, 5),
        [1, 2, 3, 4, 5, 7, 308, -69691, -69691, 30311, 30610, -39384],
    ),
    # D = 4: the last difference comes from bits 6-7 of the only LUT byte.
    "5x2 four differences": (
        5,
        2,
        bytes([0b10_00_00_00]),
        [1, 1, 1, 1, 1, 1],
        bytes([0, 0, 0]) + le32(-1000),
        [1, 1, 1, 1, 1, 1, 1, 1, 1, -999],
    ),
    # D = 0: two rows of one pixel are all leading values; no LUT at all.
    "1x2 no differences": (1, 2, b"", [7, -7], b"", [7, -7]),
    # One row: the extra leading value the layout carries is dropped.
    "3x1 single row": (3, 1, b"", [4, 5, 6, 99], b"", [4, 5, 6]),
}


@pytest.mark.parametrize("case", HAND_COMPUTED.values(), ids=HAND_COMPUTED.keys())
def test_hand_computed_files(case, kernel, write_file):
    width, height, lut, leading, differences, expected = case
    path = write_file(
        build_file(width=width, height=height, lut=lut, leading_values=leading, difference_bytes=differences)
    )
    header, pixels = libqev.qevreader(path)
    assert (header["width"], header["height"]) == (width, height)
    assert pixels.tolist() == expected


def test_header_fields_are_signed_and_in_file_order(write_file):
    path = write_file(
        encode(
            np.zeros((2, 2), np.int32), version=-1, bits_per_pixel=INT32_MIN, bytes_per_pixel=-4, compressed=INT32_MAX
        )
    )
    header, _ = libqev.qevreader(path)
    assert list(header.items()) == [
        ("version", -1),
        ("width", 2),
        ("height", 2),
        ("bits_per_pixel", INT32_MIN),
        ("bytes_per_pixel", -4),
        ("compressed", INT32_MAX),
    ]


@st.composite
def images(draw, max_side=40):
    """Noise over the whole int32 range (4-byte differences), smooth images
    (1- and 2-byte ones), and a mix; widths below and above the four lanes
    of the vector kernel."""
    width = draw(st.one_of(st.integers(1, 5), st.integers(6, max_side)))
    height = draw(st.integers(1, max_side))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["noise", "smooth", "mixed", "extremes"]))
    if kind == "noise":
        return rng.integers(INT32_MIN, INT32_MAX, (height, width), endpoint=True).astype(np.int32)
    if kind == "extremes":
        return rng.choice(np.array([INT32_MIN, -1, 0, 1, INT32_MAX], np.int32), (height, width))
    step = 40 if kind == "smooth" else 40000
    return np.cumsum(rng.integers(-step, step, (height, width)), axis=1).astype(np.int32)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    image=images(),
    min_code=st.sampled_from([0, 1, 2]),
    pad_code=st.sampled_from([0, 3]),
    surplus_lut=st.sampled_from([b"", b"\xff", b"\x00\xff\x7f" * 5]),
    trailing=st.sampled_from([b"", b"\xff", bytes(300)]),
    prefix=st.sampled_from([b"QEVIMAGE", bytes(8), b"\xff" * 8]),
    compressed=st.sampled_from([0, 1]),
    skipped_word=st.sampled_from([bytes(4), b"\xff\xff\xff\xff"]),
)
def test_round_trip_ignores_what_the_layout_ignores(
    kernel,
    tmp_path,
    image,
    min_code,
    pad_code,
    surplus_lut,
    trailing,
    prefix,
    compressed,
    skipped_word,
):
    # Widening codes, a 3 in the unused pairs of the last LUT byte, surplus LUT
    # bytes (3s included), bytes after the last difference, any prefix, the
    # compressed flag and the skipped word must all leave the pixels alone.
    path = tmp_path / "image.qev"
    path.write_bytes(
        encode(
            image,
            min_code=min_code,
            pad_code=pad_code,
            surplus_lut=surplus_lut,
            trailing=trailing,
            prefix=prefix,
            compressed=compressed,
            skipped_word=skipped_word,
        )
    )
    header, pixels = libqev.qevreader(str(path))
    assert (header["height"], header["width"], header["compressed"]) == (*image.shape, compressed)
    np.testing.assert_array_equal(pixels.reshape(image.shape), image)


def _large_images():
    rng = np.random.default_rng(7)
    noise = rng.integers(INT32_MIN, INT32_MAX, (700, 700), endpoint=True).astype(np.int32)
    # Differences of every width in random order, so that the 256 KiB read
    # blocks end in the middle of a group of four.
    differences = rng.choice([3, -300, 70000], (523, 611)) * rng.integers(-1, 2, (523, 611))
    mixed = np.cumsum(np.cumsum(differences, axis=0), axis=1).astype(np.int32)
    smooth = np.cumsum(rng.integers(-100, 100, (1000, 1500)), axis=1).astype(np.int32)
    return {"noise 700x700": noise, "mixed widths 523x611": mixed, "smooth 1000x1500": smooth}


LARGE = _large_images()


@pytest.mark.parametrize("image", LARGE.values(), ids=LARGE.keys())
def test_large_images_span_many_read_blocks(image, kernel, write_file):
    data = encode(image)
    assert len(data) > 2 * 256 * 1024
    _, pixels = libqev.qevreader(write_file(data))
    np.testing.assert_array_equal(pixels.reshape(image.shape), image)


# Each side of every width's range, so that a difference is sign-extended from
# its own width and stored in the narrowest one that holds it.
EDGE_DIFFERENCES = [0, 1, -1, 127, -128, 128, -129, 32767, -32768, 32768, -32769, INT32_MAX, INT32_MIN]


def image_with_differences(differences, width: int) -> np.ndarray:
    """The image whose differences are the given ones, after leading values
    of 0: the prediction run forwards, wrapping at 32 bits."""
    count = width + 1 + len(differences)
    height = -(-count // width)
    pixels = [0] * (width + 1)
    for d in list(differences) + [0] * (height * width - count):
        i = len(pixels)
        value = pixels[i - 1] + pixels[i - width] - pixels[i - width - 1] + d
        pixels.append((value + 2**31) % 2**32 - 2**31)
    return np.array(pixels, dtype=np.int32).reshape(height, width)


@pytest.mark.parametrize("width", [1, 3, 4, 5, 8])
def test_differences_at_the_edges_of_each_width(width, kernel, write_file):
    # 13 values, so each repetition moves every value one place along its
    # group of four, and four repetitions put each one in every lane.
    differences = EDGE_DIFFERENCES * 4 + EDGE_DIFFERENCES[::-1] * 3
    image = image_with_differences(differences, width)
    assert differences_of(image).tolist()[: len(differences)] == differences
    _, pixels = libqev.qevreader(write_file(encode(image)))
    np.testing.assert_array_equal(pixels.reshape(image.shape), image)


@pytest.mark.parametrize("width", [1, 2, 3, 4, 5, 8, 17, 64])
def test_narrowest_and_widest_codes_give_the_same_pixels(width, kernel, write_file):
    rng = np.random.default_rng(width)
    image = np.cumsum(rng.integers(-50, 50, (300, width)), axis=0).astype(np.int32)
    narrow = libqev.qevreader(write_file(encode(image)))[1]
    wide = libqev.qevreader(write_file(encode(image, min_code=2)))[1]
    np.testing.assert_array_equal(narrow, image.ravel())
    np.testing.assert_array_equal(wide, image.ravel())
