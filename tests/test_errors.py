"""Bad files: which exception, with which message, and that the problem a
reader going through the file in order meets first is the one reported,
whether the file is a regular one (size known up front) or a FIFO."""

from __future__ import annotations

import json
import os
import re
import struct
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import libqev
from conftest import PIXEL_READERS
from qevfile import CODE_WIDTH, build_file, differences_of, encode, narrowest_codes, with_code
from test_decoding import images

# The file most cases cut or patch: 4 x 3 pixels, so D = 7 differences, all
# stored 4 bytes wide, and 40 surplus LUT bytes so that cutting inside the
# LUT can leave a file longer than the smallest possible 4 x 3 image.
IMAGE = np.arange(12, dtype=np.int32).reshape(3, 4) * 1000 - 5000
BASE = encode(IMAGE, min_code=2, surplus_lut=bytes(40))
# Offsets worked out by hand: LUT size 32-36, LUT 36-78, skipped word 78-82,
# leading values 82-102, differences 102-130. The smallest 4 x 3 file (LUT of
# 2 bytes, 1-byte differences) would be 32 + 4 + 2 + 4 + 20 + 7 = 69 bytes.
assert len(BASE) == 130


def patched(data: bytes, offset: int, value: bytes) -> bytes:
    return data[:offset] + value + data[offset + len(value) :]


def eof(at: int, part: str, begin: int | None = None, end: int | None = None) -> str:
    span = r"\d+ to \d+" if begin is None else f"{begin} to {end}"
    return "^" + re.escape(f"file ends at byte {at}, inside the {part} (bytes ") + span + r"\)$"


# A 4 x 3 file with no surplus LUT: 36 + 2 + 4 + 20 = 62 bytes before the differences.
SMALL = encode(IMAGE)


@dataclass
class Case:
    data: bytes
    error: type
    message: str  # a regular expression searched in the message


# The table of bad files shared with the C++ tests; its header says how to read it.
FAULT_TABLE = Path(__file__).resolve().parent / "faults.txt"
FAULT_BASES = {"wide": BASE, "narrow": SMALL, "row": encode(np.array([[1, 2, 3]], dtype=np.int32))}
HEADER_FIELDS = {"width": 12, "height": 16, "lut_size": 32}
ERRORS = {
    "truncated_file": EOFError,
    "invalid_file": ValueError,
    "invalid_lut_code": ValueError,
    "unallocatable_lut": MemoryError,
}


def fault_file(recipe: str) -> bytes:
    """The bytes a recipe of the table names: its base file, then each change."""
    base, *changes = recipe.split()
    data = FAULT_BASES[base]
    for change in changes:
        key, value = change.split("=")
        if key == "cut":
            data = data[: int(value)]
        elif key.startswith("code["):
            data = with_code(data, int(key.removeprefix("code[").removesuffix("]")), int(value))
        else:
            data = patched(data, HEADER_FIELDS[key], struct.pack("<i", int(value)))
    return data


def read_fault_table() -> dict[str, Case]:
    cases = {}
    for line in FAULT_TABLE.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, recipe, error, message = (field.strip() for field in line.split(" | "))
            assert name not in cases, name
            cases[name] = Case(fault_file(recipe), ERRORS[error], "^" + re.escape(message) + "$")
    return cases


CASES = read_fault_table()


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_bad_files(case, read_bytes):
    with pytest.raises(case.error) as raised:
        read_bytes(case.data)
    assert re.search(case.message, str(raised.value)), str(raised.value)


# 16 x 16 noise: D = 239 differences of mixed widths, a LUT of 60 bytes whose
# last byte has one unused pair; long enough for any word-at-a-time LUT scan.
NOISE = np.random.default_rng(3).integers(-(2**20), 2**20, (16, 16)).astype(np.int32)
NOISE_FILE = encode(NOISE)


@pytest.mark.parametrize("difference", [0, 1, 31, 32, 37, 63, 200, 235, 238])
def test_code_3_anywhere_in_a_long_lut_is_refused(difference, read_bytes):
    with pytest.raises(ValueError, match="^unrecogonized LUT value$"):
        read_bytes(with_code(NOISE_FILE, difference, 3))


def test_code_3_in_the_unused_pair_of_a_long_lut_is_ignored(read_bytes, kernel):
    _, pixels = read_bytes(with_code(NOISE_FILE, 239, 3))
    np.testing.assert_array_equal(pixels.reshape(16, 16), NOISE)


