"""The qevio command: what image files hold, and conversions to and from PNG, TIFF and NumPy files.

    qevio info FILE... [--json]
    qevio convert FILE... --to png|tiff|npy [--out-dir DIR | -o OUTPUT]
    qevio encode FILE... [--out-dir DIR | -o OUTPUT]

Every command takes ``-j N`` (files read and written by N threads) and ``-q``.
A file that cannot be read or written is reported with its name on standard
error and the others are still done; the status is then 1. Usage mistakes
give status 2. Files and outputs may be URLs (s3://, http://, ...) with
``libqev[remote]`` and the store's filesystem package; their credentials come
from the environment, as the store's client reads them. PNG needs Pillow (``libqev[png]``), TIFF needs tifffile
(``libqev[tiff]``), the progress bar tqdm; ``libqev[cli]`` brings all three.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import io
import itertools
import json
import os
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from types import ModuleType
from typing import Any

import numpy as np

import qevio
from qevio import _remote

FORMATS = {"png": ".png", "tiff": ".tif", "npy": ".npy"}
SUFFIXES = {".png": "png", ".tif": "tiff", ".tiff": "tiff", ".npy": "npy"}
# The optional module that reads and writes each format that needs one.
FORMAT_MODULES = {"png": "PIL.Image", "tiff": "tifffile"}
# Where each optional module comes from, for the message when it is missing.
EXTRAS = {"PIL.Image": ("Pillow", "png"), "tifffile": ("tifffile", "tiff")}
# Fewer files than this finish before a progress bar tells anything.
MANY_FILES = 10


class UsageError(Exception):
    pass


class MissingExtra(Exception):
    pass


def _optional(module: str, purpose: str) -> ModuleType:
    try:
        return importlib.import_module(module)
    except ImportError:
        package, extra = EXTRAS[module]
        raise MissingExtra(f"{purpose} needs {package}: pip install 'libqev[{extra}]'") from None


def _require_modules(formats: Iterable[str | None], action: str) -> None:
    """Fails before any file is done when one of formats needs a module that is missing."""
    wanted = set(formats)
    for fmt, module in FORMAT_MODULES.items():
        if fmt in wanted:
            _optional(module, f"{action} {fmt.upper()}")


# ---------------------------------------------------------------------------
# info


def _codes_in_byte(first: int) -> np.ndarray:
    """For each byte value, how many of its first `first` codes are 0, 1, 2 and 3."""
    values = np.arange(256)[:, None]
    codes = (values >> (2 * np.arange(first))) & 3
    counts: np.ndarray = (codes[:, :, None] == np.arange(4)).sum(axis=1)
    return counts


_CODES_IN_BYTE = _codes_in_byte(4)
_CODES_IN_BYTE_FIRST = {n: _codes_in_byte(n) for n in (1, 2, 3)}
LUT_BEGIN = 36


def difference_widths(lut: bytes | memoryview, width: int, height: int) -> tuple[int, int, int]:
    """How many differences the image stores in 1, 2 and 4 bytes, counted from its LUT.

    lut holds at least the bytes the image's codes need, as a file that reads
    without error does.
    """
    count = max(width * (height - 1) - 1, 0)
    whole, rest = divmod(count, 4)
    codes = np.frombuffer(lut, dtype=np.uint8, count=whole + (rest > 0))
    totals = np.bincount(codes[:whole], minlength=256) @ _CODES_IN_BYTE
    if rest:
        totals += _CODES_IN_BYTE_FIRST[rest][codes[whole]]
    return int(totals[0]), int(totals[1]), int(totals[2])


def describe(path: str) -> dict[str, Any]:
    """The facts `qevio info` reports about one file, which is read whole and decoded."""
    data = _read_whole(path)
    try:
        header = qevio.read_header(io.BytesIO(data))
        image = qevio.frombuffer(data)
    except (EOFError, ValueError, MemoryError) as error:
        error.add_note(f"while reading {_remote.display(path)!r}")
        raise
    ones, twos, fours = difference_widths(memoryview(data)[LUT_BEGIN:], header.width, header.height)
    return {
        "file": _remote.display(path),
        "width": header.width,
        "height": header.height,
        "version": header.version,
        "bits_per_pixel": header.bits_per_pixel,
        "bytes_per_pixel": header.bytes_per_pixel,
        "compressed": header.compressed,
        "file_bytes": len(data),
        "raw_int32_bytes": 4 * image.size,
        "differences": {"1": ones, "2": twos, "4": fours},
        "min": int(image.min()),
        "max": int(image.max()),
    }


def _percent(part: int, whole: int) -> str:
    share = 100 * part / whole
    if 0 < share < 0.05:
        return "<0.1%"  # rare, but there: not 0.0%
    if 99.95 <= share < 100:
        return ">99.9%"
    return f"{share:.1f}%"


def info_line(facts: dict[str, Any]) -> str:
    counts = facts["differences"]
    total = sum(counts.values())
    if total:
        shares = ", ".join(f"{_percent(n, total)} {w}-byte" for w, n in counts.items())
    else:
        shares = "none"
    return (
        f"{facts['file']}: {facts['width']} x {facts['height']}; version {facts['version']}, "
        f"bits_per_pixel {facts['bits_per_pixel']}, bytes_per_pixel {facts['bytes_per_pixel']}, "
        f"compressed {facts['compressed']}; {facts['file_bytes']} bytes, "
        f"{100 * facts['file_bytes'] / facts['raw_int32_bytes']:.1f}% of raw int32 "
        f"({facts['raw_int32_bytes']} bytes); differences {shares}; values {facts['min']}..{facts['max']}"
    )


# ---------------------------------------------------------------------------
# convert and encode


def png_dtype(image: np.ndarray, bits_per_pixel: int) -> type[np.unsignedinteger]:
    """8-bit for images whose header says 8 bits or fewer, 16-bit otherwise, if the values fit."""
    low, high = int(image.min()), int(image.max())
    if low >= 0 and high <= 255 and bits_per_pixel <= 8:
        return np.uint8
    if low >= 0 and high <= 65535:
        return np.uint16
    raise ValueError(f"values {low}..{high} do not fit a 16-bit PNG (0..65535): use --to tiff or --to npy")


def stored_dtype(image: np.ndarray, bits_per_pixel: int) -> type[np.integer]:
    """The type of the file's bit depth that holds every value: int32 when none of them does."""
    low, high = int(image.min()), int(image.max())
    candidates: list[type[np.integer]] = []
    if 0 < bits_per_pixel <= 8:
        candidates = [np.uint8, np.int8]
    elif 0 < bits_per_pixel <= 16:
        candidates = [np.uint16, np.int16]
    for dtype in candidates:
        limits = np.iinfo(dtype)
        if limits.min <= low and high <= limits.max:
            return dtype
    return np.int32


