"""Stores a photograph as an image file, reads it back, and describes and converts it with the qevio command.

Run with `make demo`; everything it writes goes to examples/out/, and
examples/out/camera.png is the picture to look at.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import numpy as np
from PIL import Image

import qevio

HERE = pathlib.Path(__file__).resolve().parent


def qevio_command(*args: str, cwd: pathlib.Path) -> None:
    print("$ qevio " + " ".join(args))
    result = subprocess.run(
        [sys.executable, "-m", "qevio", *args], cwd=cwd, check=True, stdout=subprocess.PIPE, text=True
    )
    print(result.stdout, end="")


def run(photo: np.ndarray, out: pathlib.Path) -> pathlib.Path:
    """Stores photo (8-bit grey) in out/camera.qev and converts it to out/camera.png; returns the PNG's path."""
    out.mkdir(parents=True, exist_ok=True)
    qev_path = out / "camera.qev"
    qevio.imwrite(qev_path, photo)  # 8 bits per pixel in the header, from the uint8 array
    image = qevio.imread(qev_path)
    if not np.array_equal(image, photo):
        sys.exit("the pixels read back differ from the photograph")
    print(
        f"wrote {os.path.relpath(qev_path)} and read back {image.shape[1]} x {image.shape[0]} pixels "
        "equal to the photograph"
    )

    qevio_command("info", qev_path.name, cwd=out)
    qevio_command("convert", qev_path.name, "--to", "png", cwd=out)
    png_path = out / "camera.png"
    with Image.open(png_path) as picture:
        if picture.mode != "L" or not np.array_equal(np.asarray(picture), photo):
            sys.exit(f"{png_path} does not hold the photograph")
    print(f"look at {os.path.relpath(png_path)}")
    return png_path


def main() -> None:
    import skimage.data

    # The camera man photograph that scikit-image ships: 512 x 512, 8-bit grey.
    run(skimage.data.camera(), HERE / "out")


if __name__ == "__main__":
    main()
