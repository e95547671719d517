"""Times libqev.qevreader against np.fromfile and a stream-per-value reader.

Run through `make bench`, which builds the stream reader and installs the
module first. Every figure comes from one run: within each round every
contender reads its file once, in turn, and the table shows medians over the
rounds. Ratios are medians of the per-round ratios, so that each one compares
two reads made moments apart on this shared machine.

A second table, of contenders (see contender_rows), times the baselines that
other readers of the format are held against on a 12-bit image, from a warm
and from a cold page cache; a new row there is one line. qevio's rows there
decode one image on 1, 2, 4 and every core, into int32 and uint16, into new
arrays and reused ones; a third table does the same on the largest image.

A table of stacks (stack_bench.py) reads a run of frames into one array with
qevio.imread_stack, against a loop of np.fromfile into a preallocated stack;
one (zarr_bench.py) reads a sharded Zarr v3 array whole through the qev codec,
against the same array stored with Zarr's Blosc codec; the last
(fixed_cost.py) times what every call pays, on a 64 x 64 image.

Environment: BENCH_ROUNDS (default 7), BENCH_SIZES (default "4,16,64": square
images of that many megapixels (2^20 pixels), or explicit WxH entries),
BENCH_STACK (default "64x2048x2048", frames x height x width; "0": no stack
table), BENCH_ZARR (default "4096x4096", height x width; "0": no Zarr table),
and BENCH_RAW, a path to which every single timing is written as JSON.
The medians and ratios go to benchmarks/results/bench.json (see
harness.write_results), from which the documentation draws its charts.
"""

from __future__ import annotations

import argparse
import ctypes
import functools
import gc
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import libqev
import qevio
from benchmarks import harness
from benchmarks.fixed_cost import fixed_costs, print_fixed_costs
from benchmarks.harness import Contender, median_ratio, same_pixels
from benchmarks.images import code_mix, photo_like, sensor_image
from benchmarks.stack_bench import print_stack_table, stack_checks, stack_rows, stack_shape
from benchmarks.zarr_bench import print_zarr_table, zarr_checks, zarr_figures, zarr_rows, zarr_shape
from tests import qevfile  # the test-side encoder

HERE = pathlib.Path(__file__).resolve().parent

POOL_FILES = 8
POOL_SHAPE = (1024, 2048)  # 2 MP each
# A pool's threads, woken after idling, start out crowded onto the cores of
# whoever woke them, and the kernel takes some tens of milliseconds to spread
# them out. A pool working through many files runs spread out, so each sample
# first lets the pool read POOL_WARMUP_BATCHES batches of the 8 files untimed,
# then times POOL_BATCHES_PER_SAMPLE more back to back.
POOL_SAMPLES_PER_ROUND = 3
POOL_WARMUP_BATCHES = 15
POOL_BATCHES_PER_SAMPLE = 10
MEMORY_SLACK = 32 * 2**20


# --- contenders ---------------------------------------------------------------


class StreamReader:
    """The stream-per-value C++ reader, loaded from its shared object."""

    def __init__(self, library: pathlib.Path):
        lib = ctypes.CDLL(str(library))
        self._header = lib.stream_read_header
        self._header.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]
        self._header.restype = ctypes.c_int
        self._pixels = lib.stream_read_pixels
        self._pixels.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int64]
        self._pixels.restype = ctypes.c_int

    def read(self, path: str) -> np.ndarray:
        # The header comes through an open of its own so that the array can be
        # allocated here, with NumPy, as part of the timed read; that open costs
        # microseconds against reads of tens of milliseconds.
        encoded = os.fsencode(path)
        fields = (ctypes.c_int32 * 6)()
        status = self._header(encoded, fields)
        if status != 0:
            raise RuntimeError(f"stream reader: header of {path}: status {status}")
        pixels = np.empty(fields[1] * fields[2], dtype=np.int32)
        status = self._pixels(encoded, pixels.ctypes.data, pixels.size)
        if status != 0:
            raise RuntimeError(f"stream reader: {path}: status {status}")
        return pixels


def read_scalar(path: str) -> np.ndarray:
    os.environ["LIBQEV_FORCE_SCALAR"] = "1"
    try:
        return libqev.qevreader(path)[1]
    finally:
        del os.environ["LIBQEV_FORCE_SCALAR"]


def timed_ms(read, path: str) -> float:
    start = time.perf_counter_ns()
    result = read(path)
    elapsed = time.perf_counter_ns() - start
    del result
    return elapsed / 1e6


