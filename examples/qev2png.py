"""Writes an 8-bit PNG preview of an image file read with libqev.

    python examples/qev2png.py in.qev out.png [--low 0.5] [--high 99.5]

Pixels are 32-bit, so the preview stretches the range between two percentiles
to 0..255 (values outside it are clipped): a few extreme pixels then cannot
squeeze the rest of the image into a handful of grey levels.
"""

from __future__ import annotations

import argparse
import pathlib

import numpy as np
import numpy.typing as npt
from PIL import Image

import libqev


def auto_contrast(image: npt.NDArray[np.integer], low: float = 0.5, high: float = 99.5) -> npt.NDArray[np.uint8]:
    """Maps the low..high percentile range of image onto 0..255, clipping outside it.

    An image whose percentiles coincide (a flat image) comes out black.
    """
    if not 0 <= low < high <= 100:
        raise ValueError(f"percentiles must satisfy 0 <= low < high <= 100, got {low} and {high}")
    # float64 holds every int32 exactly, and the subtraction below cannot wrap.
    values = np.asarray(image, dtype=np.float64)
    bottom, top = np.percentile(values, [low, high])
    if top <= bottom:
        return np.zeros(values.shape, dtype=np.uint8)
    scaled = (values - bottom) * (255.0 / (top - bottom))
    return np.clip(np.rint(scaled), 0, 255).astype(np.uint8)


def read_image(path: str | pathlib.Path) -> npt.NDArray[np.int32]:
    header, pixels = libqev.qevreader(str(path))
    return pixels.reshape(header["height"], header["width"])


def write_preview(qev_path: str | pathlib.Path, png_path: str | pathlib.Path,
                  low: float = 0.5, high: float = 99.5) -> pathlib.Path:
    png_path = pathlib.Path(png_path)
    Image.fromarray(auto_contrast(read_image(qev_path), low, high)).save(png_path, format="PNG")
    return png_path


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Writes an 8-bit PNG preview of a libqev image file.")
    parser.add_argument("input", help="image file to read")
    parser.add_argument("output", help="PNG file to write")
    parser.add_argument("--low", type=float, default=0.5, help="percentile shown as black (default 0.5)")
    parser.add_argument("--high", type=float, default=99.5, help="percentile shown as white (default 99.5)")
    args = parser.parse_args(argv)
    print(write_preview(args.input, args.output, args.low, args.high))


if __name__ == "__main__":
    main()
