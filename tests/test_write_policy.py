"""How qevio.imwrite and the command write files by name and to file objects:
the rule of qev::write_file seen from Python (mode, owner and group kept,
long names, what a writer that is killed leaves), signals while a FIFO's
reader stalls, and file objects that take less than they are given."""

from __future__ import annotations

import io
import os
import pathlib
import random
import select
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import qevio
from conftest import PLATFORM, hang_guard
from qevfile import encode

SMALL = np.arange(48 * 64, dtype=np.int32).reshape(48, 64) * 37
# About a megabyte once encoded: more than a pipe holds.
LARGE = np.random.default_rng(7).integers(-(2**31), 2**31 - 1, (512, 512)).astype(np.int32)


def _unnamed_files_allowed(folder: pathlib.Path) -> bool:
    if PLATFORM != "linux":
        return False
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


# --- file objects ----------------------------------------------------------------------------


def _drain(fd: int) -> bytes:
    os.set_blocking(fd, False)
    got = bytearray()
    while True:
        try:
            piece = os.read(fd, 1 << 16)
        except BlockingIOError:
            return bytes(got)
        if not piece:
            return bytes(got)
        got += piece


class TakesSomeThenNothing(io.RawIOBase):
    """A raw file in non-blocking mode: takes up to 1000 bytes a call until it
    holds 5000, then has no room (None)."""

    def __init__(self) -> None:
        self.taken = bytearray()

    def writable(self) -> bool:
        return True

    def write(self, data) -> int | None:  # type: ignore[override]
        room = min(len(data), 1000, 5000 - len(self.taken))
        if room == 0:
            return None
        self.taken += bytes(data[:room])
        return room


def test_a_raw_file_that_takes_nothing_more_ends_the_write_with_blocking_io_error():
    expected = encode(LARGE)
    # An unbuffered file on a non-blocking pipe: the pipe takes what it holds.
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        with open(write_end, "wb", buffering=0) as raw, pytest.raises(BlockingIOError) as raised:
            qevio.imwrite(raw, LARGE)
        received = _drain(read_end)
    finally:
        os.close(read_end)
    assert 0 < len(received) < len(expected) and expected.startswith(received)
    assert raised.value.characters_written == len(received)
    assert raised.value.errno == 11  # EAGAIN, as io.BufferedWriter says it

    # Short writes first, then nothing.
    sink = TakesSomeThenNothing()
    with pytest.raises(BlockingIOError) as raised:
        qevio.imwrite(sink, LARGE)
    assert raised.value.characters_written == 5000 and bytes(sink.taken) == expected[:5000]


def test_a_buffered_file_on_a_non_blocking_pipe_raises_its_own_blocking_io_error():
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        with pytest.raises(BlockingIOError):
            with open(write_end, "wb") as buffered:
                qevio.imwrite(buffered, LARGE)
    finally:
        os.close(read_end)


# --- signals -----------------------------------------------------------------------------------

SIGNALLED_WRITER = textwrap.dedent("""
    import signal, sys
    import numpy as np, qevio
    def alarm(*_):
        raise TimeoutError("the alarm rang")
    signal.signal(signal.SIGALRM, alarm)
    image = np.random.default_rng(7).integers(-2**31, 2**31 - 1, (512, 512)).astype(np.int32)
    print("ready", flush=True)
    try:
        qevio.imwrite(sys.argv[1], image)
    except (KeyboardInterrupt, TimeoutError) as e:
        print(type(e).__name__, flush=True)
""")

SYSCALLS = {"open": "257", "write": "1"}