_temporaries = itertools.count()


def write_whole(path: str, write: Callable[[str], None]) -> None:
    """Has write(name) write the file that path names under a new name beside it,
    and renames it into place once write has returned: path then holds a whole
    file, or what it held before, and a failure removes the new file.

    A symbolic link is followed, as open() would; a path that leads to a FIFO,
    a device or anything else that is no regular file is written directly.
    """
    if qevio._is_special(path):
        write(path)
        return
    target = os.path.realpath(path)
    folder, name = os.path.split(target)
    while True:
        # Ending in the output's own name, so that writers that go by its
        # suffix (tifffile's .ome.tif) see the same one.
        temporary = os.path.join(folder, f".tmp-{os.getpid()}-{next(_temporaries)}-{name}")
        try:
            os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            break
        except FileExistsError:
            continue
    try:
        write(temporary)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def write_image(path: str, image: np.ndarray, bits_per_pixel: int, fmt: str) -> None:
    """Writes image to path as fmt, whole or not at all (see write_whole)."""
    dtype = png_dtype(image, bits_per_pixel) if fmt == "png" else stored_dtype(image, bits_per_pixel)
    pixels = image.astype(dtype)
    if _remote.is_url(path):
        # Encoded in memory and uploaded in one write, so the object is whole or as it was.
        buffer = io.BytesIO()
        _save(buffer, pixels, fmt)
        _remote.upload(path, buffer.getvalue(), _remote.Options())
        return
    write_whole(path, lambda name: _save(name, pixels, fmt))


