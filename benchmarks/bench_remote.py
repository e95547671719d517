"""Times qevio.imread of an object on an S3 server against fsspec's own fetch of it.

Run through `make bench-remote` (python -m benchmarks.bench_remote from the
checkout's root), which `make bench` runs too. The server is
moto's S3 on 127.0.0.1, started and stopped here, in this process; the client
is s3fs. Rows, all of one object holding the 16 MP sensor image of the other
tables:

- qevio.imread: the URL with its storage options, decoded on threads;
- cat + qevio.frombuffer: fsspec's cat_file of the object, then the decode;
- cat + np.frombuffer: fsspec's cat_file alone, the bytes viewed as an array
  (what fetching costs, with no decoding at all).

Every round reads with each row once, in turn; ratios are medians of
per-round ratios, as in bench.py. Then read_header of the URL, with the
requests and body bytes the server counted.

Environment: BENCH_ROUNDS (default 7), BENCH_REMOTE_SIZE (default "16", as
BENCH_SIZES takes one entry).
"""

from __future__ import annotations

import os
import statistics

import numpy as np

import qevio
from benchmarks import harness
from benchmarks.harness import Contender, same_pixels
from benchmarks.images import sensor_image
from tests import loopback  # the test suite's loopback servers

BUCKET = "qevio-bench"
# What read_header may transfer.
HEADER_BUDGET = 64 * 1024


# Reading the first tenth of the rows transfers at most this share of the object's bytes.
BAND_SHARE = 0.2


def main() -> None:
    rounds = int(os.environ.get("BENCH_ROUNDS", "7"))
    [(height, width)] = harness.parse_sizes(os.environ.get("BENCH_REMOTE_SIZE", "16"))
    os.environ.update(loopback.QUIET_AWS)
    import fsspec

    pixels = sensor_image(height, width)
    with loopback.s3_server() as (endpoint, counter):
        options = loopback.s3_options(endpoint)
        options.pop("skip_instance_cache")  # one client for every read, as an application keeps one
        fs = fsspec.filesystem("s3", **options)
        fs.mkdir(BUCKET)
        url = f"s3://{BUCKET}/sensor.qev"
        qevio.imwrite(url, pixels, storage_options=options)
        size = fs.size(url)
        path = f"{BUCKET}/sensor.qev"

        rows = [
            Contender("qevio.imread(url)", lambda: qevio.imread(url, storage_options=options), same_pixels(pixels)),
            Contender("cat + qevio.frombuffer", lambda: qevio.frombuffer(fs.cat_file(path)), same_pixels(pixels)),
            Contender(
                "cat + np.frombuffer",
                lambda: np.frombuffer(fs.cat_file(path), dtype=np.uint8),
                lambda got: _same_size(got, size),
            ),
        ]
        harness.check_all(rows)
        load = {"start": os.getloadavg()[0]}
        harness.time_rounds(rows, rounds, label="remote: ")
        load["end"] = os.getloadavg()[0]

        counter.take()
        header = qevio.read_header(url, storage_options=options)
        requests = counter.take()

        # The first tenth of the rows alone: the byte ranges up to the band's end.
        band = slice(0, height // 10)
        band_pixels = qevio.imread(url, storage_options=options, rows=band)
        band_requests = counter.take()
        same_pixels(pixels[band])(band_pixels)

    print(
        f"\nqevio on a loopback S3 server (moto {_version('moto')}, s3fs {_version('s3fs')}), "
        f"{width} x {height} 12-bit image, object of {size} bytes ({size / 2**20:.1f} MiB); "
        f"{rounds} rounds"
    )
    print(harness.load_line(load))
    print(harness.memory_line())
    harness.print_table(
        rows,
        reference="cat + qevio.frombuffer",
        baseline="cat + np.frombuffer",
        pixels=height * width,
        title=f"a {width}x{height} object on a loopback S3 server",
    )
    imread_ms, cat_ms = rows[0].warm_ms, rows[2].warm_ms
    ratio = harness.median_ratio(imread_ms, cat_ms)
    print(
        f"imread / (cat + np.frombuffer): {ratio:.2f} (target at most 1.5); "
        f"imread median {statistics.median(imread_ms):.1f} ms"
    )
    sent = sum(r.sent for r in requests)
    print(
        f"read_header: {header.width} x {header.height}; {len(requests)} request(s) "
        f"({', '.join(f'{r.method} range {r.range}' for r in requests)}), {sent} body bytes "
        f"(budget {HEADER_BUDGET})"
    )
    band_sent = sum(r.sent for r in band_requests)
    band_share = band_sent / size
    print(
        f"imread(url, rows of the first tenth): {len(band_requests)} request(s), {band_sent} body bytes, "
        f"{band_share:.3f} of the object's (target at most {BAND_SHARE}): "
        f"{'met' if band_share <= BAND_SHARE else 'MISSED'}"
    )
    harness.write_results(
        "bench-remote",
        load,
        {"rounds": rounds, "size": f"{width}x{height}"},
        object_bytes=size,
        read_header_requests=len(requests),
        read_header_bytes=sent,
        first_tenth_requests=len(band_requests),
        first_tenth_bytes=band_sent,
    )
    if sent > HEADER_BUDGET:
        raise SystemExit(f"read_header transferred {sent} bytes, more than {HEADER_BUDGET}")


def _same_size(got: np.ndarray, size: int) -> None:
    if got.size != size:
        raise harness.CheckFailed(f"{got.size} bytes, expected {size}")


def _version(name: str) -> str:
    import importlib.metadata

    return importlib.metadata.version(name)


if __name__ == "__main__":
    main()
