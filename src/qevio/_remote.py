"""Files behind URLs (s3://, gs://, az://, http(s)://, memory://, ...), read and written through fsspec.

Everything qevio does with a URL goes through here: whether a name is one,
how an object is fetched (whole, in one request) or its header alone (one
range request), how an encoded file is uploaded (one object write, so that a
failed upload leaves no partial object), and how the store's errors become
the exceptions a local file would raise, with the URL in them and no
credentials. fsspec is the ``remote`` extra; the filesystem of each store
(s3fs, gcsfs, adlfs, aiohttp for http) is the user's to add.
"""

from __future__ import annotations

import errno
import io
import re
import urllib.parse
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, Literal, NoReturn, TypeVar

from . import _core
from ._distribution import install_hint

__all__ = [
    "Options",
    "display",
    "fetch",
    "fetch_header",
    "filesystem",
    "is_url",
    "local_path",
    "read",
    "upload",
    "url_of",
    "write",
]

# A scheme of at least two letters (so that C:/ stays a Windows-style name) followed by ://,
# or a chain of fsspec filesystems ending in one ("simplecache::s3://..."); a local name
# such as "run::1.qev" is none.
_URL = re.compile(r"^([A-Za-z][A-Za-z0-9+.\-]+::)*[A-Za-z][A-Za-z0-9+.\-]+://")


def is_url(name: object) -> bool:
    """Whether name is a URL that fsspec opens; file:// URLs are not, they are local names."""
    return isinstance(name, str) and _URL.match(name) is not None and local_path(name) is None


def local_path(name: object) -> str | None:
    """The local name a file:// URL stands for, or None for anything else."""
    if isinstance(name, str) and name[:7].lower() == "file://":
        parts = urllib.parse.urlsplit(name)
        if parts.netloc in ("", "localhost"):
            return urllib.parse.unquote(parts.path)
    return None


class Options(Mapping[str, Any]):
    """Storage options (credentials, endpoints, ...) that never show their values.

    A mapping, so fsspec takes it as keyword arguments; pickled whole, so a
    Dask task carries it to a worker; its repr names the keys alone, so a
    task graph, a log or a traceback shows no secret.
    """

    __slots__ = ("_items",)

    def __init__(self, options: Mapping[str, Any] | None = None) -> None:
        if options is not None and not isinstance(options, Mapping):
            raise TypeError(f"storage_options must be a dict or None, not {type(options).__name__}")
        self._items = dict(options or {})

    def __getitem__(self, key: str) -> Any:
        return self._items[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)

    def __repr__(self) -> str:
        return f"Options({', '.join(sorted(map(str, self._items)))})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (Options, (self._items,))

    def __dask_tokenize__(self) -> object:
        return ("qevio-storage-options", sorted((str(k), repr(v)) for k, v in self._items.items()))

    def secrets(self) -> list[str]:
        """Every text among the values, however deep, that a message must not show."""
        found: list[str] = []

        def walk(value: object) -> None:
            if isinstance(value, str) and len(value) >= 4:
                found.append(value)
            elif isinstance(value, Mapping):
                for item in value.values():
                    walk(item)
            elif isinstance(value, (list, tuple)):
                for item in value:
                    walk(item)

        walk(self._items)
        return found


class URLs:
    """A task's URLs, which may hold passwords: iterated as they are, pickled whole, shown
    without their user and password, as display() shows each."""

    __slots__ = ("_urls",)

    def __init__(self, urls: Iterable[str]) -> None:
        self._urls = list(urls)

    def __iter__(self) -> Iterator[str]:
        return iter(self._urls)

    def __len__(self) -> int:
        return len(self._urls)

    def __repr__(self) -> str:
        return f"URLs({[display(url) for url in self._urls]!r})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (URLs, (self._urls,))

    def __dask_tokenize__(self) -> object:
        return ("qevio-urls", self._urls)


def display(url: str) -> str:
    """url as messages show it: without the user and password it may hold."""
    parts = urllib.parse.urlsplit(url)
    if "@" not in parts.netloc:
        return url
    return urllib.parse.urlunsplit(parts._replace(netloc="***@" + parts.netloc.rpartition("@")[2]))


def _fsspec() -> Any:
    try:
        import fsspec.core  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        raise ImportError(
            f"reading and writing URLs needs fsspec: {install_hint('remote')}, "
            "and the filesystem of the store (s3fs, gcsfs, adlfs, aiohttp, ...)"
        ) from None
    return fsspec


def filesystem(url: str, options: Options) -> tuple[Any, str]:
    """The fsspec filesystem of url and the path within it."""
    fsspec = _fsspec()
    with translated(url, options):
        fs, path = fsspec.core.url_to_fs(url, **options)
    return fs, path


def expand(url: str, options: Options, suffixes: tuple[str, ...] = (".qev",)) -> list[str]:
    """The URLs of the objects in the folder url names whose names end in one of suffixes
    (sorted), of the object it names, or of the objects a glob pattern matches (sorted)."""
    fs, path = filesystem(url, options)
    with translated(url, options):
        # An object first: telling a folder costs a listing, and over http a download.
        if fs.isfile(path):
            found = [path]  # also a name holding glob characters, such as "[1].qev"
        elif fs.isdir(path):
            found = [
                entry["name"]
                for entry in fs.ls(path, detail=True)
                if entry.get("type") == "file" and entry["name"].endswith(suffixes)
            ]
        else:
            found = fs.glob(path)
    if not found:
        raise FileNotFoundError(f"no image files found at {display(url)!r}")
    return [fs.unstrip_protocol(p) for p in sorted(found)]


