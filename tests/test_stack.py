"""qevio.imread_stack and qevio.imwrite_stack against the frames read and written one by one."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import qevio
from conftest import feed_fifo
from qevfile import encode

FRAMES, HEIGHT, WIDTH = 7, 9, 13
DTYPES = [np.int32, np.uint16, np.int16, np.uint8]

rng = np.random.default_rng(20)
# Values that fit every output type, with differences of every stored width between them.
RUN = rng.integers(0, 128, (FRAMES, HEIGHT, WIDTH)).astype(np.int32)
RUN[:, ::4, ::3] = 0
RUN[:, 1::5, 2::7] = 127


@pytest.fixture
def run_dir(tmp_path: Path) -> Path:
    """FRAMES files numbered so that their names sort in frame order only as strings
    (frame10 before frame2 would be wrong), and a file that is not an image."""
    folder = tmp_path / "run"
    folder.mkdir()
    for i, frame in enumerate(RUN):
        (folder / f"f{i:02d}.qev").write_bytes(encode(frame))
    (folder / "notes.txt").write_text("not a frame\n")
    return folder


def one_by_one(paths, dtype=np.int32) -> np.ndarray:
    return np.stack([qevio.imread(p, dtype=dtype) for p in paths])


def frame_paths(folder: Path) -> list[Path]:
    return sorted(folder.glob("*.qev"))


@pytest.mark.parametrize("given", ["folder", "Path", "glob", "list"])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda t: np.dtype(t).name)
def test_a_stack_holds_the_frames_read_one_by_one(given, dtype, run_dir, kernel):
    paths = frame_paths(run_dir)
    files = {
        "folder": str(run_dir),
        "Path": run_dir,
        "glob": str(run_dir / "f0*.qev"),
        "list": [str(p) for p in reversed(paths)],
    }[given]
    expected = one_by_one(paths[::-1] if given == "list" else paths, dtype)
    stack = qevio.imread_stack(files, dtype=dtype)
    assert stack.dtype == dtype and stack.shape == (FRAMES, HEIGHT, WIDTH)
    np.testing.assert_array_equal(stack, expected)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("threads", [None, 1, 2, 3, 64])
def test_a_stack_is_read_into_out_on_any_number_of_threads(dtype, threads, run_dir):
    out = np.full((FRAMES, HEIGHT, WIDTH), 99, dtype=dtype)
    assert qevio.imread_stack(run_dir, out=out, threads=threads) is out
    np.testing.assert_array_equal(out, RUN)


def test_large_frames_shared_between_threads_match(tmp_path):
    # Fewer files than threads: each file is decoded on several.
    big = rng.integers(-(2**31), 2**31 - 1, (2, 2048, 1100), dtype=np.int32)
    paths = []
    for i, frame in enumerate(big):
        qevio.imwrite(tmp_path / f"{i}.qev", frame)
        paths.append(tmp_path / f"{i}.qev")
    np.testing.assert_array_equal(qevio.imread_stack(paths, threads=8), big)


@pytest.mark.parametrize("at", [0, 3, FRAMES - 1])
@pytest.mark.parametrize("shape", [(HEIGHT, WIDTH + 1), (HEIGHT + 1, WIDTH), (WIDTH, HEIGHT)])
def test_a_frame_of_another_size_is_named(at, shape, run_dir):
    odd = frame_paths(run_dir)[at]
    odd.write_bytes(encode(rng.integers(0, 9, shape).astype(np.int32)))
    with pytest.raises(ValueError) as raised:
        qevio.imread_stack(run_dir, out=np.zeros((FRAMES, HEIGHT, WIDTH), np.int32))
    assert str(odd) in str(raised.value)
    # Width first, as everywhere: info's lines, the reader's "image size W x H".
    assert f"image is {shape[1]} x {shape[0]} pixels, but the stack holds {WIDTH} x {HEIGHT} images" in str(
        raised.value
    )
    if at != 0:  # the first file sets the size of a new stack
        with pytest.raises(ValueError, match=str(odd)):
            qevio.imread_stack(run_dir)


@pytest.mark.parametrize("given", ["folder", "glob", "list"])
def test_errors_name_a_file_as_it_was_given(given, run_dir, monkeypatch):
    """Relative names stay relative in messages, as the command and imread show them."""
    monkeypatch.chdir(run_dir.parent)
    odd = frame_paths(run_dir)[1]
    relative = f"run/{odd.name}"
    files = {"folder": "run", "glob": "run/f*.qev", "list": [f"run/{p.name}" for p in frame_paths(run_dir)]}[given]
    odd.write_bytes(encode(np.zeros((2, 3), np.int32)))
    with pytest.raises(ValueError, match=rf"^{relative}: image is 3 x 2 pixels"):
        qevio.imread_stack(files, out=np.zeros((FRAMES, HEIGHT, WIDTH), np.int32))
    odd.write_bytes(encode(RUN[1])[:-1])
    with pytest.raises(EOFError) as raised:
        qevio.imread_stack(files)
    assert raised.value.__notes__ == [f"while reading {relative!r}"]


@pytest.mark.parametrize(
    "damage, error",
    [
        (lambda data: data[: len(data) - 3], EOFError),
        (lambda data: data[:20], EOFError),
        (lambda data: data[:12] + (0).to_bytes(4, "little") + data[16:], ValueError),
        (lambda data: b"\x89PNG\r\n\x1a\n" + bytes(40), ValueError),
    ],
    ids=["cut in the pixels", "cut in the header", "width 0", "a PNG"],
)
@pytest.mark.parametrize("threads", [1, None])
def test_a_damaged_frame_fails_the_stack_with_a_note_naming_it(damage, error, threads, run_dir):
    bad = frame_paths(run_dir)[4]
    bad.write_bytes(damage(bad.read_bytes()))
    with pytest.raises(error) as raised:
        qevio.imread_stack(run_dir, threads=threads)
    assert any(str(bad) in note for note in raised.value.__notes__)


def test_the_first_damaged_frame_in_file_order_is_reported(run_dir):
    paths = frame_paths(run_dir)
    for path in paths[2:]:
        path.write_bytes(path.read_bytes()[:-1])
    with pytest.raises(EOFError) as raised:
        qevio.imread_stack(run_dir, threads=4)
    assert any(str(paths[2]) in note for note in raised.value.__notes__)


def test_a_pixel_outside_the_dtype_names_its_file(run_dir):
    loud = frame_paths(run_dir)[5]
    frame = RUN[5].copy()
    frame[2, 3] = 300
    loud.write_bytes(encode(frame))
    with pytest.raises(OverflowError, match="outside the range of uint8") as raised:
        qevio.imread_stack(run_dir, dtype=np.uint8)
    assert str(loud) in str(raised.value) + "".join(getattr(raised.value, "__notes__", ()))


def test_a_missing_file_in_a_list_is_the_oserror_of_open(run_dir):
    paths = [*frame_paths(run_dir), run_dir / "missing.qev"]
    with pytest.raises(FileNotFoundError) as raised:
        qevio.imread_stack(paths)
    assert raised.value.filename == str(run_dir / "missing.qev")


@pytest.mark.parametrize(
    "out, dtype, error, message",
    [
        (np.zeros((FRAMES - 1, HEIGHT, WIDTH), np.int32), None, ValueError, "holds 6 frames, but there are 7 files"),
        (np.zeros((FRAMES, HEIGHT * WIDTH), np.int32), None, ValueError, "must have 3 dimensions, not 2"),
        (np.zeros((FRAMES, HEIGHT, WIDTH), np.int64), None, TypeError, "must have dtype"),
        (np.zeros((FRAMES, HEIGHT, WIDTH), np.int32), np.uint16, TypeError, "but dtype uint16 was asked for"),
        (np.zeros((FRAMES, WIDTH, HEIGHT), np.int32).transpose(0, 2, 1), None, ValueError, "C-contiguous"),
        ([[[0]]], None, TypeError, "numpy.ndarray"),
    ],
    ids=["frames", "dimensions", "dtype", "dtype and out", "layout", "list"],
)
def test_unsuitable_out_is_refused_before_any_file_is_read(out, dtype, error, message, run_dir):
    snapshot = np.copy(out) if isinstance(out, np.ndarray) else None
    with pytest.raises(error, match=message):
        qevio.imread_stack(run_dir, out=out, dtype=dtype)
    if snapshot is not None:
        np.testing.assert_array_equal(out, snapshot)


@pytest.mark.parametrize("files", ["empty", "nothing-*.qev", []], ids=["empty folder", "no match", "empty list"])
def test_nothing_to_read_is_file_not_found(files, tmp_path, monkeypatch):
    (tmp_path / "empty").mkdir()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        qevio.imread_stack(files)


# --- imwrite_stack -------------------------------------------------------------

INTEGER_TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64]
FIELDS = [{}, {"version": 7, "bits_per_pixel": 12, "bytes_per_pixel": 2, "compressed": 0, "prefix": b"RUN00042"}]


@pytest.mark.parametrize("dtype", INTEGER_TYPES, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("fields", FIELDS, ids=["defaults", "fields"])
def test_each_frame_is_written_as_imwrite_writes_it(dtype, fields, tmp_path):
    stack = RUN[:, ::-1].astype(dtype)  # not C-contiguous
    names = qevio.imwrite_stack(tmp_path / "out", stack, **fields)
    assert names == [str(tmp_path / "out" / f"frame{i:05d}.qev") for i in range(FRAMES)]
    for i, name in enumerate(names):
        qevio.imwrite(tmp_path / "one.qev", stack[i], **fields)
        assert Path(name).read_bytes() == (tmp_path / "one.qev").read_bytes()
    np.testing.assert_array_equal(qevio.imread_stack(tmp_path / "out"), stack)


def test_names_follow_a_pattern(tmp_path):
    names = qevio.imwrite_stack(tmp_path, RUN[:3], pattern="t{:03d}.qev", threads=1)
    assert [Path(n).name for n in names] == ["t000.qev", "t001.qev", "t002.qev"]


@pytest.mark.parametrize(
    "stack, kwargs, error, message",
    [
        (RUN.astype(np.float32), {}, TypeError, "stack must hold integers"),
        (RUN[0], {}, ValueError, "3 dimensions"),
        (RUN[:0], {}, ValueError, "has no frames"),
        (RUN[:, :0], {}, ValueError, "empty"),
        (
            np.concatenate([RUN, np.full((1, HEIGHT, WIDTH), 2**31)]).astype(np.uint32),
            {},
            ValueError,
            "do not fit int32",
        ),
        (RUN, {"version": 2**31}, ValueError, "version"),
        (RUN, {"prefix": b"short"}, ValueError, "prefix must be 8 bytes"),
        (RUN, {"colour": 1}, TypeError, "colour"),
        (RUN, {"pattern": "same.qev"}, ValueError, "the same name"),
    ],
    ids=[
        "float",
        "2-D",
        "no frames",
        "empty frames",
        "last frame outside int32",
        "field",
        "prefix",
        "unknown field",
        "pattern",
    ],
)
def test_refusals_write_nothing(stack, kwargs, error, message, tmp_path):
    with pytest.raises(error, match=message):
        qevio.imwrite_stack(tmp_path / "out", stack, **kwargs)
    assert not (tmp_path / "out").exists()


def test_a_frame_that_cannot_be_written_is_named(tmp_path):
    (tmp_path / "frame00003.qev").mkdir()  # a folder in the place of one frame
    with pytest.raises(IsADirectoryError) as raised:
        qevio.imwrite_stack(tmp_path, RUN)
    assert raised.value.filename == str(tmp_path / "frame00003.qev")


# ---------------------------------------------------------------------------
# Ctrl-C during a stack: a script in a subprocess reads or writes a stack of FIFOs on two threads, the test
# feeds (or drains) the first two and sends SIGINT while the workers wait on the next two. Pending frames must
# never begin; frames in flight end whole or change nothing; one SIGINT ends the call at once, and the script
# with it, with no traceback from threading's exit. Every wait is bounded.

SECONDS = 60
STACK_FRAMES = 40
STACK = (np.arange(STACK_FRAMES * HEIGHT * WIDTH) % 997).reshape(STACK_FRAMES, HEIGHT, WIDTH).astype(np.int32)

INTERRUPTED_SCRIPT = f"""
import sys, threading
import numpy as np
import qevio