# --- configuration -------------------------------------------------------------


def pool_workers() -> int:
    return min(4, harness.cores())


# --- measurements -----------------------------------------------------------------


def write_case_files(directory: pathlib.Path, height: int, width: int, seed: int) -> dict:
    """Photo-like and all-4-byte encodings of one image, and its raw int32 pixels."""
    image = photo_like(height, width, seed)
    stem = directory / f"{width}x{height}"
    files = {
        "raw": stem.with_suffix(".raw"),
        "photo-like": stem.with_suffix(".photo.qev"),
        "all 4-byte": stem.with_suffix(".wide.qev"),
    }
    image.astype("<i4").tofile(files["raw"])
    for content, min_code in (("photo-like", 0), ("all 4-byte", 2)):
        files[content].write_bytes(qevfile.encode(image, min_code=min_code))
    del image
    return {name: str(p) for name, p in files.items()}


def check_same_pixels(files: dict, height: int, width: int, stream: StreamReader) -> None:
    """Every contender must return the raw pixels; this also warms the page cache."""
    expected = np.fromfile(files["raw"], dtype=np.int32)
    for content in ("photo-like", "all 4-byte"):
        header, pixels = libqev.qevreader(files[content])
        if (header["width"], header["height"]) != (width, height):
            raise SystemExit(f"qevreader: wrong header for {files[content]}: {header}")
        for name, got in (
            ("qevreader", pixels),
            ("scalar path", read_scalar(files[content])),
            ("stream reader", stream.read(files[content])),
        ):
            if not np.array_equal(got, expected):
                bad = np.flatnonzero(got != expected)
                raise SystemExit(
                    f"{name} differs from the image on {files[content]} at {bad.size} pixels, first at {bad[0]}"
                )
        del pixels


def time_cases(cases: list[dict], rounds: int, stream: StreamReader) -> None:
    """Adds per-round timings to every case: contenders in turn, starting point rotated."""
    for case in cases:
        case["ms"] = {name: [] for name in ("qev", "fromfile", "stream", "scalar")}
    for r in range(rounds):
        for case in cases:
            files = case["files"]
            contenders = [
                ("qev", libqev.qevreader, files[case["content"]]),
                ("fromfile", lambda p: np.fromfile(p, dtype=np.int32), files["raw"]),
                ("stream", stream.read, files[case["content"]]),
                ("scalar", read_scalar, files[case["content"]]),
            ]
            shift = r % len(contenders)
            for name, read, path in contenders[shift:] + contenders[:shift]:
                case["ms"][name].append(timed_ms(read, path))
        print(f"  round {r + 1}/{rounds} done", file=sys.stderr, flush=True)


def time_pool(directory: pathlib.Path, rounds: int, stream: StreamReader) -> dict:
    """Batches of 8 files of 2 MP read through a pool of 1 worker and of N workers.

    Each pool reads the batch two ways: keeping all 8 arrays until the batch
    ends, as code that loads a batch does, and dropping each array as it
    arrives. Kept arrays need fresh memory wherever the allocator gave freed
    memory back to the kernel; dropped ones are recycled at once, which shows
    how the reading itself scales. np.fromfile of the same pixels goes through
    the same pools alongside, so that the reader's scaling can be set against
    that of a plain read made on the machine as busy as it was then.
    """
    height, width = POOL_SHAPE
    paths = {"qev": [], "fromfile": []}
    for k in range(POOL_FILES):
        image = photo_like(height, width, seed=100 + k)
        path = directory / f"pool{k}.qev"
        path.write_bytes(qevfile.encode(image))
        image.astype("<i4").tofile(directory / f"pool{k}.raw")
        paths["qev"].append(str(path))
        paths["fromfile"].append(str(directory / f"pool{k}.raw"))
        if not np.array_equal(libqev.qevreader(str(path))[1], stream.read(str(path))):
            raise SystemExit(f"qevreader and the stream reader differ on {path}")
    reads = {"qev": libqev.qevreader, "fromfile": lambda p: np.fromfile(p, dtype=np.int32)}
    workers = pool_workers()
    pools = {1: ThreadPoolExecutor(1), workers: ThreadPoolExecutor(workers)}

    def kept(name, n):
        results = list(pools[n].map(reads[name], paths[name]))
        del results

    def dropped(name, n):
        for result in pools[n].map(reads[name], paths[name]):
            del result

    modes = {"kept": kept, "dropped": dropped}
    runs = [(mode, name, n) for mode in modes for name in reads for n in pools]
    timings = {run: [] for run in runs}
    faults = {run: 0 for run in runs}
    try:
        for mode, name, n in runs:  # starts the threads and warms the page cache
            modes[mode](name, n)
        for r in range(rounds * POOL_SAMPLES_PER_ROUND):
            shift = r % len(runs)
            for mode, name, n in runs[shift:] + runs[:shift]:
                for _ in range(POOL_WARMUP_BATCHES):
                    modes[mode](name, n)
                faults_before = minor_faults()
                start = time.perf_counter_ns()
                for _ in range(POOL_BATCHES_PER_SAMPLE):
                    modes[mode](name, n)
                timings[mode, name, n].append((time.perf_counter_ns() - start) / 1e6 / POOL_BATCHES_PER_SAMPLE)
                faults[mode, name, n] += (minor_faults() - faults_before) / POOL_BATCHES_PER_SAMPLE
    finally:
        for pool in pools.values():
            pool.shutdown()
    summary = {
        "workers": workers,
        "samples": rounds * POOL_SAMPLES_PER_ROUND,
        "ms": {f"{mode} {name} {n}": t for (mode, name, n), t in timings.items()},
    }
    for mode in modes:
        for name in reads:
            one, many = (mode, name, 1), (mode, name, workers)
            summary[f"{mode} {name}"] = {
                "one_ms": statistics.median(timings[one]),
                "many_ms": statistics.median(timings[many]),
                "speedup": median_ratio(timings[one], timings[many]),
                "one_faults": faults[one] / len(timings[one]),
                "many_faults": faults[many] / len(timings[many]),
            }
    return summary


