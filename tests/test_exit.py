"""A process that exits while daemon threads are inside reads and writes ends
as one running only Python code does: status 0 and nothing on stderr. The
exit comes at varied moments: during a thread's very first call (while
libqev imports NumPy, on interpreters that survive a daemon thread's import at
exit), in the middle of reads, decodes and encodes, while a
file object's method runs with the lock taken again, while an array is being
made, on the way out with an error, and while signals interrupt the threads'
waits on FIFOs.

Each call is one row of CALLS, run on the sources it takes; every scenario
runs many short scripts side by side in subprocesses."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import numpy as np
import pytest

from qevfile import encode

# A thread that the interpreter ends unwinds from inside CPython, which is not
# instrumented: the redzones of the frames it skips stay poisoned, and g++ 12's
# AddressSanitizer then reports its own unpoisoning call as a stack overflow
# (a false positive it warns of for custom unwinding), while UBSan reports the
# null reference pybind11's dispatcher binds when it lets the unwind through.
pytestmark = [
    pytest.mark.stress,
    pytest.mark.skipif(
        "libasan" in os.environ.get("LD_PRELOAD", ""), reason="sanitizers misreport threads ended by a forced unwind"
    ),
]

# "file" and "cut file" are regular files, read by every thread; a "fifo" is
# one per thread with a writer that fills it for ever, and without a writer a
# reader waits in open() for ever, sent back for the lock by every signal.
EVERY_SOURCE = ("file", "cut file", "fifo", "fifo without writer")


class Call(NamedTuple):
    # Run once by a script before its threads start: defines call(path), which
    # each thread repeats on its source. `image` (the regular file behind the
    # source) and `workdir` (the script's own folder) are set.
    setup: str
    sources: tuple[str, ...] = ("file",)
    kernels: tuple[str, ...] = ("auto",)
    threads: tuple[int, ...] = (4,)


# Refusals of damaged input are part of the exercise and are caught by the
# loop around each call: besides the cut file, a FIFO shared by successive
# calls hands a reader the rest of a stream that the previous reader gave up on.
# libqev.qevreader runs in every combination. qevio's calls reach the same
# reader and lock helpers, so each runs where it meets something of its own:
# on 4 threads, on the kernel the CPU picks.
CALLS = {
    "libqev.qevreader": Call(
        """
        import libqev
        call = libqev.qevreader
    """,
        sources=EVERY_SOURCE,
        kernels=("auto", "scalar"),
        threads=(1, 4),
    ),
    "qevio.imread name": Call(
        """
        import qevio
        call = qevio.imread
    """,
        sources=EVERY_SOURCE,
    ),
    "qevio.imread file object": Call(
        """
        import qevio
        def call(path):
            with open(path, "rb") as f:
                qevio.imread(f)
    """,
        sources=("file", "fifo"),
    ),
    "qevio.frombuffer": Call(
        """
        import qevio
        with open(image, "rb") as f:
            data = f.read()
        def call(path):
            qevio.frombuffer(data)
    """,
        sources=("file", "cut file"),
    ),
    "qevio.read_header name": Call("""
        import qevio
        call = qevio.read_header
    """),
    "qevio.imwrite name": Call("""
        import qevio
        pixels = qevio.imread(image)
        def call(path):
            qevio.imwrite(os.path.join(workdir, f"{threading.get_ident()}.qev"), pixels)
    """),
    "qevio.imwrite file object": Call("""
        import io, qevio
        pixels = qevio.imread(image)
        def call(path):
            qevio.imwrite(io.BytesIO(), pixels)
    """),
}

SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time

    threads, phase, delay, source, image, workdir = sys.argv[1:]
    threads, delay = int(threads), float(delay)
    {setup}

    def call_forever(path, called):
        while True:
            try:
                call(path)
            except (EOFError, ValueError, MemoryError):
                pass
            called.set()

    def feed_forever(path, data):
        while True:
            try:
                with open(path, "wb") as pipe:
                    pipe.write(data)
            except BrokenPipeError:
                pass

    fifo = source.startswith("fifo")
    if fifo:
        # Signals interrupt the waits on the FIFOs, so that some threads are
        # taking the lock back for the signal handlers when the exit comes.
        signal.signal(signal.SIGURG, lambda *_: None)
        with open(image, "rb") as f:
            data = f.read()
    callers, called = [], []
    for k in range(threads):
        path = image
        if fifo:
            path = os.path.join(workdir, f"{{k}}.fifo")
            os.mkfifo(path)
            if source == "fifo":
                threading.Thread(target=feed_forever, args=(path, data), daemon=True).start()
        called.append(threading.Event())
        callers.append(threading.Thread(target=call_forever, args=(path, called[-1]), daemon=True))
        callers[-1].start()

    def interrupt_forever():
        # Without a pause: a thread woken by a signal then mostly waits for
        # the lock, which is where the exit should find it.
        while True:
            for caller in callers:
                signal.pthread_kill(caller.ident, signal.SIGURG)

    if fifo:
        threading.Thread(target=interrupt_forever, daemon=True).start()
    if phase == "steady":
        for event in called:
            event.wait(60)
    time.sleep(delay)
""")

