"""Records Yahoo's answers as fixtures: a local HTTP server that the service uses as its
PORTFOLIO_YF_BASE_URL, which forwards each request to Yahoo (or to one upstream base URL) and
answers with what came back, and stores each exchange in the wrapper form of
tests/fixtures/yahoo/yahoo-finance2/ with the cookie and the crumb removed.

Removed before storing: the request's Cookie header and its `crumb` query parameter, every
Set-Cookie of the answer, and the body of the getcrumb answer (the crumb itself). A recording
is named <endpoint>-<symbol>-<digest>.json, the digest taken from method, path and query
(without the crumb), so recording the same request again replaces its file."""

from __future__ import annotations

import gzip
import hashlib
import http.client
import json
import os
import re
import tempfile
import threading
import zlib
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from urllib.parse import parse_qsl, urlencode, urlsplit

from replay.consent import rewrite_location, usable_cookie
from replay.handler import LocalHTTPServer
from replay.routing import classify
from replay.server import LocalServer

# The Yahoo host that serves each endpoint (consent pages by path).
ENDPOINT_HOSTS = {
    "fc": "https://fc.yahoo.com",
    "getcrumb": "https://query1.finance.yahoo.com",
    "quote": "https://query1.finance.yahoo.com",
    "chart": "https://query2.finance.yahoo.com",
    "quoteSummary": "https://query2.finance.yahoo.com",
    "other": "https://query2.finance.yahoo.com",
}
CONSENT_HOSTS = (("/quote/", "https://finance.yahoo.com"), ("/consent", "https://guce.yahoo.com"),
                 ("/copyConsent", "https://guce.yahoo.com"), ("/v2/collectConsent", "https://consent.yahoo.com"))

# Headers that belong to one connection, or that the forwarding sets itself.
HOP_HEADERS = {"connection", "keep-alive", "proxy-connection", "proxy-authorization", "te", "trailer",
               "transfer-encoding", "upgrade", "host", "content-length", "accept-encoding"}
SECRET_REQUEST_HEADERS = {"cookie", "authorization"}


def yahoo_origin(path: str, endpoint: str) -> str:
    """The scheme and host of the Yahoo server that answers `path`."""
    if endpoint == "consent":
        for prefix, origin in CONSENT_HOSTS:
            if path.startswith(prefix):
                return origin
    return ENDPOINT_HOSTS.get(endpoint, ENDPOINT_HOSTS["other"])


def without_crumb(query: str) -> str:
    return urlencode([(k, v) for k, v in parse_qsl(query, keep_blank_values=True) if k != "crumb"])


def recording_name(method: str, path: str, query: str, endpoint: str, symbols: tuple) -> str:
    digest = hashlib.sha1(f"{method} {path}?{without_crumb(query)}".encode()).hexdigest()[:10]
    symbol = re.sub(r"[^A-Za-z0-9._^=-]", "_", ",".join(symbols))[:60]
    return "-".join(part for part in (endpoint, symbol, digest) if part) + ".json"


def decoded(body: bytes, encoding: str) -> bytes:
    """The body without its content encoding (the request asks for none, but a server may)."""
    encoding = encoding.strip().lower()
    if encoding == "gzip":
        return gzip.decompress(body)
    if encoding == "deflate":
        return zlib.decompress(body)
    return body


def fixture_record(method: str, url: str, request_headers: dict, status: int, reason: str,
                   response_headers: list, body: bytes, endpoint: str) -> dict:
    """One exchange in the fixture wrapper form, cookie and crumb removed."""
    headers: dict = {}
    for name, value in response_headers:
        name = name.lower()
        if name == "set-cookie" or name in HOP_HEADERS or name == "content-encoding":
            continue
        headers[name] = value if name not in headers else f"{headers[name]}, {value}"
    response = {"ok": 200 <= status < 300, "status": status, "statusText": reason, "headers": headers}
    text = body.decode("utf-8", "replace")
    if endpoint == "getcrumb":
        response["bodyText"] = ""  # the crumb itself
    else:
        try:
            response["bodyJson"] = json.loads(text) if "json" in headers.get("content-type", "") else None
        except ValueError:
            response["bodyJson"] = None
        if response["bodyJson"] is None:
            del response["bodyJson"]
            response["bodyText"] = text
    kept = {k: v for k, v in request_headers.items() if k not in SECRET_REQUEST_HEADERS}
    return {"request": {"url": url, "method": method, "headers": kept}, "response": response}


