"""Tables of contenders timed in interleaved rounds, shared by bench.py and bench_peers.py.

A contender is a name, a call that does one read (or write) and a check of
what it returned. Every contender is checked before anything is timed; then,
in every round, each one runs once in turn, the starting point rotated from
round to round, so that each figure and each ratio compares runs made
moments apart on a shared machine.
"""

from __future__ import annotations

import datetime
import importlib
import json
import math
import os
import pathlib
import platform
import statistics
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from benchmarks import coldcache

# The image of the contender tables: the BENCH_SIZES entry nearest to this.
CONTENDER_PIXELS = 16 * 2**20


class CheckFailed(Exception):
    """A contender returned something other than the image."""


@dataclass
class Contender:
    """One row: `read()` is timed, `check(result)` is run once beforehand.

    `path` is the file a cold read drops from the page cache first (None: the
    row has no cold figure, as for a write). `against` names the row its
    baseline ratio is taken against, where that is not the table's default.
    `writes` marks a row that writes a file (see time_reads_then_writes).
    """

    name: str
    read: Callable[[], Any]
    check: Callable[[Any], None]
    path: str | None = None
    against: str | None = None
    writes: bool = False
    warm_ms: list[float] = field(default_factory=list)
    cold_ms: list[float] = field(default_factory=list)
    not_cold: list[coldcache.Eviction] = field(default_factory=list)


def same_pixels(expected: np.ndarray, dtype=np.int32) -> Callable[[Any], None]:
    """A check that a result holds `expected` as `dtype`, flat or in the image's shape."""
    expected = np.asarray(expected)

    def check(result: Any) -> None:
        got = np.asarray(result)
        if got.dtype != np.dtype(dtype):
            raise CheckFailed(f"dtype {got.dtype}, expected {np.dtype(dtype)}")
        if got.shape not in ((expected.size,), expected.shape):
            raise CheckFailed(f"shape {got.shape}, expected {expected.shape} or flat")
        wrong = np.flatnonzero(got.reshape(-1) != expected.reshape(-1))
        if wrong.size:
            raise CheckFailed(f"{wrong.size} pixels differ, the first at flat index {wrong[0]}")

    return check


def check_all(rows: list[Contender]) -> None:
    """Runs and checks every row once; this also brings every file into the page cache."""
    for row in rows:
        try:
            row.check(row.read())
        except CheckFailed as failure:
            raise SystemExit(f"{row.name}: {failure}") from None


def _timed_ms(read: Callable[[], Any]) -> float:
    start = time.perf_counter_ns()
    result = read()
    elapsed = time.perf_counter_ns() - start
    del result
    return elapsed / 1e6


def time_rounds(rows: list[Contender], rounds: int, cold: bool = False, label: str = "") -> None:
    """Appends one warm timing per round to every row, and one cold one if asked.

    A round times every row warm, then every row with a path cold, each time
    just after dropping that file from the page cache; the cold read leaves the
    file cached again for the next round's warm pass.
    """
    for r in range(rounds):
        shift = r % len(rows)
        order = rows[shift:] + rows[:shift]
        for row in order:
            row.warm_ms.append(_timed_ms(row.read))
        if cold:
            for row in order:
                if row.path is None:
                    continue
                eviction = coldcache.evict(row.path)
                if not eviction.complete:
                    row.not_cold.append(eviction)
                row.cold_ms.append(_timed_ms(row.read))
        print(f"  {label}round {r + 1}/{rounds} done", file=sys.stderr, flush=True)


def time_reads_then_writes(rows: list[Contender], rounds: int, cold: bool = False, label: str = "") -> None:
    """time_rounds for the rows that do not write, then for those that do, in
    rounds of their own. A write leaves its file's writeback to the kernel,
    which runs on behind it and would land in the reads timed next; a write's
    ratios are taken against other writes."""
    time_rounds([row for row in rows if not row.writes], rounds, cold, label)
    writes = [row for row in rows if row.writes]
    if writes:
        time_rounds(writes, rounds, label=f"{label}writes: ")


def median_ratio(numerators: list[float], denominators: list[float]) -> float:
    return statistics.median(a / b for a, b in zip(numerators, denominators))


# --- configuration -------------------------------------------------------------


def parse_sizes(text: str) -> list[tuple[int, int]]:
    """ "4,16,64" (megapixels, square) or "4096x2048" (width x height) entries, as (height, width)."""
    shapes = []
    for item in text.replace(" ", "").split(","):
        if not item:
            continue
        if "x" in item:
            width, height = (int(v) for v in item.split("x"))
        else:
            width = height = math.isqrt(int(float(item) * 2**20))
        if width < 2 or height < 2:
            raise SystemExit(f"BENCH_SIZES: {item!r} is too small")
        shapes.append((height, width))
    if not shapes:
        raise SystemExit("BENCH_SIZES names no size")
    return shapes


