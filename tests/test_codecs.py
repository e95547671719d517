"""The qev codecs of Zarr v3 and numcodecs, and the imageio plugin, run by the real packages."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import textwrap
import uuid

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
numcodecs = pytest.importorskip("numcodecs")
iio = pytest.importorskip("imageio.v3")

from zarr.core.buffer import default_buffer_prototype  # noqa: E402
from zarr.storage import FsspecStore, LocalStore, MemoryStore  # noqa: E402

import qevio  # noqa: E402
import qevio._codec  # noqa: E402
from conftest import BUCKET  # noqa: E402
from loopback import dask_client  # noqa: E402

TYPES = ["int8", "uint8", "int16", "uint16", "int32"]
SECONDS = 60


def sample(shape, dtype, seed=0):
    """Values over the whole range of dtype, so that every difference width occurs."""
    info = np.iinfo(dtype)
    rng = np.random.default_rng(seed)
    smooth = np.cumsum(rng.integers(-3, 4, size=shape), axis=-1) + 100
    noisy = rng.integers(info.min, info.max, size=shape, endpoint=True)
    return np.where(rng.random(shape) < 0.1, noisy, np.clip(smooth, info.min, info.max)).astype(dtype)


def qev_array(store, shape, chunks, dtype, shards=None, **options):
    return zarr.create_array(
        store,
        shape=shape,
        chunks=chunks,
        shards=shards,
        dtype=dtype,
        serializer={"name": "qev"},
        compressors=None,
        **options,
    )


# (array shape, chunk shape, shard shape): 2-D chunks, edge chunks that the
# array does not fill, chunks of frames, and chunks inside shards.
LAYOUTS = {
    "chunks": ((64, 96), (32, 32), None),
    "edge chunks": ((50, 70), (32, 32), None),
    "frames": ((5, 20, 30), (2, 20, 30), None),
    "shards": ((128, 128), (32, 32), (64, 64)),
    "frames in shards": ((4, 32, 32), (1, 16, 16), (2, 32, 32)),
}


@pytest.mark.parametrize("dtype", TYPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_zarr_arrays_come_back_as_written(dtype, layout):
    shape, chunks, shards = LAYOUTS[layout]
    data = sample(shape, dtype)
    z = qev_array(MemoryStore(), shape, chunks, dtype, shards)
    z[...] = data
    np.testing.assert_array_equal(z[...], data)
    region = tuple(slice(size // 3, size - size // 4) for size in shape)
    np.testing.assert_array_equal(z[region], data[region])


def test_zarr_finds_the_codec_by_name_in_a_process_that_never_imports_qevio(tmp_path):
    data = sample((40, 60), "uint16")
    qev_array(LocalStore(tmp_path / "a.zarr"), data.shape, (16, 16), "uint16")[...] = data
    np.save(tmp_path / "expected.npy", data)
    script = textwrap.dedent(
        """
        import sys, numpy as np, zarr
        z = zarr.open_array(sys.argv[1] + "/a.zarr", mode="r")
        assert z.metadata.to_dict()["codecs"][0]["name"] == "qev"
        assert np.array_equal(z[...], np.load(sys.argv[1] + "/expected.npy"))
        """
    )
    subprocess.run([sys.executable, "-c", script, str(tmp_path)], check=True, timeout=SECONDS)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs processor affinity")
def test_zarr_reads_more_chunks_at_once_than_the_event_loop_has_threads(tmp_path):
    # A chunk's decode waits for the reads of its ranges, which a local store
    # runs on the event loop's default executor: decodes must not hold all of
    # its threads, as forty at once on one processor (five threads) would.
    data = sample((40, 64), "uint16")
    qev_array(LocalStore(tmp_path / "a.zarr"), data.shape, (8, 8), "uint16")[...] = data
    np.save(tmp_path / "expected.npy", data)
    script = textwrap.dedent(
        """
        import os, sys, numpy as np, zarr
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])
        zarr.config.set({"async.concurrency": 64})
        z = zarr.open_array(sys.argv[1] + "/a.zarr", mode="r")
        assert np.array_equal(z[...], np.load(sys.argv[1] + "/expected.npy"))
        """
    )
    subprocess.run([sys.executable, "-c", script, str(tmp_path)], check=True, timeout=SECONDS)


@pytest.mark.parametrize(
    "dtype, shape, message",
    [
        ("float32", (8, 8), "int8, uint8, int16, uint16, int32, not float32"),
        ("int64", (8, 8), "not int64"),
        ("uint32", (8, 8), "not uint32"),
        ("bool", (8, 8), "not bool"),
        ("uint16", (8,), "two or more dimensions"),
    ],
)
def test_zarr_refuses_what_a_chunk_cannot_be_stored_as_when_the_array_is_made(dtype, shape, message):
    with pytest.raises((TypeError, ValueError), match=message):
        qev_array(MemoryStore(), shape, shape, dtype)


def test_a_big_endian_array_keeps_its_values():
    data = sample((20, 30), ">u2")
    z = qev_array(MemoryStore(), data.shape, (10, 10), ">u2")
    z[...] = data
    np.testing.assert_array_equal(z[...], data)


def test_a_stored_chunk_of_another_shape_is_refused_not_reshaped():
    store = MemoryStore()
    z = qev_array(store, (16, 16), (16, 16), "uint8")
    z[...] = sample((16, 16), "uint8")
    wrong = bytes(qevio.imencode(sample((8, 32), "uint8")))
    asyncio.run(store.set("c/0/0", default_buffer_prototype().buffer.from_bytes(wrong)))
    with pytest.raises(ValueError, match="32 x 8 pixels, but a chunk of shape \\(16, 16\\) needs 16 x 16"):
        z[...]


def test_a_region_of_a_sharded_array_decodes_only_the_inner_chunks_and_rows_it_touches(monkeypatch):
    """2048 x 2048 in 1024 x 1024 shards of 256 x 256 chunks: [300:700, 1000:1100] lies in 2 x 2 chunks."""
    data = sample((2048, 2048), "uint16")
    z = qev_array(MemoryStore(), data.shape, (256, 256), "uint16", shards=(1024, 1024))
    z[...] = data
    decoded = []
    whole, band = qevio._codec.decode, qevio._codec.decode_band
    monkeypatch.setattr(qevio._codec, "decode", lambda *a: decoded.append("whole") or whole(*a))
    monkeypatch.setattr(qevio._codec, "decode_band", lambda *a: decoded.append(a[1:3]) or band(*a))
    np.testing.assert_array_equal(z[300:700, 1000:1100], data[300:700, 1000:1100])
    # Each of the four, moreover, only down to the region's last row in it.
    assert sorted(decoded) == [(0, 700 - 512)] * 2 + [(300 - 256, 256)] * 2


def test_zarr_on_the_loopback_s3_server_and_dask_on_the_loopback_cluster(s3):
    import dask.array as da

    _, _, options = s3
    url = f"s3://{BUCKET}/run-{uuid.uuid4().hex}.zarr"
    data = sample((4, 64, 48), "int16")
    store = FsspecStore.from_url(url, storage_options=options)
    qev_array(store, data.shape, (1, 32, 48), "int16", shards=(2, 64, 48))[...] = data
    z = zarr.open_array(FsspecStore.from_url(url, storage_options=options, read_only=True))
    np.testing.assert_array_equal(z[1:3, 10:50], data[1:3, 10:50])
    with dask_client(SECONDS) as client:
        lazy = da.from_zarr(url, storage_options=options)
        np.testing.assert_array_equal(client.compute(lazy.sum(axis=0)).result(timeout=SECONDS), data.sum(axis=0))


# numcodecs


@pytest.mark.parametrize("dtype", TYPES)
@pytest.mark.parametrize("shape", [(17, 23), (3, 5, 7), (40,)])
def test_numcodecs_round_trips_with_and_without_out(dtype, shape):
    codec = numcodecs.get_codec({"id": "qev", "dtype": dtype})
    data = sample(shape, dtype)
    encoded = codec.encode(data)
    np.testing.assert_array_equal(np.asarray(codec.decode(encoded)).reshape(shape), data)
    out = np.empty(shape, dtype)
    assert codec.decode(encoded, out=out) is out
    np.testing.assert_array_equal(out, data)
    assert numcodecs.get_codec(codec.get_config()) == codec


def test_numcodecs_without_a_type_decodes_by_the_bytes_per_pixel_stored():
    codec = numcodecs.get_codec({"id": "qev"})
    for dtype in ["uint8", "uint16", "int32"]:
        data = sample((6, 9), dtype)
        decoded = codec.decode(codec.encode(data))
        assert decoded.dtype == dtype
        np.testing.assert_array_equal(decoded, data)


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: numcodecs.get_codec({"id": "qev", "dtype": "float64"}), TypeError),
        (lambda: numcodecs.get_codec({"id": "qev", "dtype": "uint8"}).encode(np.zeros((2, 2), np.int32)), TypeError),
        (lambda: numcodecs.get_codec({"id": "qev"}).decode(b"not a qev file at all, but long enough"), ValueError),
    ],
)
def test_numcodecs_refusals(make, error):
    with pytest.raises(error):
        make()


def test_zarr_v2_arrays_with_the_numcodecs_codec():
    data = sample((30, 40), "uint16")
    z = zarr.create_array(
        MemoryStore(),
        shape=data.shape,
        chunks=(16, 16),
        dtype="uint16",
        zarr_format=2,
        compressors=numcodecs.get_codec({"id": "qev", "dtype": "uint16"}),
        filters=None,
    )
    z[...] = data
    np.testing.assert_array_equal(z[...], data)


# imageio


def test_imageio_reads_and_writes_qev_files_once_the_plugin_is_imported(tmp_path):
    import qevio.imageio

    data = sample((48, 64), "uint16")
    path = tmp_path / "frame.qev"
    iio.imwrite(path, data)
    np.testing.assert_array_equal(qevio.imread(path, dtype=np.uint16), data)
    np.testing.assert_array_equal(iio.imread(path, dtype=np.uint16), data)
    assert iio.imread(path).dtype == np.int32
    assert iio.improps(path).shape == (48, 64)
    assert iio.immeta(path)["bits_per_pixel"] == 16
    encoded = iio.imwrite("<bytes>", data, extension=".qev")
    np.testing.assert_array_equal(iio.imread(encoded, dtype=np.uint16, plugin="qev"), data)
    # Other formats are still imageio's other plugins' to read.
    iio.imwrite(tmp_path / "frame.png", data.astype(np.uint8))
    np.testing.assert_array_equal(iio.imread(tmp_path / "frame.png"), data.astype(np.uint8))
    with pytest.raises(OSError, match="can not handle"):
        iio.imread(tmp_path / "frame.png", plugin="qev")


class CountingStore(MemoryStore):
    """A memory store that counts the bytes of chunks that reads take from it."""

    taken = 0

    def _count(self, key, found):
        if found is not None and not key.endswith("zarr.json"):
            type(self).taken += len(found.to_bytes())
        return found

    async def get(self, key, prototype, byte_range=None):
        return self._count(key, await super().get(key, prototype, byte_range))

    def get_sync(self, key, *, prototype=None, byte_range=None):
        return self._count(key, super().get_sync(key, prototype=prototype, byte_range=byte_range))


@pytest.mark.parametrize("region", [np.s_[:16], np.s_[1000:], np.s_[500:510, 7::3], np.s_[:], np.s_[3], np.s_[:0]])
@pytest.mark.parametrize("dtype", ["uint16", "int8"])
def test_a_band_of_an_unsharded_chunk_fetches_and_decodes_its_rows_alone(region, dtype):
    data = sample((1024, 256), dtype)
    store = CountingStore()
    z = qev_array(store, data.shape, data.shape, dtype)
    z[...] = data
    stored = len(asyncio.run(store.get("c/0/0", default_buffer_prototype())).to_bytes())
    CountingStore.taken = 0
    np.testing.assert_array_equal(z[region], data[region])
    last_row = np.arange(1024)[region[0] if isinstance(region, tuple) else region]
    needed = (int(np.max(last_row)) + 1) / 1024 if np.size(last_row) else 0
    # The header and the LUT come first, whatever the band.
    assert CountingStore.taken <= stored * min(1.0, needed + 0.3)


def test_a_chunk_never_written_reads_as_the_fill_value():
    z = qev_array(MemoryStore(), (64, 64), (32, 32), "int16", fill_value=-7)
    z[:32, :32] = 1
    assert (z[40:, 40:] == -7).all()
    assert (z[:32, :32] == 1).all()


@pytest.mark.parametrize("refusal", ["assert", "ignore"])
def test_byte_getters_that_take_no_ranges_are_asked_for_the_whole_chunk_once(refusal):
    """As the byte getters of shards are in Zarr releases before 3.2: they
    assert that no range is asked for, or with assertions off give it all."""
    from qevio.zarr import _ranges

    data = bytes(qevio.imencode(sample((64, 32), "uint16")))
    asked = []

    def get(byte_range):
        asked.append(byte_range)
        if byte_range is not None and refusal == "assert":
            raise AssertionError("byte_range is not supported within shards")
        return default_buffer_prototype().buffer.from_bytes(data)

    band = qevio._codec.decode_band(_ranges(get), 10, 20, np.dtype("uint16"), (64, 32))
    np.testing.assert_array_equal(band, qevio.frombuffer(data, dtype=np.uint16)[10:20])
    assert len(asked) == (2 if refusal == "assert" else 1)
