"""A process that exits while daemon threads are inside reads ends as one
running only Python code does: status 0 and nothing on stderr. The exit comes
at varied moments: during a thread's very first call (while it imports
NumPy), in the middle of reads and decodes, on the way out with an error, and
while signals interrupt the threads' waits on FIFOs.

Each reader is one row of READERS; every scenario runs many short scripts
side by side in subprocesses."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from qevfile import encode

# A thread that the interpreter ends unwinds from inside CPython, which is not
# instrumented: the redzones of the frames it skips stay poisoned, and g++ 12's
# AddressSanitizer then reports its own unpoisoning call as a stack overflow
# (a false positive it warns of for custom unwinding), while UBSan reports the
# null reference pybind11's dispatcher binds when it lets the unwind through.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="sanitizers misreport threads ended by a forced unwind")

# What a script imports once, and the call each reader thread repeats on
# `path`, a str. Refusals of damaged input are part of the exercise and are
# caught by the loop around the call: besides the cut file, a FIFO shared by
# successive calls hands a reader the rest of a stream that the previous
# reader gave up on.
READERS = {
    "libqev.qevreader": ("import libqev", "libqev.qevreader(path)"),
}

SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time
    {setup}

    threads, phase, delay, source, image, workdir = sys.argv[1:]
    threads, delay = int(threads), float(delay)

    def read_forever(path, called):
        while True:
            try:
                {call}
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
    readers, called = [], []
    for k in range(threads):
        path = image
        if fifo:
            path = os.path.join(workdir, f"{{k}}.fifo")
            os.mkfifo(path)
            if source == "fifo":
                threading.Thread(target=feed_forever, args=(path, data), daemon=True).start()
        called.append(threading.Event())
        readers.append(threading.Thread(target=read_forever, args=(path, called[-1]), daemon=True))
        readers[-1].start()

    def interrupt_forever():
        # Without a pause: a thread woken by a signal then mostly waits for
        # the lock, which is where the exit should find it.
        while True:
            for reader in readers:
                signal.pthread_kill(reader.ident, signal.SIGURG)

    if fifo:
        threading.Thread(target=interrupt_forever, daemon=True).start()
    if phase == "steady":
        for event in called:
            event.wait(60)
    time.sleep(delay)
""")

# When each script exits: seconds after starting its threads, whose first
# call takes tens of milliseconds or more, most of them importing NumPy; or
# seconds after every thread has returned from a call once.
MOMENTS = [("start", 0), ("start", 0.002), ("start", 0.01), ("start", 0.03), ("start", 0.06),
           ("start", 0.1), ("steady", 0), ("steady", 0.001), ("steady", 0.005),
           ("steady", 0.02), ("steady", 0.05)]

# 512 x 512 pixels of noise in mixed widths (about 600 kB): long enough that
# a thread spends most of its time reading and decoding, not starting calls.
IMAGE = np.cumsum(np.random.default_rng(13).integers(-300, 300, (512, 512)), axis=1).astype(np.int32)


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    directory = tmp_path_factory.mktemp("exit")
    data = encode(IMAGE)
    whole, cut = directory / "whole.qev", directory / "cut.qev"
    whole.write_bytes(data)
    cut.write_bytes(data[: len(data) * 3 // 4])  # every read ends in EOFError
    # Without a writer, a reader waits in open() for ever, and every signal
    # sends it back for the lock.
    return {"file": str(whole), "cut file": str(cut), "fifo": str(whole),
            "fifo without writer": str(whole)}


def run_script(reader: str, threads: int, moment: tuple[str, float], source: str, image: str,
               workdir: str) -> subprocess.CompletedProcess:
    setup, call = READERS[reader]
    script = SCRIPT.format(setup=setup, call=call)
    os.makedirs(workdir)
    phase, delay = moment
    return subprocess.run([sys.executable, "-c", script, str(threads), phase, str(delay), source,
                           image, workdir], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("source", ["file", "cut file", "fifo", "fifo without writer"])
@pytest.mark.parametrize("reader", READERS)
def test_exit_with_reads_in_flight_is_clean(reader, source, threads, kernel, images, tmp_path):
    # The kernel fixture sets LIBQEV_FORCE_SCALAR, which the scripts inherit.
    # A reader of a FIFO without a writer never returns from a call.
    moments = [m for m in MOMENTS if not (source == "fifo without writer" and m[0] == "steady")]
    with ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(
            lambda k: run_script(reader, threads, moments[k], source, images[source],
                                 str(tmp_path / f"run-{k}")),
            range(len(moments))))
    failures = [(moment, done.returncode, done.stderr[-2000:])
                for moment, done in zip(moments, runs) if done.returncode != 0 or done.stderr]
    assert not failures, failures
