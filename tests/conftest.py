"""Fixtures shared by the reader's tests: both decoding kernels, files on disk
or behind a FIFO, the calls of both modules that read a file by name, and
where the reference files are."""

from __future__ import annotations

import contextlib
import errno
import faulthandler
import importlib
import itertools
import os
import re
import threading
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

import pytest

# Its checks fail with pytest's full account of the values, as a test's own do.
pytest.register_assert_rewrite("typecheck")

import libqev  # noqa: E402
from loopback import QUIET_AWS, http_server, s3_options, s3_server  # noqa: E402

# The platform layer of the library under test: "linux", or "posix" where
# make test-portable built it with POSIX calls alone, which know nothing of
# Linux's unnamed files or of the processors a process is bound to.
PLATFORM = os.environ.get("QEV_TEST_PLATFORM", "linux")

# The reference files, made apart from this project (see their README).
VECTORS = Path(__file__).resolve().parent / "vectors"


def vector_names() -> list[str]:
    """The cases of the reference files, as their README's table lists them."""
    table = (VECTORS / "README.md").read_text()
    return re.findall(r"^\| `([^`]+)` \|", table, flags=re.MULTILINE)


@pytest.fixture(params=["auto", "scalar"])
def kernel(request, monkeypatch):
    """Runs a test on the kernel the CPU picks (AVX2 where present) and on the
    scalar one; the reader looks at the variable on every call."""
    if request.param == "scalar":
        monkeypatch.setenv("LIBQEV_FORCE_SCALAR", "1")
    else:
        monkeypatch.delenv("LIBQEV_FORCE_SCALAR", raising=False)
    return request.param


_names = itertools.count()


@pytest.fixture
def write_file(tmp_path):
    """Writes bytes to a new regular file and returns its path as str."""

    def write(data: bytes, name: str | None = None) -> str:
        path = tmp_path / (name or f"image-{next(_names)}.qev")
        path.write_bytes(data)
        return str(path)

    return write


_real_stderr: int | None = None


def pytest_configure(config):
    # Taken before any test runs, while descriptor 2 is still the terminal's
    # stderr and not a capture file, which a forced exit would lose.
    global _real_stderr
    _real_stderr = os.dup(2)


@contextlib.contextmanager
def hang_guard(seconds: int = 60):
    """A reader that kept the interpreter lock while it waits on a pipe would
    starve the Python thread that feeds it for ever: end the run with every
    thread's traceback instead of hanging."""
    faulthandler.dump_traceback_later(seconds, exit=True, file=_real_stderr or 2)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def feed_fifo(path: Path, data: bytes, seconds: float = 60) -> None:
    """Writes data into the FIFO at path once a reader has it open, and closes it: the one writer
    the FIFO gets. Waits for the reader up to seconds, then fails."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
            if time.monotonic() > deadline:
                pytest.fail(f"nothing opened {path.name} for reading in {seconds} s")
            time.sleep(0.005)
    os.set_blocking(fd, True)
    with open(fd, "wb") as pipe:
        pipe.write(data)


def read_through_fifo(data: bytes, directory: Path, chunk: int = 1 << 16):
    """Calls the reader on a FIFO that a thread fills with data, chunk bytes
    per write, and returns what the reader returns (or raises what it raises)."""
    path = directory / f"stream-{next(_names)}.fifo"
    os.mkfifo(path)

    def feed():
        try:
            with open(path, "wb", buffering=0) as pipe:
                for start in range(0, len(data), chunk):
                    pipe.write(data[start : start + chunk])
        except BrokenPipeError:
            pass  # the reader stopped early, as it does on a bad file

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    try:
        with hang_guard():
            return libqev.qevreader(str(path))
    finally:
        writer.join(timeout=5)
        if writer.is_alive():
            # The reader never opened the FIFO: open it once so that the
            # writer's open returns and its first write fails.
            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
            writer.join(timeout=30)
        assert not writer.is_alive()


@dataclass(frozen=True)
class Binding:
    """A call that reads a file by name, in one of the two modules."""

    module: str
    function: str
    takes_path_like: bool  # os.PathLike and names with surrogate escapes, besides str and bytes
    names_the_file: bool  # a note "while reading NAME" on the file's errors

    @property
    def call(self) -> str:
        """The call as a script spells it."""
        return f"{self.module}.{self.function}"

    def __call__(self, file):
        return getattr(importlib.import_module(self.module), self.function)(file)


BINDINGS = {
    "libqev.qevreader": Binding("libqev", "qevreader", takes_path_like=False, names_the_file=False),
    "qevio.imread": Binding("qevio", "imread", takes_path_like=True, names_the_file=True),
    "qevio.read_header": Binding("qevio", "read_header", takes_path_like=True, names_the_file=True),
}
# The calls that read the pixels, for behaviours that reading the header alone never reaches.
PIXEL_READERS = ["libqev.qevreader", "qevio.imread"]


@pytest.fixture(params=list(BINDINGS))
def binding(request) -> Binding:
    """Each call that reads a file by name, in both modules; a test that
    concerns only some of them parametrizes this fixture indirectly."""
    return BINDINGS[request.param]


@pytest.fixture(params=["regular file", "fifo"])
def read_bytes(request, tmp_path, write_file):
    """Reads bytes through a regular file (whose size the reader knows up
    front) or through a FIFO (whose end shows only when it comes)."""
    if request.param == "fifo":
        return lambda data: read_through_fifo(data, tmp_path)
    return lambda data: libqev.qevreader(write_file(data))


# The loopback servers and fsspec's memory filesystem that URLs are read from, for every test
# file that reads one; fsspec is imported by the fixtures that use it.
BUCKET = "qevio-test"


@pytest.fixture(scope="module")
def quiet_aws():
    """Dummy credentials, and no AWS configuration or instance metadata looked up."""
    with pytest.MonkeyPatch.context() as patch:
        for name, value in QUIET_AWS.items():
            patch.setenv(name, value)
        patch.delenv("AWS_PROFILE", raising=False)
        yield


@pytest.fixture(scope="module")
def s3(quiet_aws):
    """The S3 server's endpoint, counter and the options of s3fs for it; one bucket exists."""
    with s3_server() as (endpoint, counter):
        options = s3_options(endpoint)
        import fsspec

        # moto keeps its buckets for the whole process, so another file's server may have it.
        fsspec.filesystem("s3", **options).makedirs(BUCKET, exist_ok=True)
        counter.take()
        yield endpoint, counter, options


@pytest.fixture(scope="module")
def web():
    with http_server() as server:
        yield server


@pytest.fixture
def memory():
    """A folder of fsspec's memory filesystem, removed afterwards."""
    folder = f"/qevio-{uuid.uuid4().hex}"
    yield f"memory://{folder}"
    import fsspec

    fs = fsspec.filesystem("memory")
    if fs.exists(folder):
        fs.rm(folder, recursive=True)
