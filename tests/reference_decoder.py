"""A plain, slow decoder of the libqev file format, to check the reader against.

It goes through the file once, front to back, one field at a time, exactly
as the layout lies: the 8-byte prefix, six int32 header fields, the LUT size,
the LUT, a skipped word, the first row and one more pixel stored whole, then
one difference per remaining pixel, 1, 2 or 4 bytes wide as its LUT code
says, added to the planar prediction with 32-bit wraparound. Nothing here is
shared with the reader or with the test encoder.

It refuses files with the exception types the reader promises (its messages
are simpler, except for the invalid LUT code):

- EOFError: the data ends before a part the header and LUT promise.
- ValueError: width or height not positive, more than 2**31 - 1 pixels, a LUT
  shorter than the codes it must hold, or "unrecogonized LUT value" for a used
  code 3.
- MemoryError: a negative LUT size.
"""

from __future__ import annotations

import struct

HEADER_KEYS = ("version", "width", "height", "bits_per_pixel", "bytes_per_pixel", "compressed")
INVALID_CODE_MESSAGE = "unrecogonized LUT value"
INT32_MAX = 2**31 - 1

# Stored difference by its 2-bit code: byte count and struct format.
DIFFERENCE_BY_CODE = {0: (1, "<b"), 1: (2, "<h"), 2: (4, "<i")}


def wrap32(value: int) -> int:
    """value as a signed 32-bit integer, wrapping around like two's complement."""
    return (value + 2**31) % 2**32 - 2**31


class _Cursor:
    def __init__(self, data: bytes):
        self.data = data
        self.position = 0

    def take(self, count: int, part: str) -> bytes:
        chunk = self.data[self.position : self.position + count]
        if len(chunk) < count:
            raise EOFError(f"file ends at byte {len(self.data)}, inside the {part}")
        self.position += count
        return chunk

    def int32(self, part: str) -> int:
        return struct.unpack("<i", self.take(4, part))[0]


def decode(data: bytes) -> tuple[dict[str, int], list[int]]:
    """(header dict, flat list of width * height pixels) of one file's bytes."""
    cursor = _Cursor(data)
    cursor.take(8, "header")  # the prefix: any bytes will do
    header = {key: cursor.int32("header") for key in HEADER_KEYS}
    width, height = header["width"], header["height"]
    if width <= 0 or height <= 0:
        raise ValueError(f"image size {width} x {height} is not positive")
    if width * height > INT32_MAX:
        raise ValueError(f"image size {width} x {height} exceeds {INT32_MAX} pixels")

    # One difference for every pixel after the first row and one more pixel;
    # a single row has none (its one extra leading value is dropped).
    difference_count = width * height - width - 1 if height >= 2 else 0
    lut_needed = -(-difference_count // 4)

    lut_size = cursor.int32("LUT size")
    if lut_size < 0:
        raise MemoryError(f"LUT size {lut_size} is negative")
    if lut_size < lut_needed:
        raise ValueError(f"LUT of {lut_size} bytes is too short: {lut_needed} needed")
    lut = cursor.take(lut_size, "LUT")
    cursor.take(4, "word after the LUT")

    pixels = [cursor.int32("leading values") for _ in range(width + 1)]
    for j in range(difference_count):
        # Four codes to a LUT byte, the first in the lowest two bits.
        code = (lut[j // 4] >> (2 * (j % 4))) & 3
        if code == 3:
            raise ValueError(INVALID_CODE_MESSAGE)
        size, fmt = DIFFERENCE_BY_CODE[code]
        difference = struct.unpack(fmt, cursor.take(size, "differences"))[0]
        i = width + 1 + j
        # Planar prediction over the flat index, no special case at a row start.
        pixels.append(wrap32(pixels[i - 1] + pixels[i - width] - pixels[i - width - 1] + difference))
    return header, pixels[: width * height]