def minor_faults() -> int:
    # Pages the kernel mapped in for the process (all its threads): the cost of
    # fresh memory, which depends on how much of its freed memory the
    # allocator kept.
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def peak_memory(path: str, warm_path: str) -> dict:
    """Peak resident growth of one read, measured in a fresh interpreter."""
    out = subprocess.run(
        [sys.executable, str(HERE / "peak_memory.py"), path, warm_path], check=True, capture_output=True, text=True
    ).stdout
    return json.loads(out)


# --- contender table ---------------------------------------------------------------


def readinto(path: str, array: np.ndarray) -> np.ndarray:
    with open(path, "rb", buffering=0) as f:
        if f.readinto(memoryview(array)) != array.nbytes:
            raise EOFError(f"{path} is shorter than the array")
    return array


def tofile(array: np.ndarray, path: str) -> str:
    array.tofile(path)
    return path


def file_holds(expected: np.ndarray):
    """A check that the file a write row returns holds `expected` as raw int32."""
    pixels = same_pixels(expected)
    return lambda path: pixels(np.fromfile(path, dtype="<i4"))


def imwrite(path: str, image: np.ndarray, threads: int | None = None) -> str:
    qevio.imwrite(path, image, threads=threads)
    return path


def imwrite_in_place(path: str, image: np.ndarray, threads: int) -> str:
    """The file overwritten where it is, as ndarray.tofile overwrites its own:
    the encoding and the writing without the replacement that a name gets."""
    with open(path, "wb", buffering=0) as file:
        qevio.imwrite(file, image, threads=threads)
    return path


def encoded_holds(expected: np.ndarray):
    """A check that the bytes an encode row returns decode as `expected`."""
    pixels = same_pixels(expected)
    return lambda encoded: pixels(qevio.frombuffer(encoded))


def encode_rows(image: np.ndarray) -> list[Contender]:
    """qevio.imencode into one reused buffer, beside a memcpy of the encoded size
    between two buffers that are reused too: what producing the file's bytes
    costs over moving them."""
    out = np.empty(qevio.max_encoded_size(image.shape), np.uint8)
    size = len(qevio.imencode(image, out=out))
    source, target = np.ones(size, np.uint8), np.empty(size, np.uint8)

    def memcpy():
        np.copyto(target, source)
        return target

    def same_bytes(result):
        if result.nbytes != size:
            raise harness.CheckFailed(f"{result.nbytes} bytes copied, not {size}")

    rows = [
        Contender(
            f"imencode int32, {threads_text(n)}, reused out (into memory)",
            functools.partial(qevio.imencode, image, out=out, threads=n),
            encoded_holds(image),
            against="memcpy of the encoded size",
        )
        for n in (1, 4)
    ]
    rows.append(Contender("memcpy of the encoded size", memcpy, same_bytes))
    return rows


