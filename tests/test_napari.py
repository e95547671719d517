"""The napari reader, through npe2 alone: the manifest napari finds, and the layers it reads."""

from __future__ import annotations

import subprocess
import sys

import dask.array as da
import numpy as np
import pytest

npe2 = pytest.importorskip("npe2")

from qevfile import encode  # noqa: E402
from qevio.napari import get_reader  # noqa: E402

HEIGHT, WIDTH = 5, 3  # three columns, which napari would take for colour channels unless told otherwise


@pytest.fixture
def folder(tmp_path):
    images = [np.arange(HEIGHT * WIDTH, dtype=np.int32).reshape(HEIGHT, WIDTH) * (i + 1) - 7 for i in range(4)]
    for i, image in enumerate(images):
        (tmp_path / f"f{i}.qev").write_bytes(encode(image, bits_per_pixel=12))
    (tmp_path / "notes.txt").write_text("not an image\n")
    (tmp_path / "empty").mkdir()
    return tmp_path, images


@pytest.fixture(scope="module")
def plugins():
    """npe2's own plugin manager, which napari uses, once it has discovered what is installed."""
    manager = npe2.PluginManager.instance()
    manager.discover()
    return manager


def test_the_installed_manifest_is_found_and_valid(plugins):
    manifest = plugins.get_manifest("libqev")
    assert manifest.package_metadata is not None and manifest.package_metadata.name == "libqev"
    [reader] = manifest.contributions.readers
    assert reader.filename_patterns == ["*.qev"] and reader.accepts_directories
    manifest.validate_imports()  # every python_name it declares imports


def test_npe2_validate_accepts_the_plugin(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "npe2", "validate", "libqev", "--imports"],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def read(paths, stack):
    return npe2.read([str(p) for p in paths], stack=stack, plugin_name="libqev")


def test_one_file_is_one_image_layer_of_its_pixels(plugins, folder):
    directory, images = folder
    [(data, options, kind)] = read([directory / "f2.qev"], stack=False)
    assert kind == "image"
    assert isinstance(data, np.ndarray) and data.dtype == np.int32
    np.testing.assert_array_equal(data, images[2])
    assert options["name"] == "f2.qev" and options["rgb"] is False
    assert options["metadata"]["header"] == {
        "version": 1,
        "width": WIDTH,
        "height": HEIGHT,
        "bits_per_pixel": 12,
        "bytes_per_pixel": 4,
        "compressed": 1,
    }


@pytest.mark.parametrize(
    "paths,order,name",
    [
        pytest.param(lambda d: [d], [0, 1, 2, 3], lambda d: d.name, id="folder"),
        pytest.param(
            lambda d: [d / "f3.qev", d / "f0.qev", d / "f1.qev"],
            [3, 0, 1],
            lambda d: d.name,
            id="files-in-the-order-given",
        ),
    ],
)
def test_a_folder_or_several_files_are_one_lazy_stack(plugins, folder, paths, order, name):
    directory, images = folder
    [(data, options, kind)] = read(paths(directory), stack=True)
    assert kind == "image" and options["rgb"] is False and options["name"] == name(directory)
    assert isinstance(data, da.Array) and data.shape == (len(order), HEIGHT, WIDTH)
    np.testing.assert_array_equal(data.compute(scheduler="sync"), np.stack([images[i] for i in order]))


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda d: [d / "notes.txt"], id="other-suffix"),
        pytest.param(lambda d: [d / "empty"], id="folder-without-images"),
        pytest.param(lambda d: [d / "f0.qev", d / "notes.txt"], id="a-file-not-ours-among-them"),
    ],
)
def test_what_is_not_ours_is_declined(plugins, folder, make):
    paths = [str(p) for p in make(folder[0])]
    assert get_reader(paths if len(paths) > 1 else paths[0]) is None
    with pytest.raises(ValueError):
        read(paths, stack=len(paths) > 1)


def test_a_damaged_file_raises_with_its_name(plugins, folder):
    directory, _ = folder
    bad = directory / "bad.qev"
    bad.write_bytes(encode(np.zeros((HEIGHT, WIDTH), dtype=np.int32))[:-2])
    with pytest.raises(EOFError, match="file ends at byte") as raised:
        read([bad], stack=False)
    assert any(str(bad) in note for note in raised.value.__notes__)