action, folder, then = sys.argv[1:]
shape = {STACK.shape}
stack = (np.arange(np.prod(shape)) % 997).reshape(shape).astype(np.int32)
out = np.full(stack.shape, -1, np.int32)
print("ready", flush=True)
try:
    if action == "read":
        qevio.imread_stack(folder + "/*.qev", out=out, threads=2)
    else:
        qevio.imwrite_stack(folder, stack, threads=2)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    if then == "exit":
        raise
    sys.stdin.readline()  # the test has fed, or opened, what the workers in flight wait on
    for thread in threading.enumerate():
        if thread is not threading.main_thread():
            try:
                thread.join({SECONDS})
            except RuntimeError:
                pass  # a thread whose start the signal interrupted: it ends at once
    np.save(folder + "/out.npy", out)
    print("settled", flush=True)
"""


class Script:
    """A script in a subprocess whose output lines are waited for, each wait bounded."""

    def __init__(self, source: str, *args: str) -> None:
        import queue
        import subprocess
        import sys
        import threading

        self.process = subprocess.Popen(
            [sys.executable, "-c", source, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.lines: queue.Queue[str] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put("")

    def expect(self, line: str) -> None:
        import queue

        try:
            got = self.lines.get(timeout=SECONDS)
        except queue.Empty:
            self.process.kill()
            pytest.fail(f"no {line!r} from the script in {SECONDS} s")
        if got != line:
            self.process.kill()
            pytest.fail(f"{line!r} expected, the script said {got!r}: {self.process.communicate()[1]}")

    def finish(self) -> tuple[int, str]:
        import subprocess

        try:
            _, errors = self.process.communicate(timeout=SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            pytest.fail(f"the script did not end in {SECONDS} s: {self.process.communicate()[1]}")
        return self.process.returncode, errors


def has_reader(path: Path) -> int | None:
    """A descriptor writing to the FIFO at path when a reader has it open; None when none has."""
    import errno
    import os

    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as error:
        if error.errno != errno.ENXIO:
            raise
        return None
    os.set_blocking(fd, True)
    return fd


def drain(path: Path) -> bytes:
    """What a writer puts into the FIFO at path, up to its close (bounded)."""
    import os
    import select
    import time

    deadline = time.monotonic() + SECONDS
    data = b""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        while time.monotonic() < deadline:
            events = poller.poll(100)
            if not events:
                continue
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                if data or events[0][1] & select.POLLHUP:
                    return data
                continue
            data += chunk
    finally:
        os.close(fd)
    pytest.fail(f"{path.name} was not written whole in {SECONDS} s")


@pytest.mark.parametrize("action", ["read", "write"])
@pytest.mark.parametrize("then", ["exit", "settle"])
def test_ctrl_c_cancels_pending_frames_at_once_and_frames_in_flight_end_whole_or_change_nothing(action, then, tmp_path):
    import os
    import signal

    names = [tmp_path / f"frame{i:05d}.qev" for i in range(STACK_FRAMES)]
    for name in names:
        os.mkfifo(name)
    script = Script(INTERRUPTED_SCRIPT, action, str(tmp_path), then)
    script.expect("ready")
    for i in range(2):
        if action == "read":
            feed_fifo(names[i], encode(STACK[i]), SECONDS)
        else:
            np.testing.assert_array_equal(qevio.frombuffer(drain(names[i])), STACK[i])
    script.process.send_signal(signal.SIGINT)  # while the workers wait on frames 2 and 3
    script.expect("interrupted")
    if then == "exit":
        status, errors = script.finish()
        assert status == -signal.SIGINT
        # The call's own traceback alone: none from threading's shutdown joining the workers.
        assert errors.rstrip().endswith("KeyboardInterrupt") and errors.count("Traceback") == 1, errors
        assert "_shutdown" not in errors and "Exception ignored" not in errors, errors
        return

    # The frames in flight get what they wait for; no other frame was begun.
    if action == "read":
        in_flight = []
        for i, name in enumerate(names[2:], 2):
            fd = has_reader(name)
            if fd is not None:
                in_flight.append(i)
                with open(fd, "wb") as pipe:
                    pipe.write(encode(STACK[i]))
    else:
        readers = [os.open(name, os.O_RDONLY | os.O_NONBLOCK) for name in names[2:]]
    script.process.stdin.write("go\n")
    script.process.stdin.flush()
    script.expect("settled")
    if action == "read":
        assert set(in_flight) <= {2, 3}
        out = np.load(tmp_path / "out.npy")
        # Frames 0 and 1 may still have been read when the signal came, 2 and 3 were waiting: each whole or
        # untouched. No other was begun.
        for i in range(4):
            assert (out[i] == -1).all() or (out[i] == STACK[i]).all()
        assert (out[4:] == -1).all()
    else:
        written = {}
        for i, fd in enumerate(readers, 2):
            with open(fd, "rb", buffering=0) as pipe:
                data = os.read(pipe.fileno(), 1 << 20) if select_readable(fd) else b""
            if data:
                written[i] = data
        assert set(written) <= {2, 3}
        for i, data in written.items():
            np.testing.assert_array_equal(qevio.frombuffer(data), STACK[i])  # in flight: whole
    status, errors = script.finish()
    assert status == 0 and errors == "", errors


def select_readable(fd: int) -> bool:
    import select

    return bool(select.select([fd], [], [], 0)[0])


FIFO_FIRST_SCRIPT = """
import sys
import numpy as np
import qevio

np.save(sys.argv[1], qevio.imread_stack(sys.argv[2:]))
print("read", flush=True)
"""


def test_a_fifo_first_in_a_stack_is_read_once(run_dir):
    """Its frame gives the stack its size: its header is not read on its own first, which would take the
    header's bytes and leave the reader waiting for a second writer."""
    import os

    paths = frame_paths(run_dir)
    fifo = run_dir / "first.fifo"
    os.mkfifo(fifo)
    script = Script(FIFO_FIRST_SCRIPT, str(run_dir / "stack.npy"), str(fifo), *map(str, paths[1:]))
    feed_fifo(fifo, encode(RUN[0]), SECONDS)
    script.expect("read")
    assert script.finish() == (0, "")
    np.testing.assert_array_equal(np.load(run_dir / "stack.npy"), RUN)
