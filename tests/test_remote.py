"""qevio on URLs: moto's S3 server through s3fs, an HTTP server that serves ranges, and fsspec's memory
filesystem, all on 127.0.0.1 and started and stopped here; a stack of frames in a bucket on a cluster of two
worker processes. No other address is contacted."""

from __future__ import annotations

import base64
import errno
import functools
import logging
import os
import pickle
import re
import socket
import subprocess
import sys
import uuid

import fsspec
import numpy as np
import pytest

import qevio
import qevio.dask
import qevio.napari
from conftest import BUCKET
from loopback import HTTP_PASSWORD, HTTP_USER, QUIET_AWS, S3_SECRET, dask_client, http_server, s3_options
from qevfile import encode
from qevio._distribution import install_hint

# Every wait on a server or the cluster is bounded.
SECONDS = 60


pytestmark = pytest.mark.usefixtures("quiet_aws")


def image(height=48, width=64, seed=0) -> np.ndarray:
    """Values that need all three difference widths."""
    rng = np.random.default_rng(seed)
    scale = rng.choice([100, 30_000, 2**31 - 1], size=(height, width))
    return (rng.uniform(-1, 1, size=(height, width)) * scale).astype(np.int32)


class Store:
    """Where one test puts objects and reads them back: a URL for a name, and the options."""

    def __init__(self, kind, request):
        self.kind = kind
        self.prefix = uuid.uuid4().hex
        if kind == "s3":
            _, self.counter, self.options = request.getfixturevalue("s3")
            self.base = f"s3://{BUCKET}/{self.prefix}"
        elif kind == "http":
            self.server = request.getfixturevalue("web")
            self.counter, self.options = self.server.counter, None
            self.base = f"{self.server.url}/{self.prefix}"
        else:
            self.counter, self.options = None, None
            self.base = request.getfixturevalue("memory")

    def url(self, name: str) -> str:
        return f"{self.base}/{name}"

    def put(self, name: str, data: bytes) -> str:
        """The URL of a new object holding data, put there by the store's own client."""
        if self.kind == "http":
            self.server.objects[f"/{self.prefix}/{name}"] = data
        else:
            fsspec.filesystem(self.kind, **(self.options or {})).pipe_file(self.url(name), data)
        if self.counter is not None:
            self.counter.take()
        return self.url(name)


@pytest.fixture(params=["s3", "http", "memory"])
def store(request):
    return Store(request.param, request)


@pytest.fixture(params=["s3", "memory"])
def writable_store(request):
    return Store(request.param, request)


# ---------------------------------------------------------------------------
# reading and writing


def test_read_and_header_of_an_object_equal_the_local_file(store, tmp_path):
    pixels = image()
    data = encode(pixels, version=3, bits_per_pixel=12, bytes_per_pixel=2, compressed=0)
    url = store.put("frame.qev", data)
    (tmp_path / "frame.qev").write_bytes(data)
    local = tmp_path / "frame.qev"

    np.testing.assert_array_equal(qevio.imread(url, storage_options=store.options), pixels)
    assert qevio.read_header(url, storage_options=store.options) == qevio.read_header(local)
    flat = np.zeros(pixels.size, dtype=np.int32)
    assert qevio.imread(url, out=flat, threads=3, storage_options=store.options) is flat
    np.testing.assert_array_equal(flat.reshape(pixels.shape), pixels)


def test_written_object_reads_back_and_replaces_the_old_one_whole(writable_store):
    url = writable_store.url("written.qev")
    options = writable_store.options
    qevio.imwrite(url, image(seed=1), storage_options=options)
    replacement = image(30, 20, seed=2).astype(np.uint16)
    qevio.imwrite(url, replacement, version=7, storage_options=options)

    np.testing.assert_array_equal(qevio.imread(url, storage_options=options), replacement)
    header = qevio.read_header(url, storage_options=options)
    assert (header.version, header.bits_per_pixel, header.shape) == (7, 16, (30, 20))
    fs, path = fsspec.core.url_to_fs(url, **(options or {}))
    assert fs.cat_file(path) == encode(replacement.astype(np.int32), version=7, bits_per_pixel=16, bytes_per_pixel=2)


