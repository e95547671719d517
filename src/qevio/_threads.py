"""How many threads a call may use, and calls run on a few threads at once, which an interruption stops."""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Sequence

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


class Cancelled(Exception):
    """Raised by a call's commit() when the run it belongs to was interrupted before it got there."""


Commit = Callable[[], None]
Call = Callable[[Commit], None]


def in_parallel(workers: int, calls: Sequence[Call]) -> None:
    """Runs calls, in order, on up to workers threads, and raises the error of the first call
    in calls that fails, once the others have ended. A failure stops the calls after it that
    have not begun; those before it all run, so that the error raised is the first one in order.

    Each call is given commit(), which it calls before it changes what outlives it (the frame
    of a stack it decodes into, the file it writes): a call that gets there finishes whole, a
    call that has not ends there with Cancelled and changes nothing. When the waiting thread is
    interrupted (KeyboardInterrupt, or any exception a signal handler raises), no further call
    begins, the calls that committed are waited for, and the interruption goes on at once:
    calls still waiting before their commit (for a FIFO's writer, say) are left to end on their
    own. The workers are daemon threads, so that such a call never holds up the interpreter's exit.
    """
    if workers <= 1:
        for call in calls:
            call(_go_on)
        return
    run = _Run(calls)
    try:
        for _ in range(workers):
            threading.Thread(target=run.work, name="qevio-worker", daemon=True).start()
        run.wait(lambda: run.ended)
    except BaseException:
        run.interrupt()
        run.wait(lambda: run.committed == 0)
        raise
    run.raise_first()


def _go_on() -> None:
    """commit() of calls run one after another on the calling thread, which an interruption
    stops where it is."""


class _Run:
    """The state that the workers of in_parallel share, under one condition."""

    def __init__(self, calls: Sequence[Call]) -> None:
        self.calls = calls
        self.condition = threading.Condition()
        self.next = 0  # the next call to begin
        self.stop = len(calls)  # no call from this one on begins
        self.running = 0  # calls begun and not ended
        self.committed = 0  # of those, calls that committed
        self.interrupted = False
        self.errors: dict[int, BaseException] = {}

    @property
    def ended(self) -> bool:
        return self.running == 0 and self.next >= self.stop

    def wait(self, done: Callable[[], bool]) -> None:
        with self.condition:
            while not done():
                self.condition.wait()

    def interrupt(self) -> None:
        with self.condition:
            self.interrupted = True
            self.stop = min(self.stop, self.next)

    def work(self) -> None:
        while True:
            with self.condition:
                if self.next >= self.stop:
                    return
                index = self.next
                self.next += 1
                self.running += 1
            committed = False

            def commit() -> None:
                nonlocal committed
                with self.condition:
                    if self.interrupted:
                        raise Cancelled("interrupted")
                    committed = True
                    self.committed += 1

            try:
                self.calls[index](commit)
            except BaseException as error:
                with self.condition:
                    self.errors[index] = error
                    self.stop = min(self.stop, index + 1)
            finally:
                with self.condition:
                    self.running -= 1
                    self.committed -= committed
                    self.condition.notify_all()

    def raise_first(self) -> None:
        if self.errors:
            error = self.errors[min(self.errors)]
            self.errors.clear()  # no cycle through this frame's traceback
            raise error


def processors() -> int:
    """How many processors this process may run on: its affinity where the system tells it
    (Linux; os.process_cpu_count from Python 3.13 on, which asks Windows too), else every
    processor there is (macOS)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    count = getattr(os, "process_cpu_count", os.cpu_count)()
    return count or 1
