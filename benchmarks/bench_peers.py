"""Times libqev against other ways of storing one image and reading it into NumPy.

Run through `make bench-peers`, which installs the peers (python-blosc2,
tifffile with imagecodecs, Pillow) and this project into .venv-peers. The image
is the 12-bit photo-like one of make bench's contender table, and the same
generator makes it. Every contender's pixels are checked against it before
anything is timed; then, in each round, every contender reads its file once
from the page cache and once after its pages were dropped from it, in turn,
and the table shows medians over the rounds. Ratios are medians of the
per-round ratios.

Environment: BENCH_ROUNDS (default 7), BENCH_SIZES (as for make bench; the
entry nearest 16 MP is used, 4096x4096 by default), and BENCH_RAW, a path to
which every single timing is written as JSON. The medians and ratios go to
benchmarks/results/bench-peers.json (see harness.write_results), from which
the documentation draws its charts.
"""

from __future__ import annotations

import concurrent.futures
import functools
import gc
import json
import os
import pathlib
import platform
import sys
import tempfile

import blosc2
import imagecodecs
import numpy as np
import PIL
import tifffile
from PIL import Image

import libqev
from benchmarks import harness
from benchmarks.harness import Contender, same_pixels
from benchmarks.images import code_mix, sensor_image
from tests import qevfile  # the test-side encoder

HERE = pathlib.Path(__file__).resolve().parent

# Blosc2 gives two rows of each codec and dtype: 4 threads, as qevio is timed
# with, and every core the process may run on.
BLOSC2_THREADS = (4, harness.cores())
# A filter for each codec: byte shuffle with LZ4 is Blosc's fast pairing, bit
# shuffle with Zstd its compact one; on 12-bit pixels, whose top bits are
# always zero, bit shuffle gives Zstd the runs it compresses best. The level
# is Blosc2's default (1) for both.
BLOSC2_CODECS = ((blosc2.Codec.ZSTD, blosc2.Filter.BITSHUFFLE), (blosc2.Codec.LZ4, blosc2.Filter.SHUFFLE))
TIFF_WORKERS = (1, 4)
BLOSC2_WRITE_THREADS = 8
QEVIO_THREADS = 4
# The rows of the write target, and the floor under it.
IMWRITE_ROW = f"qevio.imwrite uint16, {QEVIO_THREADS} threads (a write)"
BLOSC2_WRITE_ROW = f"blosc2 lz4+bitshuffle uint16, {BLOSC2_WRITE_THREADS} threads (a write)"
ENCODED_BYTES_ROW = "os.write of the encoded file (a write)"


def read_blosc2(path: str, threads: int) -> np.ndarray:
    return blosc2.open(path, mode="r", dparams=blosc2.DParams(nthreads=threads))[:]


def read_png(path: str) -> np.ndarray:
    with Image.open(path) as image:
        return np.asarray(image)


def qevio_imread():
    """qevio.imread where it is installed: the rows are left out until it exists."""
    try:
        import qevio
    except ImportError as missing:
        return None, f"qevio not installed ({missing})"
    imread = getattr(qevio, "imread", None)
    if imread is None:
        return None, "qevio has no imread"
    return imread, f"qevio {getattr(qevio, '__version__', '(no version)')}"


def peer_rows(directory: pathlib.Path, image: np.ndarray, imread) -> list[Contender]:
    """Writes the image in every format and returns a row for each way of reading it back.

    /base compares each row with np.fromfile of raw pixels in the dtype the
    row returns, so that it shows what a format costs over just getting the
    result's bytes.
    """

    def file(name: str) -> str:
        return str(directory / name)

    dtypes = {"int32": np.int32, "uint16": np.uint16}
    checks = {name: same_pixels(image, dtype) for name, dtype in dtypes.items()}
    qev = file("image.qev")
    pathlib.Path(qev).write_bytes(qevfile.encode(image))

    rows = [Contender("qevreader", lambda: libqev.qevreader(qev)[1], checks["int32"], qev)]
    if imread is not None:
        for name, dtype in dtypes.items():
            rows.append(
                Contender(
                    f"qevio.imread {name}, {QEVIO_THREADS} threads",
                    functools.partial(imread, qev, threads=QEVIO_THREADS, dtype=dtype),
                    checks[name],
                    qev,
                    against=f"np.fromfile {name}",
                )
            )

    for name, dtype in dtypes.items():
        raw = file(f"image.{name}")
        image.astype(np.dtype(dtype).newbyteorder("<")).tofile(raw)
        rows.append(
            Contender(f"np.fromfile {name}", functools.partial(np.fromfile, raw, dtype=dtype), checks[name], raw)
        )

    for name, dtype in dtypes.items():
        for codec, shuffle in BLOSC2_CODECS:
            path = file(f"image-{codec.name.lower()}-{name}.b2nd")
            blosc2.asarray(
                image.astype(dtype),
                urlpath=path,
                mode="w",
                cparams=blosc2.CParams(codec=codec, filters=[shuffle], nthreads=harness.cores()),
            )
            for threads in sorted(set(BLOSC2_THREADS)):
                rows.append(
                    Contender(
                        f"blosc2 {codec.name.lower()}+{shuffle.name.lower()} {name}, {threads} threads",
                        functools.partial(read_blosc2, path, threads),
                        checks[name],
                        path,
                        against=f"np.fromfile {name}",
                    )
                )

    tiff = file("image.tif")
    tifffile.imwrite(tiff, image.astype(np.uint16), compression="zstd", predictor="horizontal")
    for workers in TIFF_WORKERS:
        rows.append(
            Contender(
                f"tifffile zstd+predictor uint16, {workers} thread{'s' if workers > 1 else ''}",
                functools.partial(tifffile.imread, tiff, maxworkers=workers),
                checks["uint16"],
                tiff,
                against="np.fromfile uint16",
            )
        )

    if imread is not None:
        rows += write_rows(directory, image)

    png = file("image.png")
    Image.fromarray(image.astype(np.uint16)).save(png)
    rows.append(
        Contender(
            "Pillow PNG uint16", functools.partial(read_png, png), checks["uint16"], png, against="np.fromfile uint16"
        )
    )
    return rows


