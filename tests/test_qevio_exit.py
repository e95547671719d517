"""A process that exits while daemon threads are inside qevio calls ends as
one running only Python code does: status 0 and nothing on stderr. The exit
comes at varied moments of reads from names, FIFOs (with signals
interrupting the waits), file objects and memory, and of writes to names and
file objects: while the lock is given back, while a file object's method
runs with it taken again, and while an array is being made."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from qevfile import encode

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="sanitizers misreport threads ended by a forced unwind")

SCRIPT = textwrap.dedent("""
    import io, os, signal, sys, threading, time
    import qevio

    call, threads, delay, image, workdir = sys.argv[1:]
    threads, delay = int(threads), float(delay)
    with open(image, "rb") as f:
        data = f.read()
    pixels = qevio.frombuffer(data)

    def read_file_object(path):
        with open(path, "rb") as f:
            qevio.imread(f)

    CALLS = {
        "imread name": qevio.imread,
        "imread fifo": qevio.imread,
        "imread file object": read_file_object,
        "frombuffer": lambda path: qevio.frombuffer(data),
        "read_header name": qevio.read_header,
        "imwrite name": lambda path: qevio.imwrite(path + ".written", pixels),
        "imwrite file object": lambda path: qevio.imwrite(io.BytesIO(), pixels),
    }

    def run_forever(path):
        while True:
            try:
                CALLS[call](path)
            except (EOFError, ValueError, MemoryError):
                pass  # a FIFO shared by successive calls hands one the rest of another's stream

    def feed_forever(path):
        while True:
            try:
                with open(path, "wb") as pipe:
                    pipe.write(data)
            except BrokenPipeError:
                pass

    workers = []
    for k in range(threads):
        path = os.path.join(workdir, f"{k}.qev")
        if call == "imread fifo":
            os.mkfifo(path)
            threading.Thread(target=feed_forever, args=(path,), daemon=True).start()
        else:
            with open(path, "wb") as f:
                f.write(data)
        workers.append(threading.Thread(target=run_forever, args=(path,), daemon=True))
        workers[-1].start()

    def interrupt_forever():
        # Signals send the readers waiting on FIFOs back for the lock, where
        # the exit should find some of them.
        while True:
            for worker in workers:
                signal.pthread_kill(worker.ident, signal.SIGURG)

    if call == "imread fifo":
        signal.signal(signal.SIGURG, lambda *_: None)
        threading.Thread(target=interrupt_forever, daemon=True).start()
    time.sleep(delay)
""")

CALLS = ["imread name", "imread fifo", "imread file object", "frombuffer", "read_header name",
         "imwrite name", "imwrite file object"]
# From the first calls to well into the steady state.
DELAYS = [0, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2]
# About 600 kB of mixed widths: a thread spends most of its time reading,
# decoding or encoding, not starting calls.
IMAGE = np.cumsum(np.random.default_rng(13).integers(-300, 300, (512, 512)), axis=1).astype(np.int32)


@pytest.mark.parametrize("call", CALLS)
def test_exit_with_calls_in_flight_is_clean(call, tmp_path):
    image = tmp_path / "image.qev"
    image.write_bytes(encode(IMAGE))

    def run(k):
        workdir = tmp_path / f"run-{k}"
        workdir.mkdir()
        return subprocess.run([sys.executable, "-c", SCRIPT, call, "4", str(DELAYS[k]), str(image),
                               str(workdir)], capture_output=True, text=True, timeout=120, cwd=workdir)

    with ThreadPoolExecutor(max_workers=4) as pool:
        runs = list(pool.map(run, range(len(DELAYS))))
    failures = [(delay, done.returncode, done.stderr[-2000:])
                for delay, done in zip(DELAYS, runs) if done.returncode != 0 or done.stderr]
    assert not failures, failures
