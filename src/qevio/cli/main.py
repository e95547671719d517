"""The command line: the parser, the choice of outputs and the commands run over the files."""

from __future__ import annotations

import argparse
import io
import json
import os
import sys
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from qevio._distribution import VERSION
from qevio._sources import writes_in_place
from qevio._threads import processors
from qevio._writing import imwrite, int32_field
from qevio.cli.formats import FORMATS, SUFFIXES, MissingExtra, kind_of, read_image, require_modules, write_image
from qevio.cli.info import describe, info_line
from qevio.cli.inputs import (
    STANDARD,
    check_not_empty_folder,
    expand_inputs,
    head_of,
    input_source,
    is_url,
    read_once,
    read_qev,
    shown,
)
from qevio.cli.runner import error_message, progress_bar, run_all, say


class UsageError(Exception):
    pass


def _jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, not {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="qevio",
        allow_abbrev=False,
        description="Reads, describes and converts QEV image files.",
        epilog="A FILE that is a folder stands for the files in it that the command reads; "
        "'-' is standard input. "
        "Status: 0 when every file was done, 1 when some file failed, 2 for a usage mistake.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {VERSION}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def add_command(
        name: str, summary: str, description: str, reads: str, jobs: str, quiet: str
    ) -> argparse.ArgumentParser:
        """A command that takes files, -r, -j and -q, and reports usage mistakes as its own."""
        command = commands.add_parser(name, allow_abbrev=False, help=summary, description=description)
        command.add_argument(
            "files",
            nargs="+",
            metavar="FILE",
            help=f"a file, a folder (its {reads} files, sorted by name) or - for standard input",
        )
        command.add_argument(
            "-r", "--recursive", action="store_true", help="take the files in the subfolders of folders too"
        )
        command.add_argument("-j", "--jobs", type=_jobs, metavar="N", help=jobs)
        command.add_argument("-q", "--quiet", action="store_true", help=quiet)
        command.set_defaults(usage_error=command.error)
        return command

    info = add_command(
        "info",
        "one line per file: size, header, compression, value range",
        "Reads each file whole and describes it on one line: "
        "its size, header fields, file size against raw int32 pixels and against raw pixels "
        "of the narrowest type that holds its values, "
        "the share of differences stored in 1, 2 and 4 bytes, "
        "and the range of its values.",
        "*.qev",
        "read N files at a time, in threads (default: one per processor)",
        "print nothing but errors: the status says whether every file could be read",
    )
    info.add_argument(
        "--json",
        action="store_true",
        help="one JSON list of objects instead; a damaged file's object has 'error' and 'message'",
    )

    written = "no progress bar and no line per file written; errors are still shown"
    convert = add_command(
        "convert",
        "to PNG, TIFF or NPY",
        "Writes each file as PNG (8-bit for files of 8 bits per pixel, "
        "16-bit otherwise; refused when values do not fit 0..65535), "
        "TIFF or NPY (the file's bit depth when every value fits it, "
        "int32 otherwise). The format is --to's or the output name's.",
        "*.qev",
        "read and write N files at a time, in threads (default: one per processor)",
        written,
    )
    convert.add_argument(
        "--to", type=_format_name, choices=sorted(FORMATS), metavar="{npy,png,tif,tiff}", help="output format"
    )
    _add_outputs(convert, "OUTPUT.png|.tif|.npy")

    encode = add_command(
        "encode",
        "PNG, TIFF or NPY images into QEV files",
        "Stores each grey PNG, 2-D TIFF or 2-D NPY integer image as a QEV file named after it with the suffix .qev.",
        "*.png, *.tif, *.tiff and *.npy",
        "read and write N files at a time, in threads (default: one per processor)",
        written,
    )
    _add_outputs(encode, "OUTPUT.qev")
    encode.add_argument(
        "--bits-per-pixel",
        type=_int32,
        metavar="N",
        help="the header's bits_per_pixel, such as 12 for a 12-bit camera's frames read from 16-bit images "
        "(default: the image type's, 8, 16 or 32)",
    )
    return parser


def _format_name(text: str) -> str:
    """--to's format, as the suffix of a name says it too: tif is tiff."""
    return SUFFIXES.get("." + text.lower(), text)