def _save(name: str | io.BytesIO, pixels: np.ndarray, fmt: str) -> None:
    if fmt == "png":
        with _opened(name) as file:
            _optional("PIL.Image", "writing PNG").fromarray(pixels).save(file, format="PNG")
    elif fmt == "tiff":
        _optional("tifffile", "writing TIFF").imwrite(name, pixels)
    else:
        with _opened(name) as file:
            np.save(file, pixels, allow_pickle=False)


def _opened(name: str | io.BytesIO) -> Any:
    return contextlib.nullcontext(name) if isinstance(name, io.BytesIO) else open(name, "wb")


def _read_whole(path: str) -> bytes:
    if _remote.is_url(path):
        return _remote.fetch(path, _remote.Options())
    with open(path, "rb") as file:
        return file.read()


def kind_of(head: bytes) -> str | None:
    """The format of a file from its first bytes: png, tiff, npy or None."""
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if head[:4] in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
        return "tiff"
    if head.startswith(b"\x93NUMPY"):
        return "npy"
    return None


PNG_MODES = {"L": np.uint8, "I;16": np.uint16, "I;16L": np.uint16, "I;16B": np.uint16, "I": np.int32}


def read_image(path: str) -> np.ndarray:
    """A 2-D integer image from a PNG, TIFF or NPY file."""
    source: str | io.BytesIO = io.BytesIO(_read_whole(path)) if _remote.is_url(path) else path
    if isinstance(source, io.BytesIO):
        fmt = kind_of(source.getvalue()[:8])
    else:
        with open(path, "rb") as file:
            fmt = kind_of(file.read(8))
    if fmt == "png":
        with _optional("PIL.Image", "reading PNG").open(source) as picture:
            if picture.mode not in PNG_MODES:
                raise ValueError(f"a PNG image of mode {picture.mode} has more than one channel "
                                 "or a palette; only grey images can be stored")
            image = np.asarray(picture).astype(PNG_MODES[picture.mode], copy=False)
    elif fmt == "tiff":
        image = _optional("tifffile", "reading TIFF").imread(source)
    elif fmt == "npy":
        image = np.load(source, allow_pickle=False)
    else:
        raise ValueError("not a PNG, TIFF or NPY file")
    if image.ndim != 2:
        raise ValueError(f"holds an array of shape {image.shape}; only single 2-D images can be stored")
    return image


# ---------------------------------------------------------------------------
# running over many files


@dataclass
class Outcome:
    path: str
    result: Any = None
    error: BaseException | None = None


def _attempt(job: Callable[[str], Any], path: str) -> Outcome:
    try:
        return Outcome(path, result=job(path))
    except MissingExtra:
        raise
    except Exception as error:  # every other fault of one file is reported, and the rest go on
        return Outcome(path, error=error)


def run_all(job: Callable[[str], Any], paths: Sequence[str], jobs: int, bar: Any) -> Iterator[Outcome]:
    """job over paths in up to `jobs` threads, outcomes in the order of paths."""
    with contextlib.ExitStack() as stack:
        if jobs > 1:
            pool = stack.enter_context(ThreadPoolExecutor(max_workers=jobs))
            outcomes = pool.map(lambda p: _attempt(job, p), paths)
        else:
            outcomes = (_attempt(job, p) for p in paths)
        for outcome in outcomes:
            yield outcome
            if bar is not None:
                bar.update()