def test_an_upload_is_one_object_write(s3):
    endpoint, counter, options = s3
    pixels = image(512, 512, seed=3)
    counter.take()
    qevio.imwrite(f"s3://{BUCKET}/one-put.qev", pixels, storage_options=options)
    writes = [r for r in counter.take() if r.method in ("PUT", "POST")]
    assert [(r.method, r.path) for r in writes] == [("PUT", f"/{BUCKET}/one-put.qev")]


def test_a_refused_image_uploads_nothing(writable_store):
    url = writable_store.url("refused.qev")
    with pytest.raises(ValueError, match="do not fit int32"):
        qevio.imwrite(url, np.full((2, 2), 2**40), storage_options=writable_store.options)
    fs, path = fsspec.core.url_to_fs(url, **(writable_store.options or {}))
    assert not fs.exists(path)


@pytest.mark.parametrize("kind", ["s3", "http"])
def test_header_takes_one_range_request_and_a_read_one_whole_get(kind, request):
    store = Store(kind, request)
    data = encode(image(1024, 1024, seed=4))
    url = store.put("big.qev", data)

    qevio.read_header(url, storage_options=store.options)
    header_requests = store.counter.take()
    assert [(r.method, r.range) for r in header_requests] == [("GET", "bytes=0-31")]
    assert header_requests[0].sent <= 64 * 1024

    qevio.imread(url, storage_options=store.options)
    reads = store.counter.take()
    # One whole GET; s3fs asks the size first, to split objects of many megabytes among requests.
    assert [(r.method, r.range) for r in reads] in ([("GET", None)], [("HEAD", None), ("GET", None)])
    assert sum(r.sent for r in reads) == len(data)


@pytest.mark.parametrize(
    "name, is_url",
    [
        ("s3://bucket/frame.qev", True),
        ("https://127.0.0.1/frame.qev", True),
        ("simplecache::memory://run/frame.qev", True),
        ("memory://frame.qev", True),
        ("file:///tmp/frame.qev", False),
        ("frame.qev", False),
        ("run::1.qev", False),
        ("C://frame.qev", False),
        (b"s3://bucket/frame.qev", False),
    ],
)
def test_which_names_are_urls(name, is_url):
    from qevio import _remote

    assert _remote.is_url(name) is is_url


def test_file_urls_are_local_names(tmp_path):
    pixels = image(5, 7)
    qevio.imwrite((tmp_path / "local.qev").as_uri(), pixels)
    np.testing.assert_array_equal(qevio.imread(tmp_path / "local.qev"), pixels)
    assert qevio.read_header((tmp_path / "local.qev").as_uri()).shape == (5, 7)


def test_stacks_written_to_and_read_from_a_store(writable_store):
    frames = np.stack([image(6, 9, seed=20 + i) for i in range(4)])
    folder, options = writable_store.url("run"), writable_store.options
    names = qevio.imwrite_stack(folder, frames, storage_options=options)
    assert names == [f"{folder}/frame{i:05d}.qev" for i in range(4)]
    for given, chosen in [
        (folder, slice(None)),
        (f"{folder}/", slice(None)),
        (f"{folder}/frame0000[13].qev", [1, 3]),
        ([names[2], names[0]], [2, 0]),
    ]:
        np.testing.assert_array_equal(qevio.imread_stack(given, storage_options=options), frames[chosen])
        np.testing.assert_array_equal(
            qevio.imread_stack(given, storage_options=options, dtype=np.int32, threads=1), frames[chosen]
        )
    np.testing.assert_array_equal(qevio.imread_stack(iter(names[1:3]), storage_options=options), frames[1:3])


# ---------------------------------------------------------------------------
# errors


