"""The recordings served: the tables naming the fixture files, the reading of one file, and
Fixtures, every recording parsed once per process."""

from __future__ import annotations

import json
import os
import threading
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from replay.chart import ChartRecording
from replay.consent import consent_chain
from replay.responses import JSON_TYPE, RenderCache, Response, json_response
from replay.summary import SummaryRecording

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
        "rust-client/history_chart_AAPL.json",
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
    # Synthetic (made from the documented shape, not recorded): a fund's monthly chart with
    # dividends and capital gains, none of which any recording holds.
    "SYNFX": ["synthetic/chart-SYNFX-capital-gains-1mo.json"],
}
UNKNOWN_CHART_RECORDING = "yahoo-finance2/chart-SIX-unknown-symbol-404.json"

# quoteSummary recordings per symbol, by form: "raw" answers formatted=false, "formatted" the
# default {raw, fmt} form. The form holding more of the requested modules wins; ties go to
# the form asked for. A recording whose result is null (ADH, WSKT.JK) has no modules at all.
QUOTE_SUMMARY_RECORDINGS = {
    "AAPL": {
        "raw": "yahoo-finance2/quoteSummary-all-AAPL.json",
        "formatted": "rust-client/profile_api_assetProfile-quoteType-fundProfile_AAPL.json",
    },
    "QQQ": {
        "raw": "yahoo-finance2/quoteSummary-all-QQQ.json",
        "formatted": "rust-client/profile_api_assetProfile-quoteType-fundProfile_QQQ.json",
    },
    "0P000071W8.TO": {"raw": "yahoo-finance2/quoteSummary-all-0P000071W8.TO.json"},
    "VFINX": {"formatted": "rust-client/profile_api_assetProfile-quoteType-fundProfile_VFINX.json"},
    "ADH": {"raw": "yahoo-finance2/quoteSummary-assetProfile-ADH.json"},
    "WSKT.JK": {"raw": "yahoo-finance2/quoteSummary-summaryDetail-WSKT.JK.json"},
}

# v7 quote recordings; each symbol is answered with its entry from the first file holding it.
QUOTE_RECORDINGS = [
    "rust-client/quote_v7_AAPL-MSFT.json",
    "rust-client/quote_v7_QQQ.json",
    "yahoo-finance2/quote-AAPL-BABA.json",
    "yahoo-finance2/quote-0P000071W8.TO.json",
    "yahoo-finance2/quote-BRKS.json",
]

# Symbol-search recordings; each answers the query its recorded request carried (its "q",
# compared without regard to case). Any other query gets EMPTY_SEARCH_RECORDING, Yahoo's answer
# when it finds nothing.
SEARCH_RECORDINGS = [
    "yahoo-finance2/search-AAPL.json",
    "yahoo-finance2/search-QQQ.json",
    "yahoo-finance2/search-0P000071W8.TO.json",
    "yahoo-finance2/search-EURUSD=X.json",
    "yahoo-finance2/search-EUR.json",
    "yahoo-finance2/search-Bayerische Motoren Werke AG.json",
    "yahoo-finance2/search-BJ0CDD2.json",
    "yahoo-finance2/search-NO0010123060.json",
]
EMPTY_SEARCH_RECORDING = "yahoo-finance2/search-NO0010123060.json"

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


def default_fixtures_dir() -> Path:
    """$MDS_FIXTURES, else the repository's tests/fixtures/yahoo."""
    env = os.environ.get("MDS_FIXTURES")
    if env:
        return Path(env)
    return Path(__file__).resolve().parents[2] / "fixtures" / "yahoo"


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
    """Reads one fixture file: a raw Yahoo body, or a {request, response} wrapper."""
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
        self.searches = {}  # the recorded query in lower case -> (the query, its answer)
        for f in SEARCH_RECORDINGS:
            recording = read(f)
            query = parse_qs(urlsplit(recording.url).query)["q"][0]
            self.searches[query.lower()] = (query, json_response(recording.status, recording.json))
        self.empty_search = json_response(200, read(EMPTY_SEARCH_RECORDING).json)
        self.consent = {mode: consent_chain(read, files) for mode, files in CONSENT_CHAINS.items()}
        self.crumbs = {mode: read(f).text.strip() for mode, f in CRUMB_RECORDINGS.items()}
        self.fc_cookie = next(c for c in read(FC_COOKIE_RECORDING).headers["set-cookie"]
                              if c.startswith("A3="))
        self.renders = RenderCache(512)
