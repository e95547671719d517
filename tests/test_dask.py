"""qevio.dask.imread on a local cluster of two worker processes, with nothing uploaded to them."""

from __future__ import annotations

import pickle
import shutil
import subprocess
import sys

import dask.array as da
import numpy as np
import pytest

import libqev
import qevio.dask
from loopback import dask_client
from qevfile import encode
from qevio._distribution import install_hint

HEIGHT, WIDTH, FRAMES = 6, 9, 5
# Every wait on the cluster is bounded, so a stuck worker fails the test instead of hanging the run.
SECONDS = 60


@pytest.fixture(scope="module")
def client():
    """A cluster whose workers are other processes; nothing is uploaded to them."""
    with dask_client(SECONDS) as client:
        yield client


def compute(client, collection):
    return client.compute(collection).result(timeout=SECONDS)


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


def test_mean_of_fifty_frames_equals_numpys(client, tmp_path):
    rng = np.random.default_rng(3)
    photos = (np.add.outer(np.arange(48), np.arange(64)) * 50 + rng.integers(0, 4000, (50, 48, 64))).astype(np.int32)
    for i, photo in enumerate(photos):
        (tmp_path / f"t{i:03d}.qev").write_bytes(encode(photo))
    frames = qevio.dask.imread(str(tmp_path / "t*.qev"))
    assert frames.shape == (50, 48, 64) and frames.numblocks == (50, 1, 1)
    np.testing.assert_array_equal(compute(client, frames.mean(axis=0)), photos.mean(axis=0))
    np.testing.assert_array_equal(compute(client, frames.max(axis=(1, 2))), photos.max(axis=(1, 2)))


@pytest.mark.parametrize(
    "given,chosen",
    [
        pytest.param(lambda d: d, lambda d: sorted(d.glob("*.qev")), id="directory"),
        pytest.param(lambda d: str(d), lambda d: sorted(d.glob("*.qev")), id="directory-as-str"),
        pytest.param(
            lambda d: str(d / "frame0[1-3].qev"), lambda d: [d / f"frame0{i}.qev" for i in (1, 2, 3)], id="glob"
        ),
        pytest.param(lambda d: d / "frame02.qev", lambda d: [d / "frame02.qev"], id="one-file"),
        pytest.param(
            lambda d: [d / "frame04.qev", str(d / "frame00.qev")],
            lambda d: [d / "frame04.qev", d / "frame00.qev"],
            id="list-keeps-its-order",
        ),
    ],
)
def test_stack_on_the_cluster_equals_reading_files_one_by_one(client, frames_dir, given, chosen):
    frames = qevio.dask.imread(given(frames_dir))
    paths = chosen(frames_dir)
    assert frames.dtype == np.int32
    assert frames.chunks == ((1,) * len(paths), (HEIGHT,), (WIDTH,))
    np.testing.assert_array_equal(compute(client, frames), read_one_by_one(paths))


def test_reductions_and_slices_read_the_right_files(client, frames_dir):
    frames = qevio.dask.imread(frames_dir)
    expected = read_one_by_one(sorted(frames_dir.glob("*.qev")))
    last, column_sums = client.compute([frames[-1], frames[:, :, 3].sum(axis=0, dtype=np.int64)], sync=True)
    np.testing.assert_array_equal(last, expected[-1])
    np.testing.assert_array_equal(column_sums, expected[:, :, 3].sum(axis=0, dtype=np.int64))


def test_a_name_with_glob_characters_is_that_file(tmp_path):
    image = np.arange(12, dtype=np.int32).reshape(3, 4)
    (tmp_path / "[1].qev").write_bytes(encode(image))
    (tmp_path / "1.qev").write_bytes(encode(image + 1))
    np.testing.assert_array_equal(qevio.dask.imread(tmp_path / "[1].qev").compute(scheduler="sync"), [image])


def test_task_graph_needs_no_cloudpickle(frames_dir):
    """Tasks refer to functions of the installed package by name, so the standard pickle carries them."""
    frames = qevio.dask.imread(frames_dir)
    graph = pickle.loads(pickle.dumps(dict(frames.__dask_graph__())))
    rebuilt = da.Array(graph, frames.name, frames.chunks, dtype=frames.dtype)
    np.testing.assert_array_equal(
        rebuilt.compute(scheduler="synchronous"), read_one_by_one(sorted(frames_dir.glob("*.qev")))
    )


