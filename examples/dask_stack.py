"""Reads many image files as one lazy Dask array: a stack of frames, one chunk per file.

    import dask_stack
    frames = dask_stack.stack("runs/0042/*.qev")   # or a directory, or a list of paths
    frames.shape                                   # (number of files, height, width), int32
    frames.mean(axis=0).compute()                  # files are read only now, in parallel

The first file fixes the frame size (it is read once when the stack is built);
every file is read, and its size checked, when its chunk is computed. A file
of another size fails that computation with a ValueError naming the file.

On a dask.distributed cluster the workers need libqev installed and this
module importable (for instance through client.upload_file("dask_stack.py")):
chunks are read there by the top-level function read_frame, which pickles by
reference.

    python examples/dask_stack.py DIRECTORY_OR_GLOB [--scheduler ADDRESS]
"""

from __future__ import annotations

import argparse
import glob
import os
import pathlib
from collections.abc import Iterable

import dask.array as da
from dask.base import tokenize
import numpy as np

import libqev


def expand(files: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[str]:
    """The paths a stack reads, in order: a directory's *.qev files or a glob's matches, sorted."""
    if isinstance(files, (str, os.PathLike)):
        text = os.fspath(files)
        if os.path.isdir(text):
            paths = sorted(str(p) for p in pathlib.Path(text).glob("*.qev") if p.is_file())
        else:
            paths = sorted(glob.glob(text))
        if not paths:
            raise FileNotFoundError(f"no image files found at {text!r}")
        return paths
    paths = [os.fspath(p) for p in files]
    if not paths:
        raise ValueError("no image files given")
    return paths


def read_frame(path: str, shape: tuple[int, int]) -> np.ndarray:
    """One file's pixels as a (1, height, width) block, refused if its size differs from shape."""
    header, pixels = libqev.qevreader(path)
    found = (header["height"], header["width"])
    if found != tuple(shape):
        raise ValueError(
            f"{path}: image is {found[0]} x {found[1]} pixels (height x width), "
            f"but the stack holds {shape[0]} x {shape[1]} images"
        )
    return pixels.reshape(1, *found)


def read_block(paths: list[str], shape: tuple[int, int], block_id: tuple[int, int, int]) -> np.ndarray:
    return read_frame(paths[block_id[0]], shape)


def stack(files: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> da.Array:
    """A lazy (files, height, width) int32 array with one chunk per file."""
    paths = expand(files)
    header, _ = libqev.qevreader(paths[0])
    shape = (header["height"], header["width"])
    return da.map_blocks(
        read_block,
        paths=paths,
        shape=shape,
        chunks=((1,) * len(paths), (shape[0],), (shape[1],)),
        dtype=np.int32,
        meta=np.empty((0, 0, 0), dtype=np.int32),
        name="qev-stack-" + tokenize(paths, [os.stat(p).st_mtime_ns for p in paths]),
    )


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Reads image files as one Dask stack and prints per-frame figures.")
    parser.add_argument("files", help="a directory (its *.qev files) or a glob pattern")
    parser.add_argument("--scheduler", help="address of a dask.distributed scheduler (default: local threads)")
    args = parser.parse_args(argv)
    client = None
    if args.scheduler:
        from dask.distributed import Client

        client = Client(args.scheduler)
        client.upload_file(__file__)
    frames = stack(args.files)
    print(f"{frames.shape[0]} frames of {frames.shape[1]} x {frames.shape[2]} pixels, {frames.dtype}")
    means, lows, highs = da.compute(frames.mean(axis=(1, 2)), frames.min(axis=(1, 2)), frames.max(axis=(1, 2)))
    for path, mean, low, high in zip(expand(args.files), means, lows, highs):
        print(f"{path}: mean {mean:.2f}, min {low}, max {high}")
    if client is not None:
        client.close()


if __name__ == "__main__":
    main()
