"""The qevio command as a user runs it: a subprocess in a folder of good and damaged files."""

from __future__ import annotations

import fcntl
import importlib
import io
import json
import os
import pty
import resource
import shutil
import struct
import subprocess
import sys
import sysconfig
import termios
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

import libqev
import qevio
from conftest import feed_fifo
from qevfile import differences_of, encode, narrowest_codes, with_code
from qevio._distribution import install_hint

HIDE_AND_RUN = (
    "import sys\n"
    "for name in sys.argv.pop(1).split(','):\n"
    "    sys.modules[name] = None\n"
    "from qevio.cli import main\n"
    "sys.exit(main())\n"
)

rng = np.random.default_rng(11)
# Smooth ramps plus noise: most differences take 1 byte, some 2, a few 4.
PHOTO = (np.add.outer(np.arange(40) * 3, np.arange(50) * 2) + rng.integers(0, 4, (40, 50))).astype(np.int32)
PHOTO[5, 7], PHOTO[20, 30] = 40_000, -3_000_000


def run(
    *args: str | os.PathLike[str],
    cwd: Path,
    hide: str = "",
    stderr: int = subprocess.PIPE,
    file_size_limit: int | None = None,
) -> subprocess.CompletedProcess[str]:
    """Runs `qevio args` in cwd; hide names optional modules, comma-separated, made unimportable first.

    Under a file_size_limit, writes beyond it fail with EFBIG (Python ignores SIGXFSZ).
    """
    command = [sys.executable, "-c", HIDE_AND_RUN, hide] if hide else [sys.executable, "-m", "qevio"]
    limit = None
    if file_size_limit is not None:

        def limit() -> None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

    return subprocess.run(
        [*command, *map(str, args)],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=stderr,
        text=True,
        timeout=120,
        preexec_fn=limit,
    )


def widths_of(image: np.ndarray, min_code: int = 0) -> dict[str, int]:
    """How many differences the test-side writer stores in 1, 2 and 4 bytes."""
    if image.shape[0] == 1:
        return {"1": 0, "2": 0, "4": 0}
    counts = np.bincount(np.maximum(narrowest_codes(differences_of(image)), min_code), minlength=3)
    return {"1": int(counts[0]), "2": int(counts[1]), "4": int(counts[2])}