def blosc2_write(path: str, image: np.ndarray, threads: int) -> str:
    blosc2.asarray(
        image,
        urlpath=path,
        mode="w",
        cparams=blosc2.CParams(codec=blosc2.Codec.LZ4, filters=[blosc2.Filter.BITSHUFFLE], nthreads=threads),
    )
    return path


def qevio_write(path: str, image: np.ndarray, threads: int) -> str:
    import qevio

    qevio.imwrite(path, image, threads=threads)
    return path


class EncodedBytesWrite:
    """Writes bytes already encoded by name as qevio.imwrite replaces a file:
    into a new file beside it, renamed over it, the replaced file closed on
    another thread.

    Encoding aside, no writer of the same file does less, so this row is the
    floor under the qevio.imwrite row. A replaced file's last close waits for
    its pages still being written, which imwrite too leaves to a thread; and
    closing it, rather than holding it open, frees its pages for the next
    write, as imwrite's and Blosc2's writes free theirs.
    """

    def __init__(self, path: str, data: bytes):
        self.path, self.data = path, data
        self.temporary = path + ".new"
        self.closer = concurrent.futures.ThreadPoolExecutor(max_workers=1)

    def __call__(self) -> str:
        try:
            replaced = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            replaced = None
        fd = os.open(self.temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        try:
            view = memoryview(self.data)
            while view:
                view = view[os.write(fd, view) :]
        finally:
            os.close(fd)
        os.rename(self.temporary, self.path)
        if replaced is not None:
            self.closer.submit(os.close, replaced)
        return self.path


def write_rows(directory: pathlib.Path, image: np.ndarray) -> list[Contender]:
    """The uint16 image written by name: qevio.imwrite on 4 threads against
    Blosc2 (LZ4 with bit shuffle) on 8, and the floor under imwrite, its
    file's bytes written alone. Writes have no cold figure."""
    import qevio

    image16 = image.astype(np.uint16)
    expected = same_pixels(image, np.uint16)
    qev, b2nd = str(directory / "written.qev"), str(directory / "written.b2nd")
    encoded = bytes(qevio.imencode(image16))
    return [
        Contender(
            BLOSC2_WRITE_ROW,
            functools.partial(blosc2_write, b2nd, image16, BLOSC2_WRITE_THREADS),
            lambda path: expected(blosc2.open(path, mode="r")[:]),
            writes=True,
        ),
        Contender(
            IMWRITE_ROW,
            functools.partial(qevio_write, qev, image16, QEVIO_THREADS),
            lambda path: expected(qevio.imread(path, dtype=np.uint16)),
            against=BLOSC2_WRITE_ROW,
            writes=True,
        ),
        Contender(
            ENCODED_BYTES_ROW,
            EncodedBytesWrite(str(directory / "bytes-alone.qev"), encoded),
            lambda path: expected(qevio.imread(path, dtype=np.uint16)),
            against=BLOSC2_WRITE_ROW,
            writes=True,
        ),
    ]


def print_write_targets(rows: list[Contender]) -> None:
    """The write target, and the floor under it: what the file's bytes cost to write alone."""

    def ratio(name: str, against: str) -> float:
        return harness.median_ratio(*(next(row.warm_ms for row in rows if row.name == n) for n in (name, against)))

    target = ratio(IMWRITE_ROW, BLOSC2_WRITE_ROW)
    print(
        f"targets: qevio.imwrite uint16 on {QEVIO_THREADS} threads / Blosc2 on {BLOSC2_WRITE_THREADS} "
        f"{target:.2f} (<= 0.5) {'met' if target <= 0.5 else 'MISSED'}; its file's bytes written alone / "
        f"Blosc2 {ratio(ENCODED_BYTES_ROW, BLOSC2_WRITE_ROW):.2f}, imwrite / its bytes alone "
        f"{ratio(IMWRITE_ROW, ENCODED_BYTES_ROW):.2f}"
    )


def versions_line(qevio_note: str) -> str:
    return (
        f"Python {platform.python_version()}; blosc2 {blosc2.__version__} (C-Blosc2 "
        f"{blosc2.blosclib_version.split()[0]}); tifffile {tifffile.__version__}, imagecodecs "
        f"{imagecodecs.__version__} ({imagecodecs.zstd_version()}); Pillow {PIL.__version__}; "
        f"{qevio_note}"
    )


def tiff_line(path: str) -> str:
    with tifffile.TiffFile(path) as tiff:
        page = tiff.pages[0]
        return (
            f"TIFF: {page.compression.name.lower()}, predictor {page.predictor.name.lower()}, "
            f"{len(page.dataoffsets)} strips of {page.rowsperstrip} rows"
        )


def blosc2_line(paths: list[str]) -> str:
    layouts = []
    for path in paths:
        array = blosc2.open(path, mode="r")
        layouts.append(f"{pathlib.Path(path).stem.removeprefix('image-')} chunks {array.chunks} blocks {array.blocks}")
    return f"Blosc2 level {blosc2.CParams().clevel} (its default): " + ", ".join(layouts)


def main() -> None:
    rounds = int(os.environ.get("BENCH_ROUNDS", "7"))
    if rounds < 1:
        raise SystemExit("BENCH_ROUNDS must be at least 1")
    height, width = harness.contender_shape(harness.parse_sizes(os.environ.get("BENCH_SIZES", "4,16,64")))
    os.environ.pop("LIBQEV_FORCE_SCALAR", None)
    imread, qevio_note = qevio_imread()

    with tempfile.TemporaryDirectory(prefix="libqev-peers-") as tmp:
        directory = pathlib.Path(tmp)
        print(f"writing {width}x{height} files", file=sys.stderr, flush=True)
        image = sensor_image(height, width)
        rows = peer_rows(directory, image, imread)
        harness.check_all(rows)
        print("timing", file=sys.stderr, flush=True)
        gc.collect()
        load = {"start": os.getloadavg()[0]}
        harness.time_reads_then_writes(rows, rounds, cold=True)
        load["end"] = os.getloadavg()[0]

        qev = next(row.path for row in rows if row.name == "qevreader")
        one, two, four = code_mix(pathlib.Path(qev), width, height)
        print()
        print(
            f"libqev and its peers reading one {width}x{height} 12-bit photo-like image into NumPy "
            f"({one:.2%} 1-byte, {two:.2%} 2-byte, {four:.3%} 4-byte differences), median of "
            f"{rounds} interleaved rounds"
        )
        print(
            "warm: file in the page cache; cold: its pages dropped just before the read; "
            "/ref: against qevreader; /base: against np.fromfile of raw pixels of the dtype the "
            "row returns; writes: against Blosc2's write) (ratios: median of per-round ratios)"
        )
        print(harness.load_line(load))
        print(harness.memory_line())
        print(versions_line(qevio_note))
        tiff = tiff_line(next(row.path for row in rows if row.path and row.path.endswith(".tif")))
        print(tiff)
        print(blosc2_line(sorted({row.path for row in rows if row.path and row.path.endswith(".b2nd")})))
        harness.print_table(
            rows,
            reference="qevreader",
            baseline="np.fromfile int32",
            pixels=image.size,
            title=f"peers, {width}x{height} 12-bit photo-like",
        )
        harness.write_results(
            "bench-peers",
            load,
            {"rounds": rounds, "size": f"{width}x{height}"},
            versions=versions_line(qevio_note),
            tiff=tiff,
        )
        if imread:
            print_write_targets(rows)
        if os.environ.get("BENCH_RAW"):
            raw = {
                "shape": [height, width],
                "load": load,
                "rows": [
                    {
                        "name": row.name,
                        "bytes": os.path.getsize(row.path) if row.path else None,
                        "warm_ms": row.warm_ms,
                        "cold_ms": row.cold_ms,
                        "not_cold": [e.resident for e in row.not_cold],
                    }
                    for row in rows
                ],
            }
            pathlib.Path(os.environ["BENCH_RAW"]).write_text(json.dumps(raw, indent=1))


if __name__ == "__main__":
    main()