def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("read", [qevio.imread, qevio.read_header], ids=["imread", "read_header"])
def test_a_missing_object_is_file_not_found_naming_the_url(store, read):
    url = store.url("missing.qev")
    with pytest.raises(FileNotFoundError) as raised:
        read(url, storage_options=store.options)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, url)


def test_a_missing_bucket_is_file_not_found(s3):
    url = "s3://no-such-bucket-here/frame.qev"
    with pytest.raises(FileNotFoundError) as raised:
        qevio.imread(url, storage_options=s3[2])
    assert raised.value.filename == url


def with_code_3(data: bytes) -> bytes:
    damaged = bytearray(data)
    damaged[36] |= 3  # the first difference's code
    return bytes(damaged)


# name: (what the object holds, whether its header is whole, the error, its message, a note besides the URL's)
DAMAGED = {
    "cut-in-header": (lambda data: data[:20], False, EOFError, "inside the header", None),
    "cut-in-lut": (lambda data: data[:40], True, EOFError, "inside the LUT", None),
    "code-3": (with_code_3, True, ValueError, "unrecogonized LUT value", None),
    "a-png": (
        lambda data: b"\x89PNG\r\n\x1a\n" + bytes(40),
        False,
        ValueError,
        "not a qev file: this looks like a PNG",
        "0 x 0 is not positive",
    ),
    # A range request of an empty object is one the store cannot satisfy.
    "empty": (lambda data: b"", False, EOFError, "file ends at byte 0, inside the header", None),
}


@pytest.mark.parametrize("damage, header_whole, error, message, note", DAMAGED.values(), ids=DAMAGED)
def test_a_damaged_object_raises_the_readers_error_with_a_note_naming_the_url(
    store, damage, header_whole, error, message, note
):
    url = store.put("damaged.qev", damage(encode(image(6, 9))))
    for read in (qevio.imread, qevio.read_header):
        if read is qevio.read_header and header_whole:
            continue
        with pytest.raises(error, match=message) as raised:
            read(url, storage_options=store.options)
        assert any(url in line for line in raised.value.__notes__)
        if note is not None:
            assert any(note in line for line in raised.value.__notes__)


def test_refused_http_credentials_are_permission_error_without_the_password(web):
    web.objects["/private/frame.qev"] = encode(image(4, 4))
    host = web.url.removeprefix("http://")
    good = f"http://{HTTP_USER}:{HTTP_PASSWORD}@{host}/private/frame.qev"
    assert qevio.read_header(good).shape == (4, 4)

    wrong = f"http://{HTTP_USER}:wrong-{HTTP_PASSWORD}@{host}/private/frame.qev"
    for read in (qevio.imread, qevio.read_header):
        with pytest.raises(PermissionError) as raised:
            read(wrong)
        shown = f"{raised.value!r} {raised.value} {raised.value.filename} {getattr(raised.value, '__notes__', '')}"
        assert HTTP_PASSWORD not in shown and "/private/frame.qev" in shown


# Credentials a URL or its options may carry, none of which any error, error chained to it or log line may show.
API_KEY, SIGNATURE, SESSION_TOKEN, CREDENTIAL = (f"{what}-do-not-show" for what in ("key", "sig", "token", "cred"))
PRESIGNED = (
    f"X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential={CREDENTIAL}&X-Amz-Security-Token={SESSION_TOKEN}"
    f"&X-Amz-Signature={SIGNATURE}"
)
PRESIGNED_SHOWN = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***&X-Amz-Security-Token=***&X-Amz-Signature=***"
SAS, SAS_SHOWN = f"sv=2022-11-02&sp=r&sig={SIGNATURE}", "sv=2022-11-02&sp=r&sig=***"


def basic_auth(user: str, password: str) -> str:
    return base64.b64encode(f"{user}:{password}".encode()).decode()


SECRETS = (
    HTTP_PASSWORD,
    basic_auth(HTTP_USER, HTTP_PASSWORD),
    basic_auth(HTTP_USER, f"wrong-{HTTP_PASSWORD}"),
    API_KEY,
    SIGNATURE,
    SESSION_TOKEN,
    CREDENTIAL,
)