def qev_file_holds(expected: np.ndarray):
    """A check that the file a write row returns reads back as `expected`."""
    pixels = same_pixels(expected)
    return lambda path: pixels(libqev.qevreader(path)[1])


def thread_counts() -> list[int]:
    """1, 2, 4 and every usable core."""
    return sorted({1, 2, 4, harness.cores()})


def threads_text(n: int) -> str:
    return f"{n} thread{'s' if n > 1 else ''}"


def qevio_rows(qev: str, image: np.ndarray, reference: bool) -> list[Contender]:
    """qevio.imread of one file on each thread count, into int32 and uint16, new
    arrays and reused ones (out=); uint16 rows are held against np.fromfile uint16.

    With reference, every thread count also reads into a reused array: the
    decode alone, whose scaling with threads the targets check.
    """
    int32, uint16 = same_pixels(image), same_pixels(image, np.uint16)
    out32, out16 = np.empty(image.shape, np.int32), np.empty(image.shape, np.uint16)
    read = functools.partial(qevio.imread, qev)
    u16 = "np.fromfile uint16"
    rows = [
        Contender(f"imread int32, {threads_text(n)}", functools.partial(read, threads=n), int32, qev)
        for n in thread_counts()
    ]
    rows += [
        Contender(
            f"imread int32, {threads_text(n)}, reused out", functools.partial(read, out=out32, threads=n), int32, qev
        )
        for n in (thread_counts() if reference else [4, harness.cores()])
    ]
    rows += [
        Contender(
            f"imread uint16, {threads_text(n)}",
            functools.partial(read, dtype=np.uint16, threads=n),
            uint16,
            qev,
            against=u16,
        )
        for n in sorted({1, 4, harness.cores()})
    ]
    rows.append(
        Contender(
            "imread uint16, 4 threads, reused out",
            functools.partial(read, out=out16, threads=4),
            uint16,
            qev,
            against=u16,
        )
    )
    rows.append(Contender("imread int32, automatic threads", read, int32, qev))
    return rows


def contender_rows(directory: pathlib.Path, image: np.ndarray) -> list[Contender]:
    """The image as the reader's file and as raw pixels, and the rows that read or write them.

    Each row is one line: a name, the call that is timed, the check of what it
    returns, and the file that a cold read drops from the page cache first.
    Every row's /ref ratio is against "qevreader", /base against
    "np.fromfile int32" unless the row names another (against=...).
    """
    # The in-place rows overwrite a file of their own: truncating one that
    # another row has just put in place would wait for that row's writeback.
    qev, raw32, raw16, written, written_qev, overwritten_qev = (
        str(directory / f"sensor{suffix}")
        for suffix in (".qev", ".i4", ".u2", "-written.i4", "-written.qev", "-overwritten.qev")
    )
    pathlib.Path(qev).write_bytes(qevfile.encode(image))
    image.astype("<i4").tofile(raw32)
    image.astype("<u2").tofile(raw16)
    reused = np.empty(image.size, dtype=np.int32)
    pixels = same_pixels(image)
    return [
        Contender("qevreader", lambda: libqev.qevreader(qev)[1], pixels, qev),
        *qevio_rows(qev, image, reference=True),
        Contender("np.fromfile int32", lambda: np.fromfile(raw32, dtype=np.int32), pixels, raw32),
        Contender("readinto int32, reused array", lambda: readinto(raw32, reused), pixels, raw32),
        Contender(
            "np.fromfile uint16", lambda: np.fromfile(raw16, dtype=np.uint16), same_pixels(image, np.uint16), raw16
        ),
        Contender("ndarray.tofile int32 (a write)", lambda: tofile(image, written), file_holds(image), writes=True),
        Contender(
            "qevio.imwrite (a write)",
            lambda: imwrite(written_qev, image),
            qev_file_holds(image),
            against="ndarray.tofile int32 (a write)",
            writes=True,
        ),
        *(
            Contender(
                f"qevio.imwrite int32, {threads_text(n)}{how} (a write)",
                functools.partial(write, path, image, n),
                qev_file_holds(image),
                against="ndarray.tofile int32 (a write)",
                writes=True,
            )
            for how, write, path in (
                ("", imwrite, written_qev),
                (", open file overwritten", imwrite_in_place, overwritten_qev),
            )
            for n in (1, 4)
        ),
        *encode_rows(image),
    ]