def test_shape_comes_from_the_first_header_alone(tmp_path):
    """A first file whose pixels are cut short still gives the stack its shape: nothing is decoded."""
    good = encode(np.ones((HEIGHT, WIDTH), dtype=np.int32))
    (tmp_path / "a.qev").write_bytes(good[:-4])
    (tmp_path / "b.qev").write_bytes(good)
    frames = qevio.dask.imread(tmp_path)
    assert frames.shape == (2, HEIGHT, WIDTH)
    np.testing.assert_array_equal(frames[1].compute(scheduler="sync"), np.ones((HEIGHT, WIDTH)))


@pytest.mark.parametrize(
    "odd_file,error,message",
    [
        pytest.param(
            encode(np.zeros((HEIGHT, WIDTH + 1), dtype=np.int32)),
            ValueError,
            rf"frame02\.qev: image is {WIDTH + 1} x {HEIGHT} pixels, but the stack holds {WIDTH} x {HEIGHT} images",
            id="other-width",
        ),
        pytest.param(
            encode(np.zeros((WIDTH, HEIGHT), dtype=np.int32)),
            ValueError,
            rf"frame02\.qev: image is {HEIGHT} x {WIDTH} pixels",
            id="transposed",
        ),
        pytest.param(
            encode(np.zeros((HEIGHT, WIDTH), dtype=np.int32))[:-3], EOFError, "file ends at byte", id="truncated"
        ),
        pytest.param(
            encode(np.zeros((HEIGHT, WIDTH), dtype=np.int32))[:20], EOFError, "inside the header", id="header-cut"
        ),
    ],
)
def test_a_bad_file_fails_the_computation_with_its_name(client, frames_dir, tmp_path, odd_file, error, message):
    directory = tmp_path / "frames"
    shutil.copytree(frames_dir, directory)
    bad = directory / "frame02.qev"
    bad.write_bytes(odd_file)
    frames = qevio.dask.imread(directory)  # lazy: only the first file's header is read here
    assert frames.shape == (FRAMES, HEIGHT, WIDTH)
    with pytest.raises(error, match=message) as raised:
        compute(client, frames.mean(axis=0))
    assert str(bad) in str(raised.value) + "".join(getattr(raised.value, "__notes__", []))
    # The other chunks do not depend on the bad file.
    np.testing.assert_array_equal(compute(client, frames[3]), read_one_by_one([directory / "frame03.qev"])[0])


def test_a_missing_file_fails_with_its_name(tmp_path):
    (tmp_path / "a.qev").write_bytes(encode(np.zeros((2, 2), dtype=np.int32)))
    frames = qevio.dask.imread([tmp_path / "a.qev", tmp_path / "a.qev"])
    (tmp_path / "a.qev").unlink()
    with pytest.raises(FileNotFoundError) as raised:
        frames.compute(scheduler="sync")
    assert raised.value.filename == str(tmp_path / "a.qev")


@pytest.mark.parametrize(
    "given,message",
    [
        pytest.param(lambda d: d / "empty", "no image files found", id="empty-directory"),
        pytest.param(lambda d: str(d / "*.none"), "no image files found", id="glob"),
        pytest.param(lambda d: [], "no image files given", id="empty-list"),
    ],
)
def test_nothing_to_stack_is_refused_when_building(tmp_path, given, message):
    (tmp_path / "empty").mkdir()
    with pytest.raises(FileNotFoundError, match=message):
        qevio.dask.imread(given(tmp_path))


def test_relative_names_are_made_absolute_for_workers_elsewhere(client, frames_dir, monkeypatch):
    # The workers started in the test's first working directory, not in this one.
    monkeypatch.chdir(frames_dir.parent)
    frames = qevio.dask.imread(f"{frames_dir.name}/frame*.qev")
    np.testing.assert_array_equal(compute(client, frames), read_one_by_one(sorted(frames_dir.glob("*.qev"))))
    assert str(frames_dir / "frame00.qev") in str(dict(frames.__dask_graph__()))


@pytest.mark.parametrize(
    "options, chunks",
    [
        ({"dtype": np.uint16}, (1,) * 5),
        ({"dtype": "uint8", "threads": 2}, (1,) * 5),
        ({"frames_per_chunk": 2}, (2, 2, 1)),
        ({"frames_per_chunk": 5, "dtype": np.int16, "threads": 1}, (5,)),
        ({"frames_per_chunk": 8}, (5,)),
    ],
)
def test_dtype_threads_and_frames_per_chunk(client, tmp_path, options, chunks):
    small = np.random.default_rng(5).integers(0, 200, (5, HEIGHT, WIDTH)).astype(np.int32)
    for i, frame in enumerate(small):
        (tmp_path / f"s{i}.qev").write_bytes(encode(frame))
    frames = qevio.dask.imread(tmp_path, **options)
    assert frames.chunks[0] == chunks and frames.dtype == np.dtype(options.get("dtype", np.int32))
    computed = compute(client, frames)
    assert computed.dtype == frames.dtype
    np.testing.assert_array_equal(computed, small)
    np.testing.assert_array_equal(compute(client, frames[3:]), small[3:])


