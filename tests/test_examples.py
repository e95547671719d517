"""The examples: the demo on a small photograph, and the contrast-stretched preview."""

from __future__ import annotations

import numpy as np
import pytest
from PIL import Image

from examples import demo
from examples.preview import auto_contrast, main
from qevfile import encode

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def test_demo_stores_converts_and_checks_the_photograph(tmp_path, capsys):
    photo = np.add.outer(np.arange(30), np.arange(40) * 5).astype(np.uint8)
    png_path = demo.run(photo, tmp_path / "out")
    assert png_path == tmp_path / "out" / "camera.png"
    with Image.open(png_path) as written:
        assert written.mode == "L"
        np.testing.assert_array_equal(np.asarray(written), photo)
    printed = capsys.readouterr().out
    assert "$ qevio info camera.qev\ncamera.qev: 40 x 30; version 1, bits_per_pixel 8," in printed
    assert "$ qevio convert camera.qev --to png\ncamera.qev -> camera.png\n" in printed


def with_outliers() -> np.ndarray:
    """A 0..100 ramp with one pixel at each end of the int32 range."""
    image = np.tile(np.arange(101, dtype=np.int32), (10, 1))
    image[0, 0], image[-1, -1] = INT32_MIN, INT32_MAX
    return image


@pytest.mark.parametrize(
    "image,low,high,expected",
    [
        pytest.param(np.array([[0, 20, 100]], dtype=np.int32), 0, 100, [[0, 51, 255]], id="full-range"),
        pytest.param(np.array([[-300, -280, -200]], dtype=np.int32), 0, 100, [[0, 51, 255]], id="negative-values"),
        pytest.param(
            np.array([[INT32_MIN, 0, INT32_MAX]], dtype=np.int32),
            0,
            100,
            [[0, 128, 255]],
            id="whole-int32-range-without-wrapping",
        ),
        pytest.param(np.full((2, 3), 7, dtype=np.int32), 0.5, 99.5, np.zeros((2, 3)), id="flat-image-is-black"),
        # Percentiles 25 and 75 of 0..4 are 1 and 3: the ends are clipped.
        pytest.param(
            np.arange(5, dtype=np.int32).reshape(1, 5),
            25,
            75,
            [[0, 0, 128, 255, 255]],
            id="outside-percentiles-clipped",
        ),
    ],
)
def test_auto_contrast_maps_percentiles_to_black_and_white(image, low, high, expected):
    preview = auto_contrast(image, low, high)
    assert preview.dtype == np.uint8 and preview.shape == image.shape
    np.testing.assert_array_equal(preview, np.asarray(expected, dtype=np.uint8))


def test_auto_contrast_ignores_a_few_extreme_pixels():
    preview = auto_contrast(with_outliers(), 1, 99)
    bulk = preview[1:-1]
    # The ramp keeps (nearly) the whole grey scale despite the extreme pixels.
    assert bulk.min() == 0 and bulk.max() == 255
    assert np.all(np.diff(bulk[0].astype(int)) >= 0)
    assert len(np.unique(bulk)) > 90
    assert preview[0, 0] == 0 and preview[-1, -1] == 255


@pytest.mark.parametrize("low,high", [(50, 50), (60, 40), (-1, 50), (0, 101)])
def test_auto_contrast_refuses_bad_percentiles(low, high):
    with pytest.raises(ValueError, match="percentiles"):
        auto_contrast(np.arange(4, dtype=np.int32).reshape(2, 2), low, high)


@pytest.mark.parametrize("name,fmt", [("out.png", "PNG"), ("out.jpg", "JPEG"), ("out.tif", "TIFF")])
def test_command_line_writes_the_preview_in_the_format_of_its_name(tmp_path, capsys, name, fmt):
    image = with_outliers()[:, ::-1].copy()  # not symmetric, so a transposed or flipped preview shows
    qev_path, out_path = tmp_path / "in.qev", tmp_path / name
    qev_path.write_bytes(encode(image))
    main([str(qev_path), str(out_path), "--low", "1", "--high", "99"])
    assert capsys.readouterr().out.strip() == str(out_path)
    with Image.open(out_path) as written:
        assert written.format == fmt and written.mode == "L" and written.size == (101, 10)
        if fmt != "JPEG":  # lossy
            np.testing.assert_array_equal(np.asarray(written), auto_contrast(image, 1, 99))


def test_command_line_refuses_a_name_of_no_known_format(tmp_path, capsys):
    qev_path = tmp_path / "in.qev"
    qev_path.write_bytes(encode(with_outliers()))
    with pytest.raises(SystemExit) as raised:
        main([str(qev_path), str(tmp_path / "out.unknown")])
    assert raised.value.code == 2
    assert "unknown file extension" in capsys.readouterr().err
    assert not (tmp_path / "out.unknown").exists()
