"""qevio on a system without the POSIX calls it uses where they exist (Windows, macOS): each
is reached only behind a fallback, shown here with the attribute taken away from os."""

import os

import numpy as np
import pytest

import qevio
from qevio import _threads


@pytest.mark.parametrize("missing", [(), ("O_NONBLOCK",), ("O_CLOEXEC",), ("O_NONBLOCK", "O_CLOEXEC")])
def test_a_file_of_another_kind_is_named_without_posix_open_flags(missing, monkeypatch, tmp_path):
    # The note on what the file looks like comes from opening it a second time.
    path = tmp_path / "picture.png"
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(100))
    for name in missing:
        monkeypatch.delattr(os, name)
    with pytest.raises(ValueError) as raised:
        qevio.imread(path)
    assert raised.value.args == ("not a qev file: this looks like a PNG file",)


def test_the_open_flags_add_binary_mode_where_the_system_has_one(monkeypatch):
    from qevio._sources import open_flags

    monkeypatch.delattr(os, "O_NONBLOCK")
    monkeypatch.setattr(os, "O_BINARY", 0x8000, raising=False)
    assert open_flags("O_RDONLY", "O_NONBLOCK") == os.O_RDONLY | 0x8000


@pytest.mark.parametrize(
    ("affinity", "process_count", "cpu_count", "expected"),
    [
        pytest.param({0, 2}, 8, 16, 2, id="affinity"),
        pytest.param(None, 3, 16, 3, id="process_cpu_count"),
        pytest.param(None, None, 5, 5, id="cpu_count"),
        pytest.param(None, None, None, 1, id="nothing known"),
    ],
)
def test_processors_fall_back_to_what_the_system_tells(affinity, process_count, cpu_count, expected, monkeypatch):
    if affinity is None:
        monkeypatch.delattr(os, "sched_getaffinity", raising=False)
    else:
        monkeypatch.setattr(os, "sched_getaffinity", lambda pid: affinity, raising=False)
    if process_count is None:
        monkeypatch.delattr(os, "process_cpu_count", raising=False)
    else:
        monkeypatch.setattr(os, "process_cpu_count", lambda: process_count, raising=False)
    monkeypatch.setattr(os, "cpu_count", lambda: cpu_count)
    assert _threads.processors() == expected


def test_stacks_read_on_threads_without_affinity(monkeypatch, tmp_path):
    # The stack reader's thread budget comes from processors(). (os.process_cpu_count, where
    # there is one, calls sched_getaffinity on Linux: both go.)
    monkeypatch.delattr(os, "sched_getaffinity", raising=False)
    monkeypatch.delattr(os, "process_cpu_count", raising=False)
    frames = np.arange(3 * 20 * 30, dtype=np.int32).reshape(3, 20, 30)
    for k, frame in enumerate(frames):
        qevio.imwrite(tmp_path / f"frame{k}.qev", frame)
    assert np.array_equal(qevio.imread_stack(sorted(tmp_path.glob("*.qev"))), frames)
