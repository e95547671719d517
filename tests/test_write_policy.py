"""How qevio.imwrite and the command write files by name and to file objects:
the rule of qev::write_file seen from Python (mode, owner and group kept,
long names, what a writer that is killed leaves), signals while a FIFO's
reader stalls, and file objects that take less than they are given."""

from __future__ import annotations

import contextlib
import io
import os
import pathlib
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import warnings
from collections.abc import Callable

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

# Says "writing" as each write begins, the moment the killer waits for.
KILLED_WRITER = textwrap.dedent("""
    import sys
    import numpy as np, qevio
    image = np.random.default_rng(3).integers(-2**31, 2**31 - 1, (1500, 1500)).astype(np.int32)
    for _ in range(1000):
        print("writing", flush=True)
        qevio.imwrite(sys.argv[1], image)
""")


def wait_for_writes(child: subprocess.Popen[bytes], count: int) -> None:
    """Returns when the child has begun its count-th write."""
    for _ in range(count):
        assert child.stdout is not None and child.stdout.readline() == b"writing\n"


def _temporaries(folder: pathlib.Path) -> list[str]:
    return [name for name in os.listdir(folder) if name.startswith(".qev-")]


def _locked_temporaries(folder: pathlib.Path) -> list[str]:
    """The temporaries whose open-file lock /proc/locks shows."""
    locked = set(re.findall(r" [0-9a-f]+:[0-9a-f]+:(\d+) ", pathlib.Path("/proc/locks").read_text()))
    names = []
    for name in _temporaries(folder):
        try:
            if str(os.stat(folder / name).st_ino) in locked:
                names.append(name)
        except FileNotFoundError:
            pass
    return names


def _settled_listing(folder: pathlib.Path) -> list[str]:
    """The folder's names once FUSE has let go of the .fuse_hidden* name it
    gives a removed file that is still open, until that file's last close
    reaches the filesystem, which happens after close() returns (bounded)."""
    for _ in range(500):
        names = sorted(os.listdir(folder))
        if not any(name.startswith(".fuse_hidden") for name in names):
            break
        time.sleep(0.01)
    return names


def _stop_when(child: subprocess.Popen[bytes], ready: Callable[[], bool]) -> None:
    """Stops child at a moment when ready() holds, trying for a while."""
    for _ in range(1000):
        child.send_signal(signal.SIGSTOP)
        os.waitpid(child.pid, os.WUNTRACED)
        if ready():
            return
        child.send_signal(signal.SIGCONT)
        time.sleep(0.001)


@pytest.mark.stress
def test_a_writer_killed_mid_write_leaves_nothing_beside_its_file(tmp_path):
    if not _unnamed_files_allowed(tmp_path):
        pytest.skip("no unnamed files here (filesystem or platform layer): a killed writer leaves its temporary")
    target = tmp_path / "out.qev"
    target.write_bytes(encode(SMALL))
    moments = random.Random(5)
    for _ in range(8):
        child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(target)], stdout=subprocess.PIPE)
        try:
            # Inside one of its first writes of the ~9 MB file, at a varied point of it.
            wait_for_writes(child, moments.randint(1, 3))
            time.sleep(moments.uniform(0, 0.03))
            # Killed while stopped, and never in the moment between the link of
            # a whole new file to a temporary name and its rename over the old
            # one, the one moment in which a killed writer leaves that name.
            _stop_when(child, lambda: not _temporaries(tmp_path))
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        assert os.listdir(tmp_path) == ["out.qev"]
        # The old file or a whole new one, never a part.
        assert qevio.imread(target).shape in {SMALL.shape, (1500, 1500)}


@pytest.fixture
def folder_without_unnamed_files(tmp_path):
    """A FUSE mount (bindfs) of a folder of tmp_path, as NFS and SMB mounts
    refuse unnamed files, unmounted afterwards."""
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse") or shutil.which("bindfs") is None:
        pytest.skip("needs root, /dev/fuse and bindfs")
    (tmp_path / "backing").mkdir()
    mounted = tmp_path / "mounted"
    mounted.mkdir()
    if subprocess.run(["bindfs", tmp_path / "backing", mounted], capture_output=True).returncode != 0:
        pytest.skip("bindfs could not mount a folder here")
    try:
        if _unnamed_files_allowed(mounted):
            pytest.skip("this FUSE mount takes unnamed files")
        yield mounted
    finally:
        subprocess.run(["fusermount", "-u", mounted], capture_output=True)