def write(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


# ---------------------------------------------------------------------------
# info

# name: (image, how it is written, its differences by width, the narrowest type of its values)
GOOD = {
    "photo": (PHOTO, {}, widths_of(PHOTO), "int32"),
    "at-least-2-bytes": (PHOTO, {"min_code": 1}, widths_of(PHOTO, min_code=1), "int32"),
    "all-4-byte": (PHOTO, {"min_code": 2}, {"1": 0, "2": 0, "4": PHOTO.size - 51}, "int32"),
    # Code 3 in the unused pairs of the last LUT byte and in surplus LUT bytes is not counted.
    "ignored-codes": (PHOTO[:3, :5], {"pad_code": 3, "surplus_lut": b"\xff" * 8}, widths_of(PHOTO[:3, :5]), "uint8"),
    "single-row": (PHOTO[:1], {}, {"1": 0, "2": 0, "4": 0}, "uint8"),
    "one-difference": (np.array([[1], [2], [300]], dtype=np.int32), {}, {"1": 0, "2": 1, "4": 0}, "uint16"),
    "signed": (np.array([[-5], [2], [300]], dtype=np.int32), {}, {"1": 0, "2": 1, "4": 0}, "int16"),
}


@pytest.fixture
def good_files(tmp_path):
    files = {}
    for name, (image, options, *_) in GOOD.items():
        fields = {"version": 3, "bits_per_pixel": 12, "bytes_per_pixel": 2, "compressed": 0}
        files[name] = write(tmp_path / f"{name}.qev", encode(image, **options, **fields))
    return files


def test_info_json_reports_header_sizes_widths_and_range(tmp_path, good_files):
    result = run("info", "--json", *(f.name for f in good_files.values()), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    records = json.loads(result.stdout)
    assert [r["file"] for r in records] == [f.name for f in good_files.values()]
    for record, (name, (image, _, widths, raw_type)) in zip(records, GOOD.items()):
        assert record == {
            "file": f"{name}.qev",
            "width": image.shape[1],
            "height": image.shape[0],
            "version": 3,
            "bits_per_pixel": 12,
            "bytes_per_pixel": 2,
            "compressed": 0,
            "file_bytes": good_files[name].stat().st_size,
            "raw_int32_bytes": 4 * image.size,
            "raw_type": raw_type,
            "raw_type_bytes": np.dtype(raw_type).itemsize * image.size,
            "differences": widths,
            "min": int(image.min()),
            "max": int(image.max()),
        }, name


def test_info_line_shows_what_json_holds(tmp_path, good_files):
    result = run("info", good_files["photo"].name, good_files["single-row"].name, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    photo, single_row = result.stdout.splitlines()
    widths = widths_of(PHOTO)
    total = sum(widths.values())
    size = good_files["photo"].stat().st_size
    assert photo == (
        f"photo.qev: 50 x 40; version 3, bits_per_pixel 12, bytes_per_pixel 2, compressed 0; "
        f"{size} bytes, {100 * size / 8000:.1f}% of raw int32 (8000 bytes); differences "
        f"{100 * widths['1'] / total:.1f}% 1-byte, {100 * widths['2'] / total:.1f}% 2-byte, "
        f"{100 * widths['4'] / total:.1f}% 4-byte; values -3000000..40000"
    )
    assert "differences none" in single_row


def test_info_line_compares_with_the_raw_pixels_of_their_own_type(tmp_path):
    # Noise in 12 bits: smaller than raw int32, larger than the raw uint16 pixels it would be kept in.
    noisy = np.random.default_rng(5).integers(0, 4096, (64, 64)).astype(np.int32)
    write(tmp_path / "noisy.qev", encode(noisy, bits_per_pixel=12, bytes_per_pixel=2))
    size = (tmp_path / "noisy.qev").stat().st_size
    assert 2 * noisy.size < size < 4 * noisy.size
    line = run("info", "noisy.qev", cwd=tmp_path).stdout
    assert (
        f"{size} bytes, {100 * size / (4 * noisy.size):.1f}% of raw int32 ({4 * noisy.size} bytes), "
        f"{100 * size / (2 * noisy.size):.1f}% of raw uint16 ({2 * noisy.size} bytes);"
    ) in line


def test_info_line_shows_rare_widths_as_rare_not_as_none(tmp_path):
    image = np.zeros((100, 100), dtype=np.int32)
    image[50, 50] = 1000  # four 2-byte differences among 9899
    write(tmp_path / "speck.qev", encode(image))
    result = run("info", "speck.qev", cwd=tmp_path)
    assert "differences >99.9% 1-byte, <0.1% 2-byte, 0.0% 4-byte;" in result.stdout


DAMAGED = {
    "truncated.qev": (encode(PHOTO)[:-1], "EOFError: file ends at byte"),
    "code-3.qev": (with_code(encode(PHOTO), 100, 3), "ValueError: unrecogonized LUT value"),
    "zero-width.qev": (
        encode(PHOTO)[:12] + struct.pack("<i", 0) + encode(PHOTO)[16:],
        "ValueError: image size 0 x 40 is not positive",
    ),
    "negative-lut.qev": (
        encode(PHOTO)[:32] + struct.pack("<i", -4) + encode(PHOTO)[36:],
        "MemoryError: LUT size -4 is negative",
    ),
    "short.qev": (b"QEVIMAGE\1\0", "EOFError: file ends at byte 10"),
    "missing.qev": (None, "FileNotFoundError: No such file or directory"),
    "folder.qev": ("folder", "FileNotFoundError: no *.qev files in this folder (-r also looks below it)"),
}


@pytest.fixture
def damaged_files(tmp_path):
    for name, (data, _) in DAMAGED.items():
        if data == "folder":
            (tmp_path / name).mkdir()
        elif data is not None:
            write(tmp_path / name, data)
    return list(DAMAGED)


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_info_reports_each_damaged_file_and_lists_the_others(tmp_path, damaged_files, jobs):
    good = write(tmp_path / "good.qev", encode(PHOTO)).name
    files = [good, *damaged_files, good]
    result = run("info", "-j", jobs, *files, cwd=tmp_path)
    assert result.returncode == 1
    assert [line.split(":")[0] for line in result.stdout.splitlines()] == [good, good]
    errors = result.stderr.splitlines()
    assert len(errors) == len(DAMAGED)
    for line, (name, (_, message)) in zip(errors, DAMAGED.items()):
        assert line.startswith(f"qevio: {name}: {message}"), line
    assert "Traceback" not in result.stderr

    as_json = run("info", "--json", "-j", jobs, *files, cwd=tmp_path)
    assert as_json.returncode == 1
    records = json.loads(as_json.stdout)
    assert [r["file"] for r in records] == files
    for record, (_, (_, message)) in zip(records[1:-1], DAMAGED.items()):
        kind, text = message.split(": ", 1)
        assert record["error"] == kind and record["message"].startswith(text), record
        assert set(record) == {"file", "error", "message"}


def test_info_reads_a_pipe(tmp_path):
    """A file read through a pipe is read once, not opened a second time for its LUT."""
    data = encode(PHOTO)
    result = subprocess.run(
        [sys.executable, "-m", "qevio", "info", "--json", "/dev/stdin"],
        input=data,
        capture_output=True,
        cwd=tmp_path,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    [record] = json.loads(result.stdout)
    assert record["differences"] == widths_of(PHOTO) and record["file_bytes"] == len(data)


# ---------------------------------------------------------------------------
# convert


def read_back(path: Path) -> np.ndarray:
    head = path.read_bytes()[:8]
    if head.startswith(b"\x89PNG"):
        with Image.open(path) as picture:
            return np.asarray(picture)
    if head[:4] in (b"II*\0", b"MM\0*"):
        return tifffile.imread(path)
    assert head.startswith(b"\x93NUMPY"), head
    return np.load(path)


U8 = (np.arange(120).reshape(10, 12) * 2).astype(np.uint8)
U16 = U8.astype(np.uint16) * 257
SIGNED = U8.astype(np.int16) - 200
WIDE = U8.astype(np.int32) * 100_000 - 7
# The name each format's output gets beside its input.
SUFFIXES = {"png": ".png", "tiff": ".tif", "npy": ".npy"}


@pytest.mark.parametrize(
    "image,bits,to,dtype",
    [
        pytest.param(U8, 8, "png", np.uint8, id="8-bit-file-to-8-bit-png"),
        pytest.param(U8, 16, "png", np.uint16, id="16-bit-file-of-small-values-stays-16-bit"),
        pytest.param(U16, 32, "png", np.uint16, id="32-bit-file-whose-values-fit-16-bit-png"),
        pytest.param(U8, 8, "tiff", np.uint8, id="tiff-keeps-8-bit"),
        pytest.param(SIGNED, 16, "tiff", np.int16, id="tiff-signed-16-bit"),
        pytest.param(WIDE, 32, "tiff", np.int32, id="tiff-int32"),
        pytest.param(U16, 12, "npy", np.uint16, id="npy-12-bit-as-uint16"),
        pytest.param(WIDE, 16, "npy", np.int32, id="values-too-wide-for-the-header-give-int32"),
        pytest.param(SIGNED, 32, "npy", np.int32, id="npy-int32"),
    ],
)
def test_convert_writes_the_pixels_in_the_format_asked(tmp_path, image, bits, to, dtype):
    write(tmp_path / "in.qev", encode(image.astype(np.int32), bits_per_pixel=bits))
    result = run("convert", "in.qev", "--to", to, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    output = tmp_path / ("in" + SUFFIXES[to])
    assert result.stdout == f"in.qev -> {output.name}\n"
    pixels = read_back(output)
    assert pixels.dtype == dtype
    np.testing.assert_array_equal(pixels, image)


@pytest.mark.parametrize(
    "args,written,fmt",
    [
        pytest.param(["-o", "picture.tiff"], "picture.tiff", "tiff", id="format-from-name"),
        pytest.param(["-o", "out/picture.PNG"], "out/picture.PNG", "png", id="suffix-in-capitals"),
        pytest.param(["-o", "picture", "--to", "npy"], "picture", "npy", id="no-suffix-takes-flag"),
        pytest.param(["--to", "npy", "-o", "picture.npy"], "picture.npy", "npy", id="flag-and-name-agree"),
        pytest.param(["--to", "png", "--out-dir", "new/folder"], "new/folder/in.png", "png", id="out-dir-made"),
        pytest.param(["--to", "tif"], "in.tif", "tiff", id="tif-as-the-suffix-says-it"),
        pytest.param(["--to", "tif", "-o", "picture.tiff"], "picture.tiff", "tiff", id="tif-and-tiff-agree"),
    ],
)
def test_convert_output_name_and_format(tmp_path, args, written, fmt):
    write(tmp_path / "in.qev", encode(U8.astype(np.int32), bits_per_pixel=8))
    (tmp_path / "out").mkdir()
    result = run("convert", "in.qev", *args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    magic = {"png": b"\x89PNG", "tiff": b"II*\0", "npy": b"\x93NUM"}[fmt]
    assert (tmp_path / written).read_bytes()[:4] == magic
    np.testing.assert_array_equal(read_back(tmp_path / written), U8)


def test_convert_refuses_png_for_values_it_cannot_hold_and_goes_on(tmp_path):
    write(tmp_path / "negative.qev", encode(SIGNED.astype(np.int32)))
    write(tmp_path / "wide.qev", encode(np.full((4, 4), 65536, dtype=np.int32)))
    write(tmp_path / "fits.qev", encode(np.full((4, 4), 65535, dtype=np.int32)))
    write(tmp_path / "damaged.qev", encode(PHOTO)[:-3])
    result = run("convert", "negative.qev", "wide.qev", "damaged.qev", "fits.qev", "--to", "png", cwd=tmp_path)
    assert result.returncode == 1
    negative, wide, damaged = result.stderr.splitlines()
    assert negative == (
        "qevio: negative.qev: ValueError: values -200..38 do not fit a 16-bit PNG (0..65535): use --to tiff or --to npy"
    )
    assert wide.startswith("qevio: wide.qev: ValueError: values 65536..65536 do not fit a 16-bit PNG")
    assert damaged.startswith(f"qevio: damaged.qev: EOFError: file ends at byte {len(encode(PHOTO)) - 3}, ")
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix != ".qev") == ["fits.png"]
    assert result.stdout == "fits.qev -> fits.png\n"


@pytest.mark.parametrize("to", ["png", "tiff", "npy"])
def test_a_conversion_that_fails_part_way_leaves_the_old_output_and_no_temporary(tmp_path, to):
    # 16-bit noise that no format compresses: each output of it is far larger
    # than the file size limit, which the small image's output fits in.
    noise = np.random.default_rng(5).integers(0, 65536, (300, 300)).astype(np.int32)
    write(tmp_path / "noise.qev", encode(noise))
    write(tmp_path / "small.qev", encode(U8.astype(np.int32)))
    suffix = SUFFIXES[to]
    write(tmp_path / f"noise{suffix}", b"the output of an earlier run")
    result = run("convert", "noise.qev", "small.qev", "--to", to, cwd=tmp_path, file_size_limit=50_000)
    assert result.returncode == 1
    # (numpy and tifffile word a short write in their own ways.)
    assert result.stderr.startswith("qevio: noise.qev: OSError: ") and result.stderr.count("\n") == 1
    assert result.stdout == f"small.qev -> small{suffix}\n"
    assert (tmp_path / f"noise{suffix}").read_bytes() == b"the output of an earlier run"
    np.testing.assert_array_equal(read_back(tmp_path / f"small{suffix}"), U8)
    assert sorted(os.listdir(tmp_path)) == sorted(["noise.qev", "small.qev", f"noise{suffix}", f"small{suffix}"])


def test_convert_writes_through_a_symbolic_link_and_straight_into_a_pipe(tmp_path):
    write(tmp_path / "in.qev", encode(U8.astype(np.int32), bits_per_pixel=8))
    (tmp_path / "elsewhere").mkdir()
    write(tmp_path / "elsewhere/target.npy", b"old")
    (tmp_path / "link.npy").symlink_to("elsewhere/target.npy")
    assert run("convert", "in.qev", "-o", "link.npy", cwd=tmp_path).returncode == 0
    assert (tmp_path / "link.npy").is_symlink()
    np.testing.assert_array_equal(np.load(tmp_path / "elsewhere/target.npy"), U8)
    assert sorted(os.listdir(tmp_path / "elsewhere")) == ["target.npy"]
    # Nothing can be renamed over a pipe: it is written to as it is (as PNG,
    # whose writer needs no seeking).
    piped = subprocess.run(
        [sys.executable, "-m", "qevio", "convert", "in.qev", "-q", "--to", "png", "-o", "/dev/stdout"],
        cwd=tmp_path,
        capture_output=True,
        timeout=120,
    )
    assert piped.returncode == 0, piped.stderr
    with Image.open(io.BytesIO(piped.stdout)) as picture:
        np.testing.assert_array_equal(np.asarray(picture), U8)
    assert sorted(os.listdir(tmp_path)) == ["elsewhere", "in.qev", "link.npy"]


@pytest.mark.parametrize(
    "args, suffix",
    [(["encode", "in.npy"], ".qev"), (["convert", "in.qev", "--to", "npy"], ".npy")],
    ids=["encode", "convert"],
)
def test_an_output_named_as_a_shell_names_a_pipe_gets_the_file(args, suffix, tmp_path):
    # What `-o >(cmd)` hands over: /dev/fd/N, N a pipe the command inherits.
    np.save(tmp_path / "in.npy", U8)
    write(tmp_path / "in.qev", encode(U8.astype(np.int32), bits_per_pixel=8))
    read_end, write_end = os.pipe()
    try:
        child = subprocess.Popen(
            [sys.executable, "-m", "qevio", *args, "-q", "-o", f"/dev/fd/{write_end}"],
            cwd=tmp_path,
            stdin=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            pass_fds=(write_end,),
        )
        os.close(write_end)
        with open(read_end, "rb") as received:
            data = received.read()
        assert child.wait(timeout=120) == 0, child.stderr.read()
    finally:
        child.stderr.close()
    (tmp_path / f"piped{suffix}").write_bytes(data)
    piped = tmp_path / f"piped{suffix}"
    got = libqev.qevreader(str(piped))[1].reshape(U8.shape) if suffix == ".qev" else np.load(piped)
    np.testing.assert_array_equal(got, U8)
    assert sorted(os.listdir(tmp_path)) == sorted(["in.npy", "in.qev", f"piped{suffix}"])


@pytest.mark.parametrize(
    "hide,args,message",
    [
        ("PIL.Image", ["convert", "in.qev", "--to", "png"], f"writing PNG needs Pillow: {install_hint('png')}"),
        ("tifffile", ["convert", "in.qev", "-o", "in.tif"], f"writing TIFF needs tifffile: {install_hint('tiff')}"),
        ("PIL.Image", ["encode", "in.png"], f"reading PNG needs Pillow: {install_hint('png')}"),
        ("tifffile", ["encode", "in.tif"], f"reading TIFF needs tifffile: {install_hint('tiff')}"),
    ],
)
def test_a_missing_extra_is_named(tmp_path, hide, args, message):
    write(tmp_path / "in.qev", encode(U8.astype(np.int32)))
    Image.fromarray(U8).save(tmp_path / "in.png")
    tifffile.imwrite(tmp_path / "in.tif", U8)
    before = sorted(tmp_path.iterdir())
    result = run(*args, cwd=tmp_path, hide=hide)
    assert result.returncode == 1
    assert result.stderr == f"qevio: {message}\n"
    assert sorted(tmp_path.iterdir()) == before


def test_numpy_files_need_no_extra(tmp_path):
    write(tmp_path / "in.qev", encode(WIDE))
    result = run("convert", "in.qev", "--to", "npy", cwd=tmp_path, hide="PIL.Image,tifffile,tqdm")
    assert result.returncode == 0, result.stderr
    np.save(tmp_path / "back.npy", np.load(tmp_path / "in.npy"))
    result = run("encode", "back.npy", cwd=tmp_path, hide="PIL.Image,tifffile,tqdm")
    assert result.returncode == 0, result.stderr
    header, pixels = libqev.qevreader(str(tmp_path / "back.qev"))
    np.testing.assert_array_equal(pixels.reshape(header["height"], header["width"]), WIDE)


# ---------------------------------------------------------------------------
# encode


def save_png(path: Path, image: np.ndarray) -> None:
    Image.fromarray(image).save(path)


def save_npy(path: Path, image: np.ndarray) -> None:
    with open(path, "wb") as file:  # np.save given a name would add .npy to it
        np.save(file, image)


@pytest.mark.parametrize(
    "name,save,image,bits",
    [
        pytest.param("a.png", save_png, U8, 8, id="png-8-bit"),
        pytest.param("a.png", save_png, U16, 16, id="png-16-bit"),
        pytest.param("a.tif", tifffile.imwrite, WIDE, 32, id="tiff-int32"),
        pytest.param("a.tiff", tifffile.imwrite, SIGNED, 16, id="tiff-int16"),
        pytest.param("a.npy", save_npy, U16, 16, id="npy-uint16"),
        pytest.param("a.npy", save_npy, WIDE.astype(np.int64), 32, id="npy-int64-that-fits"),
        pytest.param("misnamed.png", save_npy, U8, 8, id="format-from-contents-not-name"),
    ],
)
def test_encode_stores_the_image(tmp_path, name, save, image, bits):
    save(tmp_path / name, image)
    result = run("encode", name, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    output = tmp_path / (Path(name).stem + ".qev")
    assert result.stdout == f"{name} -> {output.name}\n"
    header, pixels = libqev.qevreader(str(output))
    np.testing.assert_array_equal(pixels.reshape(header["height"], header["width"]), image)
    assert header["bits_per_pixel"] == bits


def test_encode_then_convert_gives_the_same_file_back(tmp_path):
    save_png(tmp_path / "photo.png", U16)
    assert run("encode", "photo.png", "--out-dir", "qev", cwd=tmp_path).returncode == 0
    assert run("convert", "qev/photo.qev", "--to", "png", "--out-dir", "back", cwd=tmp_path).returncode == 0
    with Image.open(tmp_path / "photo.png") as original, Image.open(tmp_path / "back/photo.png") as back:
        assert back.mode == original.mode
        np.testing.assert_array_equal(np.asarray(back), np.asarray(original))


def test_encode_keeps_the_bits_per_pixel_asked_for(tmp_path):
    # A 12-bit frame comes back from a 16-bit PNG; its header says 12 again when asked to.
    twelve_bit = (U16 >> 4).astype(np.int32)
    write(tmp_path / "frame.qev", encode(twelve_bit, bits_per_pixel=12, bytes_per_pixel=2))
    assert run("convert", "frame.qev", "--to", "png", "-o", "frame.png", cwd=tmp_path).returncode == 0
    result = run("encode", "frame.png", "--bits-per-pixel", "12", "-o", "back.qev", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    header, pixels = libqev.qevreader(str(tmp_path / "back.qev"))
    assert (header["bits_per_pixel"], header["bytes_per_pixel"]) == (12, 2)
    np.testing.assert_array_equal(pixels.reshape(twelve_bit.shape), twelve_bit)


def test_a_quoted_glob_is_expanded_as_the_python_api_expands_it(folder_tree):
    """A pattern the shell left alone (quoted, or from a script) names its matches, sorted; a
    file whose name holds glob characters is itself; a pattern that matches nothing fails."""
    (folder_tree / "run" / "[1].qev").write_bytes((folder_tree / "run" / "f1.qev").read_bytes())
    result = run("info", "run/f1*.qev", "run/[1].qev", cwd=folder_tree)
    assert result.returncode == 0, result.stderr
    assert [line.split(":")[0] for line in result.stdout.splitlines()] == ["run/f1.qev", "run/f10.qev", "run/[1].qev"]
    encoded = run("encode", "run/*.png", cwd=folder_tree)
    assert encoded.stdout == "run/preview.png -> run/preview.qev\n", encoded.stderr
    nothing = run("info", "run/none*.qev", cwd=folder_tree)
    assert nothing.returncode == 1
    assert "run/none*.qev: FileNotFoundError" in nothing.stderr


BAD_INPUTS = {
    "colour.png": (
        lambda p: Image.fromarray(np.zeros((4, 4, 3), np.uint8)).save(p),
        "ValueError: a PNG image of mode RGB has more than one channel",
    ),
    "float.npy": (lambda p: save_npy(p, np.zeros((4, 4))), "TypeError"),
    "cube.npy": (
        lambda p: save_npy(p, np.zeros((2, 4, 4), np.int32)),
        "ValueError: holds an array of shape (2, 4, 4); only single 2-D images can be stored",
    ),
    "huge.npy": (lambda p: save_npy(p, np.full((2, 2), 2**40)), "ValueError"),
    "notes.txt": (lambda p: p.write_text("hello\n"), "ValueError: not a PNG, TIFF or NPY file"),
    "missing.png": (lambda p: None, "FileNotFoundError: No such file or directory"),
}


def test_encode_reports_bad_inputs_and_stores_the_rest(tmp_path):
    for name, (make, _) in BAD_INPUTS.items():
        make(tmp_path / name)
    np.save(tmp_path / "good.npy", U8)
    result = run("encode", "-j", "2", *BAD_INPUTS, "good.npy", cwd=tmp_path)
    assert result.returncode == 1
    errors = result.stderr.splitlines()
    assert len(errors) == len(BAD_INPUTS)
    for line, (name, (_, message)) in zip(errors, BAD_INPUTS.items()):
        assert line.startswith(f"qevio: {name}: {message}"), line
    assert result.stdout == "good.npy -> good.qev\n"
    assert sorted(p.name for p in tmp_path.glob("*.qev")) == ["good.qev"]


# ---------------------------------------------------------------------------
# usage mistakes, threads, progress and the ways to start the command


@pytest.mark.parametrize(
    "args,message",
    [
        pytest.param([], "the following arguments are required: COMMAND", id="no-command"),
        pytest.param(["show", "a.qev"], "invalid choice: 'show'", id="unknown-command"),
        pytest.param(["info"], "the following arguments are required: FILE", id="no-file"),
        pytest.param(["info", "--jsn", "a.qev"], "unrecognized arguments: --jsn", id="unknown-option"),
        pytest.param(["info", "-j", "0", "a.qev"], "must be a whole number of at least 1, not '0'", id="no-threads"),
        pytest.param(["info", "-j", "two", "a.qev"], "not 'two'", id="threads-not-a-number"),
        pytest.param(
            ["convert", "a.qev"], "say which format to write: --to png, --to tiff or --to npy", id="no-format"
        ),
        pytest.param(["convert", "a.qev", "--to", "bmp"], "argument --to: invalid choice: 'bmp'", id="bad-format"),
        pytest.param(
            ["convert", "a.qev", "-o", "a.jpg"],
            "a.jpg: a name ending '.jpg' is none of the formats",
            id="unknown-suffix",
        ),
        pytest.param(["convert", "a.qev", "--to", "png", "-o", "a.jpg"], "a name ending '.jpg'", id="png-into-jpg"),
        pytest.param(
            ["convert", "a.qev", "--to", "png", "-o", "a.tif"],
            "--to png and the output name a.tif ask for different formats",
            id="flag-against-name",
        ),
        pytest.param(["convert", "a.qev", "-o", "a"], "a: say which format to write with --to", id="no-suffix"),
        pytest.param(
            ["convert", "a.qev", "b.qev", "-o", "a.png"],
            "-o names one output, but 2 files were given",
            id="one-output-for-two",
        ),
        pytest.param(
            ["convert", "a.qev", "--to", "png", "-o", "x.png", "--out-dir", "d"],
            "not allowed with argument",
            id="output-and-out-dir",
        ),
        pytest.param(
            ["convert", "a.qev", "sub/a.qev", "--to", "npy", "--out-dir", "d"],
            "a.qev and sub/a.qev would both be written to d/a.npy",
            id="same-output-twice",
        ),
        pytest.param(
            ["convert", "a.qev", "--to", "npy", "--out-dir", "a.qev"],
            "--out-dir a.qev is not a folder",
            id="out-dir-is-a-file",
        ),
        pytest.param(
            ["convert", "a.qev", "--to", "npy", "--out-dir", "a.qev/sub"],
            "--out-dir a.qev/sub: cannot make a.qev/sub: Not a directory",
            id="out-dir-below-a-file",
        ),
        pytest.param(
            ["encode", "a.png", "--out-dir", "/proc/nope"],
            "--out-dir /proc/nope: cannot make /proc/nope: No such file or directory",
            id="out-dir-where-none-can-be-made",
        ),
        pytest.param(
            ["encode", "a.png", "--bits-per-pixel", "2147483648"],
            "argument --bits-per-pixel: must be a whole number within a signed 32-bit field",
            id="bits-per-pixel-too-wide",
        ),
        pytest.param(["encode", "a.qev", "-o", "a.qev"], "a.qev would be written over itself", id="over-itself"),
        pytest.param(
            ["encode", "a.png", "-o", "keep.png"],
            "keep.png: encode writes qev files; -o takes a name ending .qev",
            id="encode-over-a-png",
        ),
        pytest.param(["encode", "a.png", "-o", "keep.tif"], "-o takes a name ending .qev", id="encode-into-tif"),
        pytest.param(["encode", "a.png", "-o", "noext"], "-o takes a name ending .qev", id="encode-no-suffix"),
        pytest.param(
            ["convert", "a.qev", "-o", "missing/out.png"],
            "missing/out.png: the folder missing does not exist",
            id="missing-output-folder",
        ),
        pytest.param(
            ["encode", "a.png", "-o", "missing/deeper/a.qev"],
            "the folder missing/deeper does not exist",
            id="missing-qev-folder",
        ),
        pytest.param(
            ["convert", "-", "--to", "png"],
            "standard input has no name to name its output after: give -o",
            id="stdin-without-output",
        ),
        pytest.param(["info", "-", "-"], "standard input (-) can be read once", id="stdin-twice"),
    ],
)
def test_usage_mistakes_give_status_2_and_no_traceback(tmp_path, args, message):
    write(tmp_path / "a.qev", encode(U8.astype(np.int32)))
    Image.fromarray(U8).save(tmp_path / "a.png")
    Image.fromarray(U8 // 2).save(tmp_path / "keep.png")
    (tmp_path / "sub").mkdir()
    write(tmp_path / "sub/a.qev", encode(U8.astype(np.int32)))
    before = sorted(tmp_path.rglob("*"))
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: qevio")
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    assert result.stdout == ""
    assert sorted(tmp_path.rglob("*")) == before


@pytest.fixture
def many_files(tmp_path):
    names = []
    for i in range(12):
        names.append(write(tmp_path / f"frame{i:02d}.qev", encode(PHOTO + i * 1000)).name)
    return names


def test_threads_give_what_one_thread_gives(tmp_path, many_files):
    one = run("info", "-j", "1", *many_files, cwd=tmp_path)
    four = run("info", "-j", "4", *many_files, cwd=tmp_path)
    assert one.returncode == four.returncode == 0
    assert four.stdout == one.stdout and len(one.stdout.splitlines()) == len(many_files)
    result = run("convert", "-j", "4", *many_files, "--to", "tiff", "--out-dir", "tiff", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    for i, name in enumerate(many_files):
        np.testing.assert_array_equal(
            tifffile.imread(tmp_path / "tiff" / name.replace(".qev", ".tif")), PHOTO + i * 1000
        )


@pytest.mark.parametrize("args, jobs", [([], 5), (["-j", "2"], 2)], ids=["default", "-j 2"])
def test_files_are_done_one_per_processor_by_default_as_imread_stack_reads_them(tmp_path, monkeypatch, args, jobs):
    command = importlib.import_module("qevio.cli.main")
    write(tmp_path / "a.qev", encode(PHOTO))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(command, "processors", lambda: 5)
    asked = []
    run_all = command.run_all
    monkeypatch.setattr(command, "run_all", lambda job, paths, n, bar: asked.append(n) or run_all(job, paths, n, bar))
    assert command.main(["info", "-q", *args, "a.qev"]) == 0
    assert asked == [jobs]


def run_on_terminal(args: list[str], cwd: Path) -> tuple[int, str, bytes]:
    """Runs the command with standard error on a pseudo-terminal: status, output, what the terminal got."""
    controller, terminal = pty.openpty()
    # A new pseudo-terminal is 0 columns wide, in which a progress bar draws nothing.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("4H", 24, 100, 0, 0))
    try:
        result = run(*args, cwd=cwd, stderr=terminal)
        os.close(terminal)
        terminal = -1
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # EIO once the terminal side is closed and drained
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(controller)
        if terminal != -1:
            os.close(terminal)
    return result.returncode, result.stdout, shown


@pytest.mark.parametrize(
    "args,bar_shown",
    [
        pytest.param(["convert", "--to", "npy"], True, id="many-files"),
        pytest.param(["convert", "--to", "npy", "-q"], False, id="quiet"),
        pytest.param(["info"], True, id="info"),
    ],
)
def test_a_progress_bar_shows_on_a_terminal_unless_quiet(tmp_path, many_files, args, bar_shown):
    pytest.importorskip("tqdm")
    status, output, shown = run_on_terminal([*args, *many_files], tmp_path)
    assert status == 0, shown
    assert (b"/12 [" in shown) == bar_shown, shown
    assert b"file" in shown or not bar_shown
    if "-q" in args:
        assert output == "" and shown == b""
    else:
        assert len(output.splitlines()) == len(many_files)


def test_no_progress_bar_when_standard_error_is_not_a_terminal(tmp_path, many_files):
    result = run("convert", "--to", "npy", *many_files, cwd=tmp_path)
    assert result.returncode == 0
    assert result.stderr == ""


def test_a_few_files_get_no_progress_bar_even_on_a_terminal(tmp_path, many_files):
    status, _, shown = run_on_terminal(["info", *many_files[:3]], tmp_path)
    assert status == 0 and shown == b""


def test_console_script_and_module_are_the_same_command(tmp_path):
    script = shutil.which("qevio", path=sysconfig.get_path("scripts"))
    assert script is not None, "the console script is not installed"
    write(tmp_path / "a.qev", encode(PHOTO))
    by_script = subprocess.run([script, "info", "a.qev"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    by_module = run("info", "a.qev", cwd=tmp_path)
    assert by_script.returncode == by_module.returncode == 0
    assert by_script.stdout == by_module.stdout
    import qevio

    version = run("--version", cwd=tmp_path)
    assert version.returncode == 0 and version.stdout == f"qevio {qevio.__version__}\n"


def test_output_cut_short_ends_quietly(tmp_path, many_files):
    """qevio info ... | head -1: the reader goes away, and no traceback follows."""
    process = subprocess.Popen(
        [sys.executable, "-m", "qevio", "info", *many_files * 200],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert process.stdout is not None and process.stderr is not None
    first = process.stdout.readline()
    process.stdout.close()
    errors = process.stderr.read()
    assert process.wait(timeout=60) != 0
    assert first.startswith(b"frame00.qev: ")
    assert errors == b""


# ---------------------------------------------------------------------------
# folders, standard input and output, files of other kinds, -q and the help


def run_with_input(*args: str, data: bytes, cwd: Path) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([sys.executable, "-m", "qevio", *args], input=data, capture_output=True, cwd=cwd, timeout=120)


@pytest.fixture
def folder_tree(tmp_path):
    """run/ with frames whose names sort differently as numbers, a file of another kind, and a subfolder."""
    (tmp_path / "run" / "sub").mkdir(parents=True)
    for name in ["f10.qev", "f2.qev", "f1.qev", "sub/f0.qev"]:
        write(tmp_path / "run" / name, encode(PHOTO + len(name)))
    Image.fromarray(U8).save(tmp_path / "run" / "preview.png")
    return tmp_path


@pytest.mark.parametrize(
    "recursive, listed",
    [
        (False, ["run/f1.qev", "run/f10.qev", "run/f2.qev"]),
        (True, ["run/f1.qev", "run/f10.qev", "run/f2.qev", "run/sub/f0.qev"]),
    ],
    ids=["folder", "-r"],
)
def test_info_takes_a_folder_for_its_qev_files(folder_tree, recursive, listed):
    result = run("info", *(["-r"] if recursive else []), "run", cwd=folder_tree)
    assert result.returncode == 0, result.stderr
    assert [line.split(":")[0] for line in result.stdout.splitlines()] == listed


def test_convert_and_encode_take_folders_for_the_files_they_read(folder_tree):
    converted = run("convert", "run", "--to", "npy", "--out-dir", "npy", cwd=folder_tree)
    assert converted.returncode == 0, converted.stderr
    assert sorted(p.name for p in (folder_tree / "npy").iterdir()) == ["f1.npy", "f10.npy", "f2.npy"]
    encoded = run("encode", "run", "npy", "--out-dir", "qev", cwd=folder_tree)
    assert encoded.returncode == 0, encoded.stderr
    assert sorted(p.name for p in (folder_tree / "qev").iterdir()) == ["f1.qev", "f10.qev", "f2.qev", "preview.qev"]
    np.testing.assert_array_equal(np.load(folder_tree / "npy/f2.npy"), PHOTO + len("f2.qev"))


def test_out_dir_recreates_the_subfolders_of_a_folder_read_with_r(tmp_path):
    for day in ("day1", "day2"):
        (tmp_path / "tree" / day).mkdir(parents=True)
        save_png(tmp_path / "tree" / day / "img.png", U8 + int(day[-1]))
    save_png(tmp_path / "tree" / "top.png", U8)
    save_png(tmp_path / "loose.png", U8)
    result = run("encode", "-r", "tree", "loose.png", "--out-dir", "out", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert sorted(str(p.relative_to(tmp_path / "out")) for p in (tmp_path / "out").rglob("*.qev")) == [
        "day1/img.qev",
        "day2/img.qev",
        "loose.qev",
        "top.qev",
    ]
    np.testing.assert_array_equal(qevio.imread(tmp_path / "out/day2/img.qev"), U8 + 2)
    # The way back keeps them too.
    back = run("convert", "-r", "out", "--to", "png", "--out-dir", "back", cwd=tmp_path)
    assert back.returncode == 0, back.stderr
    assert (tmp_path / "back/day1/img.png").is_file()


LOOKS_LIKE = "ValueError: not a qev file: this looks like {} file (read as a qev file: ValueError: image size"
NOT_QEV = "this does not look like a qev file"


@pytest.mark.parametrize(
    "name, data, message, note",
    [
        ("pic.png", lambda: png_bytes(U8), LOOKS_LIKE.format("a PNG"), "pixels"),
        ("pic.npy", lambda: npy_bytes(U8), LOOKS_LIKE.format("an NPY"), "pixels"),
        ("zeros.qev", lambda: bytes(100), "ValueError: image size 0 x 0 is not positive", NOT_QEV),
        ("notes.txt", lambda: b"exposure 20 ms\n" * 9, "ValueError: image size", NOT_QEV),
        ("tiny", lambda: b"P5\n", "EOFError: file ends at byte 3", NOT_QEV),
    ],
)
def test_a_file_of_another_kind_is_called_what_it_looks_like(tmp_path, name, data, message, note):
    write(tmp_path / name, data())
    result = run("info", name, cwd=tmp_path)
    assert result.returncode == 1
    [line] = result.stderr.splitlines()
    assert line.startswith(f"qevio: {name}: {message}") and line.endswith(f"{note})"), line
    [record] = json.loads(run("info", "--json", name, cwd=tmp_path).stdout)
    assert record["message"].endswith(f"{note})")


def png_bytes(image: np.ndarray) -> bytes:
    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, format="PNG")
    return buffer.getvalue()


def npy_bytes(image: np.ndarray) -> bytes:
    buffer = io.BytesIO()
    np.save(buffer, image)
    return buffer.getvalue()


def test_dash_reads_standard_input_and_writes_standard_output(tmp_path):
    frame = encode(PHOTO)
    info = run_with_input("info", "--json", "-", data=frame, cwd=tmp_path)
    assert info.returncode == 0, info.stderr
    assert json.loads(info.stdout)[0]["file"] == "-"

    as_npy = run_with_input("convert", "-", "--to", "npy", "-o", "-", data=frame, cwd=tmp_path)
    assert as_npy.returncode == 0, as_npy.stderr
    np.testing.assert_array_equal(np.load(io.BytesIO(as_npy.stdout)), PHOTO)

    to_file = run_with_input("convert", "-", "-o", "frame.tif", data=frame, cwd=tmp_path)
    assert to_file.returncode == 0, to_file.stderr
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "frame.tif"), PHOTO)

    for given in (png_bytes(U16), npy_bytes(U16)):
        encoded = run_with_input("encode", "-", "-o", "-", data=given, cwd=tmp_path)
        assert encoded.returncode == 0, encoded.stderr
        assert encoded.stdout == encode(U16.astype(np.int32), bits_per_pixel=16, bytes_per_pixel=2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.tif"]


@pytest.mark.parametrize("output", ["/dev/null", "fifo"])
def test_encode_writes_into_a_device_or_fifo_whatever_its_name(tmp_path, output):
    Image.fromarray(U8).save(tmp_path / "a.png")
    if output == "fifo":
        os.mkfifo(tmp_path / "fifo")
        copy = "import sys; sys.stdout.buffer.write(open('fifo', 'rb').read())"
        reader = subprocess.Popen([sys.executable, "-c", copy], cwd=tmp_path, stdout=subprocess.PIPE)
    try:
        result = run("encode", "a.png", "-o", output, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        if output == "fifo":
            received, _ = reader.communicate(timeout=60)
            assert received == encode(U8.astype(np.int32), bits_per_pixel=8, bytes_per_pixel=1)
    finally:
        if output == "fifo":
            reader.kill()  # no-op once it has ended
            reader.wait(timeout=10)


def test_info_quiet_prints_nothing_but_errors(tmp_path, good_files):
    names = [f.name for f in good_files.values()]
    assert run("info", "-q", *names, cwd=tmp_path).stdout == ""
    assert run("info", "-q", "--json", *names, cwd=tmp_path).stdout == ""
    write(tmp_path / "cut.qev", encode(PHOTO)[:-5])
    result = run("info", "-q", names[0], "cut.qev", cwd=tmp_path)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith("qevio: cut.qev: EOFError")


@pytest.mark.parametrize(
    "command, jobs, quiet",
    [
        ("info", "read N files at a time", "print nothing but errors"),
        ("convert", "read and write N files at a time", "no line per file written"),
        ("encode", "read and write N files at a time", "no line per file written"),
    ],
)
def test_each_commands_help_says_what_its_options_do(tmp_path, command, jobs, quiet):
    help_text = " ".join(run(command, "--help", cwd=tmp_path).stdout.split())
    assert jobs in help_text and quiet in help_text
    assert "-r, --recursive" in help_text and "- for standard input" in help_text
    if command == "info":
        assert "write" not in help_text


# ---------------------------------------------------------------------------
# Inputs that can be read once: a FIFO fed once, and /dev/stdin as a pipe. A command that opened one again
# (for its header, then its pixels; for its kind, then its image) would wait for ever or read the rest.

# name: (the command, its input's name and bytes, its output's name, what that holds)
COMMAND_INPUTS = {
    "convert-npy": (["convert", "--to", "npy"], "f.qev", encode(PHOTO), "out.npy", PHOTO),
    "convert-png": (["convert", "--to", "png"], "f.qev", encode(U16, bits_per_pixel=16), "out.png", U16),
    "encode-npy": (["encode"], "g.npy", npy_bytes(PHOTO), "out.qev", PHOTO),
    "encode-png": (["encode"], "g.png", png_bytes(U16), "out.qev", U16),
}


@pytest.mark.parametrize("through", ["fifo", "pipe"])
@pytest.mark.parametrize("command, name, data, output, expected", COMMAND_INPUTS.values(), ids=COMMAND_INPUTS)
def test_every_input_is_read_once(tmp_path, through, command, name, data, output, expected):
    given = name if through == "fifo" else "/dev/stdin"
    if through == "fifo":
        os.mkfifo(tmp_path / name)
    process = subprocess.Popen(
        [sys.executable, "-m", "qevio", *command, given, "-o", output],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL if through == "fifo" else subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        if through == "fifo":
            feed_fifo(tmp_path / name, data)
            _, errors = process.communicate(timeout=60)
        else:
            _, errors = process.communicate(data, timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail(f"qevio {command[0]} still waits for its input after 60 s: {process.communicate()[1]!r}")
    assert process.returncode == 0, errors
    written = tmp_path / output
    if output.endswith(".qev"):
        header, pixels = libqev.qevreader(str(written))
        np.testing.assert_array_equal(pixels.reshape(header["height"], header["width"]), expected)
    else:
        np.testing.assert_array_equal(read_back(written), expected)