def large_rows(directory: pathlib.Path, image: np.ndarray) -> list[Contender]:
    """The threaded rows again, on the largest image, beside its raw reads."""
    qev, raw32, raw16 = (str(directory / f"large-sensor{suffix}") for suffix in (".qev", ".i4", ".u2"))
    qevio.imwrite(qev, image)
    image.astype("<i4").tofile(raw32)
    image.astype("<u2").tofile(raw16)
    reused = np.empty(image.size, dtype=np.int32)
    pixels = same_pixels(image)
    return [
        *qevio_rows(qev, image, reference=False),
        *(
            Contender(name, functools.partial(qevio.imread, qev, rows=band), same_pixels(image[band]), qev)
            for name, band in band_rows(image.shape[0])
        ),
        Contender("np.fromfile int32", lambda: np.fromfile(raw32, dtype=np.int32), pixels, raw32),
        Contender("readinto int32, reused array", lambda: readinto(raw32, reused), pixels, raw32),
        Contender(
            "np.fromfile uint16", lambda: np.fromfile(raw16, dtype=np.uint16), same_pixels(image, np.uint16), raw16
        ),
    ]


def print_contenders(
    rows: list[Contender], image: np.ndarray, rounds: int, title: str, reference: str = "qevreader"
) -> None:
    height, width = image.shape
    qev_path = next(row.path for row in rows if row.name == reference)
    one, two, four = code_mix(pathlib.Path(qev_path), width, height)
    print()
    print(
        f"contenders on one {width}x{height} 12-bit photo-like image ({one:.2%} 1-byte, "
        f"{two:.2%} 2-byte, {four:.3%} 4-byte differences), median of {rounds} interleaved rounds"
    )
    print(
        f"warm: file in the page cache; cold: its pages dropped just before the read; "
        f"/ref: against {reference}, /base: against np.fromfile int32 (uint16 rows: np.fromfile "
        f"uint16; qevio.imwrite: ndarray.tofile; imencode: memcpy of the encoded size) "
        f"(ratios: median of per-round ratios); "
        f"imread: qevio.imread(file, threads=N, dtype=..., out=...)"
    )
    harness.print_table(
        rows,
        reference=reference,
        baseline="np.fromfile int32",
        pixels=image.size,
        title=f"{title}, {width}x{height} 12-bit photo-like",
    )


# --- report ---------------------------------------------------------------------------


def print_report(cases, pool, memory, rounds, load: dict) -> None:
    print()
    print(
        f"libqev.qevreader, warm page cache, median of {rounds} interleaved rounds (ratios: median of per-round ratios)"
    )
    # Other work on the machine shows in every figure, most of all in the pool line.
    print(
        f"{os.cpu_count()} cores; 1-minute load average {load['start']:.1f} when timing "
        f"began, {load['end']:.1f} when it ended"
    )
    print(harness.memory_line())
    head = (
        f"{'image':>11} {'content':<11} {'qev ms':>8} {'Mpx/s':>7} {'fromfile ms':>11} "
        f"{'qev/fromfile':>12} {'stream ms':>9} {'stream/qev':>10} {'scalar ms':>9} "
        f"{'scalar/qev':>10}"
    )
    print(head)
    print("-" * len(head))
    for case in cases:
        ms = case["ms"]
        qev = statistics.median(ms["qev"])
        print(
            f"{case['label']:>11} {case['content']:<11} {qev:8.2f} "
            f"{case['pixels'] / qev / 1e3:7.0f} {statistics.median(ms['fromfile']):11.2f} "
            f"{median_ratio(ms['qev'], ms['fromfile']):12.2f} "
            f"{statistics.median(ms['stream']):9.1f} {median_ratio(ms['stream'], ms['qev']):10.1f} "
            f"{statistics.median(ms['scalar']):9.2f} {median_ratio(ms['scalar'], ms['qev']):10.2f}"
        )
    print()
    for case in cases:
        if case["content"] == "photo-like":
            one, two, four = case["mix"]
            print(
                f"photo-like {case['label']}: {one:.2%} 1-byte, {two:.2%} 2-byte, "
                f"{four:.3%} 4-byte differences; all 4-byte: every difference 4 bytes"
            )
            break
    n = pool["workers"]
    pages = POOL_FILES * 4 * POOL_SHAPE[0] * POOL_SHAPE[1] // 4096
    print(
        f"thread pool, batches of {POOL_FILES} photo-like files of {POOL_SHAPE[1]}x{POOL_SHAPE[0]}, "
        f"ms per batch: median of {pool['samples']} interleaved samples, each the mean of "
        f"{POOL_BATCHES_PER_SAMPLE} batches after {POOL_WARMUP_BATCHES} untimed; page faults per "
        f"batch (a batch's arrays span {pages} pages of 4 KiB):"
    )
    for mode, how in (("kept", "arrays kept to the end of the batch"), ("dropped", "each array dropped as it arrives")):
        print(f"  {how}:")
        for name, label in (("qev", "qevreader"), ("fromfile", "np.fromfile")):
            figures = pool[f"{mode} {name}"]
            print(
                f"    {label:<12} 1 worker {figures['one_ms']:6.1f} ms, {n} workers "
                f"{figures['many_ms']:6.1f} ms, speedup {figures['speedup']:.2f}x, "
                f"faults {figures['one_faults']:.0f} / {figures['many_faults']:.0f}"
            )
    print(f"  (target for qevreader reading a batch, arrays kept: {0.6 * n:.1f}x = 0.6 x {n})")
    for entry in memory:
        limit = entry["array_bytes"] + entry["file_bytes"] + MEMORY_SLACK
        print(
            f"peak memory, {entry['label']} {entry['content']} read in a fresh process: "
            f"growth {entry['growth_bytes'] / 2**20:.1f} MiB ({entry['method']}), "
            f"limit {limit / 2**20:.1f} MiB = array {entry['array_bytes'] / 2**20:.1f} "
            f"+ file {entry['file_bytes'] / 2**20:.1f} + 32 MiB: "
            f"{'within' if entry['growth_bytes'] <= limit else 'OVER'}"
        )