@contextlib.contextmanager
def progress_bar(total: int, quiet: bool) -> Iterator[Any]:
    """A bar on standard error when it is a terminal and there are many files; None otherwise."""
    bar = None
    if not quiet and total >= MANY_FILES and sys.stderr.isatty():
        with contextlib.suppress(ImportError):
            tqdm = importlib.import_module("tqdm").tqdm
            bar = tqdm(total=total, unit="file", file=sys.stderr, leave=False)
    try:
        yield bar
    finally:
        if bar is not None:
            bar.close()


def error_message(error: BaseException) -> str:
    # An OSError's own text repeats the file name, which each report starts with.
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error)


# ---------------------------------------------------------------------------
# the command line


def _jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, not {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-j", "--jobs", type=_jobs, default=1, metavar="N",
                        help="read and write N files at a time, in threads (default 1)")
    common.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar and no line per file written; errors are still shown")

    parser = argparse.ArgumentParser(
        prog="qevio", allow_abbrev=False,
        description="Reads, describes and converts QEV image files.",
        epilog="Status: 0 when every file was done, 1 when some file failed, 2 for a usage mistake.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {qevio.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def add_command(name: str, summary: str, description: str) -> argparse.ArgumentParser:
        """A command that takes files, -j and -q, and reports usage mistakes as its own."""
        command = commands.add_parser(name, parents=[common], allow_abbrev=False, help=summary,
                                      description=description)
        command.add_argument("files", nargs="+", metavar="FILE")
        command.set_defaults(usage_error=command.error)
        return command

    info = add_command("info", "one line per file: size, header, compression, value range",
                       "Reads each file whole and describes it on one line: "
                       "its size, header fields, file size against raw int32 pixels, "
                       "the share of differences stored in 1, 2 and 4 bytes, "
                       "and the range of its values.")
    info.add_argument("--json", action="store_true",
                      help="one JSON list of objects instead; a damaged file's object has 'error' and 'message'")

    convert = add_command("convert", "to PNG, TIFF or NPY",
                          "Writes each file as PNG (8-bit for files of 8 bits per pixel, "
                          "16-bit otherwise; refused when values do not fit 0..65535), "
                          "TIFF or NPY (the file's bit depth when every value fits it, "
                          "int32 otherwise). The format is --to's or the output name's.")
    convert.add_argument("--to", choices=sorted(FORMATS), help="output format")
    _add_outputs(convert, "OUTPUT.png|.tif|.npy")

    encode = add_command("encode", "PNG, TIFF or NPY images into QEV files",
                         "Stores each grey PNG, 2-D TIFF or 2-D NPY integer image "
                         "as a QEV file named after it with the suffix .qev.")
    _add_outputs(encode, "OUTPUT.qev")
    return parser


def _add_outputs(command: argparse.ArgumentParser, metavar: str) -> None:
    where = command.add_mutually_exclusive_group()
    where.add_argument("--out-dir", metavar="DIR",
                       help="write into DIR, created if missing (default: beside each input)")
    where.add_argument("-o", "--output", metavar=metavar, help="the output's name, for a single input")


def output_paths(files: Sequence[str], args: argparse.Namespace, suffix: str) -> list[str]:
    if args.output is not None:
        if len(files) != 1:
            raise UsageError(f"-o names one output, but {len(files)} files were given: use --out-dir")
        outputs = [args.output]
    else:
        outputs = []
        for path in files:
            stem = os.path.splitext(os.path.basename(path))[0]
            outputs.append(os.path.join(args.out_dir or os.path.dirname(path), stem + suffix))
    seen: dict[str, str] = {}
    for path, output in zip(files, outputs):
        key = _same_file_key(output)
        if key == _same_file_key(path):
            raise UsageError(f"{path} would be written over itself")
        if key in seen:
            raise UsageError(f"{seen[key]} and {path} would both be written to {output}")
        seen[key] = path
    return outputs


def _same_file_key(name: str) -> str:
    """What two names share when they name the same file or object."""
    return name if _remote.is_url(name) else os.path.abspath(name)


def chosen_format(args: argparse.Namespace) -> str:
    if args.output is None:
        if args.to is None:
            raise UsageError("say which format to write: --to png, --to tiff or --to npy")
        return str(args.to)
    suffix = os.path.splitext(args.output)[1].lower()
    named = SUFFIXES.get(suffix)
    if suffix and named is None:
        raise UsageError(f"{args.output}: a name ending {suffix!r} is none of the formats written "
                         "(.png, .tif, .tiff, .npy)")
    if named is None and args.to is None:
        raise UsageError(f"{args.output}: say which format to write with --to")
    if named is not None and args.to is not None and named != args.to:
        raise UsageError(f"--to {args.to} and the output name {args.output} ask for different formats")
    return named or str(args.to)


def prepare_out_dir(args: argparse.Namespace) -> None:
    if args.out_dir is None or _remote.is_url(args.out_dir):
        return  # a store's folders come with the objects put in them
    if os.path.exists(args.out_dir) and not os.path.isdir(args.out_dir):
        raise UsageError(f"--out-dir {args.out_dir} is not a folder")
    os.makedirs(args.out_dir, exist_ok=True)


def main(argv: Sequence[str] | None = None) -> int:
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper):
            # File names that are not valid text still print, escaped.
            stream.reconfigure(errors="backslashreplace")
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return _run(args)
    except UsageError as error:
        args.usage_error(str(error))  # exits with status 2
    except MissingExtra as error:
        print(f"qevio: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of the output went away (qevio info ... | head): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    return 0


def _run(args: argparse.Namespace) -> int:
    files: list[str] = args.files
    failed = False

    def report(outcome: Outcome) -> None:
        nonlocal failed
        failed = True
        assert outcome.error is not None
        _say(f"qevio: {_remote.display(outcome.path)}: {type(outcome.error).__name__}: {error_message(outcome.error)}",
             sys.stderr, bar)

    if args.command == "info":
        records = []
        with progress_bar(len(files), args.quiet) as bar:
            for outcome in run_all(describe, files, args.jobs, bar):
                if outcome.error is not None:
                    report(outcome)
                    records.append({"file": _remote.display(outcome.path), "error": type(outcome.error).__name__,
                                    "message": error_message(outcome.error)})
                elif args.json:
                    records.append(outcome.result)
                else:
                    _say(info_line(outcome.result), sys.stdout, bar)
        if args.json:
            json.dump(records, sys.stdout, indent=2)
            print()
        return 1 if failed else 0

    if args.command == "convert":
        fmt = chosen_format(args)
        outputs = output_paths(files, args, FORMATS[fmt])
        _require_modules([fmt], "writing")

        def job(path: str, output: str) -> None:
            image = qevio.imread(path)
            write_image(output, image, qevio.read_header(path).bits_per_pixel, fmt)
    else:
        outputs = output_paths(files, args, ".qev")
        _require_modules((kind_of(_head(path)) for path in files), "reading")

        def job(path: str, output: str) -> None:
            qevio.imwrite(output, read_image(path))

    prepare_out_dir(args)
    target = dict(zip(files, outputs))
    with progress_bar(len(files), args.quiet) as bar:
        for outcome in run_all(lambda p: job(p, target[p]), files, args.jobs, bar):
            if outcome.error is not None:
                report(outcome)
            elif not args.quiet:
                _say(f"{_remote.display(outcome.path)} -> {_remote.display(target[outcome.path])}", sys.stdout, bar)
    return 1 if failed else 0


def _head(path: str) -> bytes:
    try:
        if _remote.is_url(path):
            return _remote.fetch_header(path, _remote.Options())[:8]
        with open(path, "rb") as file:
            return file.read(8)
    except OSError:
        return b""  # reported when the file's turn comes


def _say(line: str, stream: Any, bar: Any) -> None:
    if bar is not None:
        bar.write(line, file=stream)  # clears the bar, writes the line, redraws the bar
    else:
        print(line, file=stream)


if __name__ == "__main__":
    sys.exit(main())
