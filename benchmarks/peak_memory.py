"""Prints, as JSON, how far one libqev.qevreader call raises the peak resident size.

Run by bench.py in a fresh interpreter: argv[1] is the file to measure and
argv[2] a small file read first, so that NumPy and the module's own one-time
set-up are not counted as part of the read.
"""

import json
import resource
import sys

import libqev


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak() -> bool:
    # "5" resets the kernel's high-water mark of the resident set to its current size.
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def main() -> None:
    path, warm_path = sys.argv[1], sys.argv[2]
    libqev.qevreader(warm_path)
    if reset_peak():
        before = status_kib("VmRSS")
        result = libqev.qevreader(path)
        growth = status_kib("VmHWM") - before
        method = "VmHWM after a reset of the peak"
    else:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = libqev.qevreader(path)
        growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        method = "ru_maxrss"
    del result
    print(json.dumps({"growth_bytes": growth * 1024, "method": method}))


if __name__ == "__main__":
    main()
