#!/usr/bin/env python3
"""Local replay of the Yahoo Finance HTTP API for the market-data service's tests and benchmarks.

`ReplayServer` answers the chart, quoteSummary, v7 quote, cookie (fc.yahoo.com), consent and
getcrumb endpoints from the recordings in tests/fixtures/yahoo, on one http://127.0.0.1:<port>
base URL that stands in for every Yahoo host. Requests that carry a real Yahoo host name (through
the TLS front of tls_rig.py) are answered like that host: each host serves only its own paths,
cookies and redirects stay as recorded. Scenarios inject the failures Yahoo produces
(throttling, outages, broken transfers). README.md next to this file describes the scenario format.

Script use: yahoo_replay.py --fixtures DIR [--scenarios FILE.json] [--latency SECONDS] [--frozen-clock]
prints "PORT <n>" and serves until stdin reaches EOF or SIGTERM arrives.
"""

from __future__ import annotations

import argparse
import base64
import bisect
import collections
import dataclasses
import datetime
import itertools
import json
import math
import os
import re
import signal
import socket
import socketserver
import struct
import zlib
import sys
import threading
import time
from dataclasses import dataclass
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, unquote, urlsplit

# ---------------------------------------------------------------------------------------------
# Recordings served, as paths relative to the fixtures directory. Extend these tables to serve
# more symbols; the server picks among several recordings of one symbol per request.

# Chart recordings per symbol. A request is answered from those whose dataGranularity equals
# the requested interval (default 1d; all of them when none does) by the one holding the most
# bars of the period1/period2 window, else the most requested event kinds, else the latest bar;
# without a window, by the one with the latest bar, else the most requested event kinds.
CHART_RECORDINGS = {
    "AAPL": [
        "yahoo-finance2/chart-AAPL-2020-01-01-to-2020-01-03.json",
        "yahoo-finance2/chart-AAPL-2020-08-31-to-2020-11-07.json",
        "scheb-yahoo-finance-api/historicalData.json",
        "yfinance-rs/history_chart_AAPL.json",
        "yahoo-finance2/chart-AAPL-2025-02-01-to-2025-02-02-includePrePost-false-interval-1m.json",
        "scheb-yahoo-finance-api/splitData.json",
        "scheb-yahoo-finance-api/dividendData.json",
    ],
    "QQQ": ["yahoo-finance2/chart-QQQ-2020-01-01-to-2020-01-03.json"],
    "OCDO.L": ["yahoo-finance2/chart-OCDO.L-2020-01-01-to-2020-01-03.json"],
    "0P000071W8.TO": ["yahoo-finance2/chart-0P000071W8.TO-2020-01-01-to-2020-01-03.json"],
    "0P0000XTS7": ["yahoo-finance2/historical-via-chart-0P0000XTS7-2024-09-12-to-2024-09-16.json"],
    "MSFT": ["yahoo-finance2/historical-via-chart-MSFT-dividends-2021-02-01-to-2022-01-31.csv.json"],
    "TSLA": ["yahoo-finance2/historical-via-chart-dividends-TSLA-no-dividends.json"],
    "CAPIO.ST": ["scheb-yahoo-finance-api/noData.json"],  # delisted: 200 placeholder, no bars
}
UNKNOWN_CHART_RECORDING = "yahoo-finance2/chart-SIX-unknown-symbol-404.json"

# quoteSummary recordings per symbol, by form: "raw" answers formatted=false, "formatted" the
# default {raw, fmt} form. The form holding more of the requested modules wins; ties go to
# the form asked for. A recording whose result is null (ADH, WSKT.JK) has no modules at all.
QUOTE_SUMMARY_RECORDINGS = {
    "AAPL": {
        "raw": "yahoo-finance2/quoteSummary-all-AAPL.json",
        "formatted": "yfinance-rs/profile_api_assetProfile-quoteType-fundProfile_AAPL.json",
    },
    "QQQ": {
        "raw": "yahoo-finance2/quoteSummary-all-QQQ.json",
        "formatted": "yfinance-rs/profile_api_assetProfile-quoteType-fundProfile_QQQ.json",
    },
    "0P000071W8.TO": {"raw": "yahoo-finance2/quoteSummary-all-0P000071W8.TO.json"},
    "VFINX": {"formatted": "yfinance-rs/profile_api_assetProfile-quoteType-fundProfile_VFINX.json"},
    "ADH": {"raw": "yahoo-finance2/quoteSummary-assetProfile-ADH.json"},
    "WSKT.JK": {"raw": "yahoo-finance2/quoteSummary-summaryDetail-WSKT.JK.json"},
}

# v7 quote recordings; each symbol is answered with its entry from the first file holding it.
QUOTE_RECORDINGS = [
    "yfinance-rs/quote_v7_AAPL-MSFT.json",
    "yfinance-rs/quote_v7_QQQ.json",
    "yahoo-finance2/quote-AAPL-BABA.json",
    "yahoo-finance2/quote-0P000071W8.TO.json",
    "yahoo-finance2/quote-BRKS.json",
]

# Consent redirect chains, selected by the scenario's "auth". Each file is one step; a live
# request is matched to a step by consent_step_key(), so the order here does not matter.
CONSENT_CHAINS = {
    "consent2025": [
        "yahoo-finance2/getCrumb-quote-AAPL.json",
        "yahoo-finance2/getCrumb-quote-AAPL-consent.html.json",
        "yahoo-finance2/getCrumb-quote-AAPL-collectConsent.html.json",
        "yahoo-finance2/getCrumb-quote-AAPL-collectConsentSubmit.json",
        "yahoo-finance2/getCrumb-quote-AAPL-copyConsent.json",
        "yahoo-finance2/getCrumb-quote-AAPL-consent-final-redirect.html.json",
    ],
    "consent2026": [
        "yahoo-finance2-geo-nl-2026/getCrumb-geo-nl-20260809-quote-AAPL.json",
        "yahoo-finance2-geo-nl-2026/getCrumb-geo-nl-20260809-quote-AAPL-consent.html.json",
        "yahoo-finance2-geo-nl-2026/getCrumb-geo-nl-20260809-quote-AAPL-consent-final-redirect.html.json",
        "yahoo-finance2-geo-nl-2026/getCrumb-geo-nl-20260809-quote-AAPL-depth-1-consent.html.json",
        "yahoo-finance2-geo-nl-2026/getCrumb-geo-nl-20260809-quote-AAPL-depth-2-consent-final-redirect.html.json",
        "yahoo-finance2-geo-nl-2026/getCrumb-geo-nl-20260809-quote-AAPL-depth-2-consent.html.json",
        "yahoo-finance2-geo-nl-2026/getCrumb-geo-nl-20260809-quote-AAPL-depth-3-consent-final-redirect.html.json",
    ],
}
AUTH_MODES = ("fc", *CONSENT_CHAINS)

# The crumb getcrumb hands out unless the scenario sets one: the one recorded with each flow.
CRUMB_RECORDINGS = {
    "fc": "yahoo-finance2/getCrumb-getcrumb.json",
    "consent2025": "yahoo-finance2/getCrumb-getcrumb.json",
    "consent2026": "yahoo-finance2-geo-nl-2026/getCrumb-geo-nl-20260809-getcrumb.json",
}