def _int32(text: str) -> int:
    try:
        return int32_field("bits_per_pixel", int(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number within a signed 32-bit field, not {text!r}") from None


def _add_outputs(command: argparse.ArgumentParser, metavar: str) -> None:
    where = command.add_mutually_exclusive_group()
    where.add_argument(
        "--out-dir", metavar="DIR", help="write into DIR, created if missing (default: beside each input)"
    )
    where.add_argument(
        "-o", "--output", metavar=metavar, help="the output's name, for a single input; - for standard output"
    )


def output_paths(
    files: Sequence[str], args: argparse.Namespace, suffix: str, found_in: Mapping[str, str] | None = None
) -> list[str]:
    """Each file's output: -o's, or a name with suffix beside the file or in --out-dir, where the
    files found in a folder given (found_in: the folder of each) keep their subfolders below it."""
    if args.output is not None:
        if len(files) != 1:
            raise UsageError(f"-o names one output, but {len(files)} files were given: use --out-dir")
        outputs = [args.output]
        if args.output == STANDARD:
            if sys.stdout.isatty():
                raise UsageError("-o - writes to standard output, which is a terminal: redirect it or name a file")
            return outputs
        folder = os.path.dirname(args.output)
        if folder and not is_url(args.output) and not os.path.isdir(folder):
            raise UsageError(f"{args.output}: the folder {folder} does not exist")
    else:
        if STANDARD in files:
            raise UsageError("standard input has no name to name its output after: give -o")
        outputs = []
        for path in files:
            stem = os.path.splitext(os.path.basename(path))[0]
            folder = os.path.dirname(path)
            if args.out_dir is not None:
                root = (found_in or {}).get(path)
                below = os.path.relpath(folder, root) if root is not None else os.curdir
                folder = os.path.normpath(os.path.join(args.out_dir, below))
            outputs.append(os.path.join(folder, stem + suffix))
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
    return name if is_url(name) else os.path.abspath(name)


def check_qev_output(output: str | None) -> None:
    """Refuses an -o of encode that names anything but a .qev file, standard output, or a FIFO
    or device, which keeps encode from writing over an image of another kind."""
    if output is None or output == STANDARD or os.path.splitext(output)[1].lower() == ".qev":
        return
    if writes_in_place(output) and not os.path.isdir(output):
        return
    raise UsageError(
        f"{output}: encode writes qev files; -o takes a name ending .qev "
        "(or a FIFO or device, or - for standard output)"
    )


def chosen_format(args: argparse.Namespace) -> str:
    if args.output is None:
        if args.to is None:
            raise UsageError("say which format to write: --to png, --to tiff or --to npy")
        return str(args.to)
    suffix = os.path.splitext(args.output)[1].lower()
    named = SUFFIXES.get(suffix)
    if suffix and named is None:
        raise UsageError(
            f"{args.output}: a name ending {suffix!r} is none of the formats written (.png, .tif, .tiff, .npy)"
        )
    if named is None and args.to is None:
        raise UsageError(f"{args.output}: say which format to write with --to")
    if named is not None and args.to is not None and named != args.to:
        raise UsageError(f"--to {args.to} and the output name {args.output} ask for different formats")
    return named or str(args.to)


def prepare_out_dir(args: argparse.Namespace, outputs: Sequence[str]) -> None:
    """Makes --out-dir and the subfolders of outputs below it; one that cannot be made is a
    usage mistake, said before any file is written."""
    if args.out_dir is None or is_url(args.out_dir):
        return  # a store's folders come with the objects put in them
    if os.path.exists(args.out_dir) and not os.path.isdir(args.out_dir):
        raise UsageError(f"--out-dir {args.out_dir} is not a folder")
    for folder in sorted({args.out_dir, *(os.path.dirname(output) for output in outputs)}):
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as error:
            # The part of the folder that failed, as os.makedirs met it.
            where = os.fsdecode(error.filename) if error.filename is not None else folder
            raise UsageError(f"--out-dir {args.out_dir}: cannot make {where}: {error.strerror}") from None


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
    reads = (".qev",) if args.command != "encode" else tuple(SUFFIXES)
    found_in: dict[str, str] = {}
    files = expand_inputs(args.files, reads, args.recursive, found_in)
    jobs = args.jobs or processors()
    if files.count(STANDARD) > 1:
        raise UsageError("standard input (-) can be read once")
    failed = False

    def report(path: str, error: BaseException) -> None:
        nonlocal failed
        failed = True
        say(f"qevio: {shown(path)}: {type(error).__name__}: {error_message(error, shown(path))}", sys.stderr, bar)

    def file_job(job: Callable[[str], Any]) -> Callable[[str], Any]:
        def run_on(path: str) -> Any:
            check_not_empty_folder(path, reads, args.recursive)
            return job(path)

        return run_on

    if args.command == "info":
        records = []
        with progress_bar(len(files), args.quiet) as bar:
            for outcome in run_all(file_job(describe), files, jobs, bar):
                if outcome.error is not None:
                    report(outcome.path, outcome.error)
                    records.append(
                        {
                            "file": shown(outcome.path),
                            "error": type(outcome.error).__name__,
                            "message": error_message(outcome.error, shown(outcome.path)),
                        }
                    )
                elif args.json:
                    records.append(outcome.result)
                elif not args.quiet:
                    say(info_line(outcome.result), sys.stdout, bar)
        if args.json and not args.quiet:
            json.dump(records, sys.stdout, indent=2)
            print()
        return 1 if failed else 0

    if args.command == "convert":
        fmt = chosen_format(args)
        outputs = output_paths(files, args, FORMATS[fmt], found_in)
        require_modules([fmt], "writing")

        def job(path: str, output: str) -> None:
            image, header = read_qev(path)
            write_image(output, image, header.bits_per_pixel, fmt)
    else:
        check_qev_output(args.output)
        outputs = output_paths(files, args, ".qev", found_in)
        require_modules((kind_of(_head(path)) for path in files), "reading")

        # The files written at once share the processors: each encodes on
        # its share of them, so that -j never asks for more threads than there are.
        threads = max(1, processors() // min(jobs, len(files)))

        def job(path: str, output: str) -> None:
            image = read_image(path)
            if output == STANDARD:
                imwrite(sys.stdout.buffer, image, bits_per_pixel=args.bits_per_pixel, threads=threads)
                sys.stdout.buffer.flush()
            else:
                imwrite(output, image, bits_per_pixel=args.bits_per_pixel, threads=threads)

    prepare_out_dir(args, outputs)
    target = dict(zip(files, outputs))
    with progress_bar(len(files), args.quiet) as bar:
        for outcome in run_all(file_job(lambda p: job(p, target[p])), files, jobs, bar):
            if outcome.error is not None:
                report(outcome.path, outcome.error)
            elif not args.quiet and target[outcome.path] != STANDARD:
                say(f"{shown(outcome.path)} -> {shown(target[outcome.path])}", sys.stdout, bar)
    return 1 if failed else 0


def _head(path: str) -> bytes:
    if read_once(path):
        return b""  # its format is known when its turn comes
    try:
        return head_of(input_source(path))
    except OSError:
        return b""  # reported when the file's turn comes


if __name__ == "__main__":
    sys.exit(main())
