"""One copy of the C++ core per process: libqev and qevio._core both load the
shared library installed beside qevio, export nothing but their init
functions, and count each other's reads when they choose thread counts; the
core exports the functions of the C interface and nothing else."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import libqev
import qevio._core
from conftest import PLATFORM

MODULES = {"libqev": libqev, "qevio._core": qevio._core}
CORE = Path(qevio.__file__).resolve().parent / "libqevcore.so"
C_HEADER = Path(__file__).resolve().parents[1] / "include" / "qev" / "qev.h"


def defined_symbols(path) -> list[str]:
    listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return sorted(line.split()[-1] for line in listing.splitlines() if line.strip())


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
@pytest.mark.parametrize("name", MODULES)
def test_module_exports_its_init_function_alone(name):
    assert defined_symbols(MODULES[name].__file__) == [f"PyInit_{name.rpartition('.')[2]}"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_core_exports_the_c_interface_alone():
    # Every function that qev.h declares, and nothing else: no C++ symbol of
    # the core's or of the standard library's that it compiles.
    declared = re.findall(r"QEV_API\b[^;(]*?\b(qev_\w+)\(", C_HEADER.read_text())
    assert len(declared) > 30
    assert defined_symbols(CORE) == sorted(declared)


def run_script(script: str, tmp_path: Path) -> str:
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_both_modules_map_one_core(tmp_path):
    out = run_script(
        """
        import json, libqev, qevio
        maps = open("/proc/self/maps").read().split("\\n")
        print(json.dumps(sorted({line.split()[-1] for line in maps if line.endswith("libqevcore.so")})))
    """,
        tmp_path,
    )
    cores = json.loads(out)
    assert cores == [str(Path(qevio.__file__).resolve().parent / "libqevcore.so")]


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors")
@pytest.mark.skipif(PLATFORM != "linux", reason="the portable layer counts every processor, bound or not")
def test_reads_of_either_module_share_the_automatic_thread_count(tmp_path):
    # On two processors, an automatic decode of 4 megapixels takes one helper
    # thread when it is the only read, and none while a libqev.qevreader call
    # waits on a FIFO: that call counts as a read in flight for qevio's decode
    # only if both run on one core. Helpers are kept once started, so the
    # process's thread count shows whether one was.
    out = run_script(
        """
        import os, threading, time
        import numpy as np
        import libqev, qevio

        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        # On the calling thread alone, so that no helper exists before the reads.
        qevio.imwrite("big.qev", np.zeros((2048, 2048), np.int32), threads=1)
        qevio.imwrite("small.qev", np.arange(6, dtype=np.int32).reshape(2, 3))
        os.mkfifo("fifo")

        def threads():
            return len(os.listdir("/proc/self/task"))

        waiting = threading.Thread(target=libqev.qevreader, args=("fifo",))
        waiting.start()
        fd = os.open("fifo", os.O_WRONLY)  # returns once the reader has opened its end
        time.sleep(0.2)
        before = threads()
        qevio.imread("big.qev", dtype=np.uint8)
        during = threads() - before
        os.write(fd, open("small.qev", "rb").read())
        os.close(fd)
        waiting.join(timeout=30)
        assert not waiting.is_alive()
        # Before 3.13, join() returns before the thread's task has left the
        # process, which would hide a helper started next.
        deadline = time.monotonic() + 10
        while str(waiting.native_id) in os.listdir("/proc/self/task") and time.monotonic() < deadline:
            time.sleep(0.01)

        before = threads()
        qevio.imread("big.qev", dtype=np.uint8)
        print(during, threads() - before)
    """,
        tmp_path,
    )
    helpers_while_libqev_reads, helpers_alone = map(int, out.split())
    assert (helpers_while_libqev_reads, helpers_alone) == (0, 1)