@pytest.mark.parametrize(
    "options, error",
    [
        ({"dtype": np.float32}, TypeError),
        ({"threads": 0}, ValueError),
        ({"frames_per_chunk": 0}, ValueError),
        ({"frames_per_chunk": 1.5}, ValueError),
        ({"rows_per_chunk": 0}, ValueError),
        ({"rows_per_chunk": -3}, ValueError),
        ({"rows_per_chunk": True}, ValueError),
        ({"rows_per_chunk": 2.0}, ValueError),
    ],
)
def test_unsuitable_options_are_refused_when_building(frames_dir, options, error):
    with pytest.raises(error):
        qevio.dask.imread(frames_dir, **options)


@pytest.fixture(scope="module")
def large_image(tmp_path_factory):
    """One image of many bands, with values of every difference width."""
    rng = np.random.default_rng(11)
    image = (np.add.outer(np.arange(301), np.arange(203)) * 40 + rng.integers(0, 70_000, (301, 203))).astype(np.int32)
    path = tmp_path_factory.mktemp("large") / "large.qev"
    path.write_bytes(encode(image))
    return path, image


@pytest.mark.parametrize(
    "rows_per_chunk, options, bands",
    [
        (1, {}, (1,) * 301),
        (64, {"threads": 2}, (64, 64, 64, 64, 45)),
        (100, {"dtype": np.int32}, (100, 100, 100, 1)),
        (301, {}, (301,)),
        (5000, {"threads": 1}, (301,)),
    ],
)
def test_rows_per_chunk_bands_equal_the_whole_image(client, large_image, rows_per_chunk, options, bands):
    path, image = large_image
    frames = qevio.dask.imread(path, rows_per_chunk=rows_per_chunk, **options)
    assert frames.chunks == ((1,), bands, (203,))
    np.testing.assert_array_equal(compute(client, frames), image[np.newaxis])
    np.testing.assert_array_equal(compute(client, frames[0, 150:170, 7]), image[150:170, 7])


def test_a_slice_of_rows_reads_only_the_bands_it_touches(large_image, monkeypatch):
    path, image = large_image
    frames = qevio.dask.imread(path, rows_per_chunk=50)
    read = []

    def recorded(path, frame, threads, storage_options, *, rows):
        read.append(rows)
        return original(path, frame, threads, storage_options, rows=rows)

    original = qevio.dask.read_frame
    monkeypatch.setattr(qevio.dask, "read_frame", recorded)
    np.testing.assert_array_equal(frames[0, 120:160].compute(scheduler="sync"), image[120:160])
    assert sorted(read) == [((100, 150), 301), ((150, 200), 301)]


def test_row_chunks_of_a_stack_and_a_frame_of_another_height(tmp_path):
    rng = np.random.default_rng(2)
    stack = rng.integers(0, 200, (3, 40, 30)).astype(np.int32)
    for i, frame in enumerate(stack):
        (tmp_path / f"f{i}.qev").write_bytes(encode(frame))
    frames = qevio.dask.imread(tmp_path, rows_per_chunk=16, frames_per_chunk=2, dtype=np.uint8)
    assert frames.chunks == ((2, 1), (16, 16, 8), (30,))
    np.testing.assert_array_equal(frames.compute(scheduler="sync"), stack)
    # A taller frame holds every band, yet is refused by its size, named.
    (tmp_path / "f1.qev").write_bytes(encode(np.zeros((41, 30), np.int32)))
    with pytest.raises(ValueError, match=r"f1\.qev: image is 30 x 41 pixels, but the stack holds 30 x 40 images"):
        frames[:, :16].compute(scheduler="sync")


def test_the_task_itself_names_the_file_that_failed(frames_dir, tmp_path):
    # Added where the error is raised, on the worker: its log and the client both see it.
    bad = tmp_path / "bad.qev"
    bad.write_bytes((frames_dir / "frame00.qev").read_bytes()[:-2])
    with pytest.raises(EOFError) as raised:
        qevio.dask.read_frames([str(frames_dir / "frame00.qev"), str(bad)], (HEIGHT, WIDTH), "int32", None)
    assert [note for note in raised.value.__notes__ if str(bad) in note]


def test_without_dask_the_import_names_the_extra():
    hide = "import sys; sys.modules['dask'] = None; sys.modules['dask.array'] = None\nimport qevio.dask"
    result = subprocess.run([sys.executable, "-c", hide], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert f"ImportError: qevio.dask needs Dask: {install_hint('dask')}" in result.stderr