def contender_shape(shapes: list[tuple[int, int]]) -> tuple[int, int]:
    """The size the contender tables use: 4096x4096 by default, the nearest entry otherwise."""
    return min(shapes, key=lambda s: abs(math.log(s[0] * s[1] / CONTENDER_PIXELS)))


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# --- what the machine was doing --------------------------------------------------


def _sys_setting(path: str) -> str:
    """The chosen one of a kernel setting such as "always [madvise] never"."""
    try:
        with open(path) as f:
            text = f.read().strip()
    except OSError:
        return "unknown"
    chosen = [word[1:-1] for word in text.split() if word.startswith("[")]
    return chosen[0] if chosen else text


def memory_line() -> str:
    """What moves the cost of fresh memory: transparent hugepages, NumPy's use
    of them, and free page reporting to a virtual machine's host."""
    enabled = _sys_setting("/sys/kernel/mm/transparent_hugepage/enabled")
    defrag = _sys_setting("/sys/kernel/mm/transparent_hugepage/defrag")
    variable = os.environ.get("NUMPY_MADVISE_HUGEPAGE")
    in_effect = numpy_hugepage_advice()
    order = free_page_reporting_order()
    return (
        f"transparent hugepages: enabled {enabled}, defrag {defrag}; NUMPY_MADVISE_HUGEPAGE "
        f"{'unset' if variable is None else repr(variable)} (NumPy's hugepage advice for "
        f"large arrays: {in_effect}); NumPy {np.__version__}; free page reporting "
        + ("off" if order is None else f"on, blocks of order {order} and up")
    )


def free_page_reporting_order() -> int | None:
    """The smallest free block a virtual machine hands back to its host, or None.

    With free page reporting, memory freed in the guest goes back to the host
    (blocks of 2**order pages and up), and the first touch of it after that
    is a fault in the host as well: a fresh array, or the page cache of a
    file being written, can then cost several times its usual time.
    """
    try:
        with open("/sys/module/page_reporting/parameters/page_reporting_order") as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def numpy_hugepage_advice() -> str:
    """Whether NumPy advises hugepages for large arrays: "on", "off" or "unknown"."""
    # NumPy 2 moved its internals from numpy.core to numpy._core.
    for module in ("numpy._core.multiarray", "numpy.core.multiarray"):
        try:
            return "on" if importlib.import_module(module)._get_madvise_hugepage() else "off"
        except (ImportError, AttributeError):
            continue
    return "unknown"


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine(load: dict) -> dict:
    """What the machine was doing while it was timed, as the results file records it.

    BENCH_NOTE is the runner's own account of it (say whether other work was
    loading the machine), stored as given.
    """
    return {
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "usable_cores": cores(),
        "load_average_start": round(load["start"], 2),
        "load_average_end": round(load["end"], 2),
        "transparent_hugepages": _sys_setting("/sys/kernel/mm/transparent_hugepage/enabled"),
        "transparent_hugepages_defrag": _sys_setting("/sys/kernel/mm/transparent_hugepage/defrag"),
        "NUMPY_MADVISE_HUGEPAGE": os.environ.get("NUMPY_MADVISE_HUGEPAGE"),
        "numpy_hugepage_advice": numpy_hugepage_advice(),
        "free_page_reporting_order": free_page_reporting_order(),
        "numpy": np.__version__,
        "python": platform.python_version(),
        "note": os.environ.get("BENCH_NOTE", ""),
    }


def load_line(load: dict) -> str:
    return (
        f"{os.cpu_count()} cores ({cores()} usable); 1-minute load average {load['start']:.1f} "
        f"when timing began, {load['end']:.1f} when it ended"
    )


# --- the table ------------------------------------------------------------------

# Every table printed in this run, as the results file records it.
_printed_tables: list[dict] = []


