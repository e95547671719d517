"""What a file that fails to read as a qev file looks like instead, from its first bytes.

A qev file's first 8 bytes are free, so no signature tells one apart for sure.
A file that fails to read is named by a known signature of 4 bytes or more,
which no writer of qev files picks by chance; by a shorter one (``BM``, gzip's
two bytes, ...) only when its header is one no image can have, and such a
header without a known signature is said not to look like a qev file.
"""

from __future__ import annotations

from typing import Final, NoReturn

from . import _core

# (the bytes a format's files start with, at which offset, what it is called).
# Longer signatures come before the shorter ones they begin with.
SIGNATURES: Final[tuple[tuple[bytes, int, str], ...]] = (
    (b"\x89PNG\r\n\x1a\n", 0, "PNG"),
    (b"II*\0", 0, "TIFF"),
    (b"MM\0*", 0, "TIFF"),
    (b"II+\0", 0, "TIFF"),  # BigTIFF
    (b"MM\0+", 0, "TIFF"),
    (b"\xff\xd8\xff", 0, "JPEG"),
    (b"\0\0\0\x0cjP  \r\n\x87\n", 0, "JPEG 2000"),
    (b"\xff\x4f\xff\x51", 0, "JPEG 2000"),
    (b"\x93NUMPY", 0, "NPY"),
    (b"PK\x03\x04", 0, "ZIP (or NPZ)"),
    (b"PK\x05\x06", 0, "ZIP (or NPZ)"),
    (b"\x89HDF\r\n\x1a\n", 0, "HDF5"),
    (b"CDF\x01", 0, "NetCDF"),
    (b"CDF\x02", 0, "NetCDF"),
    (b"SIMPLE  =", 0, "FITS"),
    (b"GIF87a", 0, "GIF"),
    (b"GIF89a", 0, "GIF"),
    (b"WEBP", 8, "WebP"),
    (b"BM", 0, "BMP"),
    (b"\x76\x2f\x31\x01", 0, "OpenEXR"),
    (b"DICM", 128, "DICOM"),
    (b"%PDF-", 0, "PDF"),
    (b"\x1f\x8b", 0, "gzip"),
    (b"BZh", 0, "bzip2"),
    (b"\xfd7zXZ\0", 0, "xz"),
    (b"\x28\xb5\x2f\xfd", 0, "Zstandard"),
    (b"7z\xbc\xaf\x27\x1c", 0, "7-Zip"),
    (b"\x7fELF", 0, "ELF"),
)

# The names said with "an".
_AN: Final = frozenset({"NPY", "HDF5", "OpenEXR", "xz", "ELF"})

# The header and the LUT size after it, a signed 32-bit value: what the reader checks before
# it asks for the pixels' memory.
_CHECKED_BYTES: Final = _core.HEADER_BYTES + 4

# How many first bytes tell a file's kind: the longest reach of a signature, past a qev header.
HEAD_BYTES: Final = max(_CHECKED_BYTES, *(offset + len(magic) for magic, offset, _ in SIGNATURES))


def signature_of(head: bytes, shortest: int = 1) -> str | None:
    """The name of the format whose signature, of at least shortest bytes, head holds, or None."""
    for magic, offset, name in SIGNATURES:
        if len(magic) >= shortest and head[offset : offset + len(magic)] == magic:
            return name
    return None


class _Sound(Exception):
    """The header and LUT size passed every check: the reader asked for the pixel array."""


def _allocate(height: int, width: int) -> NoReturn:
    raise _Sound


def impossible_header(head: bytes) -> bool:
    """Whether head, a file's first bytes, cannot start a qev image: too short for a header, or
    holding header fields or a LUT size that the reader refuses whatever follows them."""
    try:
        _core.read_buffer(head[:_CHECKED_BYTES], _allocate, 1)
    except _Sound:
        return False
    except EOFError:
        return len(head) < _core.HEADER_BYTES  # past the header, the file only ends early
    except (ValueError, MemoryError):
        return True
    return False


def other_format(head: bytes) -> str | None:
    """The name of the format of a file with these first bytes that failed to read, when its
    signature tells it; None when they could start a damaged qev file or tell no format."""
    return signature_of(head, shortest=1 if impossible_header(head) else 4)


def format_article(name: str) -> str:
    """The article said before a format's name: "an NPY file", "a PNG file"."""
    return "an" if name in _AN else "a"


def kind_note(head: bytes) -> str | None:
    """The note for a file with these first bytes that failed to read and tell no format, or
    None when they could start a damaged qev file."""
    if other_format(head) is None and impossible_header(head):
        return "this does not look like a qev file"
    return None
