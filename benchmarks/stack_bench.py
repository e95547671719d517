"""The table of runs of frames read into one array: qevio.imread_stack against a loop of
np.fromfile of the same frames as raw int32 into a preallocated stack, from a warm page cache.

Part of `make bench` (bench.py). BENCH_STACK ("64x2048x2048" by default:
frames x height x width) sets the run; "0" leaves the table out.
"""

from __future__ import annotations

import os
import pathlib
import sys

import numpy as np

import qevio
from benchmarks import harness
from benchmarks.harness import Contender, median_ratio, same_pixels
from benchmarks.images import photo_like

# imread_stack's time against the raw loop's, at most.
TARGET = 0.5


def stack_shape() -> tuple[int, int, int] | None:
    text = os.environ.get("BENCH_STACK", "64x2048x2048")
    if text.strip() == "0":
        return None
    frames, height, width = (int(part) for part in text.lower().split("x"))
    return frames, height, width


def stack_rows(directory: pathlib.Path, shape: tuple[int, int, int]) -> list[Contender]:
    """The run written as qev files and as raw int32 files, and the rows that read it whole."""
    frames, height, width = shape
    folder = directory / "stack"
    folder.mkdir()
    expected = np.empty(shape, dtype=np.int32)
    for i in range(frames):
        expected[i] = photo_like(height, width, seed=1000 + i, bits=12)
    print(f"writing {frames} frames of {width}x{height}", file=sys.stderr, flush=True)
    names = qevio.imwrite_stack(folder, expected)
    raws = []
    for i, frame in enumerate(expected):
        raw = str(directory / f"stack{i:05d}.i4")
        frame.astype("<i4").tofile(raw)
        raws.append(raw)
    stack = np.empty(shape, dtype=np.int32)

    def fromfile_loop() -> np.ndarray:
        for i, raw in enumerate(raws):
            stack[i] = np.fromfile(raw, dtype=np.int32).reshape(height, width)
        return stack

    check = same_pixels(expected)
    rows = [
        Contender("np.fromfile int32 loop into a stack", fromfile_loop, check),
        Contender("imread_stack(folder)", lambda: qevio.imread_stack(folder), check),
        Contender("imread_stack(names, out=stack)", lambda: qevio.imread_stack(names, out=stack), check),
        Contender(
            "imread_stack(folder, dtype=uint16)",
            lambda: qevio.imread_stack(folder, dtype=np.uint16),
            same_pixels(expected, np.uint16),
        ),
    ]
    return rows


def print_stack_table(rows: list[Contender], shape: tuple[int, int, int], rounds: int, load: dict) -> None:
    frames, height, width = shape
    print()
    print(
        f"stacks: {frames} 12-bit photo-like frames of {width}x{height} read into one (frames, height, width) "
        f"array, warm page cache, median of {rounds} interleaved rounds; /ref and /base: against the "
        f"np.fromfile loop (ratios: median of per-round ratios); imread_stack on every usable core "
        f"({harness.cores()})"
    )
    print(harness.load_line(load))
    print(harness.memory_line())
    baseline = "np.fromfile int32 loop into a stack"
    harness.print_table(
        rows,
        reference=baseline,
        baseline=baseline,
        pixels=frames * height * width,
        title=f"stacks, {frames} frames of {width}x{height}",
    )


def stack_checks(rows: list[Contender]) -> list[tuple[str, bool]]:
    by_name = {row.name: row for row in rows}
    baseline = by_name["np.fromfile int32 loop into a stack"].warm_ms
    checks = []
    # Into a new array, and, as the loop does, into a preallocated one.
    for name, what in (("imread_stack(folder)", "new array"), ("imread_stack(names, out=stack)", "reused out")):
        value = median_ratio(by_name[name].warm_ms, baseline)
        checks.append((f"imread_stack {what} / np.fromfile loop {value:.2f} (<= {TARGET})", value <= TARGET))
    return checks