def table_figures(rows: list[Contender], reference: str, baseline: str, pixels: int) -> list[dict]:
    """Each row's file size, median times and ratios, as print_table shows them.

    A row's baseline is the row named by its `against`, or `baseline`. Ratios
    are medians of per-round ratios, warm against warm and cold against cold,
    so a ratio need not equal the quotient of the medians. Figures a row does
    not have (a write's file size and cold time) are None.
    """
    by_name = {row.name: row for row in rows}
    figures = []
    for row in rows:
        base = by_name[row.against or baseline]
        size = os.path.getsize(row.path) if row.path is not None else None
        entry = {
            "name": row.name,
            "baseline": base.name,
            "bytes": size,
            "bytes_per_pixel": None if size is None else size / pixels,
            "partly_warm_cold_reads": len(row.not_cold),
        }
        for kind in ("warm", "cold"):
            ms = getattr(row, f"{kind}_ms")
            ref_ms, base_ms = getattr(by_name[reference], f"{kind}_ms"), getattr(base, f"{kind}_ms")
            entry[f"{kind}_ms"] = statistics.median(ms) if ms else None
            entry[f"{kind}_ref"] = median_ratio(ms, ref_ms) if ms and ref_ms else None
            entry[f"{kind}_base"] = median_ratio(ms, base_ms) if ms and base_ms else None
        figures.append(entry)
    return figures


def print_table(rows: list[Contender], reference: str, baseline: str, pixels: int, title: str = "") -> None:
    """Sizes, medians, and ratios to the `reference` row (/ref) and to each row's baseline (/base).

    The figures are those of table_figures; the size is that of the file the
    row reads, in MiB and in bytes per pixel. The table is also kept, under
    `title`, for the results file that write_results writes.
    """
    figures = table_figures(rows, reference, baseline, pixels)
    _printed_tables.append({"title": title, "reference": reference, "pixels": pixels, "rows": figures})
    cold = any(row.cold_ms for row in rows)
    width = max(len(row.name) for row in rows)
    head = f"{'contender':<{width}} {'MiB':>7} {'B/px':>5} {'warm ms':>9} {'/ref':>6} {'/base':>6}"
    if cold:
        head += f" {'cold ms':>9} {'/ref':>6} {'/base':>6}"
    print(head)
    print("-" * len(head))
    for row, entry in zip(rows, figures):
        line = f"{row.name:<{width}}"
        if entry["bytes"] is not None:
            line += f" {entry['bytes'] / 2**20:7.1f} {entry['bytes_per_pixel']:5.2f}"
        else:
            line += f" {'-':>7} {'-':>5}"
        for kind in ("warm", "cold") if cold else ("warm",):
            if entry[f"{kind}_ms"] is None:
                line += f" {'-':>9} {'-':>6} {'-':>6}"
                continue
            line += f" {entry[f'{kind}_ms']:9.2f}"
            for ratio in (f"{kind}_ref", f"{kind}_base"):
                line += f" {entry[ratio]:6.2f}" if entry[ratio] is not None else f" {'-':>6}"
        print(line + (" *" if row.not_cold else ""))
    if not cold:
        return
    partly_warm = [row for row in rows if row.not_cold]
    evictions = [e for row in partly_warm for e in row.not_cold]
    if not coldcache.CAN_EVICT:
        print("cold: this system has no posix_fadvise, so the cold column was read from a warm cache")
    elif not coldcache.CAN_CHECK:
        print(
            "cold: pages dropped with posix_fadvise(DONTNEED); mincore is not available, "
            "so whether they really left the cache is unknown"
        )
    elif not partly_warm:
        print("cold: before every cold read, mincore found none of the file's pages in the page cache")
    elif len(evictions) == sum(len(row.cold_ms) for row in rows):
        print(
            f"* cold: no eviction emptied the page cache of its file (for one, {evictions[0].describe()}; "
            f"tmpfs, for example, keeps every page): the cold column is not cold"
        )
        return
    for row in partly_warm:
        worst = max(row.not_cold, key=lambda e: -1 if e.resident is None else e.resident)
        print(
            f"* {row.name}: the eviction left pages cached before {len(row.not_cold)} of "
            f"{len(row.cold_ms)} cold reads (at worst {worst.describe()}); those reads were partly warm"
        )


# --- the results file --------------------------------------------------------------

RESULTS = pathlib.Path(__file__).resolve().parent / "results"


def write_results(benchmark: str, load: dict, settings: dict, **figures) -> pathlib.Path:
    """Writes benchmarks/results/<benchmark>.json (BENCH_RESULTS: another path).

    It holds the date, what the machine was doing (see machine), the run's
    settings, every table print_table printed in this run, and the further
    figures given by keyword. The documentation draws its charts from it.
    """
    path = pathlib.Path(os.environ.get("BENCH_RESULTS") or RESULTS / f"{benchmark}.json")
    path.parent.mkdir(parents=True, exist_ok=True)
    document = {
        "benchmark": benchmark,
        "date": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "machine": machine(load),
        "settings": settings,
        "tables": _printed_tables,
        **figures,
    }
    path.write_text(json.dumps(document, indent=1) + "\n")
    print(f"results written to {path}", file=sys.stderr)
    return path
