"""How many threads a call may use, and calls run on a few threads at once."""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from concurrent.futures import FIRST_EXCEPTION, Future, ThreadPoolExecutor, wait

import numpy as np

from . import _core


def thread_count(threads: object) -> int:
    """threads as _core takes it: 0 for the automatic count."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    count = int(threads)
    if count < 1:
        raise ValueError(f"threads must be at least 1, not {count}")
    # More than the core runs; it would take no more.
    return min(count, _core.MAX_THREADS)


def in_parallel(workers: int, calls: Sequence[Callable[[], None]]) -> None:
    """Runs calls on up to workers threads, and raises the error of the first call in calls
    that fails, once the others have ended. A failure stops the calls after it that have not
    begun; those before it all run, so that the error raised is the first one in order."""
    if workers <= 1:
        for call in calls:
            call()
        return
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures: list[Future[None]] = [pool.submit(call) for call in calls]
        done, _ = wait(futures, return_when=FIRST_EXCEPTION)
        failed = [i for i, future in enumerate(futures) if future in done and future.exception() is not None]
        if failed:
            for future in futures[failed[0] + 1 :]:
                future.cancel()
    for future in futures:
        if not future.cancelled() and future.exception() is not None:
            raise future.exception()  # type: ignore[misc]


def processors() -> int:
    """How many processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1
