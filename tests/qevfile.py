"""Writes files of the libqev format, for the tests, the demo and the benchmark.

The reader must never be checked only against this writer: the reference
files in tests/vectors were made independently of it.
"""

from __future__ import annotations

import struct

import numpy as np

CODE_WIDTH = (1, 2, 4)


def differences_of(image: np.ndarray) -> np.ndarray:
    """The stored difference of every pixel after the leading values, int32.

    The prediction is planar over the flat index: P[i-1] + P[i-W] - P[i-W-1],
    with no special case at the start of a row; all sums wrap at 32 bits.
    """
    height, width = image.shape
    flat = image.astype(np.int64).ravel()
    i = np.arange(width + 1, width * height)
    predicted = flat[i - 1] + flat[i - width] - flat[i - width - 1]
    return ((flat[i] - predicted + 2**31) % 2**32 - 2**31).astype(np.int32)


def narrowest_codes(differences: np.ndarray) -> np.ndarray:
    codes = np.full(differences.shape, 2, dtype=np.uint8)
    codes[(differences >= -(2**15)) & (differences < 2**15)] = 1
    codes[(differences >= -128) & (differences < 128)] = 0
    return codes


def pack_lut(codes: np.ndarray, pad_code: int = 0) -> bytes:
    """Four codes to a byte, lowest bits first; pad_code fills the last byte."""
    codes = np.asarray(codes, dtype=np.uint8)
    padded = np.full(-(-len(codes) // 4) * 4, pad_code, dtype=np.uint8)
    padded[: len(codes)] = codes
    quads = padded.reshape(-1, 4)
    return (quads[:, 0] | quads[:, 1] << 2 | quads[:, 2] << 4 | quads[:, 3] << 6).astype(np.uint8).tobytes()


def pack_differences(differences: np.ndarray, codes: np.ndarray) -> bytes:
    """Each difference as its code's width of little-endian bytes."""
    as_bytes = np.asarray(differences, dtype="<i4").view(np.uint8).reshape(-1, 4)
    widths = np.array(CODE_WIDTH, dtype=np.uint8)[np.asarray(codes, dtype=np.intp)]
    return as_bytes[np.arange(4) < widths[:, None]].tobytes()


def build_file(
    *,
    width: int,
    height: int,
    lut: bytes,
    leading_values,
    difference_bytes: bytes,
    prefix: bytes = b"QEVIMAGE",
    version: int = 1,
    bits_per_pixel: int = 32,
    bytes_per_pixel: int = 4,
    compressed: int = 1,
    lut_size: int | None = None,
    skipped_word: bytes = b"\0\0\0\0",
    trailing: bytes = b"",
) -> bytes:
    """Lays out a file from its parts; every field can be set to anything."""
    assert len(prefix) == 8 and len(skipped_word) == 4
    return b"".join(
        [
            prefix,
            struct.pack(
                "<7i",
                version,
                width,
                height,
                bits_per_pixel,
                bytes_per_pixel,
                compressed,
                len(lut) if lut_size is None else lut_size,
            ),
            lut,
            skipped_word,
            np.asarray(leading_values, dtype="<i4").tobytes(),
            difference_bytes,
            trailing,
        ]
    )


def encode(
    image: np.ndarray,
    *,
    min_code: int = 0,
    pad_code: int = 0,
    surplus_lut: bytes = b"",
    **fields,
) -> bytes:
    """Encodes a 2-D image, each difference in the narrowest width or min_code's.

    A single-row image still gets the one extra leading value that the layout
    has room for (0). Other keyword arguments go to build_file.
    """
    image = np.asarray(image)
    height, width = image.shape
    flat = image.astype(np.int32).ravel()
    if height == 1:
        return build_file(
            width=width,
            height=height,
            lut=surplus_lut,
            leading_values=np.append(flat, 0),
            difference_bytes=b"",
            **fields,
        )
    differences = differences_of(image)
    codes = np.maximum(narrowest_codes(differences), min_code)
    return build_file(
        width=width,
        height=height,
        lut=pack_lut(codes, pad_code) + surplus_lut,
        leading_values=flat[: width + 1],
        difference_bytes=pack_differences(differences, codes),
        **fields,
    )


LUT_BEGIN = 36  # after the prefix, the header and the LUT size


def with_code(data: bytes, position: int, code: int) -> bytes:
    """data with the LUT code at position set (four to a byte, lowest bits first)."""
    offset, pair = LUT_BEGIN + position // 4, 2 * (position % 4)
    patched = bytearray(data)
    patched[offset] = (patched[offset] & ~(3 << pair)) | (code << pair)
    return bytes(patched)
