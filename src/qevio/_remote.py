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

import base64
import errno
import functools
import inspect
import io
import re
import urllib.parse
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, TypeVar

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
    "read_ranges",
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


# What marks a query parameter (presigned and SAS URLs) or a header as a credential, by its name
# in any case: "sig" itself (Azure's SAS signature), and any name holding one of these words, such as
# X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token, X-Goog-Signature, Signature,
# AWSAccessKeyId, access_token, api_key, key, password, X-Api-Key, Authorization and Cookie.
# The docs' page on reading lists the same.
SECRET_NAME_EXACT = frozenset({"sig"})
SECRET_NAME_WORDS = ("signature", "token", "secret", "pass", "pwd", "credential", "key", "auth", "session", "cookie")


def is_secret_name(name: str) -> bool:
    """Whether a query parameter or header of this name carries a credential."""
    folded = name.strip().lower()
    return folded in SECRET_NAME_EXACT or any(word in folded for word in SECRET_NAME_WORDS)


def display(url: str) -> str:
    """url as messages show it: without the user and password it may hold, and with the values of
    its credential query parameters (is_secret_name) replaced by ***; every link of an fsspec chain."""
    shown = "::".join(_display_link(link) for link in url.split("::"))
    return url if shown == url else shown


def _display_link(url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    netloc = "***@" + parts.netloc.rpartition("@")[2] if "@" in parts.netloc else parts.netloc
    query = "&".join(_display_field(field) for field in parts.query.split("&"))
    if (netloc, query) == (parts.netloc, parts.query):
        return url
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc, query=query))


def _display_field(field: str) -> str:
    name, equals, value = field.partition("=")
    if equals and value and is_secret_name(urllib.parse.unquote_plus(name)):
        return f"{name}=***"
    return field


def _url_secrets(url: str) -> list[str]:
    """The texts of url that display() hides, as they stand in it and decoded, and the
    Basic-auth token its user and password make."""
    found: list[str] = []
    for link in url.split("::"):
        parts = urllib.parse.urlsplit(link)
        if "@" in parts.netloc:
            userinfo = parts.netloc.rpartition("@")[0]
            decoded = urllib.parse.unquote(userinfo)
            found += [userinfo, *userinfo.split(":"), decoded, *decoded.split(":")]
            found.append(_basic_auth(decoded).removeprefix("Basic "))
        for field in parts.query.split("&"):
            name, equals, value = field.partition("=")
            if equals and value and is_secret_name(urllib.parse.unquote_plus(name)):
                found += [value, urllib.parse.unquote_plus(value)]
    return found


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
    """The fsspec filesystem of url and the path within it. The user and password of an
    http(s) URL reach fsspec as a header of its options, never inside the URL, which fsspec logs."""
    fsspec = _fsspec()
    target, arguments = _http_arguments(url, options)
    found: tuple[Any, str] = _guarded(url, options, lambda: fsspec.core.url_to_fs(target, **arguments))
    return found


def _http_arguments(url: str, options: Options) -> tuple[str, dict[str, Any]]:
    """What fsspec is given for url: for http(s), the URL without its user and password, which
    become its Authorization header of basic auth, and a client that keeps credential headers to the URL's origin."""
    arguments = dict(options)
    parts = urllib.parse.urlsplit(url)
    if parts.scheme.lower() not in ("http", "https"):
        return url, arguments
    import aiohttp  # type: ignore[import-not-found, unused-ignore]  # fsspec's http filesystem needs it anyway

    if "@" in parts.netloc:
        userinfo, _, host = parts.netloc.rpartition("@")
        headers = dict(arguments.get("headers") or {})
        if "auth" in arguments or any(name.lower() == "authorization" for name in map(str, headers)):
            raise ValueError("a user and password in the URL and auth in storage_options: give one of them")
        headers["Authorization"] = _basic_auth(urllib.parse.unquote(userinfo))
        arguments["headers"] = headers
        url = urllib.parse.urlunsplit(parts._replace(netloc=host))
    client = dict(arguments.get("client_kwargs") or {})
    if _takes_middlewares(aiohttp.ClientSession):
        client["middlewares"] = (*client.get("middlewares", ()), SameOrigin(url))
        arguments["client_kwargs"] = client
    elif any(is_secret_name(name) for name in _header_names(arguments)):
        raise ValueError(
            "credential headers in storage_options need aiohttp 3.12 or newer, "
            "which lets qevio keep them from following a redirect to another server"
        )
    return url, arguments


@functools.cache
def _takes_middlewares(session: type) -> bool:
    """Whether aiohttp's sessions take client middlewares (aiohttp 3.12 and newer)."""
    return "middlewares" in inspect.signature(session).parameters