@pytest.mark.stress
def test_a_killed_writers_named_temporary_goes_at_the_next_write_into_its_folder(folder_without_unnamed_files):
    folder = folder_without_unnamed_files
    target = folder / "out.qev"
    target.write_bytes(encode(SMALL))
    moments = random.Random(6)
    for _ in range(4):
        child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(target)], stdout=subprocess.PIPE)
        try:
            wait_for_writes(child, moments.randint(1, 3))
            time.sleep(moments.uniform(0, 0.03))
            # Stopped mid-write, its temporary there and locked (not in the
            # moment between its creation and its lock, in which another
            # write may take it, as the writer then finds and takes another).
            _stop_when(child, lambda: bool(_locked_temporaries(folder)))
            left = _temporaries(folder)
            assert len(left) == 1
            # A writer still running keeps its file, stopped as it is.
            qevio.imwrite(folder / "beside.qev", SMALL)
            assert _temporaries(folder) == left
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        assert _temporaries(folder) == left
        qevio.imwrite(folder / "beside.qev", SMALL)
        assert _settled_listing(folder) == ["beside.qev", "out.qev"]
        assert qevio.imread(target).shape in {SMALL.shape, (1500, 1500)}


DAEMONS_AT_EXIT = textwrap.dedent("""
    import os, sys, threading, time
    import numpy as np, qevio
    # Large enough that replacing a file takes a while (freeing the old one's blocks).
    image = np.random.default_rng(3).integers(-2**31, 2**31 - 1, (2500, 2500)).astype(np.int32)
    replacing = [threading.Event() for _ in range(4)]
    def keep_writing(name, replacing):
        for _ in range(1000):
            qevio.imwrite(os.path.join(sys.argv[1], name), image)
            replacing.set()  # every write from here on replaces a file
    for k in range(4):
        threading.Thread(target=keep_writing, args=(f"{k}.qev", replacing[k]), daemon=True).start()
    for event in replacing:
        event.wait(60)
    # The exit's moment within the writes under way.
    time.sleep(float(sys.argv[2]))
""")


@pytest.mark.stress
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="sanitizers misreport threads ended by a forced unwind (see test_exit.py)",
)
def test_daemon_threads_writing_at_exit_leave_nothing_beside_their_files(tmp_path):
    if not _unnamed_files_allowed(tmp_path):
        pytest.skip("no unnamed files here (filesystem or platform layer): an ended writer leaves its temporary")
    for run, delay in enumerate([0, 0.02, 0.05, 0.1]):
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


# --- writer targets ----------------------------------------------------------------------------
# Each thing imwrite may be handed to write into, with what must then be
# there: arranged, written and checked by one function of the table below.

NOBODY = 65534
SHOWS_WRITTEN = textwrap.dedent("""
    import sys
    import numpy as np, qevio
    qevio.imwrite(sys.argv[1], np.load(sys.argv[2]))
""")


def _read_all(fd: int) -> bytes:
    got = bytearray()
    while piece := os.read(fd, 1 << 16):
        got += piece
    return bytes(got)


def _through_pipe(name_of_descriptor):
    def case(tmp_path):
        # Larger than a pipe holds: written as it is read.
        read_end, write_end = os.pipe()
        got: dict[str, bytes] = {}
        reader = threading.Thread(target=lambda: got.update(data=_read_all(read_end)))
        reader.start()
        try:
            with hang_guard():
                qevio.imwrite(name_of_descriptor(write_end), LARGE)
        finally:
            os.close(write_end)
            reader.join(60)
            os.close(read_end)
        assert got["data"] == encode(LARGE)
        assert os.listdir(tmp_path) == []

    return case


def _deleted_open_file(tmp_path):
    path = tmp_path / "gone.qev"
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        os.unlink(path)
        os.write(fd, b"older and longer" * 10000)
        qevio.imwrite(f"/dev/fd/{fd}", SMALL)
        assert os.pread(fd, 1 << 20, 0) == encode(SMALL)
    finally:
        os.close(fd)
    assert os.listdir(tmp_path) == []


@contextlib.contextmanager
def _shared_folder():
    """A folder that another user reaches (pytest's own are the runner's
    alone), removed afterwards."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="qev-shared-"))
    try:
        yield folder
    finally:
        folder.chmod(0o700)
        shutil.rmtree(folder)


def _run_writer(target: pathlib.Path, image: np.ndarray, *prefix: str):
    """imwrite in a child process run through the command prefix."""
    handle, name = tempfile.mkstemp(".npy")
    with open(handle, "wb") as f:
        np.save(f, image)
    try:
        done = subprocess.run(
            [*prefix, sys.executable, "-c", SHOWS_WRITTEN, str(target), name],
            capture_output=True,
            text=True,
            timeout=120,
        )
    finally:
        os.unlink(name)
    assert done.returncode == 0, done.stderr


def _write_as(user: int, target: pathlib.Path, image: np.ndarray):
    """imwrite in a forked child that has given up root for user; what it
    raises comes back as its text."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process
        pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.setgroups([])
            os.setresgid(user, user, user)
            os.setresuid(user, user, user)
            qevio.imwrite(target, image, threads=1)
        except BaseException as e:
            os.write(write_end, repr(e).encode())
            status = 1
        os._exit(status)
    os.close(write_end)
    with open(read_end, "rb") as f:
        raised = f.read().decode()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0 and not raised, raised


