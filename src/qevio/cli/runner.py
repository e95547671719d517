"""Running one job over many files: in threads, outcomes in order, a fault of one file reported
while the others go on, and the progress bar."""

from __future__ import annotations

import contextlib
import importlib
import sys
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

from qevio.cli.formats import MissingExtra

# Fewer files than this finish before a progress bar tells anything.
MANY_FILES = 10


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


def say(line: str, stream: Any, bar: Any) -> None:
    if bar is not None:
        bar.write(line, file=stream)  # clears the bar, writes the line, redraws the bar
    else:
        print(line, file=stream)