def everything_shown(error: BaseException) -> str:
    """What an error and every error chained to it show or carry: messages, names, notes,
    arguments and attributes (an aiohttp error's request, with its headers)."""
    texts, pending, seen = [], [error], set()
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        texts += [repr(current), str(current), repr(current.args), repr(getattr(current, "__dict__", None))]
        texts += [repr(getattr(current, "filename", None)), repr(getattr(current, "__notes__", None))]
        pending += [current.__context__, current.__cause__]
    return "\n".join(texts)


# name: (user and password of the URL, path and query on the HTTP server, storage_options, the error,
#        what the error's filename or notes show of the URL after the server's address)
URL_SECRETS = {
    "password-missing": ("{user}:{password}@", "/private/missing.qev", None, FileNotFoundError, "/private/missing.qev"),
    "password-wrong": ("{user}:wrong-{password}@", "/private/f.qev", None, PermissionError, "/private/f.qev"),
    "api-key-refused": ("", "/private/f.qev", {"headers": {"X-Api-Key": API_KEY}}, PermissionError, "/private/f.qev"),
    "session-api-key-refused": (
        "",
        "/private/f.qev",
        {"client_kwargs": {"headers": {"X-Api-Key": API_KEY}}},
        PermissionError,
        "/private/f.qev",
    ),
    "presigned-missing": ("", f"/missing.qev?{PRESIGNED}", None, FileNotFoundError, f"/missing.qev?{PRESIGNED_SHOWN}"),
    "presigned-damaged": ("", f"/public/cut.qev?{PRESIGNED}", None, EOFError, f"/public/cut.qev?{PRESIGNED_SHOWN}"),
    "sas-missing": ("", f"/missing.qev?{SAS}", None, FileNotFoundError, f"/missing.qev?{SAS_SHOWN}"),
    "sas-damaged": ("", f"/public/cut.qev?{SAS}", None, EOFError, f"/public/cut.qev?{SAS_SHOWN}"),
    "password-damaged": ("{user}:{password}@", "/private/cut.qev", None, EOFError, "/private/cut.qev"),
}


@pytest.mark.parametrize("userinfo, where, options, error, shown", URL_SECRETS.values(), ids=URL_SECRETS)
@pytest.mark.parametrize(
    "read",
    [qevio.imread, functools.partial(qevio.imread, rows=slice(1, 3)), qevio.read_header, qevio.imread_stack],
    ids=["imread", "imread-rows", "read_header", "imread_stack"],
)
def test_no_credential_of_a_url_is_shown_by_errors_their_chains_or_fsspecs_log(
    web, caplog, read, userinfo, where, options, error, shown
):
    data = encode(image(6, 9))
    web.objects.update({"/private/f.qev": data, "/private/cut.qev": data[:40], "/public/cut.qev": data[:40]})
    address = web.url.removeprefix("http://")
    url = f"http://{userinfo.format(user=HTTP_USER, password=HTTP_PASSWORD)}{address}{where}"
    if read is qevio.read_header and error is EOFError:
        error = None  # the header is whole
    with caplog.at_level(logging.DEBUG, logger="fsspec"):
        if error is None:
            assert read(url, storage_options=options).shape == (6, 9)
        else:
            with pytest.raises(error) as raised:
                read(url if read is not qevio.imread_stack else [url], storage_options=options)
    # fsspec's DEBUG lines, caught here, show the URL as sent: its query, which is the object's address,
    # but not the user and password, which go apart.
    logged = caplog.text
    assert address in logged
    assert not [secret for secret in SECRETS[:3] if secret in logged]
    if error is not None:
        assert not [secret for secret in SECRETS if secret in everything_shown(raised.value)]
        named = f"{getattr(raised.value, 'filename', None)} {getattr(raised.value, '__notes__', '')}"
        expected = f"http://***@{address}{shown}" if userinfo else f"http://{address}{shown}"
        assert expected in named


