"""Servers on 127.0.0.1 that the remote tests and the remote benchmark read from and write to.

An S3 server (moto's server mode) and an HTTP server that serves byte
ranges, folder listings and redirects, each counting the requests it answers
and the body bytes it sends (the HTTP server also keeps their headers).
Both are started and stopped by their users, serve on a thread with a
bounded wait for each connection, and listen on the loopback alone.
"""

from __future__ import annotations

import base64
import contextlib
import dataclasses
import http.server
import logging
import os
import re
import threading
import urllib.parse
from collections.abc import Iterator
from typing import Any

HOST = "127.0.0.1"
# Longest a connection may sit idle, and a server's thread may take to stop.
SECONDS = 30

# Credentials that reach no real account; AWS_* settings that keep boto from looking anywhere else.
S3_KEY, S3_SECRET = "qevio-test-key", "qevio-test-secret-do-not-show"
QUIET_AWS = {
    "AWS_EC2_METADATA_DISABLED": "true",
    "AWS_CONFIG_FILE": os.devnull,
    "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
    "AWS_ACCESS_KEY_ID": S3_KEY,
    "AWS_SECRET_ACCESS_KEY": S3_SECRET,
    "AWS_DEFAULT_REGION": "us-west-2",
}


@dataclasses.dataclass
class Request:
    method: str
    path: str
    range: str | None
    sent: int  # body bytes
    headers: dict[str, str] = dataclasses.field(default_factory=dict)


class Counter:
    """The requests a server answered, safe to add to from its threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._requests: list[Request] = []

    def add(self, request: Request) -> None:
        with self._lock:
            self._requests.append(request)

    def take(self) -> list[Request]:
        """The requests since the last take."""
        with self._lock:
            taken, self._requests = self._requests, []
        return taken


@contextlib.contextmanager
def s3_server() -> Iterator[tuple[str, Counter]]:
    """moto's S3 on a free port: its endpoint URL and the counter of its requests."""
    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.WARNING)  # no line per request
    server = ThreadedMotoServer(ip_address=HOST, port=0, verbose=False)
    server.start()
    counter = Counter()
    wsgi = server._server
    assert wsgi is not None
    app = wsgi.app

    def counted(environ: dict[str, Any], start_response: Any) -> Iterator[bytes]:
        # Counted before they are sent, so that a client holding the answer finds it counted.
        request = Request(environ["REQUEST_METHOD"], environ.get("PATH_INFO", ""), environ.get("HTTP_RANGE"), 0)
        body = app(environ, start_response)
        counter.add(request)
        for chunk in body:
            request.sent += len(chunk)
            yield chunk

    wsgi.app = counted
    host, port = server.get_host_and_port()
    try:
        yield f"http://{host}:{port}", counter
    finally:
        server.stop()


def s3_options(endpoint: str, key: str = S3_KEY, secret: str = S3_SECRET) -> dict[str, Any]:
    """s3fs's options for the loopback server: its endpoint, explicit credentials and no retries."""
    return {
        "key": key,
        "secret": secret,
        "client_kwargs": {"endpoint_url": endpoint, "region_name": "us-west-2"},
        "config_kwargs": {"retries": {"max_attempts": 1}, "connect_timeout": 5, "read_timeout": SECONDS},
        "skip_instance_cache": True,
    }


# The one user and password that /private/ objects of the HTTP server take.
HTTP_USER, HTTP_PASSWORD = "reader", "http-password-do-not-show"
_RANGE = re.compile(r"bytes=(\d+)-(\d*)")


class _RangeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = SECONDS
    # A reply's headers and body go out in two writes: with Nagle's algorithm the body waits for
    # the client's delayed acknowledgement, about 40 ms a request on a kept-alive connection.
    disable_nagle_algorithm = True
    server: RangeServer

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def do_HEAD(self) -> None:
        self._serve(body=False)

    def do_GET(self) -> None:
        self._serve(body=True)

    def _serve(self, body: bool) -> None:
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        allowed = "Basic " + base64.b64encode(f"{HTTP_USER}:{HTTP_PASSWORD}".encode()).decode()
        if path.startswith("/private/") and self.headers.get("Authorization") != allowed:
            self._reply(401, b"", body, {"WWW-Authenticate": 'Basic realm="qevio"'})
            return
        target = self.server.redirects.get(path)
        if target is not None:
            self._reply(302, b"", body, {"Location": target})
            return
        data = self.server.objects.get(path)
        if data is None and path.endswith("/"):
            data = self._listing(path)
        if data is None:
            self._reply(404, b"", body)
            return
        asked = self.headers.get("Range")
        match = _RANGE.fullmatch(asked or "")
        if match is None:
            self._reply(200, data, body, {"Accept-Ranges": "bytes"})
            return
        start = int(match[1])
        end = min(int(match[2]) + 1, len(data)) if match[2] else len(data)
        if start >= len(data):
            self._reply(416, b"", body, {"Content-Range": f"bytes */{len(data)}"})
            return
        self._reply(206, data[start:end], body, {"Content-Range": f"bytes {start}-{end - 1}/{len(data)}"})

    def _listing(self, folder: str) -> bytes | None:
        """The page a web server shows for a folder: a link to each object and subfolder in it,
        relative to it, as http.server's own listing has them; None for a folder holding nothing."""
        below = [path[len(folder) :] for path in self.server.objects if path.startswith(folder)]
        names = sorted({"".join(name.partition("/")[:2]) for name in below})
        if not names:
            return None
        links = "".join(f"<li><a href='{urllib.parse.quote(name)}'>{name}</a></li>" for name in names)
        return f"<html><body><ul><li><a href='../'>..</a></li>{links}</ul></body></html>".encode()

    def _reply(self, status: int, data: bytes, body: bool, headers: dict[str, str] | None = None) -> None:
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.server.counter.add(
            Request(self.command, self.path, self.headers.get("Range"), len(data) if body else 0, dict(self.headers))
        )
        if body:
            self.wfile.write(data)


class RangeServer(http.server.ThreadingHTTPServer):
    """Serves objects (path -> bytes) for GET and HEAD, with byte ranges; a path ending in / that
    names no object gets the listing of the objects below it, and a path of redirects (path -> URL)
    a 302 to its URL."""

    daemon_threads = True

    def __init__(self) -> None:
        super().__init__((HOST, 0), _RangeHandler)
        self.objects: dict[str, bytes] = {}
        self.redirects: dict[str, str] = {}
        self.counter = Counter()

    @property
    def url(self) -> str:
        host, port = self.server_address[:2]
        return f"http://{host}:{port}"


@contextlib.contextmanager
def http_server() -> Iterator[RangeServer]:
    server = RangeServer()
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join(SECONDS)


@contextlib.contextmanager
def dask_client(seconds: float) -> Iterator[Any]:
    """A client of a cluster of two worker processes on the loopback, so that every task and its
    result crosses a pickle. Workers import qevio as installed; their logs stay quiet about the
    failed tasks that some tests cause on purpose. Every wait on the cluster is bounded by seconds.
    """
    import distributed

    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host=HOST,
            dashboard_address=f"{HOST}:0",
            silence_logs=logging.CRITICAL,
            timeout=seconds,
        ) as cluster,
        distributed.Client(cluster, timeout=seconds) as client,
    ):
        yield client