# fc.yahoo.com's own answer was never recorded; it sets the same A3 cookie as the consent flow.
FC_COOKIE_RECORDING = "yahoo-finance2/getCrumb-quote-AAPL-copyConsent.json"

# What each Yahoo host answers, by endpoint or by consent path ("/quote/" is a prefix). A request
# that names one of these hosts gets 404 for anything else, so fc.yahoo.com's "/" (the cookie)
# and finance.yahoo.com's "/quote/..." (the consent chain) cannot be mixed up. A request to
# 127.0.0.1 stands in for every host.
API_ENDPOINTS = ("getcrumb", "chart", "quoteSummary", "quote")
YAHOO_HOSTS = {
    "fc.yahoo.com": ("fc",),
    "query1.finance.yahoo.com": API_ENDPOINTS,
    "query2.finance.yahoo.com": API_ENDPOINTS,
    "finance.yahoo.com": ("/quote/",),
    "guce.yahoo.com": ("/consent", "/copyConsent"),
    "consent.yahoo.com": ("/v2/collectConsent",),
}

# ---------------------------------------------------------------------------------------------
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
FC_PAGE_HTML = "<!DOCTYPE html><html><head><title>Yahoo</title></head><body>404 Not Found</body></html>"
QUOTE_PAGE_HTML = "<!DOCTYPE html><html><head><title>{symbol} - Yahoo Finance</title></head><body></body></html>"

CONTROL_PREFIX = "/__control/"

_next_key = itertools.count(1).__next__  # identity of recordings in the render cache


def default_fixtures_dir() -> Path:
    """$MDS_FIXTURES, else the repository's tests/fixtures/yahoo."""
    env = os.environ.get("MDS_FIXTURES")
    if env:
        return Path(env)
    return Path(__file__).resolve().parents[1] / "fixtures" / "yahoo"


# ---------------------------------------------------------------------------------------------
# Responses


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
    fault: str | None = None  # None, "truncate", "stall" or "reset"
    cut: int = 0              # body bytes sent before the fault
    hold: float = 0.0         # seconds a stall keeps the connection open, or a reset waits before the RST


# ---------------------------------------------------------------------------------------------
# Fixture files


@dataclass(frozen=True)
class Recording:
    """One recorded exchange, whatever wrapper it was stored in (see PROVENANCE.md)."""
    status: int
    headers: dict[str, list[str]]  # lower-case name -> values
    json: object                   # parsed body when it was stored as JSON
    text: str | None               # body as stored text (crumb, HTML, JSON string)
    method: str = "GET"
    url: str | None = None


def load_recording(path: Path) -> Recording:
    data = json.loads(path.read_text(encoding="utf-8"))
    if not (isinstance(data, dict) and "request" in data and "response" in data):
        return Recording(200, {}, data, None)  # a raw Yahoo body
    request, response = data["request"], data["response"]
    headers = {name.lower(): value if isinstance(value, list) else [value]
               for name, value in response.get("headers", {}).items()}
    if "bodyJson" in response:
        body_json, text = response["bodyJson"], None
    elif "body" in response:
        text = response["body"]
        body_json = json.loads(text)
    else:
        body_json, text = None, response.get("bodyText", "")
    return Recording(response["status"], headers, body_json, text,
                     request.get("method", "GET"), request.get("url"))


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


# ---------------------------------------------------------------------------------------------
# Chart

EVENT_NAMES = {"div": "dividends", "split": "splits",
               "capitalGain": "capitalGains", "capitalGains": "capitalGains"}

# `range` is approximated in calendar days back from the recording's last bar (5d = one week).
RANGE_DAYS = {"1d": 1, "5d": 7, "1mo": 31, "3mo": 92, "6mo": 183,
              "1y": 366, "2y": 731, "5y": 1827, "10y": 3653}


def _within(ts, lo, hi) -> bool:
    return (lo is None or ts >= lo) and (hi is None or ts < hi)


def _event_time(key: str, event) -> int:
    if isinstance(event, dict) and "date" in event:
        return event["date"]
    return int(key)


def _slice_indicators(indicators: dict, i: int, j: int) -> dict:
    """Cuts every per-bar series to bars [i, j); with no bar left each becomes [{}], as Yahoo sends it."""
    if i >= j:
        return {name: [{}] for name in indicators}
    return {name: [{key: values[i:j] if isinstance(values, list) else values
                    for key, values in series.items()} for series in serieses]
            for name, serieses in indicators.items()}


