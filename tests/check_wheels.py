"""Checks the wheels of `make dist`: their platform tags and what their shared objects export.

    python tests/check_wheels.py DIST

Every wheel in DIST must be tagged manylinux_2_28 (or older) for its
architecture, and each shared object in it must export only what its callers
need (`nm -D --defined-only`): an extension module its PyInit_ function, the
shared core the library's C API. Reads the wheels as files, so it checks
those of any architecture.
"""

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# manylinux_X_Y tags whose glibc is at most 2.28, and the older names of some.
OLDEST_GLIBC = (2, 28)
LEGACY = {"manylinux2014": "manylinux_2_17", "manylinux2010": "manylinux_2_12", "manylinux1": "manylinux_2_5"}


def defined_symbols(shared_object: Path) -> list[str]:
    output = subprocess.run(
        ["nm", "-D", "--defined-only", str(shared_object)], check=True, capture_output=True, text=True
    ).stdout
    return [line.split()[-1] for line in output.splitlines() if line.strip()]


def check(wheel: Path) -> list[str]:
    problems = []
    platform = wheel.stem.split("-")[-1]
    tags = platform.split(".")
    for tag in tags:
        legacy, _, arch = tag.partition("_")
        if legacy in LEGACY:
            tag = f"{LEGACY[legacy]}_{arch}"
        found = re.fullmatch(r"manylinux_(\d+)_(\d+)_(x86_64|aarch64)", tag)
        if not found:
            problems.append(f"platform tag {tag} is not manylinux_X_Y for x86_64 or aarch64")
        elif (int(found[1]), int(found[2])) > OLDEST_GLIBC:
            problems.append(f"platform tag {tag} needs a glibc newer than 2.28")
    with tempfile.TemporaryDirectory() as scratch, zipfile.ZipFile(wheel) as archive:
        archive.extractall(scratch)
        objects = sorted(Path(scratch).rglob("*.so*"))
        if not objects:
            problems.append("no shared object in the wheel")
        for shared_object in objects:
            name = shared_object.relative_to(scratch)
            symbols = defined_symbols(shared_object)
            if name.name.startswith("libqevcore"):
                # The C API: plain C names, none of them a C++ one.
                unexpected = [s for s in symbols if s.startswith("_Z") or not s.startswith("qev_")]
            else:
                module = name.name.split(".")[0]
                unexpected = [s for s in symbols if s != f"PyInit_{module}"]
            if unexpected:
                problems.append(f"{name} exports {', '.join(unexpected[:8])}")
    return problems


def main() -> int:
    wheels = sorted(Path(sys.argv[1]).glob("*.whl"))
    if not wheels:
        print(f"no wheels in {sys.argv[1]}", file=sys.stderr)
        return 1
    failed = False
    for wheel in wheels:
        problems = check(wheel)
        print(f"{wheel.name}: {'; '.join(problems) if problems else 'tag and exports as they should be'}")
        failed = failed or bool(problems)
    return int(failed)


if __name__ == "__main__":
    sys.exit(main())