@pytest.mark.parametrize("where", ["headers", "client_kwargs"])
def test_credential_headers_never_follow_a_redirect_to_another_server(where):
    credentials = {"X-Api-Key": API_KEY, "Authorization": f"Bearer {SESSION_TOKEN}", "Cookie": f"id={SESSION_TOKEN}"}
    options = {"headers": credentials} if where == "headers" else {"client_kwargs": {"headers": credentials}}
    data = encode(image(6, 9))
    with http_server() as origin, http_server() as other:
        origin.objects["/f.qev"] = other.objects["/f.qev"] = data
        origin.redirects.update({"/away.qev": f"{other.url}/f.qev", "/here.qev": "/f.qev"})
        for name in ("away.qev", "here.qev"):
            np.testing.assert_array_equal(qevio.imread(f"{origin.url}/{name}", storage_options=options), image(6, 9))
            assert qevio.read_header(f"{origin.url}/{name}", storage_options=options).shape == (6, 9)
        sent = {
            server: [{k.lower(): v for k, v in r.headers.items()} for r in server.counter.take()]
            for server in (origin, other)
        }
    assert len(sent[other]) >= 2 and len(sent[origin]) >= 6
    assert all(headers.get("x-api-key") == API_KEY for headers in sent[origin])
    assert not [headers for headers in sent[other] if {"x-api-key", "authorization", "cookie"} & set(headers)]


def test_a_url_ending_in_a_slash_is_a_folder_listed_by_the_server(web, tmp_path):
    frames = np.stack([image(6, 9, seed=40 + i) for i in range(3)])
    prefix = uuid.uuid4().hex
    for i, frame in enumerate(frames):
        web.objects[f"/{prefix}/run/f{i}.qev"] = encode(frame)
        web.objects[f"/private/{prefix}/run/f{i}.qev"] = encode(frame)
    web.objects[f"/{prefix}/run/notes.txt"] = b"not an image"
    web.objects[f"/{prefix}/run/later/f9.qev"] = encode(frames[0])
    address = web.url.removeprefix("http://")
    folder, private = f"{web.url}/{prefix}/run/", f"http://{HTTP_USER}:{HTTP_PASSWORD}@{address}/private/{prefix}/run/"

    np.testing.assert_array_equal(qevio.imread_stack(folder), frames)
    np.testing.assert_array_equal(qevio.imread_stack(private), frames)
    np.testing.assert_array_equal(qevio.dask.imread(private).compute(scheduler="sync"), frames)
    listed = run_cli("info", folder, cwd=tmp_path)
    assert listed.returncode == 0, listed.stderr
    assert [line.split(": ")[0] for line in listed.stdout.splitlines()] == [f"{folder}f{i}.qev" for i in range(3)]
    with pytest.raises(FileNotFoundError) as raised:
        qevio.imread_stack(f"{web.url}/{prefix}/nothing-here/")
    assert raised.value.filename == f"{web.url}/{prefix}/nothing-here/"


def test_napari_layers_of_urls_show_no_credential():
    frames = np.stack([image(6, 9, seed=50 + i) for i in range(2)])
    with http_server() as server:  # its own: its root is a folder of frames
        for i, frame in enumerate(frames):
            server.objects[f"/f{i}.qev"] = encode(frame)
        address = server.url.removeprefix("http://")
        with_password = f"http://{HTTP_USER}:{HTTP_PASSWORD}@{address}"
        for given, name, expected in [
            (f"{with_password}/", "127.0.0.1", frames),
            ([f"{with_password}/f0.qev", f"{with_password}/f1.qev"], "127.0.0.1", frames),
            (f"{server.url}/f1.qev?{PRESIGNED}", "f1.qev", frames[1]),
            (f"{with_password}/f0.qev?{SAS}", "f0.qev", frames[0]),
        ]:
            reader = qevio.napari.get_reader(given)
            assert reader is not None
            [(data, meta, kind)] = reader(given)
            np.testing.assert_array_equal(np.asarray(data), expected)
            assert meta["name"] == name
            assert not [secret for secret in SECRETS if secret in repr(meta)]