class ChartRecording:
    """One chart result (recorded or synthetic) with its bar times, answering window queries.

    Bar timestamps must be ascending. Read-only after construction."""

    def __init__(self, result: dict, source: str):
        self.key = _next_key()
        self.result = result
        self.source = source
        self.timestamps = result.get("timestamp") or []
        meta = result.get("meta") or {}
        self.granularity = meta.get("dataGranularity", "1d")
        self.first_trade = meta.get("firstTradeDate")
        self.last_time = self.timestamps[-1] if self.timestamps else meta.get("regularMarketTime") or 0

    @classmethod
    def from_body(cls, body, source: str) -> ChartRecording:
        """Accepts a whole chart body {"chart":{"result":[…]}} or a single result object."""
        try:
            result = body["chart"]["result"][0] if "chart" in body else body
        except (KeyError, IndexError, TypeError):
            result = None
        if not isinstance(result, dict) or "meta" not in result:
            raise ValueError(f"{source}: not a chart result")
        return cls(result, source)

    @classmethod
    def placeholder(cls, symbol: str) -> ChartRecording:
        return cls({"meta": {"symbol": symbol, "dataGranularity": "1d"},
                    "indicators": {"quote": [{}]}}, f"placeholder {symbol}")

    def span(self, lo, hi) -> tuple[int, int]:
        """Index range of the bars with lo <= ts < hi (None = unbounded)."""
        i = 0 if lo is None else bisect.bisect_left(self.timestamps, lo)
        j = len(self.timestamps) if hi is None else bisect.bisect_left(self.timestamps, hi)
        return i, max(i, j)

    def events_in(self, kinds: frozenset, lo, hi) -> dict:
        out = {}
        for kind, entries in (self.result.get("events") or {}).items():
            if kind in kinds:
                kept = {k: e for k, e in entries.items() if _within(_event_time(k, e), lo, hi)}
                if kept:
                    out[kind] = kept
        return out

    def window(self, lo, hi, kinds: frozenset) -> dict:
        """The result restricted to bars and events in [lo, hi), with only the requested event kinds."""
        i, j = self.span(lo, hi)
        whole = (i, j) == (0, len(self.timestamps))  # untouched, so malformed synthetic arrays survive
        out = {}
        for key, value in self.result.items():
            if key == "timestamp":
                if i < j:
                    out[key] = value if whole else value[i:j]
            elif key == "events":
                events = self.events_in(kinds, lo, hi)
                if events:
                    out[key] = events
            elif key == "indicators":
                out[key] = value if whole else _slice_indicators(value, i, j)
            else:
                out[key] = value
        return out

    def range_start(self, range_: str):
        if range_ == "ytd":
            year = datetime.datetime.fromtimestamp(self.last_time, datetime.timezone.utc).year
            return int(datetime.datetime(year, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
        days = RANGE_DAYS.get(range_)
        return None if days is None else self.last_time - days * 86400 + 1


@dataclass(frozen=True)
class ChartQuery:
    period1: int | None
    period2: int | None
    range: str | None
    interval: str
    events: frozenset

    @classmethod
    def parse(cls, query: dict) -> ChartQuery:
        def period(name):
            value = query.get(name)
            if value is None or value == "":
                return None
            try:
                return int(value)
            except ValueError:
                raise ValueError(f"Invalid input - {name} is not an integer: {value}") from None

        kinds = frozenset(EVENT_NAMES[name] for name in re.split(r"[|,]", query.get("events", ""))
                          if name in EVENT_NAMES)
        return cls(period("period1"), period("period2"), query.get("range") or None,
                   query.get("interval") or "1d", kinds)

    @property
    def has_period(self) -> bool:
        return self.period1 is not None or self.period2 is not None

    def bounds(self, recording: ChartRecording) -> tuple:
        if self.has_period:  # period1/period2 take precedence over range
            return self.period1, self.period2
        if self.range:
            return recording.range_start(self.range), None
        return None, None


def choose_chart(recordings: list, q: ChartQuery) -> ChartRecording:
    candidates = [r for r in recordings if r.granularity == q.interval] or recordings
    if not q.has_period:
        return max(candidates, key=lambda r: (r.last_time, len(r.events_in(q.events, None, None)),
                                              len(r.timestamps)))

    def coverage(r):
        i, j = r.span(q.period1, q.period2)
        return j - i, len(r.events_in(q.events, q.period1, q.period2)), r.last_time

    return max(candidates, key=coverage)


def chart_response(recordings: list, query: dict, cache: RenderCache, no_bars=False) -> Response:
    try:
        q = ChartQuery.parse(query)
    except ValueError as err:
        return json_response(400, yahoo_error("chart", "Bad Request", str(err)))
    recording = choose_chart(recordings, q)
    if no_bars:
        lo = hi = 0
    else:
        if q.period2 is not None and recording.first_trade is not None and q.period2 <= recording.first_trade:
            return json_response(400, yahoo_error(
                "chart", "Bad Request",
                f"Data doesn't exist for startDate = {q.period1 or 0}, endDate = {q.period2}"))
        lo, hi = q.bounds(recording)
    return cache.get((recording.key, lo, hi, q.events), lambda: json_response(
        200, {"chart": {"result": [recording.window(lo, hi, q.events)], "error": None}}))


# ---------------------------------------------------------------------------------------------
# quoteSummary


class SummaryRecording:
    def __init__(self, body: dict):
        self.key = _next_key()
        result = body["quoteSummary"]["result"]
        self.modules: dict = result[0] if result else {}


def summary_response(forms: dict, query: dict, cache: RenderCache) -> Response:
    requested = [m for m in query.get("modules", "").split(",") if m]
    wanted = "raw" if query.get("formatted", "").lower() == "false" else "formatted"
    form = max(forms, key=lambda f: (sum(m in forms[f].modules for m in requested), f == wanted))
    recording = forms[form]
    present = tuple(m for m in recording.modules if m in requested)
    if not present:
        return json_response(404, yahoo_error(
            "quoteSummary", "Not Found",
            f"No fundamentals data found for any of the summaryTypes={query.get('modules', '')}"))
    return cache.get((recording.key, present), lambda: json_response(200, {"quoteSummary": {
        "result": [{m: recording.modules[m] for m in present}], "error": None}}))


# ---------------------------------------------------------------------------------------------
# Cookies and consent


def consent_step_key(method: str, path: str, query: dict):
    """Names the consent-chain step a request belongs to; None for the quote page itself.

    Recorded and live requests map to the same key, so a chain is only its list of files. Quote
    pages and guce hops are told apart by the redirect counter Yahoo carries in the URL
    (guccounter / _guc_consent_skip), directly or inside guce's `done` URL."""
    def stage(q):
        return "skip" if "_guc_consent_skip" in q else q.get("guccounter", "0")

    if path.startswith("/quote/"):
        return None if path.endswith("/") else (method, "quote", stage(query))
    if path == "/consent":
        return (method, "guce", stage(dict(parse_qsl(urlsplit(query.get("done", "")).query))))
    if path in ("/v2/collectConsent", "/copyConsent"):
        return (method, path, "")
    return None


def usable_cookie(set_cookie: str) -> str:
    """Rewrites a recorded Set-Cookie so that a client talking to http://127.0.0.1 keeps it.

    Domain=.yahoo.com does not match 127.0.0.1 and Secure cookies are refused over plain http,
    so both go. Expires goes when Max-Age is present (Max-Age wins anyway), because the recorded
    dates are in the past now."""
    name_value, *attributes = [part.strip() for part in set_cookie.split(";")]
    names = {a.split("=", 1)[0].strip().lower() for a in attributes}
    drop = {"domain", "secure"} | ({"expires"} if "max-age" in names else set())
    kept = [a for a in attributes if a and a.split("=", 1)[0].strip().lower() not in drop]
    return "; ".join([name_value, *kept])


def rewrite_location(location: str, base: str) -> str:
    """Points a redirect at any Yahoo host to the replay server, keeping path and query."""
    return re.sub(r"^https?://[^/]*yahoo\.com(?=/|$)", base, location)


def _consent_chain(read, files: list) -> dict:
    steps = {}
    for rel in files:
        recording = read(rel)
        url = urlsplit(recording.url)
        key = consent_step_key(recording.method, url.path, dict(parse_qsl(url.query)))
        if key is None or key in steps:
            raise ValueError(f"{rel}: not a distinct consent step")
        steps[key] = recording
    return steps


# ---------------------------------------------------------------------------------------------
# Loaded fixtures

_fixtures_lock = threading.Lock()
_fixtures_cache: dict = {}


class Fixtures:
    """Every recording the tables above name, parsed once per process and shared by all servers.

    Read-only after construction (the render cache has its own lock), so safe across threads."""

    @classmethod
    def load(cls, root) -> Fixtures:
        root = Path(root).resolve()
        with _fixtures_lock:
            if root not in _fixtures_cache:
                _fixtures_cache[root] = cls(root)
            return _fixtures_cache[root]

    def __init__(self, root: Path):
        if not root.is_dir():
            raise FileNotFoundError(f"fixtures directory not found: {root}")

        def read(rel):
            return load_recording(root / rel)

        self.root = root
        self.charts = {symbol: [ChartRecording.from_body(read(f).json, f) for f in files]
                       for symbol, files in CHART_RECORDINGS.items()}
        unknown = read(UNKNOWN_CHART_RECORDING)
        self.unknown_chart = Response(unknown.status, unknown.text.encode(),
                                      unknown.headers.get("content-type", [JSON_TYPE])[0])
        self.summaries = {symbol: {form: SummaryRecording(read(f).json) for form, f in forms.items()}
                          for symbol, forms in QUOTE_SUMMARY_RECORDINGS.items()}
        self.quotes = {}
        for f in QUOTE_RECORDINGS:
            for entry in read(f).json["quoteResponse"]["result"]:
                self.quotes.setdefault(entry["symbol"], entry)
        self.consent = {mode: _consent_chain(read, files) for mode, files in CONSENT_CHAINS.items()}
        self.crumbs = {mode: read(f).text.strip() for mode, f in CRUMB_RECORDINGS.items()}
        self.fc_cookie = next(c for c in read(FC_COOKIE_RECORDING).headers["set-cookie"]
                              if c.startswith("A3="))
        self.renders = RenderCache(512)


# ---------------------------------------------------------------------------------------------
# Requests


@dataclass(frozen=True)
class Request:
    method: str
    path: str
    query: dict          # name -> value (the last one when repeated)
    headers: dict        # lower-case name -> value
    body: bytes
    time: float
    endpoint: str        # fc, getcrumb, chart, quoteSummary, quote, consent or other
    symbols: tuple       # the symbol in the path, or v7's symbols list

    @property
    def yahoo_host(self) -> str | None:
        """The Yahoo host the request names (Host or :authority), None when it came to 127.0.0.1."""
        return yahoo_host(self.headers.get("host", ""))

    def cookies(self) -> dict:
        pairs = (part.strip().partition("=") for part in self.headers.get("cookie", "").split(";"))
        return {name: value for name, _, value in pairs if name}

    def record(self) -> dict:
        return {"method": self.method, "host": self.headers.get("host"), "path": self.path,
                "query": dict(self.query),
                "headers": dict(self.headers), "body": self.body.decode("utf-8", "replace"),
                "time": self.time, "endpoint": self.endpoint,
                "symbol": ",".join(self.symbols) if self.symbols else None}


_SYMBOL_ROUTES = (("/v8/finance/chart/", "chart"),
                  ("/v10/finance/quoteSummary/", "quoteSummary"),
                  ("/quote/", "consent"))


def yahoo_host(host: str) -> str | None:
    """The host name of a Host header naming a Yahoo host (port dropped, lower case), else None."""
    name = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
    name = name.lower()
    return name if name == "yahoo.com" or name.endswith(".yahoo.com") else None


def served_by(host: str, path: str, endpoint: str) -> bool:
    """Whether the Yahoo host answers this path (see YAHOO_HOSTS)."""
    for route in YAHOO_HOSTS.get(host, ()):
        if route == endpoint or route == path or (route.endswith("/") and path.startswith(route)):
            return True
    return False


def classify(path: str, query: dict, host: str | None = None) -> tuple[str, tuple]:
    """The endpoint a path belongs to, and the symbols it names. With a Yahoo host name, a path
    that host does not serve is "other"."""
    endpoint, symbols = _classify_path(path, query)
    if host is not None and not served_by(host, path, endpoint):
        return "other", ()
    return endpoint, symbols


def _classify_path(path: str, query: dict) -> tuple[str, tuple]:
    if path == "/":
        return "fc", ()
    if path == "/v1/test/getcrumb":
        return "getcrumb", ()
    if path == "/v7/finance/quote":
        return "quote", tuple(s for s in query.get("symbols", "").split(",") if s)
    for prefix, endpoint in _SYMBOL_ROUTES:
        if path.startswith(prefix):
            symbol = unquote(path[len(prefix):])
            return endpoint, (symbol.rstrip("/") if endpoint == "consent" else symbol,)
    if path in ("/consent", "/copyConsent", "/v2/collectConsent"):
        return "consent", ()
    return "other", ()


def is_browser(user_agent: str) -> bool:
    return "Mozilla/" in user_agent


# ---------------------------------------------------------------------------------------------
# Scenarios

ENDPOINTS = ("fc", "getcrumb", "chart", "quoteSummary", "quote", "consent", "other")
RESPONSE_PRESETS = {  # kind -> (status, body, content type)
    "throttle": (429, EDGE_THROTTLE_TEXT, TEXT_TYPE),
    "upstream_error": (502, UPSTREAM_ERROR_TEXT, TEXT_TYPE),
    "outage": (503, OUTAGE_HTML, HTML_TYPE),
    "non_json": (200, NON_JSON_TEXT, JSON_TYPE),
}
CHART_KINDS = ("no_bars", "chart")
FAULT_KINDS = ("truncate", "stall", "reset", "drop", "endless")
RULE_KINDS = (*RESPONSE_PRESETS, *CHART_KINDS, *FAULT_KINDS)


def _check_keys(config, allowed, what):
    if not isinstance(config, dict):
        raise ValueError(f"{what} must be a JSON object")
    unknown = sorted(set(config) - set(allowed))
    if unknown:
        raise ValueError(f"unknown {what} key {unknown[0]!r}")


def _number(config, name, default, kind=float):
    value = config.get(name, default)
    if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0):
        raise ValueError(f"rule {name} must be a non-negative number: {value!r}")
    return None if value is None else kind(value)


class Rule:
    """One scenario rule: which requests it matches and what it does to them (see README.md).

    Counters are guarded by the owning server's lock."""

    KEYS = ("path", "endpoint", "symbol", "method", "skip", "times", "delay", "kind",
            "status", "body", "body_base64", "json", "content_type", "headers", "chart", "seconds", "bytes",
            "fraction")

    def __init__(self, config: dict):
        _check_keys(config, self.KEYS, "rule")
        self.kind = config.get("kind")
        if self.kind is not None and self.kind not in RULE_KINDS:
            raise ValueError(f"unknown rule kind {self.kind!r}")
        self.path = config.get("path", "")
        self.endpoint = config.get("endpoint")
        if self.kind in CHART_KINDS and not self.path and self.endpoint is None:
            self.endpoint = "chart"
        if self.endpoint is not None and self.endpoint not in ENDPOINTS:
            raise ValueError(f"unknown endpoint {self.endpoint!r}")
        self.symbol = config.get("symbol")
        self.method = config.get("method")
        self.skip = _number(config, "skip", 0, int)
        self.times = _number(config, "times", None, int)
        self.delay = _number(config, "delay", 0.0)
        self.hold = _number(config, "seconds", None)  # None: 30 s for a stall, no wait for a reset
        self.cut_bytes = _number(config, "bytes", None, int)
        self.fraction = _number(config, "fraction", 0.5)
        self.fixed = self._fixed_response(config)
        if self.kind in CHART_KINDS and self.fixed is not None:
            raise ValueError(f"rule kind {self.kind!r} cannot carry a status or body")
        self.chart = ChartRecording.from_body(config.get("chart"), "rule chart") if self.kind == "chart" else None
        self.terminal = self.fixed is not None or self.kind is not None
        self.seen = 0
        self.applied = 0

    def _fixed_response(self, config) -> Response | None:
        status, body, content_type = RESPONSE_PRESETS.get(self.kind, (None, None, None))
        if "json" in config:
            body, content_type = dumps(config["json"]), JSON_TYPE
        elif "body" in config:
            if not isinstance(config["body"], str):
                raise ValueError("rule body must be a string (use json for JSON values)")
            body, content_type = config["body"], content_type or TEXT_TYPE
        elif "body_base64" in config:
            try:
                body = base64.b64decode(config["body_base64"], validate=True)
            except (TypeError, ValueError) as err:
                raise ValueError(f"rule body_base64 is not base64: {err}") from None
            content_type = content_type or TEXT_TYPE
        status = config.get("status", status)
        if status is not None and (isinstance(status, bool) or not isinstance(status, int)):
            raise ValueError(f"rule status must be an integer: {status!r}")
        if status is None and body is None:
            return None
        headers = []
        for name, values in (config.get("headers") or {}).items():
            headers += [(name, v) for v in (values if isinstance(values, list) else [values])]
        body = body.encode("utf-8") if isinstance(body, str) else body or b""
        return Response(status or 200, body, config.get("content_type", content_type or TEXT_TYPE),
                        tuple(headers))

    def take(self, req: Request) -> bool:
        """Whether the rule applies to req, counting it against skip and times."""
        if not (req.path.startswith(self.path)
                and self.endpoint in (None, req.endpoint)
                and (self.symbol is None or self.symbol in req.symbols)
                and self.method in (None, req.method)):
            return False
        self.seen += 1
        if self.seen <= self.skip or (self.times is not None and self.applied >= self.times):
            return False
        self.applied += 1
        return True

    def delivery(self, response: Response, delay: float) -> Delivery:
        if self.kind not in FAULT_KINDS:
            return Delivery(delay)
        size = len(response.body)
        defaults = {"truncate": int(size * self.fraction), "stall": 8, "reset": size // 2, "drop": 0, "endless": 0}
        cut = self.cut_bytes if self.cut_bytes is not None else defaults[self.kind]
        hold = self.hold if self.hold is not None else (30.0 if self.kind == "stall" else 0.0)
        return Delivery(delay, self.kind, max(0, min(cut, size - 1)), hold)


class Scenario:
    """What the server is told to do beyond replaying: auth flow, crumb, synthetic charts, rules."""

    KEYS = ("auth", "crumb", "raw_cookies", "gzip", "charts", "rules", "throttle")

    def __init__(self, config=None):
        if config is None:
            config = {}
        elif isinstance(config, list):
            config = {"rules": config}
        _check_keys(config, self.KEYS, "scenario")
        self.auth = config.get("auth", "fc")
        if self.auth not in AUTH_MODES:
            raise ValueError(f"unknown auth flow {self.auth!r}")
        self.crumb = config.get("crumb")  # None: the crumb recorded with the auth flow
        if self.crumb is not None and not isinstance(self.crumb, str):
            raise ValueError("crumb must be a string")
        self.raw_cookies = bool(config.get("raw_cookies", False))
        self.gzip = config.get("gzip")  # None: as the server was started
        if self.gzip is not None and not isinstance(self.gzip, bool):
            raise ValueError("gzip must be true or false")
        charts = config.get("charts") or {}
        if not isinstance(charts, dict):
            raise ValueError("charts must map symbols to chart bodies")
        self.charts = {symbol: [ChartRecording.from_body(body, f"chart for {symbol}")]
                       for symbol, body in charts.items()}
        rules = config.get("rules") or []
        if not isinstance(rules, list):
            raise ValueError("rules must be a list")
        self.rules = [Rule(rule) for rule in rules]
        throttle = config.get("throttle")
        self.throttle = None if throttle is None else Throttle(throttle)

    def pick(self, req: Request) -> tuple[Rule | None, float]:
        """The first terminal rule that applies to req, and the delay of every rule that applied.

        Rules without an action only add their delay and let matching go on."""
        delay = 0.0
        for rule in self.rules:
            if rule.take(req):
                delay += rule.delay
                if rule.terminal:
                    return rule, delay
        return None, delay


def _scenario_config(scenarios):
    if isinstance(scenarios, (str, os.PathLike)):
        return json.loads(Path(scenarios).read_text(encoding="utf-8"))
    return scenarios


# ---------------------------------------------------------------------------------------------
# Throttling: Yahoo's per-client limits, as token buckets per endpoint class

# The class whose bucket a request draws on. v7 quote needs the crumb like quoteSummary and is
# limited with it; "other" (unknown paths) is never limited but is refused during an escalation.
THROTTLE_CLASSES = {"chart": "chart", "quoteSummary": "quoteSummary", "quote": "quoteSummary",
                    "fc": "session", "getcrumb": "session", "consent": "session", "other": "other"}
THROTTLE_BODIES = {"edge": EDGE_THROTTLE_TEXT.encode(), "crlf": b"Too Many Requests\r\n"}


def _limit(config, name, what, minimum=0.0):
    value = config.get(name)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < minimum or value != value:
        raise ValueError(f"{what} {name} must be a number of at least {minimum:g}: {value!r}")
    return float(value)


def _retry_after(value, what):
    if value is None or value == "auto":
        return value
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{what} retry_after must be whole seconds, \"auto\" or null: {value!r}")
    return value


class TokenBucket:
    """`rate` tokens a minute, at most `burst` kept; a request takes one or is refused."""

    def __init__(self, rate: float, burst: float):
        self.rate = rate
        self.burst = burst
        self.tokens = burst
        self.updated = None  # the clock reading of the last refill; full until first asked

    def refill(self, now: float) -> None:
        if self.updated is None:
            self.updated = now
        if now > self.updated:
            self.tokens = min(self.burst, self.tokens + (now - self.updated) * self.rate / 60.0)
        self.updated = max(self.updated, now)

    def take(self, now: float) -> bool:
        self.refill(now)
        if self.tokens >= 1.0:
            self.tokens -= 1.0
            return True
        return False

    def wait(self, now: float) -> float:
        """Seconds until the next token (0 when one is there)."""
        self.refill(now)
        return 0.0 if self.tokens >= 1.0 or self.rate <= 0 else (1.0 - self.tokens) * 60.0 / self.rate


class Throttle:
    """The scenario's "throttle" object: a token bucket per endpoint class (chart, quoteSummary,
    session), 429 in one of Yahoo's forms beyond it, and an escalation that refuses every request
    for a while once too many 429s were answered within a window.

    Yahoo limits per address; every caller of the replay server comes from 127.0.0.1, so all of
    them are one client here. Time is the server's throttle clock (ReplayServer.throttle_now),
    passed in by the caller; buckets start full. Thread-safe."""

    KEYS = ("chart", "quoteSummary", "session", "body", "retry_after", "getcrumb_status", "escalation")
    CLASS_KEYS = ("rate", "burst", "body", "retry_after")
    ESCALATION_KEYS = ("after", "window", "seconds", "extend")

    def __init__(self, config: dict):
        _check_keys(config, self.KEYS, "throttle")
        self.body, self.retry_after = self._form(config, "throttle")
        self.getcrumb_status = config.get("getcrumb_status", 429)
        if self.getcrumb_status not in (200, 429):
            raise ValueError(f"throttle getcrumb_status must be 200 or 429: {self.getcrumb_status!r}")
        self.buckets, self.forms = {}, {}
        for name in ("chart", "quoteSummary", "session"):
            limits = config.get(name)
            if limits is None:
                continue
            _check_keys(limits, self.CLASS_KEYS, f"throttle {name}")
            rate = _limit(limits, "rate", f"throttle {name}")
            burst = _limit(limits, "burst", f"throttle {name}", 1.0) if "burst" in limits else 1.0
            self.buckets[name] = TokenBucket(rate, burst)
            self.forms[name] = self._form(limits, f"throttle {name}", (self.body, self.retry_after))
        escalation = config.get("escalation")
        self.escalate_after = None
        if escalation is not None:
            _check_keys(escalation, self.ESCALATION_KEYS, "throttle escalation")
            self.escalate_after = int(_limit(escalation, "after", "throttle escalation", 1.0))
            self.escalate_window = _limit(escalation, "window", "throttle escalation")
            self.escalate_seconds = _limit(escalation, "seconds", "throttle escalation")
            self.escalate_extend = bool(escalation.get("extend", False))
        self._lock = threading.Lock()
        self._recent = collections.deque()  # times of the 429s a bucket answered, for the escalation
        self._escalated_until = None
        self._reset_counters()

    @staticmethod
    def _form(config, what, default=(THROTTLE_BODIES["edge"], None)):
        body = config.get("body")
        if body is not None and body not in THROTTLE_BODIES:
            raise ValueError(f"{what} body must be one of {', '.join(THROTTLE_BODIES)}: {body!r}")
        retry_after = _retry_after(config["retry_after"], what) if "retry_after" in config else default[1]
        return (THROTTLE_BODIES[body] if body else default[0]), retry_after

    def _reset_counters(self) -> None:
        self._counts = {name: {"allowed": 0, "throttled": 0, "refused": 0}
                        for name in ("chart", "quoteSummary", "session", "other")}
        self._escalations = 0

    def reset_counters(self) -> None:
        with self._lock:
            self._reset_counters()

    def admit(self, endpoint: str, now: float) -> Response | None:
        """None when the request may be answered; else the 429 (or getcrumb's 200) to send."""
        name = THROTTLE_CLASSES.get(endpoint, "other")
        with self._lock:
            counts = self._counts[name]
            if self._escalated_until is not None and now < self._escalated_until:
                counts["refused"] += 1
                if self.escalate_extend:
                    self._escalated_until = now + self.escalate_seconds
                body, retry_after = self.forms.get(name, (self.body, self.retry_after))
                return self._refusal(endpoint, body, retry_after, self._escalated_until - now)
            bucket = self.buckets.get(name)
            if bucket is None or bucket.take(now):
                counts["allowed"] += 1
                return None
            counts["throttled"] += 1
            body, retry_after = self.forms[name]
            response = self._refusal(endpoint, body, retry_after, bucket.wait(now))
            self._escalate(now)
            return response

    def _escalate(self, now: float) -> None:
        if self.escalate_after is None:
            return
        self._recent.append(now)
        while self._recent and self._recent[0] <= now - self.escalate_window:
            self._recent.popleft()
        if len(self._recent) >= self.escalate_after:
            self._recent.clear()
            self._escalations += 1
            self._escalated_until = now + self.escalate_seconds

    def _refusal(self, endpoint: str, body: bytes, retry_after, wait: float) -> Response:
        headers = ()
        if retry_after == "auto":
            headers = (("Retry-After", str(max(1, math.ceil(wait)))),)
        elif retry_after is not None:
            headers = (("Retry-After", str(retry_after)),)
        if endpoint == "getcrumb" and self.getcrumb_status == 200:
            return Response(200, body, TEXT_TYPE, headers)  # Yahoo's crumb that is not one
        return Response(429, body, HTML_TYPE, headers)

    def snapshot(self, now: float) -> dict:
        """Counters since the scenario was set (or reset_counts): per class allowed (answered),
        throttled (429 from its bucket) and refused (429 during an escalation), plus the bucket's
        tokens; escalations so far and the seconds left of the current one."""
        with self._lock:
            classes = {}
            for name, counts in self._counts.items():
                entry = dict(counts)
                bucket = self.buckets.get(name)
                if bucket is not None:
                    bucket.refill(now)
                    entry.update(rate=bucket.rate, burst=bucket.burst, tokens=round(bucket.tokens, 6))
                classes[name] = entry
            until = self._escalated_until
            return {"classes": classes, "escalations": self._escalations,
                    "escalated_until": until, "escalation_left": max(0.0, until - now) if until else 0.0,
                    "now": now}


# ---------------------------------------------------------------------------------------------
# Server


class LocalServer:
    """What a server of this folder on 127.0.0.1 offers around its own start() and stop():
    use as a context manager, and its port and base URL while it runs."""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"


class ReplayServer(LocalServer):
    """Replays Yahoo on 127.0.0.1 (port chosen by the OS) from a background thread.

    All public methods are safe to call from any thread while the server runs."""

    def __init__(self, fixtures_dir, scenarios=None, latency: float = 0.0, verbose: bool = False,
                 gzip: bool = False, clock=time.monotonic, port: int = 0):
        """scenarios: a scenario object, a list of rules, or the path of a JSON file holding one.
        latency: seconds added before every response (benchmarks). gzip: answer gzip-encoded to
        clients that accept it, as Yahoo does (a scenario's "gzip" overrides it).
        clock: seconds for the throttle's buckets and escalation; `lambda: 0.0` freezes it, so
        that only advance_clock() moves it. port: 0 lets the OS choose."""
        self._requested_port = port
        self.fixtures = Fixtures.load(fixtures_dir)
        self.latency = float(latency)
        self.gzip = gzip
        self._gzipped: dict[bytes, bytes] = {}          # guarded by _lock; body -> gzip member
        self.verbose = verbose
        self._clock = clock
        self._clock_offset = 0.0                        # guarded by _lock
        self._startup_config = _scenario_config(scenarios)
        self._lock = threading.Lock()
        self._scenario = Scenario(self._startup_config)  # guarded by _lock
        self._log: list[Request] = []                   # guarded by _lock
        self._connections: set = set()                  # guarded by _lock
        self._in_flight = 0                             # guarded by _lock
        self._max_in_flight = 0                         # guarded by _lock
        self._stopping = threading.Event()
        self._httpd = None
        self._thread = None
        self._routes = {"fc": self._fc, "getcrumb": self._getcrumb, "chart": self._chart,
                        "quoteSummary": self._quote_summary, "quote": self._quote,
                        "consent": self._consent, "other": lambda req, scenario: NOT_FOUND}
        self._control_routes = {("POST", "/__control/scenario"): self._control_scenario,
                                ("POST", "/__control/reset"): self._control_reset,
                                ("GET", "/__control/requests"): self._control_requests,
                                ("GET", "/__control/count"): self._control_count,
                                ("GET", "/__control/throttle"): self._control_throttle,
                                ("POST", "/__control/clock"): self._control_clock}

    # --- lifecycle

    def start(self) -> ReplayServer:
        self._stopping = threading.Event()
        self._httpd = _HTTPServer(("127.0.0.1", self._requested_port), _Handler)
        self._httpd.replay = self
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="yahoo-replay", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd is None:
            return
        self._stopping.set()  # wakes delayed and stalled responses
        self._httpd.shutdown()
        self._httpd.server_close()
        with self._lock:
            connections = list(self._connections)
        for connection in connections:  # ends idle keep-alive connections
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join()
        self._httpd = None

    # --- request log

    def requests(self) -> list[dict]:
        """Every request served so far except control requests, oldest first, as
        {method, path, query, headers, body, time, endpoint, symbol} dicts."""
        with self._lock:
            return [req.record() for req in self._log]

    def count(self, path_prefix: str = "", endpoint: str | None = None, symbol: str | None = None) -> int:
        with self._lock:
            return sum(1 for req in self._log
                       if req.path.startswith(path_prefix) and endpoint in (None, req.endpoint)
                       and (symbol is None or symbol in req.symbols))

    def reset_counts(self) -> None:
        """Clears the request log and the throttle's counters (its buckets keep their tokens)."""
        with self._lock:
            self._log.clear()
            self._max_in_flight = self._in_flight
            throttle = self._scenario.throttle
        if throttle is not None:
            throttle.reset_counters()

    def wait_idle(self, timeout: float = 10.0) -> bool:
        """Waits until no request is being answered (a test's last request may still be held by a
        delay after its client has gone); False if one still is after timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if self._in_flight == 0:
                    return True
            time.sleep(0.01)
        return False

    def max_in_flight(self) -> int:
        """The most requests (control requests aside) that were being answered at one time since
        the server started or reset_counts() was last called."""
        with self._lock:
            return self._max_in_flight

    def _answering(self, delta: int) -> None:
        with self._lock:
            self._in_flight += delta
            self._max_in_flight = max(self._max_in_flight, self._in_flight)

    # --- scenario

    def set_scenario(self, scenario=None, **fields) -> None:
        """Replaces the scenario (rules restart their counts). scenario: an object or a list of
        rules; keyword fields are merged into it: set_scenario(auth="consent2026")."""
        config = {"rules": scenario} if isinstance(scenario, list) else dict(scenario or {})
        config.update(fields)
        new = Scenario(config)
        with self._lock:
            self._scenario = new

    def clear_scenarios(self) -> None:
        """Back to the scenario given at construction (none: plain replay)."""
        new = Scenario(self._startup_config)
        with self._lock:
            self._scenario = new

    def register_chart(self, symbol: str, body) -> None:
        """Serves body (a chart body or result) for symbol, instead of any recording, until the
        scenario is replaced. Windows and events are applied to it like to a recording."""
        chart = ChartRecording.from_body(body, f"chart for {symbol}")
        with self._lock:
            self._scenario.charts = {**self._scenario.charts, symbol: [chart]}

    @property
    def crumb(self) -> str:
        with self._lock:
            return self._crumb(self._scenario)

    # --- throttle clock and counters

    def throttle_now(self) -> float:
        """The throttle's clock: the clock given at construction plus every advance_clock()."""
        with self._lock:
            return self._clock() + self._clock_offset

    def advance_clock(self, seconds: float) -> None:
        """Moves the throttle's clock forward: buckets refill, windows and escalations pass."""
        if seconds < 0:
            raise ValueError("the clock only moves forward")
        with self._lock:
            self._clock_offset += seconds

    def throttle_counts(self) -> dict | None:
        """The throttle's counters (see Throttle.snapshot), None when the scenario has none."""
        with self._lock:
            throttle = self._scenario.throttle
        return None if throttle is None else throttle.snapshot(self.throttle_now())

    # --- request handling (called on connection threads)

    def _handle(self, method: str, target: str, headers: dict, body: bytes) -> tuple[Response, Delivery]:
        url = urlsplit(target)
        query = dict(parse_qsl(url.query, keep_blank_values=True))
        if url.path.startswith(CONTROL_PREFIX):
            return self._control(method, url.path, query, body), Delivery()
        endpoint, symbols = classify(url.path, query, yahoo_host(headers.get("host", "")))
        req = Request(method, url.path, query, headers, body, time.time(), endpoint, symbols)
        browser = is_browser(headers.get("user-agent", ""))
        with self._lock:
            self._log.append(req)
            scenario = self._scenario
        if not browser:  # Yahoo's edge refuses clients that do not look like a browser
            return EDGE_THROTTLE, Delivery(self.latency)
        if scenario.throttle is not None:  # the limits come before anything the rules do
            refusal = scenario.throttle.admit(endpoint, self.throttle_now())
            if refusal is not None:
                return refusal, Delivery(self.latency)
        with self._lock:
            rule, delay = scenario.pick(req)
        delay += self.latency
        if rule is None:
            response, delivery = self._routes[endpoint](req, scenario), Delivery(delay)
        else:
            response = self._rule_response(rule, req, scenario)
            delivery = rule.delivery(response, delay)
        if (scenario.gzip if scenario.gzip is not None else self.gzip) \
                and accepts_gzip(headers.get("accept-encoding", "")) and delivery.fault != "endless":
            response = self._compressed(response)
            delivery = rule.delivery(response, delay) if rule else delivery
        return response, delivery

    def _compressed(self, response: Response) -> Response:
        """response gzip-encoded, unless it is empty or carries an encoding of its own."""
        if not response.body or any(name.lower() == "content-encoding" for name, _ in response.headers):
            return response
        with self._lock:
            packed = self._gzipped.get(response.body)
        if packed is None:
            packed = gzip_bytes(response.body)
            with self._lock:
                if len(self._gzipped) >= 256:
                    self._gzipped.clear()
                self._gzipped[response.body] = packed
        headers = response.headers + (("Content-Encoding", "gzip"), ("Vary", "Accept-Encoding"))
        return dataclasses.replace(response, body=packed, headers=headers)

    def _rule_response(self, rule: Rule, req: Request, scenario: Scenario) -> Response:
        if rule.fixed is not None:
            return rule.fixed
        if rule.kind == "chart":
            return self._chart(req, scenario, rule.chart and [rule.chart])
        if rule.kind == "no_bars":
            return self._chart(req, scenario, no_bars=True)
        return self._routes[req.endpoint](req, scenario)  # a fault on the normal answer

    def _pause(self, seconds: float) -> bool:
        """Sleeps, unless the server is stopping; False when cut short."""
        return not self._stopping.wait(seconds)

    def _connection_opened(self, connection) -> None:
        with self._lock:
            self._connections.add(connection)

    def _connection_closed(self, connection) -> None:
        with self._lock:
            self._connections.discard(connection)

    # --- routes

    def _crumb(self, scenario: Scenario) -> str:
        return scenario.crumb if scenario.crumb is not None else self.fixtures.crumbs[scenario.auth]

    def _cookie(self, set_cookie: str, req: Request, scenario: Scenario) -> str:
        # Over https with the real host names a client keeps Domain=.yahoo.com and Secure cookies.
        if scenario.raw_cookies or req.yahoo_host:
            return set_cookie
        return usable_cookie(set_cookie)

    def _session_error(self, req: Request, scenario: Scenario) -> Response | None:
        cookies = req.cookies()
        if not (cookies.get("A3") or cookies.get("A1")):
            return INVALID_COOKIE
        if req.query.get("crumb") != self._crumb(scenario):
            return INVALID_CRUMB
        return None

    def _fc(self, req: Request, scenario: Scenario) -> Response:
        # fc.yahoo.com answers 404 either way; only the basic flow gets a cookie from it.
        headers = ()
        if scenario.auth == "fc":
            headers = (("Set-Cookie", self._cookie(self.fixtures.fc_cookie, req, scenario)),)
        return Response(404, FC_PAGE_HTML.encode(), HTML_TYPE, headers)

    def _getcrumb(self, req: Request, scenario: Scenario) -> Response:
        cookies = req.cookies()
        if not (cookies.get("A3") or cookies.get("A1")):
            return INVALID_COOKIE
        return Response(200, self._crumb(scenario).encode(), TEXT_TYPE)

    def _chart(self, req: Request, scenario: Scenario, recordings=None, no_bars=False) -> Response:
        symbol = req.symbols[0] if req.symbols else ""
        recordings = recordings or scenario.charts.get(symbol) or self.fixtures.charts.get(symbol)
        if not recordings:
            if not no_bars:
                return self.fixtures.unknown_chart
            recordings = [ChartRecording.placeholder(symbol)]
        return chart_response(recordings, req.query, self.fixtures.renders, no_bars)

    def _quote_summary(self, req: Request, scenario: Scenario) -> Response:
        denied = self._session_error(req, scenario)
        if denied:
            return denied
        forms = self.fixtures.summaries.get(req.symbols[0])
        if forms is None:
            return json_response(404, yahoo_error("quoteSummary", "Not Found",
                                                  f"Quote not found for symbol: {req.symbols[0]}"))
        return summary_response(forms, req.query, self.fixtures.renders)

    def _quote(self, req: Request, scenario: Scenario) -> Response:
        denied = self._session_error(req, scenario)
        if denied:
            return denied
        found = [self.fixtures.quotes[s] for s in req.symbols if s in self.fixtures.quotes]
        return json_response(200, {"quoteResponse": {"result": found, "error": None}})

    def _consent(self, req: Request, scenario: Scenario) -> Response:
        chain = self.fixtures.consent.get(scenario.auth, {})
        step = chain.get(consent_step_key(req.method, req.path, req.query))
        if step is None:
            if req.path.startswith("/quote/"):
                return Response(200, QUOTE_PAGE_HTML.format(symbol=req.symbols[0]).encode(), HTML_TYPE)
            return NOT_FOUND
        locations = step.headers.get("location", [])
        if not req.yahoo_host:  # the next hop must come back here, not go to Yahoo
            base = "http://" + req.headers.get("host", f"127.0.0.1:{self.port}")
            locations = [rewrite_location(loc, base) for loc in locations]
        headers = [("Location", loc) for loc in locations]
        headers += [("Set-Cookie", self._cookie(c, req, scenario)) for c in step.headers.get("set-cookie", [])]
        content_type = step.headers.get("content-type", [None])[0]
        return Response(step.status, (step.text or "").encode(), content_type, tuple(headers))

    # --- control endpoints, for tests in other languages

    def _control(self, method: str, path: str, query: dict, body: bytes) -> Response:
        route = self._control_routes.get((method, path))
        if route is None:
            return json_response(404, {"error": f"unknown control request {method} {path}"})
        try:
            return route(query, body)
        except ValueError as err:  # includes malformed JSON
            return json_response(400, {"error": str(err)})

    def _control_scenario(self, query, body) -> Response:
        self.set_scenario(json.loads(body or b"{}"))
        return json_response(200, {"ok": True})

    def _control_reset(self, query, body) -> Response:
        self.clear_scenarios()
        self.reset_counts()
        return json_response(200, {"ok": True})

    def _control_requests(self, query, body) -> Response:
        return json_response(200, self.requests())

    def _control_throttle(self, query, body) -> Response:
        return json_response(200, self.throttle_counts())

    def _control_clock(self, query, body) -> Response:
        config = json.loads(body or b"{}")
        _check_keys(config, ("advance",), "clock request")
        advance = config.get("advance", 0)
        if isinstance(advance, bool) or not isinstance(advance, (int, float)):
            raise ValueError(f"advance must be a number of seconds: {advance!r}")
        self.advance_clock(advance)
        return json_response(200, {"now": self.throttle_now()})

    def _control_count(self, query, body) -> Response:
        return json_response(200, {"count": self.count(query.get("path", ""), query.get("endpoint"),
                                                       query.get("symbol"))})


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # benchmarks open many connections at once

    def server_bind(self):
        # HTTPServer.server_bind resolves the host name, which can stall on machines without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class _Handler(BaseHTTPRequestHandler):
    """HTTP/1.1 keep-alive transport; what to answer is decided by ReplayServer._handle."""

    protocol_version = "HTTP/1.1"
    server_version = "yahoo-replay"
    sys_version = ""

    def setup(self):
        super().setup()
        # Each answer goes out in one write; no Nagle delay for partial writes of fault modes.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server.replay._connection_opened(self.connection)

    def finish(self):
        self.server.replay._connection_closed(self.connection)
        super().finish()

    def do_GET(self):
        headers = {}
        for name, value in self.headers.items():
            name = name.lower()
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        replay = self.server.replay
        counted = not self.path.startswith(CONTROL_PREFIX)
        if counted:
            replay._answering(+1)
        try:
            response, delivery = replay._handle(self.command, self.path, headers, self._read_body())
            self._deliver(response, delivery)
        finally:
            if counted:
                replay._answering(-1)

    do_POST = do_PUT = do_DELETE = do_GET

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while size := int(self.rfile.readline().split(b";")[0], 16):
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            while self.rfile.readline() not in (b"\r\n", b"\n", b""):  # trailers
                pass
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _head(self, response: Response, length: bool = True) -> bytes:
        try:
            reason = HTTPStatus(response.status).phrase
        except ValueError:
            reason = ""
        lines = [f"HTTP/1.1 {response.status} {reason}", f"Date: {self.date_time_string()}",
                 f"Server: {self.server_version}"]
        if length:
            lines.append(f"Content-Length: {len(response.body)}")
        if response.content_type:
            lines.append(f"Content-Type: {response.content_type}")
        lines += [f"{name}: {value}" for name, value in response.headers]
        if self.close_connection:
            lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _deliver(self, response: Response, delivery: Delivery) -> None:
        replay = self.server.replay
        if delivery.delay and not replay._pause(delivery.delay):
            self.close_connection = True
            return
        try:
            if delivery.fault is None:
                self.wfile.write(self._head(response) + response.body)
            elif delivery.fault == "drop":
                self.close_connection = True
                self._reset()
            elif delivery.fault == "endless":
                self.close_connection = True
                self._endless(response)
            else:
                self.close_connection = True
                self.wfile.write(self._head(response) + response.body[:delivery.cut])
                if delivery.fault == "stall":
                    replay._pause(delivery.hold)
                elif delivery.fault == "reset":
                    if delivery.hold:  # lets a proxy in front pass on what was sent before the RST
                        replay._pause(delivery.hold)
                    self._reset()
        except OSError:  # the client went away
            self.close_connection = True
        self.log_request(response.status, len(response.body))

    def _endless(self, response: Response) -> None:
        """Headers without a length, then the body over and over until the client goes away."""
        self.wfile.write(self._head(response, length=False))
        block = (response.body or b" ") * max(1, 65536 // max(1, len(response.body)))
        while not self.server.replay._stopping.is_set():
            self.wfile.write(block)

    def _reset(self) -> None:
        """Closes with SO_LINGER 0, so the client gets a TCP RST instead of an orderly FIN."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())

    def log_message(self, format, *args):
        if self.server.replay.verbose:
            super().log_message(format, *args)


# ---------------------------------------------------------------------------------------------
# Script


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Replay the Yahoo Finance API on 127.0.0.1.")
    parser.add_argument("--fixtures", default=str(default_fixtures_dir()),
                        help="recorded fixtures directory (default: $MDS_FIXTURES or tests/fixtures/yahoo)")
    parser.add_argument("--scenarios", help="JSON file with the startup scenario")
    parser.add_argument("--latency", type=float, default=0.0, help="seconds added before every response")
    parser.add_argument("--gzip", action="store_true", help="answer gzip-encoded to clients that accept it")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    parser.add_argument("--frozen-clock", action="store_true",
                        help="the throttle's clock moves only by POST /__control/clock")
    args = parser.parse_args(argv)

    clock = (lambda: 0.0) if args.frozen_clock else time.monotonic
    server = ReplayServer(args.fixtures, args.scenarios, args.latency, args.verbose, args.gzip,
                          clock).start()
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    try:
        print(f"PORT {server.port}", flush=True)
        # Serve until the parent closes our stdin (or dies, which closes it too).
        if sys.stdin is None:
            signal.pause()
        else:
            while sys.stdin.buffer.read1(65536):
                pass
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