def _basic_auth(userinfo: str) -> str:
    """The Authorization header of HTTP basic auth for "user:password", in Latin-1 as aiohttp
    encodes it, or in UTF-8 where Latin-1 cannot hold it."""
    try:
        token = userinfo.encode("latin-1")
    except UnicodeEncodeError:
        token = userinfo.encode()
    return "Basic " + base64.b64encode(token).decode()


def _header_names(arguments: Mapping[str, Any]) -> list[str]:
    """The names of the headers in storage_options: those given with each request (headers)
    and those of aiohttp's ClientSession (client_kwargs["headers"])."""
    names: list[str] = []
    for headers in (arguments.get("headers"), (arguments.get("client_kwargs") or {}).get("headers")):
        if isinstance(headers, Mapping):
            names += map(str, headers)
    return names


class SameOrigin:
    """An aiohttp client middleware: a request to any origin but the one given (a redirect to
    another server) goes without the credential headers (is_secret_name) of storage_options.
    aiohttp drops Authorization and Cookie itself, but not X-Api-Key and the like; its repr is
    its origin alone, so fsspec keeps one filesystem per origin."""

    __slots__ = ("origin",)

    def __init__(self, url: str) -> None:
        self.origin = _origin(url)

    def __repr__(self) -> str:
        return f"SameOrigin({self.origin!r})"

    async def __call__(self, request: Any, handler: Any) -> Any:
        if _origin(str(request.url)) != self.origin:
            for name in [name for name in request.headers if is_secret_name(name)]:
                request.headers.popall(name, None)
        return await handler(request)


def _origin(url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    port = parts.port or {"http": 80, "https": 443}.get(parts.scheme.lower())
    return f"{parts.scheme.lower()}://{(parts.hostname or '').lower()}:{port}"


def _with_userinfo(found: str, url: str) -> str:
    """found, an object on the server of url, with url's user and password, which the
    filesystem was given apart from the URL and later reads of found need again."""
    given = urllib.parse.urlsplit(url)
    if "@" not in given.netloc or given.scheme.lower() not in ("http", "https"):
        return found
    parts = urllib.parse.urlsplit(found)
    if "@" in parts.netloc or _origin(found) != _origin(url):
        return found
    return urllib.parse.urlunsplit(parts._replace(netloc=given.netloc))


def is_folder(url: str) -> bool:
    """Whether url names a folder by its form: its path ends in /, as a local folder's name may."""
    return urllib.parse.urlsplit(url.rpartition("::")[2]).path.endswith("/")


def basename(url: str) -> str:
    """The last part of url's path (its folder's name for a folder), or its host when it has no
    path: the name that napari gives a layer, with no credential in it."""
    parts = urllib.parse.urlsplit(url.rpartition("::")[2])
    return parts.path.rstrip("/").rpartition("/")[2] or parts.hostname or ""


def parent(url: str) -> str:
    """The URL of the folder holding the object url names."""
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path=parts.path.rstrip("/").rpartition("/")[0] + "/", query=""))


def expand(url: str, options: Options, suffixes: tuple[str, ...] = (".qev",)) -> list[str]:
    """The URLs of the objects in the folder url names whose names end in one of suffixes
    (sorted), of the object it names, or of the objects a glob pattern matches (sorted). A URL
    ending in / is a folder: over http, whose server answers it with a page, the page is read as
    the listing of the folder, never as an object."""
    fs, path = filesystem(url, options)
    folder = is_folder(url)

    def find() -> list[str]:
        # An object first: telling a folder costs a listing, and over http a download.
        if not folder and fs.isfile(path):
            return [path]  # also a name holding glob characters, such as "[1].qev"
        if folder or fs.isdir(path):
            return [
                entry["name"]
                for entry in fs.ls(path, detail=True)
                if entry.get("type") == "file" and entry["name"].endswith(suffixes)
            ]
        found: list[str] = fs.glob(path)
        return found

    found = _guarded(url, options, find)
    if not found:
        raise FileNotFoundError(f"no image files found at {display(url)!r}")
    return [_with_userinfo(fs.unstrip_protocol(p), url) for p in sorted(found)]


def versions(urls: list[str], options: Options) -> list[str]:
    """What the store says of each object's version (ETag, modification time, size), which
    changes when it is written again."""
    fs, _ = filesystem(urls[0], options)
    found = []
    for url in urls:
        path = fs._strip_protocol(_http_arguments(url, options)[0])
        info = _guarded(url, options, functools.partial(fs.info, path))
        found.append(repr(sorted((key, str(value)) for key, value in info.items() if key in _VERSION_KEYS)))
    return found


_VERSION_KEYS = frozenset({"ETag", "LastModified", "mtime", "size", "created", "etag", "generation", "last_modified"})


