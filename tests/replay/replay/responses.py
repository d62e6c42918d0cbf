"""What goes back to a client: the response and how it is delivered, Yahoo's fixed error bodies,
gzip encoding, and the cache of rendered recordings."""

from __future__ import annotations

import collections
import itertools
import json
import threading
import zlib
from dataclasses import dataclass

# Fixed bodies. The 429/401/502/outage texts are synthetic: no recording of them exists, so they
# follow the observed texts.

JSON_TYPE = "application/json;charset=utf-8"
TEXT_TYPE = "text/plain;charset=utf-8"
HTML_TYPE = "text/html; charset=utf-8"

EDGE_THROTTLE_TEXT = "Edge: Too Many Requests"
UPSTREAM_ERROR_TEXT = ("upstream connect error or disconnect/reset before headers. "
                       "reset reason: connection failure")
OUTAGE_HTML = ("<!DOCTYPE html><html><head><title>Yahoo</title></head><body>"
               "<h1>Will be right back...</h1><p>Thank you for your patience.</p></body></html>")
NON_JSON_TEXT = "<html><body>Service temporarily unavailable</body></html>"

new_key = itertools.count(1).__next__  # identity of recordings in the render cache


@dataclass(frozen=True)
class Response:
    status: int
    body: bytes = b""
    content_type: str | None = TEXT_TYPE
    headers: tuple[tuple[str, str], ...] = ()


def dumps(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def accepts_gzip(accept_encoding: str) -> bool:
    """Whether an Accept-Encoding header value lists gzip (without q=0)."""
    for item in accept_encoding.split(","):
        name, _, params = item.partition(";")
        if name.strip().lower() == "gzip":
            return params.replace(" ", "").lower() not in ("q=0", "q=0.0", "q=0.00", "q=0.000")
    return False


def gzip_bytes(body: bytes, level: int = 6) -> bytes:
    """body as one gzip member, at zlib's default level (as web servers compress)."""
    packer = zlib.compressobj(level, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return packer.compress(body) + packer.flush()


def json_response(status: int, value) -> Response:
    return Response(status, dumps(value), JSON_TYPE)


def yahoo_error(root: str, code: str, description: str) -> dict:
    return {root: {"result": None, "error": {"code": code, "description": description}}}


EDGE_THROTTLE = Response(429, EDGE_THROTTLE_TEXT.encode())
INVALID_COOKIE = json_response(401, yahoo_error("finance", "Unauthorized", "Invalid Cookie"))
INVALID_CRUMB = json_response(401, yahoo_error("finance", "Unauthorized", "Invalid Crumb"))
NOT_FOUND = Response(404, b"Not Found")


@dataclass(frozen=True)
class Delivery:
    """How a response goes on the wire: after `delay` seconds, whole, or broken by `fault`."""
    delay: float = 0.0
    fault: str | None = None  # None, "truncate", "stall", "reset", "drop", "endless" or "drip"
    cut: int = 0              # body bytes sent before the fault
    hold: float = 0.0         # seconds a stall keeps the connection open, or a reset waits before the RST


class RenderCache:
    """Bounded cache of rendered responses, keyed by recording and request window."""

    def __init__(self, size: int):
        self._size = size
        self._items: collections.OrderedDict = collections.OrderedDict()
        self._lock = threading.Lock()

    def get(self, key, render) -> Response:
        with self._lock:
            if key in self._items:
                self._items.move_to_end(key)
                return self._items[key]
        value = render()  # outside the lock: two threads may render the same key, harmlessly
        with self._lock:
            self._items[key] = value
            if len(self._items) > self._size:
                self._items.popitem(last=False)
        return value
