"""qevio info: the facts of one file, and the share of differences stored in each width, which the core
counts from the file's LUT."""

from __future__ import annotations

import io
from typing import Any

import numpy as np

from qevio import _core
from qevio._header import read_header
from qevio._reading import frombuffer
from qevio.cli.inputs import read_bytes, shown


def describe(path: str) -> dict[str, Any]:
    """The facts `qevio info` reports about one file (standard input for "-"), which is read whole and decoded."""
    data = read_bytes(path)
    header = read_header(io.BytesIO(data))
    image = frombuffer(data)
    ones, twos, fours = _core.difference_widths(data)
    low, high = int(image.min()), int(image.max())
    own = narrowest_type(low, high)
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
        # What the pixels take raw in the narrowest type that holds them, which a 12-bit camera's
        # frames would be kept in: what the file saves, or costs, against that.
        "raw_type": own.name,
        "raw_type_bytes": own.itemsize * image.size,
        "differences": {"1": ones, "2": twos, "4": fours},
        "min": low,
        "max": high,
    }


def narrowest_type(low: int, high: int) -> np.dtype[Any]:
    """The narrowest integer type that holds every value from low to high; int32 at most."""
    for dtype in (np.dtype(np.uint8), np.dtype(np.int8), np.dtype(np.uint16), np.dtype(np.int16)):
        limits = np.iinfo(dtype)
        if limits.min <= low and high <= limits.max:
            return dtype
    return np.dtype(np.int32)


def _percent(part: int, whole: int) -> str:
    share = 100 * part / whole
    if 0 < share < 0.05:
        return "<0.1%"  # rare, but there: not 0.0%
    if 99.95 <= share < 100:
        return ">99.9%"
    return f"{share:.1f}%"


def _of_raw(facts: dict[str, Any], dtype: str, raw_bytes: int) -> str:
    return f"{100 * facts['file_bytes'] / raw_bytes:.1f}% of raw {dtype} ({raw_bytes} bytes)"


def info_line(facts: dict[str, Any]) -> str:
    counts = facts["differences"]
    own = "" if facts["raw_type"] == "int32" else ", " + _of_raw(facts, facts["raw_type"], facts["raw_type_bytes"])
    total = sum(counts.values())
    if total:
        shares = ", ".join(f"{_percent(n, total)} {w}-byte" for w, n in counts.items())
    else:
        shares = "none"
    return (
        f"{facts['file']}: {facts['width']} x {facts['height']}; version {facts['version']}, "
        f"bits_per_pixel {facts['bits_per_pixel']}, bytes_per_pixel {facts['bytes_per_pixel']}, "
        f"compressed {facts['compressed']}; {facts['file_bytes']} bytes, "
        f"{_of_raw(facts, 'int32', facts['raw_int32_bytes'])}{own}; "
        f"differences {shares}; values {facts['min']}..{facts['max']}"
    )