def case_figures(cases) -> list[dict]:
    """The first table's medians and ratios, for the results file."""
    figures = []
    for case in cases:
        ms = case["ms"]
        figures.append(
            {
                "image": case["label"],
                "content": case["content"],
                "pixels": case["pixels"],
                **{f"{name}_ms": statistics.median(ms[name]) for name in ms},
                "qev_per_fromfile": median_ratio(ms["qev"], ms["fromfile"]),
                "stream_per_qev": median_ratio(ms["stream"], ms["qev"]),
                "scalar_per_qev": median_ratio(ms["scalar"], ms["qev"]),
            }
        )
    return figures


def pool_figures(pool: dict) -> dict:
    """The pool's medians and speedups, without the single samples."""
    return {key: value for key, value in pool.items() if key != "ms"}


# The single-thread qev/fromfile ratio of 4096x4096 photo-like files before
# decoding on several threads came in (README, make bench of that time).
SINGLE_THREAD_RATIO_BEFORE = 1.14


# The bands of rows read alone from the largest image, and their targets against the whole image on one thread.
BAND_LIMITS = {"first tenth": 0.15, "last tenth": 0.6}


def band_rows(height: int) -> list[tuple[str, slice]]:
    """The rows of the bands of BAND_LIMITS: their names and slices."""
    tenth = height // 10
    bands = {"first tenth": slice(0, tenth), "last tenth": slice(height - tenth, None)}
    return [(f"imread int32, rows of the {which}", bands[which]) for which in BAND_LIMITS]


def thread_checks(rows: list[Contender], large: list[Contender]) -> list[tuple[str, bool]]:
    """The goals of decoding one image on several threads, from the contender
    table (about 16 MP) and the table of the largest image (about 64 MP)."""
    checks = []

    def ratio(table, name, against, kind="warm_ms"):
        by_name = {row.name: row for row in table}
        if name not in by_name or against not in by_name or not getattr(by_name[name], kind):
            return None
        return median_ratio(getattr(by_name[name], kind), getattr(by_name[against], kind))

    for table, name, against, kind, limit, what in (
        (rows, "imread int32, 4 threads", "np.fromfile int32", "warm_ms", 0.6, "warm"),
        (rows, "imread uint16, 4 threads", "np.fromfile uint16", "warm_ms", 1.5, "warm"),
        (large, "imread int32, 4 threads, reused out", "np.fromfile int32", "warm_ms", 0.35, "warm"),
        (rows, "imread int32, 4 threads", "np.fromfile int32", "cold_ms", 0.5, "cold"),
    ):
        value = ratio(table, name, against, kind)
        if value is not None:
            size = "largest" if table is large else "contender"
            checks.append((f"{size} image {name} / {against} {what} {value:.2f} (<= {limit})", value <= limit))
    # A band of rows alone against the whole image on one thread.
    for (name, _), limit in zip(band_rows(10), BAND_LIMITS.values(), strict=True):
        value = ratio(large, name, "imread int32, 1 thread")
        if value is not None:
            checks.append((f"largest image {name} / whole on 1 thread {value:.2f} (<= {limit})", value <= limit))
    # Writing: the file by name against raw pixels by name.
    for n, limit in ((1, 1.2), (4, 0.5)):
        name = f"qevio.imwrite int32, {threads_text(n)} (a write)"
        value = ratio(rows, name, "ndarray.tofile int32 (a write)")
        if value is not None:
            checks.append((f"{name} / ndarray.tofile {value:.2f} (<= {limit})", value <= limit))
    # The decode alone: reused arrays, from the page cache.
    for n in (2, 4):
        value = ratio(rows, "imread int32, 1 thread, reused out", f"imread int32, {n} threads, reused out")
        if value is not None:
            checks.append((f"speedup on {n} threads {value:.2f} (>= {0.7 * n:.1f})", value >= 0.7 * n))
    return checks


