"""The fixed cost of a call: qevio's functions on a 64 x 64 image, whose pixels take
next to no time, so that what is timed is what every call pays (argument checks,
the binding, opening and closing the file, allocating the array).

Part of `make bench` (bench.py), and runnable alone with any installed qevio,
so that two builds can be compared side by side:

    python -m benchmarks.fixed_cost [ROUNDS]

Each round times CALLS calls of each function in turn; the table shows the
median over the rounds of the time per call.
"""

from __future__ import annotations

import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

import qevio

SHAPE = (64, 64)
CALLS = 2000


def calls(directory: Path) -> dict[str, Callable[[], object]]:
    image = (np.arange(SHAPE[0] * SHAPE[1]) % 4096).astype(np.uint16).reshape(SHAPE)
    path = directory / "small.qev"
    qevio.imwrite(path, image)
    name, data = str(path), path.read_bytes()
    out = np.empty(SHAPE, np.uint16)
    written = str(directory / "written.qev")
    return {
        "imread(name)": lambda: qevio.imread(name),
        "imread(name, out=uint16)": lambda: qevio.imread(name, out=out),
        "read_header(name)": lambda: qevio.read_header(name),
        "frombuffer(bytes)": lambda: qevio.frombuffer(data),
        "imencode(uint16)": lambda: qevio.imencode(image),
        "imwrite(name, uint16)": lambda: qevio.imwrite(written, image),
    }


def time_calls(functions: dict[str, Callable[[], object]], rounds: int) -> dict[str, float]:
    """Median microseconds per call of each function, over interleaved rounds."""
    per_call: dict[str, list[float]] = {name: [] for name in functions}
    for _ in range(rounds):
        for name, function in functions.items():
            start = time.perf_counter()
            for _ in range(CALLS):
                function()
            per_call[name].append((time.perf_counter() - start) / CALLS * 1e6)
    return {name: statistics.median(times) for name, times in per_call.items()}


def fixed_costs(rounds: int) -> dict[str, float]:
    with tempfile.TemporaryDirectory(prefix="libqev-fixed-") as folder:
        functions = calls(Path(folder))
        for function in functions.values():
            function()
        return time_calls(functions, rounds)


def print_fixed_costs(costs: dict[str, float], rounds: int) -> None:
    print()
    print(
        f"fixed cost: qevio on a {SHAPE[1]}x{SHAPE[0]} uint16 image, {CALLS} calls a round, median of {rounds} rounds"
    )
    for name, microseconds in costs.items():
        print(f"  {name:<28} {microseconds:8.1f} us")


if __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    print_fixed_costs(fixed_costs(count), count)
