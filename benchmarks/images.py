"""The benchmarks' test images, shared by bench.py and bench_peers.py."""

from __future__ import annotations

import math
import pathlib

import numpy as np

# Twelve bits is a common sensor depth; what matters for the uint16 contenders
# is that every pixel fits in 16 bits, which the unscaled scene does not.
SENSOR_BITS = 12
SENSOR_SEED = 12


def photo_like(height: int, width: int, seed: int, bits: int | None = None) -> np.ndarray:
    """A smooth scene with sensor noise and sparse bright specks, as int32.

    Smooth shading plus noise of a few counts keeps nearly every difference to
    one byte; the specks (about 0.4% of pixels) give the two-byte differences a
    real photograph has at fine detail.

    Without `bits` the scene spans the range of a 16-bit sensor and a rare few
    specks overshoot it, so that some differences need four bytes. With `bits`
    the shading and the specks are scaled down to that depth (the noise stays a
    few counts, as a sensor's does) and whatever overshoots is clipped to full
    scale, as a saturated pixel is: every value then fits in `bits` bits.
    The random draws are the same either way, so one seed gives one scene.
    """
    scale = np.float32(1) if bits is None else np.float32(2.0 ** (bits - 16))
    rng = np.random.default_rng(seed)
    x = np.arange(width, dtype=np.float32)
    y = np.arange(height, dtype=np.float32)
    image = np.multiply.outer(
        np.cos(y * np.float32(4 * math.pi / height)), np.sin(x * np.float32(6 * math.pi / width) + np.float32(0.7))
    )
    image *= np.float32(12000) * scale
    image += (np.float32(0.5) * scale * x)[None, :]
    image -= (np.float32(0.3) * scale * y)[:, None]
    image += np.float32(30000) * scale
    pixels = np.rint(image).astype(np.int32)
    del image
    pixels += rng.integers(-3, 4, size=pixels.shape, dtype=np.int8)
    flat = pixels.reshape(-1)
    specks = rng.choice(flat.size, size=flat.size // 250, replace=False)
    signs = rng.choice(np.array([-1, 1], dtype=np.int32), specks.size)
    flat[specks] += _scaled(rng.integers(150, 3000, size=specks.size, dtype=np.int32), bits) * signs
    rare = rng.choice(flat.size, size=max(1, flat.size // 20000), replace=False)
    flat[rare] += _scaled(rng.integers(40000, 100000, size=rare.size, dtype=np.int32), bits)
    if bits is not None:
        np.clip(pixels, 0, 2**bits - 1, out=pixels)
    return pixels


def sensor_image(height: int, width: int) -> np.ndarray:
    """The 12-bit photo-like image that every contender table reads, in bench.py and bench_peers.py."""
    return photo_like(height, width, seed=SENSOR_SEED, bits=SENSOR_BITS)


def _scaled(values: np.ndarray, bits: int | None) -> np.ndarray:
    if bits is None:
        return values
    return np.rint(values * 2.0 ** (bits - 16)).astype(np.int32)


def code_mix(path: pathlib.Path, width: int, height: int) -> tuple[float, float, float]:
    """Fractions of 1-, 2- and 4-byte differences, counted from the file's LUT."""
    count = width * (height - 1) - 1
    with open(path, "rb") as f:
        f.seek(32)
        lut_size = int.from_bytes(f.read(4), "little", signed=True)
        lut = np.frombuffer(f.read(lut_size), dtype=np.uint8)
    codes = ((lut[:, None] >> np.array([0, 2, 4, 6], dtype=np.uint8)) & 3).reshape(-1)[:count]
    tally = np.bincount(codes, minlength=4)
    return tuple(float(tally[c]) / count for c in range(3))