def fetch(url: str, options: Options) -> bytes:
    """The whole object, in one request."""
    fs, path = filesystem(url, options)
    data: bytes = _guarded(url, options, lambda: fs.cat_file(path))
    return data


def fetch_header(url: str, options: Options) -> bytes:
    """The header's bytes in one range request; fewer when the object is shorter, none when it
    is empty (a range the store cannot satisfy), so that the reader tells where the file ends."""
    fs, path = filesystem(url, options)
    data: bytes = _guarded(url, options, lambda: fs.cat_file(path, start=0, end=_core.HEADER_BYTES), out_of_range=b"")
    return data


def upload(url: str, data: bytes, options: Options) -> None:
    """data as the object url, in one write: the object is whole, or as it was before."""
    fs, path = filesystem(url, options)
    _guarded(url, options, lambda: fs.pipe_file(path, data))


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


def read_ranges(
    url: str, storage_options: Mapping[str, Any] | None, decode: Callable[[Callable[[int, int], bytes], int], _Result]
) -> _Result:
    """decode(read_at, size), where read_at(offset, n) fetches up to n bytes of the object from
    offset on in one range request; a damaged object's error gets a note naming url."""
    options = Options(storage_options)
    fs, path = filesystem(url, options)
    size = int(_guarded(url, options, lambda: fs.size(path)))

    def read_at(offset: int, n: int) -> bytes:
        if offset >= size:
            return b""
        data: bytes = _guarded(url, options, lambda: fs.cat_file(path, start=offset, end=min(offset + n, size)))
        return data

    try:
        return decode(read_at, size)
    except (EOFError, ValueError, MemoryError, OverflowError) as error:
        error.add_note(f"while reading {display(url)!r}")
        raise


def write(url: str, storage_options: Mapping[str, Any] | None, encode: Callable[[io.BytesIO], None]) -> None:
    """Has encode() write the file into memory, then uploads it whole."""
    options = Options(storage_options)
    buffer = io.BytesIO()
    encode(buffer)
    upload(url, buffer.getvalue(), options)


_Value = TypeVar("_Value")


def _guarded(url: str, options: Options, call: Callable[[], _Value], out_of_range: _Value | None = None) -> _Value:
    """call(), with what a store raises turned into the exception a local file would raise,
    naming url and showing no credentials: FileNotFoundError for a missing object,
    PermissionError for refused credentials, OSError for the rest of what goes wrong on the way.
    Mistakes in the call (options a filesystem does not take, say) are the caller's to see as
    they are. out_of_range, when given, is what a request for a range the object does not hold
    (HTTP 416) gives."""
    try:
        return call()
    except (TypeError, ValueError, ImportError):
        raise
    except Exception as error:
        if out_of_range is not None and _status(error) == 416:
            return out_of_range
        replacement = _replacement(error, url, options)
    # Raised outside the handler, so that the store's error, whose text, request and headers
    # may hold the password, a signature or a key, is not kept as its __context__.
    raise replacement


def _status(error: BaseException) -> int | None:
    """The HTTP status an error of aiohttp or botocore carries, if any, or the error it was
    made from (s3fs raises its own OSError from botocore's)."""
    seen: set[int] = set()
    current: BaseException | None = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        status = getattr(current, "status", None)
        if isinstance(status, int):
            return status
        response = getattr(current, "response", None)
        if isinstance(response, Mapping):
            code = response.get("ResponseMetadata", {}).get("HTTPStatusCode")
            if isinstance(code, int):
                return code
        current = current.__cause__ or current.__context__
    return None


def _replacement(error: Exception, url: str, options: Options) -> OSError:
    shown = display(url)
    reason = _clean(f"{type(error).__name__}: {error}", url, options)
    status = _status(error)
    # The status first: fsspec's http filesystem turns a refusal of its size request into FileNotFoundError.
    if status in (401, 403):
        return PermissionError(errno.EACCES, f"Access refused ({reason})", shown)
    if isinstance(error, FileNotFoundError) or status == 404:
        return FileNotFoundError(errno.ENOENT, "No such object", shown)
    if isinstance(error, PermissionError):
        return PermissionError(errno.EACCES, f"Access refused ({reason})", shown)
    if isinstance(error, IsADirectoryError):
        return IsADirectoryError(errno.EISDIR, "Is a folder, not an object", shown)
    return OSError(errno.EIO, f"Could not reach the object ({reason})", shown)


def _clean(text: str, url: str, options: Options) -> str:
    """text without the credentials of url and options."""
    secrets = options.secrets() + _url_secrets(url)
    for secret in sorted(filter(None, secrets), key=len, reverse=True):
        text = text.replace(secret, "***")
        quoted = urllib.parse.quote(secret, safe="")
        if quoted != secret:
            text = text.replace(quoted, "***")
    return text