def test_refused_s3_credentials_are_permission_error_without_the_secret(s3):
    import moto.settings

    endpoint, counter, options = s3
    url = f"s3://{BUCKET}/guarded.qev"
    qevio.imwrite(url, image(4, 4), storage_options=options)
    stranger = s3_options(endpoint, key="AKIAUNKNOWNUNKNOWN00", secret="stranger-secret-do-not-show")
    enforced, moto.settings.INITIAL_NO_AUTH_ACTION_COUNT = moto.settings.INITIAL_NO_AUTH_ACTION_COUNT, 0
    try:
        for call in (
            lambda: qevio.imread(url, storage_options=stranger),
            lambda: qevio.imwrite(url, image(2, 2), storage_options=stranger),
        ):
            with pytest.raises(PermissionError) as raised:
                call()
            shown = everything_shown(raised.value)
            assert "stranger-secret" not in shown and raised.value.filename == url
    finally:
        moto.settings.INITIAL_NO_AUTH_ACTION_COUNT = enforced
    assert qevio.read_header(url, storage_options=options).shape == (4, 4)


def test_an_unreachable_server_is_oserror_naming_the_url(quiet_aws):
    port = closed_port()
    for url, options in [
        (f"http://127.0.0.1:{port}/frame.qev", None),
        (f"s3://{BUCKET}/frame.qev", s3_options(f"http://127.0.0.1:{port}")),
    ]:
        with pytest.raises(OSError) as raised:
            qevio.imread(url, storage_options=options)
        assert not isinstance(raised.value, (FileNotFoundError, PermissionError))
        assert raised.value.filename == url
        assert S3_SECRET not in f"{raised.value!r} {raised.value}"


@pytest.mark.parametrize(
    "call",
    [
        lambda name: qevio.imread(name, storage_options={"anon": True}),
        lambda name: qevio.read_header(name, storage_options={"anon": True}),
        lambda name: qevio.imwrite(name, np.zeros((2, 2), np.uint8), storage_options={"anon": True}),
        lambda name: qevio.dask.imread(name, storage_options={"anon": True}),
    ],
    ids=["imread", "read_header", "imwrite", "dask"],
)
def test_storage_options_with_a_local_name_are_refused(tmp_path, call):
    qevio.imwrite(tmp_path / "local.qev", np.zeros((2, 2), np.uint8))
    with pytest.raises(ValueError, match="storage_options are for URLs"):
        call(str(tmp_path / "local.qev"))


def test_without_fsspec_a_url_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "fsspec", None)
    monkeypatch.setitem(sys.modules, "fsspec.core", None)
    with pytest.raises(ImportError, match=re.escape(install_hint("remote"))):
        qevio.imread("s3://bucket/frame.qev")


# ---------------------------------------------------------------------------
# Dask


@pytest.fixture(scope="module")
def client(quiet_aws):
    """Two worker processes on the loopback, whose tasks cross a pickle and read from the store themselves."""
    with dask_client(SECONDS) as client:
        yield client


@pytest.fixture(scope="module")
def bucket_frames(s3):
    """Frames in a folder of the bucket, and one object of another kind beside them."""
    endpoint, counter, options = s3
    frames = np.stack([image(6, 9, seed=10 + i) for i in range(12)])
    fs = fsspec.filesystem("s3", **options)
    for i, frame in enumerate(frames):
        fs.pipe_file(f"{BUCKET}/frames/f{i:02d}.qev", encode(frame))
    fs.pipe_file(f"{BUCKET}/frames/notes.txt", b"not an image")
    return frames, options


def test_cluster_mean_of_frames_in_a_bucket(client, bucket_frames):
    frames, options = bucket_frames
    stack = qevio.dask.imread(f"s3://{BUCKET}/frames/*.qev", storage_options=options)
    mean = client.compute(stack.mean(axis=0)).result(timeout=SECONDS)
    np.testing.assert_allclose(mean, frames.mean(axis=0))