# When each script exits: seconds after starting its threads, whose first
# call takes tens of milliseconds or more (for libqev, most of them importing
# NumPy); or seconds after every thread has returned from a call once.
MOMENTS = [
    ("start", 0),
    ("start", 0.002),
    ("start", 0.01),
    ("start", 0.03),
    ("start", 0.06),
    ("start", 0.1),
    ("steady", 0),
    ("steady", 0.001),
    ("steady", 0.005),
    ("steady", 0.02),
    ("steady", 0.05),
]

# 512 x 512 pixels of noise in mixed widths (about 600 kB): long enough that
# a thread spends most of its time reading, decoding or encoding, not
# starting calls.
IMAGE = np.cumsum(np.random.default_rng(13).integers(-300, 300, (512, 512)), axis=1).astype(np.int32)

CASES = [
    pytest.param(name, source, kernel, threads, id=f"{name}-{source}-{kernel}-{threads}")
    for name, call in CALLS.items()
    for source in call.sources
    for kernel in call.kernels
    for threads in call.threads
]


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    directory = tmp_path_factory.mktemp("exit")
    data = encode(IMAGE)
    whole, cut = directory / "whole.qev", directory / "cut.qev"
    whole.write_bytes(data)
    cut.write_bytes(data[: len(data) * 3 // 4])  # every read ends in EOFError
    return {"file": str(whole), "cut file": str(cut), "fifo": str(whole), "fifo without writer": str(whole)}


# CPython 3.12 itself crashes now and then when daemon threads are importing
# a package as it exits: pure Python code whose daemon threads import NumPy
# ended with SIGSEGV in about one run in twenty on 3.12.1, inside CPython's
# import lock, which finalization had already freed (3.13 never did). There
# the scripts import NumPy before their threads start, so that a thread's
# first call finds it imported, as any Python caller would need it to be.
IMPORT_NUMPY_FIRST = "import numpy\n" if sys.version_info < (3, 13) else ""


def run_script(
    name: str, threads: int, moment: tuple[str, float], source: str, image: str, kernel: str, workdir: str
) -> subprocess.CompletedProcess:
    script = SCRIPT.format(setup=IMPORT_NUMPY_FIRST + textwrap.dedent(CALLS[name].setup))
    os.makedirs(workdir)
    env = {k: v for k, v in os.environ.items() if k != "LIBQEV_FORCE_SCALAR"}
    if kernel == "scalar":
        env["LIBQEV_FORCE_SCALAR"] = "1"
    phase, delay = moment
    return subprocess.run(
        [sys.executable, "-c", script, str(threads), phase, str(delay), source, image, workdir],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        cwd=workdir,
    )


@pytest.mark.parametrize("name, source, kernel, threads", CASES)
def test_exit_with_calls_in_flight_is_clean(name, source, kernel, threads, images, tmp_path):
    # A caller of a FIFO without a writer never returns from a call.
    moments = [m for m in MOMENTS if not (source == "fifo without writer" and m[0] == "steady")]
    with ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(
            pool.map(
                lambda k: run_script(
                    name, threads, moments[k], source, images[source], kernel, str(tmp_path / f"run-{k}")
                ),
                range(len(moments)),
            )
        )
    failures = [
        (moment, done.returncode, done.stderr[-2000:])
        for moment, done in zip(moments, runs)
        if done.returncode != 0 or done.stderr
    ]
    assert not failures, failures
    if name == "qevio.imwrite name":
        # Writes by name ended at exit leave no temporary file beside their own.
        leftovers = [
            file
            for k in range(len(moments))
            for file in os.listdir(tmp_path / f"run-{k}")
            if not re.fullmatch(r"[0-9]+\.(qev|fifo)", file)
        ]
        assert not leftovers, leftovers
