"""Writes an 8-bit preview of an image file, its contrast stretched for the eye.

    python examples/preview.py in.qev out.png [--low 0.5] [--high 99.5]

`qevio convert` keeps every value exactly, which a 32-bit image needs but a
viewer cannot show. This preview stretches the range between two percentiles
to 0..255 instead (values outside it are clipped): a few extreme pixels then
cannot squeeze the rest of the image into a handful of grey levels. The
output's format follows its name (.png, .jpg, .tif, ... as Pillow knows them).
"""

from __future__ import annotations

import argparse
import pathlib

import numpy as np
import numpy.typing as npt
from PIL import Image

import qevio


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


def write_preview(
    qev_path: str | pathlib.Path, out_path: str | pathlib.Path, low: float = 0.5, high: float = 99.5
) -> pathlib.Path:
    out_path = pathlib.Path(out_path)
    # Pillow picks the format from the name, and refuses a name it cannot tell a format from.
    Image.fromarray(auto_contrast(qevio.imread(qev_path), low, high)).save(out_path)
    return out_path


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Writes an 8-bit, contrast-stretched preview of an image file.")
    parser.add_argument("input", help="image file to read")
    parser.add_argument("output", help="preview to write; its name gives the format (.png, .jpg, ...)")
    parser.add_argument("--low", type=float, default=0.5, help="percentile shown as black (default 0.5)")
    parser.add_argument("--high", type=float, default=99.5, help="percentile shown as white (default 99.5)")
    args = parser.parse_args(argv)
    try:
        print(write_preview(args.input, args.output, args.low, args.high))
    except ValueError as error:  # an unknown suffix, or percentiles out of order
        parser.error(str(error))


if __name__ == "__main__":
    main()