@pytest.mark.parametrize(
    "given, chosen",
    [
        (f"s3://{BUCKET}/frames", slice(None)),
        (f"s3://{BUCKET}/frames/", slice(None)),
        (f"s3://{BUCKET}/frames/f0[2-4].qev", slice(2, 5)),
        ([f"s3://{BUCKET}/frames/f05.qev", f"s3://{BUCKET}/frames/f01.qev"], [5, 1]),
    ],
    ids=["folder", "folder-slash", "glob", "list"],
)
def test_a_stack_on_a_store_reads_the_right_objects(bucket_frames, given, chosen):
    frames, options = bucket_frames
    stack = qevio.dask.imread(given, storage_options=options)
    np.testing.assert_array_equal(stack.compute(scheduler="sync"), frames[chosen])


def test_row_chunks_of_objects_read_their_bands_through_ranges(bucket_frames, s3):
    frames, options = bucket_frames
    _, counter, _ = s3
    stack = qevio.dask.imread(f"s3://{BUCKET}/frames/", storage_options=options, rows_per_chunk=2)
    assert stack.chunks[1] == (2, 2, 2)
    counter.take()
    np.testing.assert_array_equal(stack[1:3, 2:4].compute(scheduler="sync"), frames[1:3, 2:4])
    # Each task reads its objects' headers, then byte ranges up to its band's end: never a whole object.
    gets = [r for r in counter.take() if r.method == "GET"]
    assert gets and all(r.range for r in gets)


def test_tasks_hold_urls_and_options_but_show_no_secret(bucket_frames):
    frames, options = bucket_frames
    stack = qevio.dask.imread(f"s3://{BUCKET}/frames/", storage_options=options)
    graph = dict(stack.__dask_graph__())
    carried = pickle.dumps(graph)  # plain pickle: no open file, no lambda
    assert S3_SECRET.encode() in carried  # the workers need the options
    assert S3_SECRET not in repr(graph) + repr(stack) + str(stack.name)
    assert f"s3://{BUCKET}/frames/f00.qev" in repr(graph)
    np.testing.assert_array_equal(stack[3].compute(scheduler="sync"), frames[3])


def test_a_damaged_or_odd_object_fails_the_stack_with_its_url(s3, memory):
    fs = fsspec.filesystem("memory")
    fs.pipe_file(f"{memory}/a.qev", encode(image(6, 9)))
    fs.pipe_file(f"{memory}/b.qev", encode(image(6, 9))[:50])
    fs.pipe_file(f"{memory}/c.qev", encode(image(7, 9)))
    stack = qevio.dask.imread(memory)
    with pytest.raises(EOFError) as raised:
        stack[1].compute(scheduler="sync")
    assert any(f"{memory}/b.qev" in note for note in raised.value.__notes__)
    with pytest.raises(ValueError, match=f"{memory}/c.qev: image is 9 x 7"):
        stack[2].compute(scheduler="sync")
    with pytest.raises(FileNotFoundError, match="no image files found"):
        qevio.dask.imread(f"{memory}/nothing-*.qev")


# ---------------------------------------------------------------------------
# napari and the command


def test_napari_opens_an_object_and_a_folder_of_objects(memory):
    frames = np.stack([image(6, 9, seed=i) for i in range(3)])
    for i, frame in enumerate(frames):
        qevio.imwrite(f"{memory}/f{i}.qev", frame)

    reader = qevio.napari.get_reader(f"{memory}/f1.qev")
    assert reader is not None
    [(data, meta, kind)] = reader(f"{memory}/f1.qev")
    np.testing.assert_array_equal(data, frames[1])
    assert (meta["name"], meta["metadata"]["header"]["width"], kind) == ("f1.qev", 9, "image")

    [(stack, meta, kind)] = qevio.napari.read(memory)
    np.testing.assert_array_equal(stack.compute(scheduler="sync"), frames)
    assert qevio.napari.get_reader(f"{memory}/notes.txt") is None