@pytest.mark.parametrize(
    "sent, raised", [(signal.SIGINT, "KeyboardInterrupt"), (signal.SIGALRM, "TimeoutError")], ids=["SIGINT", "SIGALRM"]
)
@pytest.mark.parametrize("wait", SYSCALLS)
def test_a_signal_ends_a_write_to_a_fifo_whose_reader_stalls(wait, sent, raised, tmp_path):
    # Waiting for a reader to open the FIFO, or for one that has opened it
    # but reads nothing to make room: Ctrl-C and alarms end the write at
    # once, as they end Python's own open() and write().
    path = tmp_path / "stalled.fifo"
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if wait == "write" else None
    child = subprocess.Popen([sys.executable, "-c", SIGNALLED_WRITER, str(path)], stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"ready\n"
        state = pathlib.Path(f"/proc/{child.pid}/syscall")
        with hang_guard():
            while child.poll() is None and state.read_text().split()[0] != SYSCALLS[wait]:
                select.select([], [], [], 0.01)
        child.send_signal(sent)
        ready, _, _ = select.select([child.stdout], [], [], 20)
        answer = child.stdout.readline().decode().strip() if ready else "still waiting after 20 s"
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
        if reader is not None:
            os.close(reader)
    assert answer == raised


# --- names ---------------------------------------------------------------------------------


@pytest.fixture
def umask_022():
    saved = os.umask(0o022)
    yield
    os.umask(saved)


ROOT = os.geteuid() == 0
# (mode, owner, group) of the file replaced; others' owners only where root may give them.
KEPT = [
    (0o600, os.geteuid(), os.getegid()),
    (0o640, 1234 if ROOT else os.geteuid(), 5678 if ROOT else os.getegid()),
    (0o604, os.geteuid(), os.getegid()),
]


@pytest.mark.parametrize("mode, uid, gid", KEPT, ids=[oct(m) for m, _, _ in KEPT])
@pytest.mark.parametrize("writer", ["imwrite", "command"])
def test_a_replaced_file_keeps_its_mode_owner_and_group(writer, mode, uid, gid, tmp_path, umask_022):
    path = tmp_path / ("private.qev" if writer == "imwrite" else "private.npy")
    path.write_bytes(b"old")
    os.chown(path, uid, gid)
    path.chmod(mode)
    if writer == "imwrite":
        qevio.imwrite(path, SMALL)
        assert path.read_bytes() == encode(SMALL)
    else:
        qevio.imwrite(tmp_path / "in.qev", SMALL)
        done = subprocess.run(
            [sys.executable, "-m", "qevio", "convert", "-q", "in.qev", "-o", path.name],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert done.returncode == 0, done.stderr
        np.testing.assert_array_equal(np.load(path), SMALL)
    status = path.stat()
    assert (oct(status.st_mode & 0o7777), status.st_uid, status.st_gid) == (oct(mode), uid, gid)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        {"in.qev", path.name} if writer == "command" else {path.name}
    )


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_a_new_file_gets_the_mode_open_gives_it(umask, tmp_path):
    saved = os.umask(umask)
    try:
        qevio.imwrite(tmp_path / "new.qev", SMALL)
        with open(tmp_path / "by_open", "wb"):
            pass
    finally:
        os.umask(saved)
    assert oct((tmp_path / "new.qev").stat().st_mode & 0o7777) == oct((tmp_path / "by_open").stat().st_mode & 0o7777)


@pytest.mark.parametrize("length", [251, 252, 253, 254, 255])
def test_names_up_to_the_longest_a_folder_holds_are_written_and_replaced(length, tmp_path):
    name = "n" * (length - 4) + ".qev"
    for image in (SMALL, SMALL[::2]):
        qevio.imwrite(tmp_path / name, image)
        assert (tmp_path / name).read_bytes() == encode(np.ascontiguousarray(image))
    assert os.listdir(tmp_path) == [name]


# --- nothing left behind ----------------------------------------------------------------------

KILLED_WRITER = textwrap.dedent("""
    import sys
    import numpy as np, qevio
    image = np.random.default_rng(3).integers(-2**31, 2**31 - 1, (1500, 1500)).astype(np.int32)
    print("ready", flush=True)
    for _ in range(1000):
        qevio.imwrite(sys.argv[1], image)
""")


def test_a_writer_killed_mid_write_leaves_nothing_beside_its_file(tmp_path):
    if not _unnamed_files_allowed(tmp_path):
        pytest.skip("no unnamed files here (filesystem or platform layer): a killed writer leaves its temporary")
    target = tmp_path / "out.qev"
    target.write_bytes(encode(SMALL))
    moments = random.Random(5)
    for _ in range(8):
        child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(target)], stdout=subprocess.PIPE)
        try:
            assert child.stdout.readline() == b"ready\n"
            # Some tenths of a second in: mostly inside a write of the ~9 MB file.
            time.sleep(moments.uniform(0.05, 0.6))
            # Killed while stopped, and never in the moment between the link of
            # a whole new file to a temporary name and its rename over the old
            # one, the one moment in which a killed writer leaves that name.
            for _ in range(1000):
                child.send_signal(signal.SIGSTOP)
                os.waitpid(child.pid, os.WUNTRACED)
                if not any(name.startswith(".qev-") for name in os.listdir(tmp_path)):
                    break
                child.send_signal(signal.SIGCONT)
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        assert os.listdir(tmp_path) == ["out.qev"]
        # The old file or a whole new one, never a part.
        assert qevio.imread(target).shape in {SMALL.shape, (1500, 1500)}


DAEMONS_AT_EXIT = textwrap.dedent("""
    import os, sys, threading, time
    import numpy as np, qevio
    # Large enough that replacing a file takes a while (freeing the old one's blocks).
    image = np.random.default_rng(3).integers(-2**31, 2**31 - 1, (2500, 2500)).astype(np.int32)
    def keep_writing(name):
        for _ in range(1000):
            qevio.imwrite(os.path.join(sys.argv[1], name), image)
    for k in range(4):
        threading.Thread(target=keep_writing, args=(f"{k}.qev",), daemon=True).start()
    time.sleep(float(sys.argv[2]))
""")


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="sanitizers misreport threads ended by a forced unwind (see test_exit.py)",
)
def test_daemon_threads_writing_at_exit_leave_nothing_beside_their_files(tmp_path):
    if not _unnamed_files_allowed(tmp_path):
        pytest.skip("no unnamed files here (filesystem or platform layer): an ended writer leaves its temporary")
    for run, delay in enumerate([0.3, 0.45, 0.6, 0.9]):
        folder = tmp_path / f"run-{run}"
        folder.mkdir()
        done = subprocess.run(
            [sys.executable, "-c", DAEMONS_AT_EXIT, str(folder), str(delay)],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert done.returncode == 0 and not done.stderr, done.stderr
        assert set(os.listdir(folder)) <= {"0.qev", "1.qev", "2.qev", "3.qev"}, os.listdir(folder)