class Recorder(LocalServer):
    """Forwards to Yahoo (upstream None) or to one upstream base URL, and stores every exchange
    in `directory`. Safe for concurrent requests: each recording is written to a temporary file
    and renamed into place."""

    def __init__(self, directory, upstream: str | None = None, port: int = 0, timeout: float = 30.0,
                 verbose: bool = False):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.upstream = upstream.rstrip("/") if upstream else None
        self.timeout = timeout
        self.verbose = verbose  # print each request (its path, never its query) and the status
        self._requested_port = port
        self._httpd = None
        self._lock = threading.Lock()
        self.recorded: list[str] = []  # guarded by _lock

    def start(self) -> Recorder:
        self._httpd = LocalHTTPServer(("127.0.0.1", self._requested_port), _RecordingHandler)
        self._httpd.recorder = self
        threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                         name="yahoo-recorder", daemon=True).start()
        return self

    def stop(self) -> None:
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None

    def forward(self, method: str, target: str, headers: dict, body: bytes):
        """Sends the request on and returns (status, reason, headers, body) for the client, after
        storing the exchange."""
        url = urlsplit(target)
        endpoint, symbols = classify(url.path, dict(parse_qsl(url.query)))
        yahoo = yahoo_origin(url.path, endpoint)
        origin = self.upstream or yahoo
        upstream = urlsplit(origin)
        connection_class = http.client.HTTPSConnection if upstream.scheme == "https" else http.client.HTTPConnection
        connection = connection_class(upstream.netloc, timeout=self.timeout)
        path = (upstream.path or "") + url.path + (f"?{url.query}" if url.query else "")
        sent = {k: v for k, v in headers.items() if k not in HOP_HEADERS}
        try:
            connection.request(method, path, body=body or None, headers=sent)
            answer = connection.getresponse()
            raw = answer.read()
            answer_headers = answer.getheaders()
            status, reason = answer.status, answer.reason
        finally:
            connection.close()
        content = decoded(raw, answer.getheader("Content-Encoding", ""))
        stored_headers = [(n, self._stored_location(v, yahoo) if n.lower() == "location" else v)
                          for n, v in answer_headers]
        query = without_crumb(url.query)
        record = fixture_record(method, yahoo + url.path + (f"?{query}" if query else ""), sent, status,
                                reason, stored_headers, content, endpoint)
        self._store(recording_name(method, url.path, url.query, endpoint, symbols), record)
        back = []
        for name, value in answer_headers:
            lower = name.lower()
            if lower in HOP_HEADERS or lower == "content-encoding":
                continue
            if lower == "set-cookie":
                value = usable_cookie(value)  # the client talks plain http to 127.0.0.1
            elif lower == "location":
                value = self._client_location(value)
            back.append((name, value))
        return status, reason, back, content

    def _client_location(self, location: str) -> str:
        """A redirect sends the client back here, not to Yahoo or the upstream."""
        if self.upstream and location.startswith(self.upstream):
            return self.base_url + location[len(self.upstream):]
        return rewrite_location(location, self.base_url)

    def _stored_location(self, location: str, yahoo: str) -> str:
        """Recordings name Yahoo's own addresses, whatever upstream stood in for Yahoo."""
        if self.upstream and location.startswith(self.upstream):
            rest = location[len(self.upstream):]
            target = urlsplit(rest)
            return yahoo_origin(target.path, classify(target.path, {})[0]) + rest
        return location

    def _store(self, name: str, record: dict) -> None:
        text = json.dumps(record, indent=2, ensure_ascii=False) + "\n"
        fd, temporary = tempfile.mkstemp(dir=self.directory, prefix=".recording-")
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(text)
        os.replace(temporary, self.directory / name)
        with self._lock:
            self.recorded.append(name)


class _RecordingHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "yahoo-recorder"
    sys_version = ""

    def do_GET(self):
        headers = {name.lower(): value for name, value in self.headers.items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        recorder = self.server.recorder
        try:
            status, reason, answer_headers, content = recorder.forward(self.command, self.path, headers, body)
        except (OSError, http.client.HTTPException) as err:  # upstream unreachable: a gateway error
            status, reason, content = 502, "Bad Gateway", f"upstream failed: {err}".encode()
            answer_headers = [("Content-Type", "text/plain;charset=utf-8")]
        self.send_response_only(status, reason)
        for name, value in answer_headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        self.wfile.write(content)
        if recorder.verbose:
            print(f"{self.command} {self.path.split('?')[0]} -> {status}", flush=True)

    do_POST = do_GET

    def log_message(self, format, *args):
        pass