# 4 x 4 pixels whose D = 11 differences take 1, 2 and 4 bytes.
MIXED = np.array([[0, 5, -300, 70000], [1, 2, 40000, -9], [100000, 3, 4, 5], [6, -70000, 8, 129]], dtype=np.int32)
MIXED_CODES = narrowest_codes(differences_of(MIXED))
assert set(MIXED_CODES) == {0, 1, 2}


@pytest.mark.parametrize("position", [0, 4, 10])
def test_a_used_code_3_counts_where_its_difference_begins(position, read_bytes):
    # A file that both ends early and holds a used code 3 is reported as a
    # reader decoding difference by difference meets it: EOFError if the file
    # ends before the difference of that code begins (in the LUT, the leading
    # values or an earlier difference), ValueError once it holds all before it.
    data = with_code(encode(MIXED), position, 3)
    lut_size = (len(MIXED_CODES) + 3) // 4
    begins = 44 + lut_size + 4 * 4 + sum(CODE_WIDTH[c] for c in MIXED_CODES[:position])
    outcomes = {}
    for cut in range(len(data) + 1):
        try:
            read_bytes(data[:cut])
            outcomes[cut] = None
        except (EOFError, ValueError) as e:
            outcomes[cut] = type(e)
    assert outcomes == {cut: EOFError if cut < begins else ValueError for cut in outcomes}


def test_code_3_in_unused_positions_is_ignored(read_bytes):
    # The top pair of the last used LUT byte and every surplus byte.
    data = with_code(BASE, 7, 3)
    data = patched(data, 38, b"\xff" * 40)
    header, pixels = read_bytes(data)
    np.testing.assert_array_equal(pixels.reshape(3, 4), IMAGE)


@pytest.mark.parametrize("lut_size", [(1 << 20) - 1, 1 << 20, (1 << 20) + 1, (3 << 20) + 7])
def test_long_luts_are_read_whole(lut_size, read_bytes):
    # The LUT is read into a buffer that grows in steps of about 1 MiB as its
    # bytes arrive; the leading values must still start right after it.
    data = encode(IMAGE, surplus_lut=b"\xff" * (lut_size - 2))
    assert struct.unpack_from("<i", data, 32) == (lut_size,)
    _, pixels = read_bytes(data)
    np.testing.assert_array_equal(pixels.reshape(3, 4), IMAGE)
    with pytest.raises(EOFError, match=eof(36 + lut_size - 1, "LUT", 36, 36 + lut_size)):
        read_bytes(data[: 36 + lut_size - 1])


def test_a_single_row_comes_back_without_its_extra_leading_value(read_bytes):
    data = build_file(width=3, height=1, lut=b"\xff", leading_values=[1, -2, 3, 77], difference_bytes=b"")
    header, pixels = read_bytes(data)
    assert (header["width"], header["height"], pixels.tolist()) == (3, 1, [1, -2, 3])


def test_no_descriptor_is_left_open_on_any_way_out(binding, write_file, tmp_path):
    paths = [write_file(case.data) for case in CASES.values()]
    paths += [write_file(BASE), write_file(SMALL), str(tmp_path), str(tmp_path / "missing.qev")]
    before = sorted(os.listdir("/proc/self/fd"))
    for path in paths:
        try:
            binding(path)
        except (OSError, EOFError, ValueError, MemoryError):
            pass
    assert sorted(os.listdir("/proc/self/fd")) == before


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("damage", ["none", "code 3", "cut in differences"])
def test_no_memory_is_kept_between_calls(damage, write_file):
    # An 8 MiB LUT (all but two bytes surplus): a buffer kept after a call,
    # on its way out or by an exception, would add 8 MiB per call.
    data = encode(IMAGE, min_code=2, surplus_lut=bytes(8 << 20))
    if damage == "code 3":
        data = with_code(data, 2, 3)
    elif damage == "cut in differences":
        data = data[:-3]
    path = write_file(data)

    def read():
        try:
            libqev.qevreader(path)
        except (EOFError, ValueError):
            pass

    read()
    before = resident_bytes()
    for _ in range(40):
        read()
    assert resident_bytes() - before < 100 << 20


