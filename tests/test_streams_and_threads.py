"""Inputs whose size is unknown until they end (FIFOs, pipes, devices) give
what the same bytes in a regular file give; in both modules, calls from many
threads give what the same calls made one after another give, and signals
that arrive while a call waits run their handlers."""

from __future__ import annotations

import hashlib
import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import libqev
from conftest import hang_guard, read_through_fifo
from qevfile import encode
from test_qevio import Trickle

rng = np.random.default_rng(11)
SMALL = rng.integers(-(2**31), 2**31, (9, 7)).astype(np.int32)
# Differences of about 600 KiB: several of the reader's 256 KiB blocks.
LARGE = rng.integers(-(2**31), 2**31, (400, 400)).astype(np.int32)


def read_through_proc_fd(data: bytes):
    """Reads an anonymous pipe by its /proc/self/fd name, fed by a thread."""
    read_end, write_end = os.pipe()

    def feed():
        try:
            with open(write_end, "wb") as pipe:
                pipe.write(data)
        except BrokenPipeError:
            pass  # the reader stops after the last difference

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    try:
        with hang_guard():
            return libqev.qevreader(f"/proc/self/fd/{read_end}")
    finally:
        os.close(read_end)
        writer.join(timeout=30)


def read_through_stdin(data: bytes):
    """Reads /dev/stdin of a child process whose standard input is a pipe,
    and gives back the header and a digest of the pixels."""
    script = (
        "import hashlib, sys, libqev; h, p = libqev.qevreader('/dev/stdin'); "
        "print(list(h.items()), hashlib.sha256(p.tobytes()).hexdigest(), p.shape)"
    )
    done = subprocess.run([sys.executable, "-c", script], input=data, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode().strip()


def summary(result):
    header, pixels = result
    return f"{list(header.items())} {hashlib.sha256(pixels.tobytes()).hexdigest()} {pixels.shape}"


STREAMS = {
    "fifo, 1-byte writes": lambda data, tmp_path: summary(read_through_fifo(data, tmp_path, 1)),
    "fifo, 4093-byte writes": lambda data, tmp_path: summary(read_through_fifo(data, tmp_path, 4093)),
    "/proc/self/fd pipe": lambda data, tmp_path: summary(read_through_proc_fd(data)),
    "/dev/stdin pipe": lambda data, tmp_path: read_through_stdin(data),
}
# A million 1-byte writes would only slow the suite down.
STREAM_CASES = [
    pytest.param(read, image, id=f"{name}-{size}")
    for name, read in STREAMS.items()
    for size, image in (("small", SMALL), ("large", LARGE))
    if not (name == "fifo, 1-byte writes" and size == "large")
]


@pytest.mark.parametrize("read, image", STREAM_CASES)
def test_streams_read_like_regular_files(read, image, kernel, write_file, tmp_path):
    data = encode(image, trailing=b"\xff" * 100)
    expected = summary(libqev.qevreader(write_file(data)))
    assert read(data, tmp_path) == expected


def test_stream_is_not_read_past_the_last_difference(tmp_path):
    # The writer keeps its end open after the image and more: a reader that
    # waited for the end of the input would hang until the writer gave up.
    path = tmp_path / "held-open.fifo"
    os.mkfifo(path)
    data = encode(LARGE, trailing=bytes(1000))
    returned = threading.Event()
    gave_up = []

    def feed():
        with open(path, "wb", buffering=0) as pipe:
            pipe.write(data)
            gave_up.append(not returned.wait(timeout=60))

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    with hang_guard():
        _, pixels = libqev.qevreader(str(path))
    returned.set()
    writer.join(timeout=60)
    assert gave_up == [False]
    np.testing.assert_array_equal(pixels.reshape(LARGE.shape), LARGE)


@pytest.mark.parametrize(
    "device, error, message",
    [
        ("/dev/null", EOFError, "^file ends at byte 0, inside the header"),
        ("/dev/zero", ValueError, "0 x 0"),
    ],
)
def test_character_devices_are_read_as_streams(device, error, message):
    with pytest.raises(error, match=message):
        libqev.qevreader(device)


def outcome(result) -> str:
    """What a call returned, short enough to compare many of."""
    if isinstance(result, tuple):
        return summary(result)
    if isinstance(result, np.ndarray):
        return f"{hashlib.sha256(result.tobytes()).hexdigest()} {result.shape}"
    return repr(result)


@pytest.mark.parametrize(
    "binding, source",
    [
        ("libqev.qevreader", "name"),
        ("qevio.imread", "name"),
        ("qevio.read_header", "name"),
        # Each read from a file object takes the lock back for every readinto.
        ("qevio.imread", "file object"),
        ("qevio.read_header", "file object"),
    ],
    indirect=["binding"],
)
@pytest.mark.stress
def test_threads_give_the_results_of_serial_calls(binding, source, write_file):
    gen = np.random.default_rng(5)
    files = []
    for k in range(48):
        height, width = gen.integers(1, 120, 2)
        image = np.cumsum(gen.integers(-(4 ** (k % 16)), 4 ** (k % 16), (height, width)), axis=1).astype(np.int32)
        data = encode(image, min_code=k % 3)
        if k % 8 == 7:
            data = data[: len(data) // 2]  # some calls fail, and must fail alike
        files.append(write_file(data) if source == "name" else data)

    def read(file):
        try:
            return outcome(binding(file if source == "name" else Trickle(file, 4096)))
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    serial = [read(f) for f in files]
    with ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            assert list(pool.map(read, files)) == serial


def test_signal_handlers_run_while_a_reader_waits_on_a_fifo(binding, tmp_path):
    # Ctrl-C must reach a reader stuck on a FIFO nobody writes to: as in
    # Python's own open() and read(), a signal that interrupts the wait runs
    # its handler at once (which raises KeyboardInterrupt by default), and the
    # wait goes on only if the handler returns.
    path = tmp_path / "no-writer-yet.fifo"
    os.mkfifo(path)
    script = textwrap.dedent(f"""
        import signal, sys, {binding.module}
        signal.signal(signal.SIGINT, lambda *_: print("handler ran", flush=True))
        print("ready", flush=True)
        try:
            {binding.call}(sys.argv[1])
        except Exception as e:
            print(type(e).__name__, flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script, str(path)], stdout=subprocess.PIPE)
    lines = []

    def next_line(timeout):
        ready, _, _ = select.select([child.stdout], [], [], timeout)
        if ready:
            lines.append(child.stdout.readline().decode().strip())

    try:
        next_line(60)
        assert lines == ["ready"]
        # Signal only once the child waits inside openat(), so that the signal
        # interrupts the system call rather than landing before it.
        syscall = pathlib.Path(f"/proc/{child.pid}/syscall")
        while child.poll() is None and syscall.read_text().split()[0] != "257":
            select.select([], [], [], 0.01)
        assert child.poll() is None
        child.send_signal(signal.SIGINT)
        next_line(5)  # a handler that never runs must not hang the test
        before_any_writer = list(lines)
        with open(path, "wb"):
            pass  # the child's open returns and its read finds the end at once
        lines += [line.decode().strip() for line in child.stdout]
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    assert before_any_writer == ["ready", "handler ran"]
    assert lines == ["ready", "handler ran", "EOFError"]


@pytest.mark.parametrize("wait, syscall", [("open", "257"), ("read", "0")])
def test_an_exception_from_a_signal_handler_ends_the_call(wait, syscall, binding, tmp_path):
    # The handler runs with the lock taken back for it in the middle of the
    # read; what it raises leaves the call, and the call leaves no descriptor.
    path = tmp_path / "interrupted.fifo"
    os.mkfifo(path)
    script = textwrap.dedent(f"""
        import os, signal, sys, {binding.module}
        def stop(*_):
            raise RuntimeError("stopped by the handler")
        signal.signal(signal.SIGUSR1, stop)
        before = sorted(os.listdir("/proc/self/fd"))
        print("ready", flush=True)
        try:
            {binding.call}(sys.argv[1])
        except RuntimeError as e:
            print(type(e).__name__, e, sorted(os.listdir("/proc/self/fd")) == before, flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script, str(path)], stdout=subprocess.PIPE)
    writer = None
    try:
        assert child.stdout.readline() == b"ready\n"
        if wait == "read":
            # A writer that never writes: the child's open returns, its read waits.
            writer = os.open(path, os.O_WRONLY)
        state = pathlib.Path(f"/proc/{child.pid}/syscall")
        with hang_guard():
            while child.poll() is None and state.read_text().split()[0] != syscall:
                select.select([], [], [], 0.01)
        child.send_signal(signal.SIGUSR1)
        out, _ = child.communicate(timeout=60)
    finally:
        if writer is not None:
            os.close(writer)
        child.kill()
        child.wait()
        child.stdout.close()
    assert out.decode().strip() == "RuntimeError stopped by the handler True"


def test_a_handler_that_raises_in_this_process_ends_the_wait(binding, tmp_path):
    # As with open(): a handler that raises ends the wait for a writer.
    path = tmp_path / "nobody-writes.fifo"
    os.mkfifo(path)

    class Alarm(Exception):
        pass

    def ring(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, ring)
    # Repeated, in case the first lands before the open that it should interrupt.
    signal.setitimer(signal.ITIMER_REAL, 0.2, 0.2)
    try:
        with hang_guard(), pytest.raises(Alarm):
            binding(str(path))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