def run_cli(*args, cwd, env_extra=None):
    env = {**os.environ, **QUIET_AWS, **(env_extra or {})}
    return subprocess.run(
        [sys.executable, "-m", "qevio", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=SECONDS
    )


def test_command_reads_and_writes_urls(s3, web, tmp_path):
    endpoint, counter, options = s3
    pixels = image(6, 9).clip(0, 60_000).astype(np.uint16)
    web.objects["/cli/frame.qev"] = encode(pixels.astype(np.int32), bits_per_pixel=16, bytes_per_pixel=2)
    on_web = f"{web.url}/cli/frame.qev"

    info = run_cli("info", on_web, cwd=tmp_path)
    assert info.returncode == 0, info.stderr
    assert info.stdout.startswith(f"{on_web}: 9 x 6;")

    np.save(tmp_path / "in.npy", pixels)
    in_bucket = f"s3://{BUCKET}/cli/encoded.qev"
    env = {"AWS_ENDPOINT_URL_S3": endpoint}
    encoded = run_cli("encode", "in.npy", "-o", in_bucket, cwd=tmp_path, env_extra=env)
    assert encoded.returncode == 0, encoded.stderr
    np.testing.assert_array_equal(qevio.imread(in_bucket, storage_options=options), pixels)

    converted = run_cli("convert", in_bucket, "-o", "out.npy", cwd=tmp_path, env_extra=env)
    assert converted.returncode == 0, converted.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), pixels)

    for i in range(2):
        qevio.imwrite(f"s3://{BUCKET}/cli/folder/f{i}.qev", pixels + i, storage_options=options)
    listed = run_cli("info", f"s3://{BUCKET}/cli/folder", cwd=tmp_path, env_extra=env)
    assert listed.returncode == 0, listed.stderr
    assert [line.split(":", 2)[1] for line in listed.stdout.splitlines()] == [
        f"//{BUCKET}/cli/folder/f0.qev",
        f"//{BUCKET}/cli/folder/f1.qev",
    ]

    missing = run_cli("info", f"{web.url}/cli/missing.qev", on_web, cwd=tmp_path)
    assert missing.returncode == 1
    assert f"{web.url}/cli/missing.qev: FileNotFoundError" in missing.stderr


def test_a_password_in_a_url_is_used_but_never_shown(web, tmp_path):
    frames = np.stack([image(6, 9, seed=30 + i) for i in range(2)])
    host = web.url.removeprefix("http://")
    urls = []
    for i, frame in enumerate(frames):
        web.objects[f"/private/stack/f{i}.qev"] = encode(frame)
        urls.append(f"http://{HTTP_USER}:{HTTP_PASSWORD}@{host}/private/stack/f{i}.qev")

    stack = qevio.dask.imread(urls)
    assert HTTP_PASSWORD not in repr(dict(stack.__dask_graph__())) + repr(stack)
    np.testing.assert_array_equal(stack.compute(scheduler="sync"), frames)
    np.testing.assert_array_equal(qevio.imread_stack(urls), frames)
    [(_, meta, _)] = qevio.napari.read(urls)
    assert HTTP_PASSWORD not in repr(meta)

    web.objects["/private/stack/cut.qev"] = encode(frames[0])[:40]
    cut = f"http://{HTTP_USER}:{HTTP_PASSWORD}@{host}/private/stack/cut.qev"
    for call in (lambda: qevio.imread(cut), lambda: qevio.dask.imread([urls[0], cut]).compute(scheduler="sync")):
        with pytest.raises(EOFError) as raised:
            call()
        shown = f"{raised.value!r} {raised.value} {raised.value.__notes__}"
        assert HTTP_PASSWORD not in shown and f"{host}/private/stack/cut.qev" in shown

    listed = run_cli("info", urls[0], cut, cwd=tmp_path)
    assert listed.returncode == 1
    assert HTTP_PASSWORD not in listed.stdout + listed.stderr
    assert f"http://***@{host}/private/stack/f0.qev: 9 x 6;" in listed.stdout
