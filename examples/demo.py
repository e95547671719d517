"""Encodes a photograph into a libqev image file, reads it back and writes a preview.

Run with `make demo`; everything it writes goes to examples/out/.
"""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import skimage.data

import libqev

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))  # the test-side writer of the format

from qevfile import differences_of, encode, narrowest_codes  # noqa: E402
from qev2png import write_preview  # noqa: E402


def main() -> None:
    out = HERE / "out"
    out.mkdir(exist_ok=True)

    # The camera man photograph that scikit-image ships, 8-bit grey, as int32.
    source = skimage.data.camera().astype(np.int32)
    qev_path = out / "camera.qev"
    qev_path.write_bytes(encode(source))

    header, pixels = libqev.qevreader(str(qev_path))
    image = pixels.reshape(header["height"], header["width"])

    print(f"wrote {qev_path.relative_to(HERE.parent)} and read it back")
    print("header:", header)
    print(f"pixels: {pixels.dtype}, {pixels.shape} -> reshaped to {image.shape}")
    print(f"values: min {image.min()}, max {image.max()}, mean {image.mean():.2f}")

    codes = narrowest_codes(differences_of(source))
    counts = np.bincount(codes, minlength=3)
    share = counts / counts.sum()
    print("differences: " + ", ".join(f"{n} stored in {w} byte{'s' if w > 1 else ''} ({s:.3%})"
                                      for n, w, s in zip(counts, (1, 2, 4), share)))
    stored = qev_path.stat().st_size
    raw = image.size * 4
    print(f"size: {stored} bytes for {raw} bytes of int32 pixels (ratio {raw / stored:.2f})")

    if not np.array_equal(image, source):
        sys.exit("the pixels read back differ from the photograph")
    print("the pixels read back equal the photograph")

    png_path = write_preview(qev_path, out / "camera.png")
    print(f"preview: {png_path}")


if __name__ == "__main__":
    main()
