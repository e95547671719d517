"""The table of a Zarr v3 array read whole: the qev codec against Zarr's Blosc codec
(LZ4, bit shuffle), both in shards of inner chunks, from a warm page cache.

Part of `make bench` (bench.py). BENCH_ZARR ("4096x4096" by default: height x
width of the uint16 array) sets the array; "0" leaves the table out. Zarr reads
with ZARR_THREADS worker threads (4). Beside the times stand the stored sizes,
and the inner chunks that a region read of 400 x 100 pixels decodes.
"""

from __future__ import annotations

import os
import pathlib
import sys
from typing import Any

import numpy as np

from benchmarks import harness
from benchmarks.harness import Contender, median_ratio, same_pixels
from benchmarks.images import SENSOR_BITS, photo_like

SHARD, CHUNK = (1024, 1024), (256, 256)
THREADS = 4
# The region read: 400 x 100 pixels, placed so that it crosses chunk edges both ways.
REGION = (slice(300, 700), slice(1000, 1100))
REGION_TEXT = "[300:700, 1000:1100]"
QEV_ROW = "zarr, qev codec"
BLOSC_ROW = "zarr, Blosc LZ4 bit shuffle"
# The qev array read whole, in at most this share of the Blosc array's time.
TARGET = 1.0


def zarr_shape() -> tuple[int, int] | None:
    text = os.environ.get("BENCH_ZARR", "4096x4096")
    if text.strip() == "0":
        return None
    height, width = (int(part) for part in text.lower().split("x"))
    return height, width


def _stored_bytes(folder: pathlib.Path) -> int:
    return sum(path.stat().st_size for path in folder.rglob("*") if path.is_file() and path.name != "zarr.json")


def zarr_rows(directory: pathlib.Path, shape: tuple[int, int]) -> tuple[list[Contender], dict[str, Any]]:
    """The image stored as two sharded arrays, the rows that read each whole, and the figures
    that take no timing: stored sizes and the chunks a region read decodes."""
    import zarr
    from zarr.codecs import BloscCodec, BytesCodec

    import qevio._codec

    zarr.config.set({"threading.max_workers": THREADS})
    image = photo_like(*shape, seed=2024, bits=SENSOR_BITS).astype(np.uint16)
    print(f"writing the {shape[1]}x{shape[0]} zarr arrays", file=sys.stderr, flush=True)
    stores = {QEV_ROW: directory / "qev.zarr", BLOSC_ROW: directory / "blosc.zarr"}
    settings = {
        QEV_ROW: {"serializer": {"name": "qev"}, "compressors": None},
        BLOSC_ROW: {
            "serializer": BytesCodec(),
            "compressors": BloscCodec(cname="lz4", clevel=5, shuffle="bitshuffle", typesize=2),
        },
    }
    arrays = {}
    for name, folder in stores.items():
        array = zarr.create_array(
            zarr.storage.LocalStore(folder), shape=shape, dtype="uint16", shards=SHARD, chunks=CHUNK, **settings[name]
        )
        array[...] = image
        arrays[name] = zarr.open_array(zarr.storage.LocalStore(folder, read_only=True))

    decoded: list[str] = []
    whole, band = qevio._codec.decode, qevio._codec.decode_band
    qevio._codec.decode = lambda *args: decoded.append("whole") or whole(*args)  # type: ignore[assignment]
    qevio._codec.decode_band = lambda *args: decoded.append("band") or band(*args)  # type: ignore[assignment]
    try:
        region = arrays[QEV_ROW][REGION]
    finally:
        qevio._codec.decode, qevio._codec.decode_band = whole, band
    if not np.array_equal(region, image[REGION]):
        raise harness.CheckFailed("the region read of the qev array differs from the image")
    facts = {
        "stored_bytes": {name: _stored_bytes(folder) for name, folder in stores.items()},
        "raw_bytes": image.nbytes,
        "region_chunks_decoded": len(decoded),
    }
    check = same_pixels(image, np.uint16)
    rows = [Contender(name, (lambda array=array: array[...]), check) for name, array in arrays.items()]
    return rows, facts


def print_zarr_table(rows: list[Contender], facts: dict[str, Any], shape: tuple[int, int], rounds: int, load: dict):
    height, width = shape
    print()
    print(
        f"zarr: a {width}x{height} 12-bit photo-like uint16 array in {SHARD[1]}x{SHARD[0]} shards of "
        f"{CHUNK[1]}x{CHUNK[0]} chunks, read whole from a local store with zarr's {THREADS} worker threads, "
        f"warm page cache, median of {rounds} interleaved rounds; /base: against Blosc"
    )
    print(harness.load_line(load))
    print(harness.memory_line())
    harness.print_table(rows, reference=BLOSC_ROW, baseline=BLOSC_ROW, pixels=height * width, title="zarr")
    raw = facts["raw_bytes"]
    for name, size in facts["stored_bytes"].items():
        print(f"  stored, {name}: {size / 1e6:.2f} MB ({size / raw:.1%} of the raw pixels)")
    print(f"  region {REGION_TEXT} (400 rows of 100 pixels): {facts['region_chunks_decoded']} inner chunks decoded")


def zarr_checks(rows: list[Contender], facts: dict[str, Any]) -> list[tuple[str, bool]]:
    by_name = {row.name: row for row in rows}
    value = median_ratio(by_name[QEV_ROW].warm_ms, by_name[BLOSC_ROW].warm_ms)
    chunks = facts["region_chunks_decoded"]
    return [
        (f"zarr qev / Blosc read whole {value:.2f} (<= {TARGET})", value <= TARGET),
        (f"zarr region {REGION_TEXT} decodes {chunks} chunks (<= 4)", chunks <= 4),
    ]


def zarr_figures(rows: list[Contender], facts: dict[str, Any], shape: tuple[int, int]) -> dict[str, Any]:
    return {
        "rows": harness.table_figures(rows, reference=BLOSC_ROW, baseline=BLOSC_ROW, pixels=shape[0] * shape[1]),
        **facts,
    }