def print_targets(cases, pool, memory, threaded: list[tuple[str, bool]]) -> None:
    """The goals set for the reader, checked against the figures above."""
    rows = {(c["label"], c["content"]): c["ms"] for c in cases}
    checks = []
    ms = rows.get(("4096x4096", "photo-like"))
    if ms is not None:
        value = median_ratio(ms["qev"], ms["fromfile"])
        limit = 1.05 * SINGLE_THREAD_RATIO_BEFORE
        checks.append(
            (
                f"4096x4096 photo-like qev/fromfile {value:.2f} within 5% of "
                f"{SINGLE_THREAD_RATIO_BEFORE} (<= {limit:.2f})",
                value <= limit,
            )
        )
    for label, content, what, limit, smaller in (
        ("4096x4096", "photo-like", "qev/fromfile", 1.5, True),
        ("4096x4096", "all 4-byte", "qev/fromfile", 2.5, True),
        ("4096x4096", "photo-like", "stream/qev", 5.0, False),
        ("2048x2048", "photo-like", "stream/qev", 5.0, False),
    ):
        ms = rows.get((label, content))
        if ms is None:
            continue
        if what == "qev/fromfile":
            value = median_ratio(ms["qev"], ms["fromfile"])
        else:
            value = median_ratio(ms["stream"], ms["qev"])
        met = value <= limit if smaller else value >= limit
        checks.append((f"{label} {content} {what} {value:.2f} ({'<=' if smaller else '>='} {limit})", met))
    n = pool["workers"]
    speedup = pool["kept qev"]["speedup"]
    checks.append((f"pool speedup {speedup:.2f} (>= {0.6 * n:.1f})", speedup >= 0.6 * n))
    for entry in memory:
        limit = entry["array_bytes"] + entry["file_bytes"] + MEMORY_SLACK
        checks.append(
            (
                f"peak growth {entry['label']} {entry['content']} "
                f"{entry['growth_bytes'] / 2**20:.0f} MiB (<= {limit / 2**20:.0f})",
                entry["growth_bytes"] <= limit,
            )
        )
    checks += threaded
    print("targets: " + "; ".join(f"{text} {'met' if met else 'MISSED'}" for text, met in checks))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--stream-baseline",
        required=True,
        type=pathlib.Path,
        help="shared object built from benchmarks/stream_baseline.cpp",
    )
    args = parser.parse_args()
    rounds = int(os.environ.get("BENCH_ROUNDS", "7"))
    if rounds < 1:
        raise SystemExit("BENCH_ROUNDS must be at least 1")
    shapes = harness.parse_sizes(os.environ.get("BENCH_SIZES", "4,16,64"))
    os.environ.pop("LIBQEV_FORCE_SCALAR", None)
    stream = StreamReader(args.stream_baseline)

    with tempfile.TemporaryDirectory(prefix="libqev-bench-") as tmp:
        directory = pathlib.Path(tmp)
        cases = []
        for seed, (height, width) in enumerate(shapes):
            label = f"{width}x{height}"
            print(f"writing {label} files", file=sys.stderr, flush=True)
            files = write_case_files(directory, height, width, seed)
            check_same_pixels(files, height, width, stream)
            photo_mix = code_mix(pathlib.Path(files["photo-like"]), width, height)
            for content in ("photo-like", "all 4-byte"):
                cases.append(
                    {
                        "label": label,
                        "content": content,
                        "files": files,
                        "pixels": width * height,
                        "shape": (height, width),
                        "mix": photo_mix if content == "photo-like" else (0.0, 0.0, 1.0),
                    }
                )
        contender_shape = harness.contender_shape(shapes)
        sensor = sensor_image(*contender_shape)
        rows = contender_rows(directory, sensor)
        harness.check_all(rows)
        largest_shape = max(shapes, key=lambda s: s[0] * s[1])
        large_image, large = None, []
        if largest_shape != contender_shape:
            print("writing the largest image's threaded rows", file=sys.stderr, flush=True)
            large_image = sensor_image(*largest_shape)
            large = large_rows(directory, large_image)
            harness.check_all(large)
        print("timing", file=sys.stderr, flush=True)
        gc.collect()
        load = {"start": os.getloadavg()[0]}
        time_cases(cases, rounds, stream)
        harness.time_reads_then_writes(rows, rounds, cold=True, label="contenders: ")
        if large:
            harness.time_rounds(large, rounds, cold=True, label="largest image: ")
        pool = time_pool(directory, rounds, stream)
        load["end"] = os.getloadavg()[0]

        largest = max(cases, key=lambda c: c["pixels"])
        warm = directory / "warm.qev"
        warm.write_bytes(qevfile.encode(photo_like(16, 16, seed=7)))
        memory = []
        for case in cases:
            if case["pixels"] == largest["pixels"]:
                path = case["files"][case["content"]]
                measured = peak_memory(path, str(warm))
                memory.append(
                    {
                        "label": case["label"],
                        "content": case["content"],
                        "array_bytes": 4 * case["pixels"],
                        "file_bytes": os.path.getsize(path),
                        **measured,
                    }
                )
        # Last, as its run takes some GiB of memory: files, arrays and the stacks read.
        stack, shape = [], stack_shape()
        if shape is not None:
            stack = stack_rows(directory, shape)
            harness.check_all(stack)
            stack_load = {"start": os.getloadavg()[0]}
            harness.time_rounds(stack, rounds, label="stacks: ")
            stack_load["end"] = os.getloadavg()[0]
        zarr_table, zarr_facts, array_shape = [], {}, zarr_shape()
        if array_shape is not None:
            zarr_table, zarr_facts = zarr_rows(directory, array_shape)
            harness.check_all(zarr_table)
            zarr_load = {"start": os.getloadavg()[0]}
            harness.time_rounds(zarr_table, rounds, label="zarr: ")
            zarr_load["end"] = os.getloadavg()[0]
        costs = fixed_costs(rounds)
        print_report(cases, pool, memory, rounds, load)
        print_contenders(rows, sensor, rounds, "contenders")
        if large:
            print_contenders(large, large_image, rounds, "largest image", reference="imread int32, 1 thread")
        if stack:
            print_stack_table(stack, shape, rounds, stack_load)
        print_fixed_costs(costs, rounds)
        if zarr_table:
            print_zarr_table(zarr_table, zarr_facts, array_shape, rounds, zarr_load)
        if os.environ.get("BENCH_RAW"):
            raw = {
                "cases": [{k: case[k] for k in ("label", "content", "ms")} for case in cases],
                "pool": pool,
                "memory": memory,
                "load": load,
                "contenders": [{"name": row.name, "warm_ms": row.warm_ms, "cold_ms": row.cold_ms} for row in rows],
                "largest": [{"name": row.name, "warm_ms": row.warm_ms, "cold_ms": row.cold_ms} for row in large],
                "stack": [{"name": row.name, "warm_ms": row.warm_ms} for row in stack],
            }
            pathlib.Path(os.environ["BENCH_RAW"]).write_text(json.dumps(raw, indent=1))
        print_targets(
            cases,
            pool,
            memory,
            thread_checks(rows, large)
            + (stack_checks(stack) if stack else [])
            + (zarr_checks(zarr_table, zarr_facts) if zarr_table else []),
        )
        harness.write_results(
            "bench",
            load,
            {"rounds": rounds, "sizes": [f"{w}x{h}" for h, w in shapes]},
            cases=case_figures(cases),
            pool=pool_figures(pool),
            memory=memory,
            fixed_cost_us=costs,
            **({"zarr": zarr_figures(zarr_table, zarr_facts, array_shape)} if zarr_table else {}),
        )


if __name__ == "__main__":
    main()