def test_uncaught_invalid_code_ends_a_script_with_status_1(write_file):
    path = write_file(with_code(BASE, 3, 3))
    done = subprocess.run(
        [sys.executable, "-c", "import sys, libqev; libqev.qevreader(sys.argv[1])", path],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 1
    assert done.stderr.rstrip().endswith("ValueError: unrecogonized LUT value")


# Runs the reader on argv[1] with the address space capped a little above
# what the process already uses, so any allocation the size of what the header
# promises fails with MemoryError instead of passing unnoticed.
CAPPED_READ = textwrap.dedent("""
    import json, resource, sys
    import libqev
    with open("/proc/self/status") as status:
        in_use = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
    cap = in_use + (256 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    try:
        bytearray(512 << 20)
        cap_works = False
    except MemoryError:
        cap_works = True
    try:
        libqev.qevreader(sys.argv[1])
        outcome = None
    except Exception as e:
        outcome = [type(e).__name__, str(e)]
    print(json.dumps({"cap_works": cap_works, "outcome": outcome}))
""")


def header_only(width: int, height: int, lut_size: int, tail: bytes = bytes(64)) -> bytes:
    return b"QEVIMAGE" + struct.pack("<7i", 1, width, height, 32, 4, 1, lut_size) + tail


HUGE_D = 46341 * 46340 - 46341 - 1
HUGE = {
    # About 2^31 pixels (8 GiB of array) promised by a 100-byte file.
    "2^31 pixels": (header_only(46341, 46340, (HUGE_D + 3) // 4), "LUT"),
    # A 2 GiB LUT promised for a small image.
    "2 GiB LUT": (header_only(4, 3, 2**31 - 1), "LUT"),
    # One row of 2^31 - 1 pixels: no LUT, 8 GiB of leading values promised.
    "2^31 - 1 leading values": (header_only(2**31 - 1, 1, 0), "leading values"),
}


@pytest.mark.parametrize("source", ["regular file", "pipe"])
@pytest.mark.parametrize("case", HUGE.values(), ids=HUGE.keys())
def test_huge_promises_fail_early_without_allocating(case, source, write_file):
    data, part = case
    if source == "pipe":
        args, stdin = ["/dev/stdin"], data
    else:
        args, stdin = [write_file(data)], None
    done = subprocess.run([sys.executable, "-c", CAPPED_READ, *args], input=stdin, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    result = json.loads(done.stdout)
    assert result["cap_works"]
    assert result["outcome"] is not None
    error, message = result["outcome"]
    assert error == "EOFError", message
    assert re.match(eof(len(data), part), message), message


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    image=images(max_side=12),
    min_code=st.sampled_from([0, 1, 2]),
    surplus_lut=st.sampled_from([b"", b"\xff" * 3]),
    data=st.data(),
)
def test_every_cut_before_the_last_difference_names_where_the_file_ends(
    read_bytes,
    image,
    min_code,
    surplus_lut,
    data,
):
    full = encode(image, min_code=min_code, surplus_lut=surplus_lut)
    height, width = image.shape
    (lut_size,) = struct.unpack_from("<i", full, 32)
    parts = [
        ("header", 0, 32),
        ("LUT size", 32, 36),
        ("LUT", 36, 36 + lut_size),
        ("word after the LUT", 36 + lut_size, 40 + lut_size),
        ("leading values", 40 + lut_size, 44 + lut_size + 4 * width),
        ("differences", 44 + lut_size + 4 * width, len(full)),
    ]
    cut = data.draw(st.integers(0, len(full) - 1), label="cut")
    part, begin, end = next(p for p in parts if p[1] <= cut < p[2])
    with pytest.raises(EOFError) as raised:
        read_bytes(full[:cut])
    found = re.fullmatch(r"file ends at byte (\d+), inside the (.+) \(bytes (\d+) to (\d+)\)", str(raised.value))
    assert found, str(raised.value)
    at, named, named_begin, named_end = found[1], found[2], int(found[3]), int(found[4])
    assert int(at) == cut
    if part == "header":
        assert named == "header" and named_begin <= cut < named_end <= 32
    else:
        assert (named, named_begin, named_end) == (part, begin, end)


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Reads argv[1] with the call argv[3] names (module.function), memory capped
# argv[2] MiB above what the process uses once NumPy and that module are
# loaded: by the address space, or, under AddressSanitizer
# (whose shadow memory a tight address-space cap would starve), by the largest
# single allocation its malloc grants, set by the caller in ASAN_OPTIONS.
CAPPED_ALLOCATION = textwrap.dedent("""
    import importlib, json, os, resource, sys
    import numpy
    module, function = sys.argv[3].split(".")
    read = getattr(importlib.import_module(module), function)
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        with open("/proc/self/status") as status:
            in_use = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
        cap = in_use + (int(sys.argv[2]) << 20)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    try:
        read(sys.argv[1])
        print(json.dumps("read"))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e), getattr(e, "__notes__", [])]))
""")

# 20000 x 20000 pixels: a LUT of 99995000 bytes and an array of 1.6 GB.
BIG_SIDE = 20000
BIG_LUT = (BIG_SIDE * BIG_SIDE - BIG_SIDE - 1 + 3) // 4
# 4194304 x 2 pixels stored 4 bytes each: a LUT of 1 MiB, then leading values
# and differences of 32 MiB, which a pipe's read-ahead buffer holds whole.
WIDE = 1 << 22
WIDE_LUT = (WIDE - 1 + 3) // 4


def big_sparse_file(directory) -> str:
    path = directory / "too-big.qev"
    with open(path, "wb") as f:
        f.write(header_only(BIG_SIDE, BIG_SIDE, BIG_LUT, tail=b""))
        f.truncate(44 + BIG_LUT + 4 * BIG_SIDE + (BIG_SIDE * BIG_SIDE - BIG_SIDE - 1))
    return str(path)


@dataclass
class AllocationCase:
    cap_mib: int  # address space to spare; under ASan, the largest allocation
    message: str  # the whole message, as a regular expression; {shape} is the array's
    stdin: bytes | None = None  # read through a pipe when given, else the big sparse file
    asan_cap_mib: int | None = None  # when a single allocation must be capped lower


ALLOCATIONS = {
    "LUT of a regular file": AllocationCase(32, "cannot allocate 99995000 bytes for the LUT of a 20000 x 20000 image"),
    # Through a pipe the LUT grows from 1 MiB as it arrives: 16 MiB of it makes
    # it ask for 32 MiB while it still holds the 16.
    "LUT growing in a pipe": AllocationCase(
        40,
        "cannot allocate 33554432 bytes for the LUT of a 20000 x 20000 image",
        stdin=header_only(BIG_SIDE, BIG_SIDE, BIG_LUT, tail=bytes(17 << 20)),
        asan_cap_mib=24,
    ),
    # A pipe's pixel bytes are buffered up to the last difference to learn
    # whether they are all there: 16 MiB of them make the buffer ask for 32.
    "read-ahead buffer of a pipe": AllocationCase(
        40,
        "cannot allocate 33554432 bytes for the read-ahead buffer",
        stdin=header_only(WIDE, 2, WIDE_LUT, tail=b"\xaa" * WIDE_LUT + bytes(4 + (17 << 20))),
        asan_cap_mib=24,
    ),
    # NumPy's own MemoryError, which names the shape and type: the array that
    # each call returns (see ARRAY_SHAPES).
    "pixel array": AllocationCase(
        512,
        re.escape("Unable to allocate 1.49 GiB for an array with shape ")
        + "{shape}"
        + re.escape(" and data type int32"),
    ),
}


# libqev.qevreader returns the pixels flat, qevio.imread as rows.
ARRAY_SHAPES = {"libqev.qevreader": (BIG_SIDE * BIG_SIDE,), "qevio.imread": (BIG_SIDE, BIG_SIDE)}


@pytest.mark.parametrize("binding", PIXEL_READERS, indirect=True)
@pytest.mark.parametrize("case", ALLOCATIONS.values(), ids=ALLOCATIONS.keys())
def test_allocation_failures_raise_memory_error_saying_what_failed(case, binding, tmp_path):
    env = dict(os.environ)
    if UNDER_ASAN:
        largest = case.asan_cap_mib or case.cap_mib
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":max_allocation_size_mb={largest}"
    path = "/dev/stdin" if case.stdin is not None else big_sparse_file(tmp_path)
    done = subprocess.run(
        [sys.executable, "-c", CAPPED_ALLOCATION, path, str(case.cap_mib), binding.call],
        input=case.stdin,
        capture_output=True,
        timeout=120,
        env=env,
    )
    assert done.returncode == 0, done.stderr.decode()
    outcome = json.loads(done.stdout)
    assert outcome != "read", "the whole image was read under the cap"
    error, message, notes = outcome
    expected = case.message.replace("{shape}", re.escape(str(ARRAY_SHAPES[binding.call])))
    assert error == "MemoryError" and re.fullmatch(expected, message), done.stdout.decode()
    # qevio names the file, also when NumPy's own allocation fails.
    assert notes == ([f"while reading {path!r}"] if binding.names_the_file else [])
