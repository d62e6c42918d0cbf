"""Which request is what: the Yahoo hosts and the paths each serves, the endpoint and symbols a
path names, and Request, one request as the server logs and answers it."""

from __future__ import annotations

from dataclasses import dataclass
from urllib.parse import unquote

# What each Yahoo host answers, by endpoint or by consent path ("/quote/" is a prefix). A request
# that names one of these hosts gets 404 for anything else, so fc.yahoo.com's "/" (the cookie)
# and finance.yahoo.com's "/quote/..." (the consent chain) cannot be mixed up. A request to
# 127.0.0.1 stands in for every host.
API_ENDPOINTS = ("getcrumb", "chart", "quoteSummary", "quote", "search")
YAHOO_HOSTS = {
    "fc.yahoo.com": ("fc",),
    "query1.finance.yahoo.com": API_ENDPOINTS,
    "query2.finance.yahoo.com": API_ENDPOINTS,
    "finance.yahoo.com": ("/quote/",),
    "guce.yahoo.com": ("/consent", "/copyConsent"),
    "consent.yahoo.com": ("/v2/collectConsent",),
}

# Every endpoint classify() names; "other" is anything unknown or not served by the named host.
ENDPOINTS = ("fc", "getcrumb", "chart", "quoteSummary", "quote", "search", "consent", "other")

# Paths under this prefix drive the server (see control.py); they are neither logged nor served.
CONTROL_PREFIX = "/__control/"


@dataclass(frozen=True)
class Request:
    """One request as received: what the request log records and the routes read."""

    method: str
    path: str
    query: dict          # name -> value (the last one when repeated)
    headers: dict        # lower-case name -> value
    body: bytes
    time: float
    endpoint: str        # fc, getcrumb, chart, quoteSummary, quote, search, consent or other
    symbols: tuple       # the symbol in the path, v7's symbols list, or the search's query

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
    if path == "/v1/finance/search":
        return "search", (query.get("q", ""),)
    for prefix, endpoint in _SYMBOL_ROUTES:
        if path.startswith(prefix):
            symbol = unquote(path[len(prefix):])
            return endpoint, (symbol.rstrip("/") if endpoint == "consent" else symbol,)
    if path in ("/consent", "/copyConsent", "/v2/collectConsent"):
        return "consent", ()
    return "other", ()


def is_browser(user_agent: str) -> bool:
    return "Mozilla/" in user_agent
