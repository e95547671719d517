"""Writes the fuzzer's seed files into the directory given as the argument.

Small valid files from the test encoder: every width from 1 to 20, one to a
few rows, each code width alone and mixed, surplus LUT bytes, ignored code 3
bits, trailing bytes, odd header fields, and images big enough to decode on
several threads into each output type; plus the reference files of
tests/vectors. The fuzzer mutates them into the hostile ones.
"""

from __future__ import annotations

import pathlib
import sys

import numpy as np

from tests.qevfile import encode

VECTORS = pathlib.Path(__file__).resolve().parents[1] / "tests" / "vectors"


def images(rng: np.random.Generator):
    """(name, image, encode keywords) for each seed."""
    for width in range(1, 21):
        height = 1 + width % 4
        # Differences that need one, two and four bytes in turn.
        scale = (100, 20_000, 2**31 - 1)[width % 3]
        image = rng.integers(-scale, scale, size=(height, width), endpoint=True)
        yield f"w{width}-h{height}", image, {}
    for height in (2, 3, 5, 9):
        for width in (1, 3, 4, 5, 8):
            image = rng.integers(-(2**31), 2**31, size=(height, width))
            image[:, ::2] //= 2**24  # a mix of narrow and wide differences
            yield f"mixed-{width}x{height}", image, {}
    flat = np.zeros((4, 6), dtype=np.int64)
    for min_code in (0, 1, 2):
        yield f"min-code-{min_code}", flat, {"min_code": min_code}
    ramp = np.arange(35, dtype=np.int64).reshape(5, 7)
    yield "pad-code-3", ramp, {"pad_code": 3}
    yield "surplus-lut", ramp, {"surplus_lut": b"\xff\x00\xaa", "trailing": b"\x01\x02\x03"}
    yield "trailing", ramp, {"trailing": bytes(range(40))}
    yield (
        "odd-header",
        ramp,
        {"prefix": b"\0" * 8, "version": -1, "bits_per_pixel": 0, "bytes_per_pixel": 2**31 - 1, "compressed": 0},
    )
    edges = np.array([[2**31 - 1, -(2**31), 0, -1], [1, 2**31 - 1, -(2**31), 7]], dtype=np.int64)
    yield "wraparound", edges, {}
    yield "exact-groups-5x2", np.arange(10, dtype=np.int64).reshape(2, 5), {}
    yield "wide-one-row", rng.integers(-5, 5, size=(1, 20)), {"surplus_lut": b"\x03"}
    # Large enough to be split between threads (a few hundred pixels a part),
    # with pixels at the edges of the narrow types; the first prefix byte asks
    # for up to four threads, the second for the output type.
    for kind, (low, high) in enumerate(((-(2**31), 2**31 - 1), (0, 65535), (-32768, 32767), (0, 255))):
        for threads in (2, 4):
            image = np.clip(
                np.cumsum(rng.integers(-3, 4, size=(40, 45)), axis=1) + (low + high) // 2, low - 1, high + 1
            )
            yield f"threads-{threads}-type-{kind}", image, {"prefix": bytes([threads - 1, kind]) + b"QEVIMA"}


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20261214)
    for name, image, keywords in images(rng):
        (out / f"{name}.qev").write_bytes(encode(np.asarray(image, dtype=np.int64), **keywords))
    vectors = sorted(VECTORS.glob("*.qev"))
    if not vectors:
        sys.exit(f"no reference files in {VECTORS}")
    for vector in vectors:
        (out / f"vector-{vector.name}").write_bytes(vector.read_bytes())


if __name__ == "__main__":
    main()
