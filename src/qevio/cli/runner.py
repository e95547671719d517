"""Running one job over many files: in threads, outcomes in order, a fault of one file reported
while the others go on, and the progress bar."""

from __future__ import annotations

import contextlib
import importlib
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

from qevio.cli.formats import MissingExtra

# Fewer files than this finish before a progress bar tells anything.
MANY_FILES = 10
# The beginnings of the notes that name the file, which each report starts with anyway.
FILE_NOTES = ("while reading ", "while writing ")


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


def error_message(error: BaseException, path: str) -> str:
    """What went wrong with the file at path, for a line that starts with path: the error's
    message and its notes, but for those that name the file."""
    message = str(error)
    if isinstance(error, OSError) and error.strerror:
        # Its own text repeats the file name; another name is what failed (a missing output folder).
        message = error.strerror
        if error.filename is not None and os.fsdecode(error.filename) != path:
            message += f": {os.fsdecode(error.filename)}"
    notes = [note for note in getattr(error, "__notes__", ()) if not note.startswith(FILE_NOTES)]
    return f"{message} ({'; '.join(notes)})" if notes else message


def say(line: str, stream: Any, bar: Any) -> None:
    if bar is not None:
        bar.write(line, file=stream)  # clears the bar, writes the line, redraws the bar
    else:
        print(line, file=stream)
