# Types of the compiled half of qevio, for type checkers; qevio/__init__.py
# is the public face. allocate(height, width) gives the array pixels are decoded
# into; with rows, allocate(rows in the band, width, the image's height).
from collections.abc import Buffer, Callable
from typing import Final, TypeVar

_Pixels = TypeVar("_Pixels")

# The core's constants: the bytes of a header, the most threads one call uses,
# the prefix written by default and the header's fields by name, in file order.
HEADER_BYTES: Final[int]
MAX_THREADS: Final[int]
DEFAULT_PREFIX: Final[bytes]
HEADER_FIELDS: Final[tuple[str, str, str, str, str, str]]

# Headers come as the six fields by name, in file order; prefixes as their 8
# bytes read as one little-endian integer.

# threads: 0 for as many as suit the image; rows: a slice of step 1, the band of rows read.
def read_path(
    path: bytes,
    name: str | bytes | None,
    allocate: Callable[..., _Pixels],
    threads: int,
    rows: slice | None = None,
) -> _Pixels: ...
def read_stream(
    file: object, name: str | bytes | None, allocate: Callable[..., _Pixels], rows: slice | None = None
) -> _Pixels: ...
def read_buffer(
    buffer: Buffer, allocate: Callable[..., _Pixels], threads: int, rows: slice | None = None
) -> _Pixels: ...
def read_ranges(
    read_at: Callable[[int, int], Buffer],
    size: int,
    name: str | bytes | None,
    allocate: Callable[..., _Pixels],
    rows: slice | None = None,
) -> _Pixels: ...
def header_path(path: bytes, name: str | bytes | None) -> dict[str, int]: ...
def header_stream(file: object, name: str | bytes | None) -> dict[str, int]: ...
def difference_widths(buffer: Buffer) -> tuple[int, int, int]: ...

# fields: (version, bits_per_pixel, bytes_per_pixel, compressed)
def write_path(
    path: bytes, name: str | bytes, pixels: Buffer, fields: tuple[int, int, int, int], prefix: int, threads: int
) -> None: ...
def write_file(path: bytes, name: str | bytes, contents: Buffer) -> None: ...
def writes_in_place(path: bytes) -> bool: ...
def write_descriptor(fd: int, pixels: Buffer, fields: tuple[int, int, int, int], prefix: int, threads: int) -> None: ...
def write_stream(
    file: object, pixels: Buffer, fields: tuple[int, int, int, int], prefix: int, threads: int
) -> None: ...
def encode_into(out: Buffer, pixels: Buffer, fields: tuple[int, int, int, int], prefix: int, threads: int) -> int: ...
def encoded_size_bound(height: int, width: int) -> int: ...