def versions(urls: list[str], options: Options) -> list[str]:
    """What the store says of each object's version (ETag, modification time, size), which
    changes when it is written again."""
    fs, _ = filesystem(urls[0], options)
    found = []
    for url in urls:
        with translated(url, options):
            info = fs.info(fs._strip_protocol(url))
        found.append(repr(sorted((key, str(value)) for key, value in info.items() if key in _VERSION_KEYS)))
    return found


_VERSION_KEYS = frozenset({"ETag", "LastModified", "mtime", "size", "created", "etag", "generation", "last_modified"})


def fetch(url: str, options: Options) -> bytes:
    """The whole object, in one request."""
    fs, path = filesystem(url, options)
    with translated(url, options):
        data: bytes = fs.cat_file(path)
    return data


def fetch_header(url: str, options: Options) -> bytes:
    """The header's bytes in one range request; fewer when the object is shorter."""
    fs, path = filesystem(url, options)
    with translated(url, options):
        data: bytes = fs.cat_file(path, start=0, end=_core.HEADER_BYTES)
    return data


def upload(url: str, data: bytes, options: Options) -> None:
    """data as the object url, in one write: the object is whole, or as it was before."""
    fs, path = filesystem(url, options)
    with translated(url, options):
        fs.pipe_file(path, data)


def url_of(file: object, storage_options: Mapping[str, Any] | None) -> str | None:
    """file when it is a URL; None for local names and file objects, which
    take no storage_options."""
    if is_url(file):
        assert isinstance(file, str)
        return file
    if storage_options is not None:
        raise ValueError("storage_options are for URLs (s3://, http://, ...), not for local files or file objects")
    return None


_Result = TypeVar("_Result")


def read(url: str, storage_options: Mapping[str, Any] | None, decode: Callable[[bytes], _Result]) -> _Result:
    """decode() of the object's bytes, fetched whole; a damaged object's error gets a note naming url."""
    data = fetch(url, Options(storage_options))
    try:
        return decode(data)
    except (EOFError, ValueError, MemoryError, OverflowError) as error:
        error.add_note(f"while reading {display(url)!r}")
        raise


def write(url: str, storage_options: Mapping[str, Any] | None, encode: Callable[[io.BytesIO], None]) -> None:
    """Has encode() write the file into memory, then uploads it whole."""
    options = Options(storage_options)
    buffer = io.BytesIO()
    encode(buffer)
    upload(url, buffer.getvalue(), options)


class translated:
    """Turns what a store raises into the exception a local file would raise,
    naming url and showing no credentials: FileNotFoundError for a missing
    object, PermissionError for refused credentials, OSError for the rest of
    what goes wrong on the way. The reader's own errors pass unchanged."""

    def __init__(self, url: str, options: Options) -> None:
        self.url = url
        self.options = options

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None, trace: Any) -> Literal[False]:
        # Mistakes in the call (options a filesystem does not take, say) are the caller's to see as they are.
        if error is None or not isinstance(error, Exception) or isinstance(error, (TypeError, ValueError, ImportError)):
            return False
        _raise_for(error, self.url, self.options)


def _status(error: BaseException) -> int | None:
    """The HTTP status an error of aiohttp or botocore carries, if any."""
    status = getattr(error, "status", None)
    if isinstance(status, int):
        return status
    response = getattr(error, "response", None)
    if isinstance(response, Mapping):
        code = response.get("ResponseMetadata", {}).get("HTTPStatusCode")
        if isinstance(code, int):
            return code
    return None


def _raise_for(error: Exception, url: str, options: Options) -> NoReturn:
    shown = display(url)
    reason = _clean(f"{type(error).__name__}: {error}", url, options)
    status = _status(error)
    if isinstance(error, FileNotFoundError) or status == 404:
        raise FileNotFoundError(errno.ENOENT, "No such object", shown) from None
    if isinstance(error, PermissionError) or status in (401, 403):
        raise PermissionError(errno.EACCES, f"Access refused ({reason})", shown) from None
    if isinstance(error, IsADirectoryError):
        raise IsADirectoryError(errno.EISDIR, "Is a folder, not an object", shown) from None
    raise OSError(errno.EIO, f"Could not reach the object ({reason})", shown) from None


def _clean(text: str, url: str, options: Options) -> str:
    """text without the credentials of url and options."""
    parts = urllib.parse.urlsplit(url)
    secrets = options.secrets()
    if "@" in parts.netloc:
        userinfo = parts.netloc.rpartition("@")[0]
        secrets += [userinfo, *userinfo.split(":")]
    for secret in sorted(filter(None, secrets), key=len, reverse=True):
        text = text.replace(secret, "***")
        quoted = urllib.parse.quote(secret, safe="")
        if quoted != secret:
            text = text.replace(quoted, "***")
    return text
