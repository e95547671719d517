"""qevio info: the facts of one file, and the share of differences stored in each width, which the core
counts from the file's LUT."""

from __future__ import annotations

import io
from typing import Any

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
