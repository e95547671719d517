"""The Dask stack of examples/ on a local cluster of two worker processes."""

from __future__ import annotations

import logging
import pathlib
import shutil
import sys

import pickle

import dask.array as da
import distributed
import numpy as np
import pytest

import libqev
from qevfile import encode

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
import dask_stack  # noqa: E402

HEIGHT, WIDTH, FRAMES = 6, 9, 5


@pytest.fixture(scope="module")
def client():
    """A cluster whose workers are other processes, so every task and its result crosses a pickle."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
        client.upload_file(dask_stack.__file__)
        yield client


@pytest.fixture(scope="module")
def frames_dir(tmp_path_factory):
    """FRAMES files of one size; values span all three difference widths."""
    directory = tmp_path_factory.mktemp("frames")
    rng = np.random.default_rng(7)
    for i in range(FRAMES):
        scale = rng.choice([100, 30_000, 2**31 - 1], size=(HEIGHT, WIDTH))
        image = (rng.uniform(-1, 1, size=(HEIGHT, WIDTH)) * scale).astype(np.int32)
        (directory / f"frame{i:02d}.qev").write_bytes(encode(image))
    (directory / "notes.txt").write_text("not an image; a directory stack takes only *.qev files\n")
    return directory


def read_one_by_one(paths) -> np.ndarray:
    frames = []
    for path in paths:
        header, pixels = libqev.qevreader(str(path))
        frames.append(pixels.reshape(header["height"], header["width"]))
    return np.stack(frames)


@pytest.mark.parametrize(
    "given,chosen",
    [
        pytest.param(lambda d: d, lambda d: sorted(d.glob("*.qev")), id="directory"),
        pytest.param(lambda d: str(d / "frame0[1-3].qev"), lambda d: [d / f"frame0{i}.qev" for i in (1, 2, 3)],
                     id="glob"),
        pytest.param(lambda d: [d / "frame04.qev", d / "frame00.qev"], lambda d: [d / "frame04.qev", d / "frame00.qev"],
                     id="list-keeps-its-order"),
    ],
)
def test_stack_on_the_cluster_equals_reading_files_one_by_one(client, frames_dir, given, chosen):
    frames = dask_stack.stack(given(frames_dir))
    paths = chosen(frames_dir)
    assert frames.dtype == np.int32
    assert frames.chunks == ((1,) * len(paths), (HEIGHT,), (WIDTH,))
    np.testing.assert_array_equal(client.compute(frames).result(), read_one_by_one(paths))


def test_reductions_and_slices_read_the_right_files(client, frames_dir):
    frames = dask_stack.stack(frames_dir)
    expected = read_one_by_one(sorted(frames_dir.glob("*.qev")))
    last, column_sums = client.compute([frames[-1], frames[:, :, 3].sum(axis=0, dtype=np.int64)], sync=True)
    np.testing.assert_array_equal(last, expected[-1])
    np.testing.assert_array_equal(column_sums, expected[:, :, 3].sum(axis=0, dtype=np.int64))


def test_task_graph_needs_no_cloudpickle(frames_dir):
    """Tasks refer to top-level functions only, so the standard pickle carries them to any worker."""
    frames = dask_stack.stack(frames_dir)
    graph = pickle.loads(pickle.dumps(dict(frames.__dask_graph__())))
    rebuilt = da.Array(graph, frames.name, frames.chunks, dtype=frames.dtype)
    np.testing.assert_array_equal(rebuilt.compute(scheduler="synchronous"),
                                  read_one_by_one(sorted(frames_dir.glob("*.qev"))))


@pytest.mark.parametrize(
    "odd_file,error,message",
    [
        pytest.param(encode(np.zeros((HEIGHT, WIDTH + 1), dtype=np.int32)), ValueError,
                     rf"frame02\.qev: image is {HEIGHT} x {WIDTH + 1} pixels .* stack holds {HEIGHT} x {WIDTH} images",
                     id="other-width"),
        pytest.param(encode(np.zeros((WIDTH, HEIGHT), dtype=np.int32)), ValueError,
                     rf"frame02\.qev: image is {WIDTH} x {HEIGHT} pixels", id="transposed"),
        pytest.param(encode(np.zeros((HEIGHT, WIDTH), dtype=np.int32))[:-3], EOFError, "file ends at byte",
                     id="truncated"),
    ],
)
def test_a_bad_file_fails_the_computation_of_its_chunk(client, frames_dir, tmp_path, odd_file, error, message):
    directory = tmp_path / "frames"
    shutil.copytree(frames_dir, directory)
    (directory / "frame02.qev").write_bytes(odd_file)
    frames = dask_stack.stack(directory)  # lazy: only the first file is read here
    assert frames.shape == (FRAMES, HEIGHT, WIDTH)
    with pytest.raises(error, match=message):
        client.compute(frames).result()
    # The other chunks do not depend on the bad file.
    np.testing.assert_array_equal(client.compute(frames[3]).result(), read_one_by_one([directory / "frame03.qev"])[0])


@pytest.mark.parametrize("given", [lambda d: d / "empty", lambda d: str(d / "*.none")], ids=["empty-directory", "glob"])
def test_nothing_to_stack_is_refused_when_building(tmp_path, given):
    (tmp_path / "empty").mkdir()
    with pytest.raises(FileNotFoundError, match="no image files found"):
        dask_stack.stack(given(tmp_path))