def _as_nobody_into(folder_mode: int, folder_owner: int, file_owner: int, file_mode: int):
    """A file that another user writes but may not replace: imwrite writes it
    in place, as open() would let it."""

    def case(tmp_path):
        if os.geteuid() != 0:
            pytest.skip("needs root to write as another user")
        with _shared_folder() as folder:
            target = folder / "kept.qev"
            target.write_bytes(b"older and longer" * 10000)
            os.chown(target, file_owner, file_owner)
            target.chmod(file_mode)
            inode = target.stat().st_ino
            os.chown(folder, folder_owner, folder_owner)
            folder.chmod(folder_mode)
            _write_as(NOBODY, target, SMALL)
            assert target.read_bytes() == encode(SMALL)
            status = target.stat()
            assert (status.st_ino, status.st_uid, oct(status.st_mode & 0o7777)) == (inode, file_owner, oct(file_mode))
            assert os.listdir(folder) == ["kept.qev"]

    return case


def _bind_mounted_file(tmp_path):
    # As containers mount single files: rename() over a mount point is
    # refused (EBUSY), its own folder being writable.
    if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs a mount namespace of its own (root, unshare)")
    source = tmp_path / "host.qev"
    source.write_bytes(b"older and longer" * 10000)
    (tmp_path / "container").mkdir()
    target = tmp_path / "container/mounted.qev"
    target.write_bytes(b"")
    _run_writer(
        target,
        SMALL,
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        f'mount --bind "{source}" "{target}" && exec "$0" "$@"',
    )
    assert source.read_bytes() == encode(SMALL)
    assert os.listdir(tmp_path / "container") == ["mounted.qev"]


class TakesHalf(io.RawIOBase):
    """A raw file that takes half of each write and says so in the type given."""

    def __init__(self, count_type) -> None:
        self.taken = bytearray()
        self.count_type = count_type

    def writable(self) -> bool:
        return True

    def write(self, data):  # type: ignore[override]
        n = max(1, len(data) // 2)
        self.taken += bytes(data[:n])
        return self.count_type(n)


def _count_as(count_type, refused: bool):
    def case(tmp_path):
        sink = TakesHalf(count_type)
        if refused:
            with pytest.raises(TypeError, match=rf"^write\(\) returned {count_type.__name__}, not int$"):
                qevio.imwrite(sink, SMALL)
        else:
            qevio.imwrite(sink, SMALL)
            assert bytes(sink.taken) == encode(SMALL)

    return case


WIDE_WRITER = textwrap.dedent("""
    import resource, sys
    import numpy as np, qevio
    image = np.full((1, 2**25), 7, np.uint8)
    image[0, ::3] = 200
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    qevio.imwrite(sys.argv[1], image)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    if sys.argv[1] != "/dev/null":
        assert np.array_equal(qevio.imread(sys.argv[1]), image)
""")


def _one_wide_row(tmp_path):
    # Every pixel of a single row is stored whole, 4 bytes each: 128 MiB of
    # file from 32 MiB of uint8, which must pass through bounded pieces.
    for target in (tmp_path / "wide.qev", "/dev/null"):
        done = subprocess.run(
            [sys.executable, "-c", WIDE_WRITER, str(target)], capture_output=True, text=True, timeout=120
        )
        assert done.returncode == 0, done.stderr
        assert int(done.stdout) < 32, f"{target}: {done.stdout.strip()} MiB more at the peak"


def _unaligned_view(tmp_path):
    memory = bytearray(SMALL.nbytes + 1)
    image = np.frombuffer(memory, dtype=np.int32, offset=1).reshape(SMALL.shape)
    image[...] = SMALL
    assert not image.flags.aligned
    qevio.imwrite(tmp_path / "unaligned.qev", image)
    assert (tmp_path / "unaligned.qev").read_bytes() == encode(SMALL)


WRITER_TARGETS = {
    "pipe as /dev/fd/N": _through_pipe(lambda fd: f"/dev/fd/{fd}"),
    "pipe as /proc/self/fd/N": _through_pipe(lambda fd: f"/proc/self/fd/{fd}"),
    "deleted open file as /dev/fd/N": _deleted_open_file,
    # The sticky bit forbids replacing another user's file (EPERM)...
    "another user's file in a sticky folder": _as_nobody_into(0o1777, 0, 1234, 0o666),
    # ... and a folder without write permission any file in it (EACCES).
    "own file in a read-only folder": _as_nobody_into(0o555, NOBODY, NOBODY, 0o644),
    "bind-mounted single file": _bind_mounted_file,
    "raw file counting in np.int64": _count_as(np.int64, refused=False),
    "raw file counting in float": _count_as(float, refused=True),
    "1 x 2**25 image": _one_wide_row,
    "unaligned int32 view": _unaligned_view,
}


@pytest.mark.parametrize("case", WRITER_TARGETS.values(), ids=WRITER_TARGETS)
def test_each_writer_target_gets_the_whole_file(case, tmp_path):
    case(tmp_path)
