"""qevio info: the facts of one file, and the share of differences stored in each width, counted
from the file's LUT."""

from __future__ import annotations

import io
from typing import Any

import numpy as np

import qevio
from qevio.cli.inputs import read_bytes, shown


def _codes_in_byte(first: int) -> np.ndarray:
    """For each byte value, how many of its first `first` codes are 0, 1, 2 and 3."""
    values = np.arange(256)[:, None]
    codes = (values >> (2 * np.arange(first))) & 3
    counts: np.ndarray = (codes[:, :, None] == np.arange(4)).sum(axis=1)
    return counts


_CODES_IN_BYTE = _codes_in_byte(4)
_CODES_IN_BYTE_FIRST = {n: _codes_in_byte(n) for n in (1, 2, 3)}
LUT_BEGIN = 36


def difference_widths(lut: bytes | memoryview, width: int, height: int) -> tuple[int, int, int]:
    """How many differences the image stores in 1, 2 and 4 bytes, counted from its LUT.

    lut holds at least the bytes the image's codes need, as a file that reads
    without error does.
    """
    count = max(width * (height - 1) - 1, 0)
    whole, rest = divmod(count, 4)
    codes = np.frombuffer(lut, dtype=np.uint8, count=whole + (rest > 0))
    totals = np.bincount(codes[:whole], minlength=256) @ _CODES_IN_BYTE
    if rest:
        totals += _CODES_IN_BYTE_FIRST[rest][codes[whole]]
    return int(totals[0]), int(totals[1]), int(totals[2])


def describe(path: str) -> dict[str, Any]:
    """The facts `qevio info` reports about one file (standard input for "-"), which is read whole and decoded."""
    data = read_bytes(path)
    header = qevio.read_header(io.BytesIO(data))
    image = qevio.frombuffer(data)
    ones, twos, fours = difference_widths(memoryview(data)[LUT_BEGIN:], header.width, header.height)
    return {
        "file": shown(path),
        "width": header.width,
        "height": header.height,
        "version": header.version,
        "bits_per_pixel": header.bits_per_pixel,
        "bytes_per_pixel": header.bytes_per_pixel,
        "compressed": header.compressed,
        "file_bytes": len(data),
        "raw_int32_bytes": 4 * image.size,
        "differences": {"1": ones, "2": twos, "4": fours},
        "min": int(image.min()),
        "max": int(image.max()),
    }


def _percent(part: int, whole: int) -> str:
    share = 100 * part / whole
    if 0 < share < 0.05:
        return "<0.1%"  # rare, but there: not 0.0%
    if 99.95 <= share < 100:
        return ">99.9%"
    return f"{share:.1f}%"


def info_line(facts: dict[str, Any]) -> str:
    counts = facts["differences"]
    total = sum(counts.values())
    if total:
        shares = ", ".join(f"{_percent(n, total)} {w}-byte" for w, n in counts.items())
    else:
        shares = "none"
    return (
        f"{facts['file']}: {facts['width']} x {facts['height']}; version {facts['version']}, "
        f"bits_per_pixel {facts['bits_per_pixel']}, bytes_per_pixel {facts['bytes_per_pixel']}, "
        f"compressed {facts['compressed']}; {facts['file_bytes']} bytes, "
        f"{100 * facts['file_bytes'] / facts['raw_int32_bytes']:.1f}% of raw int32 "
        f"({facts['raw_int32_bytes']} bytes); differences {shares}; values {facts['min']}..{facts['max']}"
    )

