"""Self-test of the Yahoo replay server: routes, auth flows, scenarios, counting and script mode.

Run: cd tests/replay && python3 -m unittest -v test_yahoo_replay
"""

import base64
import gzip
import html
import http.client
import json
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote, urlencode, urlsplit

import yahoo_replay
from replay.testkit import read_settings
from yahoo_replay import ReplayServer

FIXTURES = yahoo_replay.default_fixtures_dir()
BROWSER_UA = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/131.0.0.0 Safari/537.36")
CHART = "/v8/finance/chart/"
AAPL_2020 = "yahoo-finance2/chart-AAPL-2020-08-31-to-2020-11-07.json"
AAPL_LIVE = "rust-client/history_chart_AAPL.json"
SPLIT_AUG_31 = 1598880600      # AAPL 4:1 split, 2020-08-31 session open
DIVIDEND_NOV_6 = 1604673000    # AAPL 0.205 dividend, 2020-11-06 session open


@dataclass
class Reply:
    status: int
    headers: http.client.HTTPMessage
    body: bytes

    def json(self):
        return json.loads(self.body)

    @property
    def set_cookies(self):
        return self.headers.get_all("Set-Cookie") or []

    def cookie_values(self):
        return dict(c.split(";", 1)[0].split("=", 1) for c in self.set_cookies)


def fetch(port, target, method="GET", ua=BROWSER_UA, cookies=None, headers=None, body=None):
    """One request on a fresh connection; ua=None sends no User-Agent header at all."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        all_headers = dict(headers or {})
        if ua is not None:
            all_headers["User-Agent"] = ua
        if cookies:
            all_headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
        conn.request(method, target, body=body, headers=all_headers)
        response = conn.getresponse()
        return Reply(response.status, response.headers, response.read())
    finally:
        conn.close()


def raw_exchange(port, target, timeout=10.0, headers=None):
    """Sends a GET on a plain socket and reads until EOF, error or timeout.

    Returns (head, body bytes received, the exception that ended the read or None at EOF)."""
    extra = "".join(f"{name}: {value}\r\n" for name, value in (headers or {}).items())
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: {BROWSER_UA}\r\n{extra}\r\n".encode())
        data, error = b"", None
        try:
            while chunk := sock.recv(65536):
                data += chunk
        except OSError as err:
            error = err
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body, error


def content_length(head):
    return int(re.search(r"(?im)^content-length: *(\d+)", head).group(1))


def recorded_chart(rel):
    return yahoo_replay.ChartRecording.from_body(yahoo_replay.load_recording(FIXTURES / rel).json, rel).result


def chart_result(reply):
    return reply.json()["chart"]["result"][0]


def bars(result):
    """The bars of a chart result as {ts: (open, high, low, close, volume, adjclose)}."""
    ts = result.get("timestamp", [])
    quote_ = result["indicators"]["quote"][0]
    series = [quote_.get(k) for k in ("open", "high", "low", "close", "volume")]
    series.append(result["indicators"]["adjclose"][0].get("adjclose"))
    if not ts:
        return {}
    for values in series:
        assert len(values) == len(ts), "bar arrays are not parallel"
    return {t: tuple(values[i] for values in series) for i, t in enumerate(ts)}


def synthetic_chart(symbol, timestamps, closes, events=None):
    result = {"meta": {"symbol": symbol, "currency": "USD", "dataGranularity": "1d",
                       "exchangeTimezoneName": "America/New_York"},
              "timestamp": timestamps,
              "indicators": {"quote": [{"open": closes, "high": closes, "low": closes,
                                        "close": closes, "volume": [0] * len(closes)}],
                             "adjclose": [{"adjclose": closes}]}}
    if events:
        result["events"] = events
    return {"chart": {"result": [result], "error": None}}


CONSENT_HOPS = ("/consent", "/copyConsent", "/v2/collectConsent")


def consent_form(page):
    """The fields a client posts back from the collectConsent page: hidden inputs, then agree."""
    fields = re.findall(rb'<input type="hidden" name="(\w+)" value="([^"]*)"', page)
    pairs = [(name.decode(), html.unescape(value.decode())) for name, value in fields]
    return urlencode(pairs + [("agree", "agree"), ("agree", "agree")])


def walk_consent(port, start="/quote/AAPL", host=None):
    """Follows a consent chain the way the client must: redirects to guce/consent or to quote
    URLs with a redirect counter, posting the form when it appears; at most 10 requests. With a
    host, the requests name it (then the host each redirect names) as a client of the real
    Yahoo hosts would; every request goes to the server on port.

    Returns the steps as (method, target, status, location) and the cookie jar."""
    jar, steps = {}, []
    method, target, form = "GET", start, None
    for _ in range(10):
        headers = {"Accept": "text/html,application/xhtml+xml,application/xml"}
        if host:
            headers["Host"] = host
        if form is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        reply = fetch(port, target, method=method, cookies=jar, headers=headers, body=form)
        location = reply.headers.get("Location")
        steps.append((method, target, reply.status, location))
        jar.update(reply.cookie_values())
        if reply.status == 200 and b'method="post"' in reply.body:
            method, form = "POST", consent_form(reply.body)
            continue
        if reply.status not in (301, 302, 303, 307) or not location:
            break
        url = urlsplit(location)
        counter = re.search(r"guccounter|_guc_consent_skip", url.query)
        if not (url.path in CONSENT_HOPS or (url.path.startswith("/quote/") and counter)):
            break
        method, target, form = "GET", url.path + ("?" + url.query if url.query else ""), None
        host = host and url.netloc
    return steps, jar


class ReplayTestCase(unittest.TestCase):
    """One server per test class; every test starts from plain replay and an empty log."""

    @classmethod
    def setUpClass(cls):
        cls.server = ReplayServer(FIXTURES).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.clear_scenarios()
        self.server.reset_counts()

    def get(self, target, **kwargs):
        return fetch(self.server.port, target, **kwargs)

    def session(self):
        """Cookies from fc.yahoo.com and the crumb that goes with them (the basic flow)."""
        jar = self.get("/").cookie_values()
        crumb = self.get("/v1/test/getcrumb", cookies=jar).body.decode()
        return jar, crumb


class UserAgentTest(ReplayTestCase):
    def test_non_browser_clients_get_edge_429_on_every_host(self):
        for ua in (None, "", "curl/8.5.0", "Python-urllib/3.11"):
            for target in (CHART + "AAPL", "/v1/test/getcrumb", "/", "/quote/AAPL"):
                with self.subTest(ua=ua, target=target):
                    reply = self.get(target, ua=ua)
                    self.assertEqual(reply.status, 429)
                    self.assertEqual(reply.body, b"Edge: Too Many Requests")
                    self.assertEqual(reply.set_cookies, [])

    def test_any_mozilla_agent_passes(self):
        for ua in (BROWSER_UA, "Mozilla/5.0", "Mozilla/5.0 (compatible; mds/1.0)"):
            with self.subTest(ua=ua):
                self.assertEqual(self.get(CHART + "AAPL", ua=ua).status, 200)


class ChartTest(ReplayTestCase):
    def test_every_table_symbol_is_served_with_parallel_arrays(self):
        for symbol in yahoo_replay.CHART_RECORDINGS:
            with self.subTest(symbol=symbol):
                reply = self.get(CHART + quote(symbol))
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.headers["Content-Type"], "application/json;charset=utf-8")
                result = chart_result(reply)
                self.assertEqual(result["meta"]["symbol"], symbol)
                bars(result)

    def test_symbol_is_percent_decoded(self):
        result = chart_result(self.get(CHART + "0P000071W8%2ETO"))
        self.assertEqual(result["meta"]["symbol"], "0P000071W8.TO")

    def test_unknown_or_differently_spelt_symbol_gets_recorded_404(self):
        recorded = yahoo_replay.load_recording(FIXTURES / yahoo_replay.UNKNOWN_CHART_RECORDING).text
        for symbol in ("SIX", "aapl", "AAPL,", "AAPL.L", "%5EGSPC"):
            with self.subTest(symbol=symbol):
                reply = self.get(CHART + symbol)
                self.assertEqual(reply.status, 404)
                self.assertIn("json", reply.headers["Content-Type"])
                self.assertEqual(reply.body.decode(), recorded)

    def test_without_window_the_latest_recording_is_served_whole(self):
        served = chart_result(self.get(CHART + "AAPL"))
        self.assertEqual(bars(served), bars(recorded_chart(AAPL_LIVE)))
        self.assertNotIn("events", served)  # the recording has dividends, but none were asked for

    def test_period_window_keeps_bars_in_half_open_range(self):
        cases = [  # (name, symbol, recording, period1, period2)
            ("one bar of 2020", "AAPL", "yahoo-finance2/chart-AAPL-2020-01-01-to-2020-01-03.json",
             1577836800, 1578009600),
            ("period2 on a bar excludes it", "AAPL", AAPL_2020, 1598832000, 1599053400),
            ("period1 on a bar includes it", "AAPL", AAPL_2020, SPLIT_AUG_31, 1599000000),
            ("window past the end", "AAPL", AAPL_2020, 1604000000, 1610000000),
            ("whole TSLA history", "TSLA", "yahoo-finance2/historical-via-chart-dividends-TSLA-no-dividends.json",
             0, 1700000000),
            ("MSFT first quarter", "MSFT",
             "yahoo-finance2/historical-via-chart-MSFT-dividends-2021-02-01-to-2022-01-31.csv.json",
             1612137600, 1617235200),
        ]
        for name, symbol, recording, period1, period2 in cases:
            with self.subTest(name):
                served = chart_result(self.get(f"{CHART}{symbol}?period1={period1}&period2={period2}&interval=1d"))
                expected = {t: v for t, v in bars(recorded_chart(recording)).items() if period1 <= t < period2}
                self.assertTrue(expected)
                self.assertEqual(bars(served), expected)

    def test_window_without_bars_has_yahoos_empty_shape(self):
        served = chart_result(self.get(CHART + "AAPL?period1=1578096000&period2=1578268800"))  # a weekend
        self.assertNotIn("timestamp", served)
        self.assertEqual(served["indicators"]["quote"], [{}])
        self.assertEqual(served["meta"]["symbol"], "AAPL")

    def test_events_only_when_requested_and_dated_inside_window(self):
        cases = [  # (events param, period2, expected {kind: [dates]})
            (None, 1604707200, {}),
            ("div", 1604707200, {"dividends": [DIVIDEND_NOV_6]}),
            ("split", 1604707200, {"splits": [SPLIT_AUG_31]}),
            ("div%7Csplit", 1604707200, {"dividends": [DIVIDEND_NOV_6], "splits": [SPLIT_AUG_31]}),
            ("split,div", 1604707200, {"dividends": [DIVIDEND_NOV_6], "splits": [SPLIT_AUG_31]}),
            ("div%7Csplit", DIVIDEND_NOV_6, {"splits": [SPLIT_AUG_31]}),
            ("earn", 1604707200, {}),
        ]
        for events, period2, expected in cases:
            with self.subTest(events=events, period2=period2):
                query = f"period1=1598832000&period2={period2}" + (f"&events={events}" if events else "")
                served = chart_result(self.get(f"{CHART}AAPL?{query}"))
                got = {kind: sorted(e["date"] for e in entries.values())
                       for kind, entries in served.get("events", {}).items()}
                self.assertEqual(got, expected)
                self.assertEqual("events" in served, bool(expected))

    def test_monthly_interval_uses_monthly_recordings(self):
        for events, kind in (("split", "splits"), ("div", "dividends")):
            with self.subTest(events=events):
                served = chart_result(self.get(f"{CHART}AAPL?range=max&interval=1mo&events={events}"))
                self.assertEqual(served["meta"]["dataGranularity"], "1mo")
                self.assertIn(kind, served["events"])

    def test_range_counts_back_from_the_last_bar(self):
        recorded = sorted(bars(recorded_chart(AAPL_LIVE)))
        last = recorded[-1]
        for range_, days in (("5d", 7), ("1mo", 31), ("1y", 366)):
            with self.subTest(range=range_):
                served = chart_result(self.get(f"{CHART}AAPL?range={range_}&interval=1d"))
                self.assertEqual(served["timestamp"], [t for t in recorded if t > last - days * 86400])
        self.assertEqual(chart_result(self.get(CHART + "AAPL?range=max"))["timestamp"], recorded)

    def test_bad_windows_are_400_chart_errors(self):
        cases = [("before the first trade", "TSLA?period1=0&period2=1000000000", "Data doesn't exist"),
                 ("not a number", "AAPL?period1=yesterday&period2=1600000000", "period1")]
        for name, target, text in cases:
            with self.subTest(name):
                reply = self.get(CHART + target)
                self.assertEqual(reply.status, 400)
                error = reply.json()["chart"]["error"]
                self.assertEqual(error["code"], "Bad Request")
                self.assertIn(text, error["description"])

    def test_registered_chart_replaces_recordings_and_is_windowed(self):
        split = {"1700000000": {"date": 1700000000, "numerator": 1, "denominator": 10, "splitRatio": "1:10"}}
        body = synthetic_chart("AAPL", [1600000000, 1700000000, 1800000000], [1.0, None, 3.0], {"splits": split})
        self.server.register_chart("AAPL", body)
        served = chart_result(self.get(CHART + "AAPL?period1=1650000000&period2=1900000000&events=split"))
        self.assertEqual(served["timestamp"], [1700000000, 1800000000])
        self.assertEqual(served["indicators"]["quote"][0]["close"], [None, 3.0])
        self.assertEqual(served["events"], {"splits": split})
        self.server.clear_scenarios()
        self.assertEqual(len(chart_result(self.get(CHART + "AAPL"))["timestamp"]), 127)

    def test_registered_chart_without_window_is_served_unchanged(self):
        body = synthetic_chart("BROKEN", [1600000000, 1700000000], [1.0])  # close one short
        self.server.set_scenario(charts={"BROKEN": body})
        self.assertEqual(self.get(CHART + "BROKEN").json(), body)


class QuoteSummaryTest(ReplayTestCase):
    def summary(self, symbol, modules, formatted="false", jar=None, crumb=None):
        if jar is None:
            jar, crumb = self.session()
        query = {"modules": modules, "crumb": crumb}
        if formatted is not None:
            query["formatted"] = formatted
        return self.get(f"/v10/finance/quoteSummary/{quote(symbol)}?{urlencode(query)}", cookies=jar)

    def test_keeps_only_requested_modules_that_exist(self):
        cases = [("AAPL", "price,assetProfile,fundProfile", {"price", "assetProfile"}),
                 ("QQQ", "fundProfile,topHoldings,financialData", {"fundProfile", "topHoldings"}),
                 ("0P000071W8.TO", "quoteType", {"quoteType"})]
        for symbol, modules, expected in cases:
            with self.subTest(symbol=symbol):
                reply = self.summary(symbol, modules)
                self.assertEqual(reply.status, 200)
                body = reply.json()["quoteSummary"]
                self.assertIsNone(body["error"])
                self.assertEqual(set(body["result"][0]), expected)
        qqq = self.summary("QQQ", "fundProfile").json()["quoteSummary"]["result"][0]
        self.assertEqual(qqq["fundProfile"]["feesExpensesInvestment"]["annualReportExpenseRatio"], 0.002)

    def test_no_requested_module_present_is_404_no_fundamentals(self):
        for symbol, modules in (("AAPL", "fundProfile"), ("AAPL", "fundProfile,topHoldings"),
                                ("ADH", "assetProfile"), ("WSKT.JK", "summaryDetail")):
            with self.subTest(symbol=symbol, modules=modules):
                reply = self.summary(symbol, modules)
                self.assertEqual(reply.status, 404)
                self.assertEqual(reply.json(), {"quoteSummary": {"result": None, "error": {
                    "code": "Not Found",
                    "description": f"No fundamentals data found for any of the summaryTypes={modules}"}}})

    def test_unknown_symbol_is_404_quote_not_found(self):
        for symbol in ("XYZ", "aapl", "QQQ,"):
            with self.subTest(symbol=symbol):
                reply = self.summary(symbol, "quoteType")
                self.assertEqual(reply.status, 404)
                self.assertEqual(reply.json()["quoteSummary"]["error"],
                                 {"code": "Not Found", "description": f"Quote not found for symbol: {symbol}"})

    def test_formatted_flag_selects_the_recorded_form(self):
        def recorded(form, symbol):
            rel = yahoo_replay.QUOTE_SUMMARY_RECORDINGS[symbol][form]
            return yahoo_replay.load_recording(FIXTURES / rel).json["quoteSummary"]["result"][0]

        cases = [  # (symbol, formatted param, recording expected)
            ("AAPL", "false", "raw"),
            ("AAPL", None, "formatted"),
            ("AAPL", "true", "formatted"),
            ("VFINX", "false", "formatted"),  # the only recording of VFINX
        ]
        for symbol, formatted, form in cases:
            with self.subTest(symbol=symbol, formatted=formatted):
                served = self.summary(symbol, "assetProfile", formatted=formatted).json()["quoteSummary"]["result"][0]
                self.assertEqual(served, {"assetProfile": recorded(form, symbol)["assetProfile"]})

    def test_requires_session_cookie_and_current_crumb(self):
        jar, crumb = self.session()
        cases = [  # (name, cookies, crumb, expected status, description)
            ("A3 and crumb", {"A3": jar["A3"]}, crumb, 200, None),
            ("A1 and crumb", {"A1": "d=AQAB"}, crumb, 200, None),
            ("no cookie", None, crumb, 401, "Invalid Cookie"),
            ("unrelated cookie", {"GUCS": "AV78X-IQ"}, crumb, 401, "Invalid Cookie"),
            ("no crumb", jar, None, 401, "Invalid Crumb"),
            ("stale crumb", jar, "oXbUtz7LglG", 401, "Invalid Crumb"),
            ("throttle text as crumb", jar, "Too Many Requests\r\n", 401, "Invalid Crumb"),
        ]
        for name, cookies, crumb_sent, status, description in cases:
            with self.subTest(name):
                target = "/v10/finance/quoteSummary/AAPL?modules=price&formatted=false"
                if crumb_sent is not None:
                    target += "&crumb=" + quote(crumb_sent, safe="")
                reply = self.get(target, cookies=cookies)
                self.assertEqual(reply.status, status)
                if description:
                    self.assertEqual(reply.json(), {"finance": {"result": None, "error": {
                        "code": "Unauthorized", "description": description}}})

    def test_crumb_must_arrive_percent_encoded(self):
        self.server.set_scenario(crumb="ptm/idCTN+J")
        jar, crumb = self.session()
        self.assertEqual(crumb, "ptm/idCTN+J")
        target = "/v10/finance/quoteSummary/AAPL?modules=price&crumb="
        self.assertEqual(self.get(target + quote(crumb, safe=""), cookies=jar).status, 200)
        self.assertEqual(self.get(target + crumb, cookies=jar).status, 401)  # '+' decodes to a space

    def test_v7_quote_answers_known_symbols_in_request_order(self):
        jar, crumb = self.session()
        reply = self.get(f"/v7/finance/quote?symbols=BABA%2CSIX%2CAAPL&crumb={crumb}", cookies=jar)
        self.assertEqual(reply.status, 200)
        self.assertEqual([q["symbol"] for q in reply.json()["quoteResponse"]["result"]], ["BABA", "AAPL"])
        self.assertEqual(self.get("/v7/finance/quote?symbols=AAPL").status, 401)


class SearchTest(ReplayTestCase):
    def search(self, query, **kwargs):
        return self.get("/v1/finance/search?q=" + quote(query, safe="") + "&quotesCount=6&newsCount=0", **kwargs)

    def test_recorded_queries_are_answered_as_recorded_whatever_their_case(self):
        cases = [("AAPL", "AAPL", 7), ("aapl", "AAPL", 7), ("Bayerische Motoren Werke AG", "BMW.DE", 6),
                 ("EURUSD=X", "EURUSD=X", 1), ("bj0cdd2", "MNTN.L", 1)]
        for query, first, entries in cases:
            with self.subTest(query=query):
                reply = self.search(query)  # no cookie or crumb
                self.assertEqual(reply.status, 200)
                quotes = reply.json()["quotes"]
                self.assertEqual((quotes[0]["symbol"], len(quotes)), (first, entries))
        # A "+" in the query is a space, as Yahoo reads it.
        plus = self.get("/v1/finance/search?q=Bayerische+Motoren+Werke+AG")
        self.assertEqual(plus.json()["quotes"][0]["symbol"], "BMW.DE")

    def test_any_other_query_finds_nothing(self):
        for query in ["NO0010123060", "MSFT", "no such company", ""]:
            with self.subTest(query=query):
                reply = self.search(query)
                self.assertEqual(reply.status, 200)
                self.assertEqual((reply.json()["count"], reply.json()["quotes"]), (0, []))

    def test_the_query_is_logged_as_the_symbol_and_rules_match_it(self):
        self.server.set_scenario(rules=[{"endpoint": "search", "symbol": "EUR", "kind": "throttle"}])
        self.assertEqual(self.search("EUR").status, 429)
        self.assertEqual(self.search("AAPL").status, 200)
        self.assertEqual(self.server.count(endpoint="search", symbol="EUR"), 1)
        self.assertEqual([r["endpoint"] for r in self.server.requests()], ["search", "search"])

    def test_only_the_api_hosts_answer_it(self):
        self.assertEqual(self.search("AAPL", headers={"Host": "query2.finance.yahoo.com"}).status, 200)
        self.assertEqual(self.search("AAPL", headers={"Host": "fc.yahoo.com"}).status, 404)


class CookieFlowTest(ReplayTestCase):
    def test_fc_sets_an_a3_cookie_usable_over_plain_http(self):
        reply = self.get("/")
        self.assertEqual(reply.status, 404)
        [cookie] = reply.set_cookies
        attributes = [a.strip().split("=")[0].lower() for a in cookie.split(";")[1:]]
        self.assertTrue(cookie.startswith("A3=d=AQAB"))
        self.assertIn("max-age=31536000", cookie.lower())
        self.assertNotIn("domain", attributes)
        self.assertNotIn("secure", attributes)

    def test_raw_cookies_keep_recorded_domain_and_secure(self):
        self.server.set_scenario(raw_cookies=True)
        [cookie] = self.get("/").set_cookies
        self.assertIn("Domain=.yahoo.com", cookie)
        self.assertIn("Secure", cookie)

    def test_getcrumb_needs_a3_or_a1(self):
        cases = [(None, 401, None), ({"GUCS": "x"}, 401, None),
                 ({"A3": "d=AQAB"}, 200, b"haT3oykhHqZ"), ({"A1": "d=AQAB"}, 200, b"haT3oykhHqZ")]
        for cookies, status, body in cases:
            with self.subTest(cookies=cookies):
                reply = self.get("/v1/test/getcrumb", cookies=cookies)
                self.assertEqual(reply.status, status)
                if body is not None:
                    self.assertEqual(reply.body, body)
                    self.assertEqual(reply.headers["Content-Type"], "text/plain;charset=utf-8")
                else:
                    self.assertEqual(reply.json()["finance"]["error"]["description"], "Invalid Cookie")

    def test_consent_chains_end_with_session_cookies_and_crumb(self):
        cases = [  # (chain, recorded steps, crumb recorded with the chain)
            ("consent2025", ["GET", "GET", "GET", "POST", "GET", "GET"], "haT3oykhHqZ"),
            ("consent2026", ["GET"] * 7, "oXbUtz7LglG"),
        ]
        for chain, methods, crumb in cases:
            with self.subTest(chain):
                self.server.set_scenario(auth=chain)
                self.server.reset_counts()
                self.assertEqual(self.get("/").set_cookies, [])  # fc gives nothing: consent is needed
                steps, jar = walk_consent(self.server.port)
                self.assertEqual([m for m, _, _, _ in steps], methods)
                for _, _, status, location in steps:
                    if location:
                        self.assertTrue(location.startswith(self.server.base_url), location)
                self.assertEqual(steps[-1][2:], (301, self.server.base_url + "/quote/AAPL/"))
                self.assertIn("A1", jar)
                self.assertIn("A3", jar)
                self.assertEqual(self.get("/v1/test/getcrumb", cookies=jar).body.decode(), crumb)
                self.assertEqual(self.server.count(endpoint="consent"), len(methods))

    def test_quote_page_itself_ends_any_chain(self):
        for auth in yahoo_replay.AUTH_MODES:
            with self.subTest(auth):
                self.server.set_scenario(auth=auth)
                self.assertEqual(self.get("/quote/AAPL/").status, 200)


class RealHostTest(ReplayTestCase):
    """Requests naming a real Yahoo host, as they arrive through the TLS front (tls_rig.py)."""

    def get_from(self, host, target, **kwargs):
        headers = {"Host": host, "X-Forwarded-Proto": "https", **kwargs.pop("headers", {})}
        return self.get(target, headers=headers, **kwargs)

    def test_each_host_serves_only_its_own_paths(self):
        cases = [  # (host, target, status, endpoint)
            ("fc.yahoo.com", "/", 404, "fc"),
            ("finance.yahoo.com", "/", 404, "other"),
            ("query1.finance.yahoo.com", "/", 404, "other"),
            ("query1.finance.yahoo.com", "/v1/test/getcrumb", 401, "getcrumb"),
            ("query2.finance.yahoo.com", CHART + "AAPL", 200, "chart"),
            ("query1.finance.yahoo.com", CHART + "AAPL", 200, "chart"),
            ("fc.yahoo.com", CHART + "AAPL", 404, "other"),
            ("finance.yahoo.com", CHART + "AAPL", 404, "other"),
            ("query2.finance.yahoo.com", "/v10/finance/quoteSummary/AAPL", 401, "quoteSummary"),
            ("finance.yahoo.com", "/quote/AAPL/", 200, "consent"),
            ("query2.finance.yahoo.com", "/quote/AAPL/", 404, "other"),
            ("guce.yahoo.com", "/copyConsent", 404, "consent"),
            ("consent.yahoo.com", "/copyConsent", 404, "other"),
            ("www.yahoo.com", "/", 404, "other"),
            ("QUERY2.finance.yahoo.com:443", CHART + "AAPL", 200, "chart"),
        ]
        for host, target, status, endpoint in cases:
            with self.subTest(host=host, target=target):
                self.server.reset_counts()
                reply = self.get_from(host, target)
                self.assertEqual(reply.status, status)
                [record] = self.server.requests()
                self.assertEqual((record["host"], record["endpoint"]), (host, endpoint))
                if endpoint == "other":
                    self.assertEqual(reply.set_cookies, [])

    def test_cookies_stay_as_recorded(self):
        [cookie] = self.get_from("fc.yahoo.com", "/").set_cookies
        self.assertEqual(cookie, self.server.fixtures.fc_cookie)
        self.assertIn("Domain=.yahoo.com", cookie)
        self.assertIn("Secure", cookie)
        # The same request on the base URL gets the cookie a plain-http client keeps.
        self.assertNotIn("Secure", self.get("/").set_cookies[0])

    def test_consent_chains_redirect_to_the_real_hosts(self):
        cases = [  # (chain, hosts asked, in order)
            ("consent2025", ["finance", "guce", "consent", "consent", "guce", "finance"]),
            ("consent2026", ["finance", "guce"] * 3 + ["finance"]),
        ]
        for chain, hosts in cases:
            with self.subTest(chain):
                self.server.set_scenario(auth=chain)
                self.server.reset_counts()
                steps, jar = walk_consent(self.server.port, host="finance.yahoo.com")
                self.assertEqual([r["host"] for r in self.server.requests()], [f"{h}.yahoo.com" for h in hosts])
                self.assertEqual(steps[-1][2:], (301, "https://finance.yahoo.com/quote/AAPL/"))
                for _, _, _, location in steps:
                    self.assertTrue(location is None or location.startswith("https://"), location)
                self.assertIn("A3", jar)
                crumb = self.get_from("query1.finance.yahoo.com", "/v1/test/getcrumb", cookies=jar)
                self.assertEqual(crumb.body.decode(), self.server.crumb)


class ScenarioTest(ReplayTestCase):
    def test_fixed_responses(self):
        cases = [  # (rule, status, body check, content type part)
            ({"kind": "throttle"}, 429, b"Edge: Too Many Requests", "text/plain"),
            ({"kind": "throttle", "body": "Too Many Requests"}, 429, b"Too Many Requests", "text/plain"),
            ({"kind": "throttle", "body": "Edge: Too Many Requests\r\n"}, 429, b"Edge: Too Many Requests\r\n", "text"),
            ({"kind": "throttle", "body": ""}, 429, b"", "text"),
            ({"status": 404, "json": {"chart": {"result": None}}}, 404, b'{"chart":{"result":null}}', "json"),
            ({"status": 500, "body": "boom", "content_type": "text/html"}, 500, b"boom", "text/html"),
            ({"kind": "upstream_error"}, 502, re.compile(rb"^upstream connect error"), "text/plain"),
            ({"kind": "outage"}, 503, re.compile(rb"Will be right back"), "text/html"),
            ({"kind": "non_json"}, 200, re.compile(rb"^<html>"), "json"),
        ]
        for rule, status, body, content_type in cases:
            with self.subTest(rule=rule):
                self.server.set_scenario([rule])
                reply = self.get(CHART + "AAPL")
                self.assertEqual(reply.status, status)
                if isinstance(body, bytes):
                    self.assertEqual(reply.body, body)
                else:
                    self.assertRegex(reply.body, body)
                self.assertIn(content_type, reply.headers["Content-Type"])

    def test_rules_match_on_path_endpoint_symbol_method_and_query(self):
        cases = [  # (rule, target, method, expect the rule to apply)
            ({"endpoint": "chart", "symbol": "MSFT"}, CHART + "MSFT", "GET", True),
            ({"endpoint": "chart", "symbol": "MSFT"}, CHART + "AAPL", "GET", False),
            ({"endpoint": "chart", "symbol": "MSFT"}, CHART + "MSFT.L", "GET", False),
            ({"path": "/v1/test/getcrumb"}, "/v1/test/getcrumb", "GET", True),
            ({"path": "/v1/test/getcrumb"}, CHART + "AAPL", "GET", False),
            ({"endpoint": "fc"}, "/", "GET", True),
            ({"endpoint": "fc"}, "/v1/test/getcrumb", "GET", False),
            ({"method": "POST"}, CHART + "AAPL", "GET", False),
            ({"query": {"interval": "1mo"}}, CHART + "AAPL?interval=1mo&events=split", "GET", True),
            ({"query": {"interval": "1mo", "events": "split"}}, CHART + "AAPL?interval=1mo", "GET", False),
            ({"query": {"interval": "1mo"}}, CHART + "AAPL?interval=1d", "GET", False),
            ({"query": {"interval": "1mo"}}, CHART + "AAPL", "GET", False),
        ]
        for rule, target, method, applies in cases:
            with self.subTest(rule=rule, target=target):
                self.server.set_scenario([{**rule, "status": 599}])
                self.assertEqual(self.get(target, method=method).status == 599, applies)

    def test_skip_and_times_limit_a_rule(self):
        cases = [({"times": 2}, [429, 429, 200, 200]),
                 ({"skip": 1, "times": 1}, [200, 429, 200, 200]),
                 ({"skip": 2}, [200, 200, 429, 429])]
        for limits, statuses in cases:
            with self.subTest(limits=limits):
                self.server.set_scenario([{"kind": "throttle", "symbol": "AAPL", **limits}])
                self.assertEqual(self.get(CHART + "MSFT").status, 200)  # not matching: not counted
                self.assertEqual([self.get(CHART + "AAPL").status for _ in statuses], statuses)

    def test_first_applying_rule_wins_and_delay_rules_let_matching_go_on(self):
        self.server.set_scenario([{"delay": 0.001}, {"symbol": "AAPL", "status": 500}, {"kind": "throttle"}])
        self.assertEqual(self.get(CHART + "AAPL").status, 500)
        self.assertEqual(self.get(CHART + "MSFT").status, 429)

    def test_truncate_announces_full_length_then_closes(self):
        self.server.set_scenario([{"kind": "truncate"}])
        head, body, error = raw_exchange(self.server.port, CHART + "AAPL")
        self.assertIsNone(error)
        self.assertIn("200", head.split("\r\n")[0])
        self.assertEqual(len(body), content_length(head) // 2)

    def test_reset_aborts_the_connection_mid_body(self):
        self.server.set_scenario([{"kind": "reset", "endpoint": "chart"}])
        _, body, error = raw_exchange(self.server.port, CHART + "AAPL")
        self.assertIsInstance(error, ConnectionResetError)

    def test_reset_can_wait_so_that_what_was_sent_arrives_first(self):
        self.server.set_scenario([{"kind": "reset", "endpoint": "chart", "seconds": 0.3}])
        head, body, error = raw_exchange(self.server.port, CHART + "AAPL")
        self.assertIsInstance(error, ConnectionResetError)
        self.assertEqual(len(body), content_length(head) // 2)

    def test_stall_sends_headers_and_a_few_bytes_then_holds_the_connection(self):
        self.server.set_scenario([{"kind": "stall", "bytes": 5, "seconds": 60}])
        head, body, error = raw_exchange(self.server.port, CHART + "AAPL", timeout=0.5)
        self.assertIsInstance(error, socket.timeout)
        self.assertEqual(body, b'{"cha')
        self.assertGreater(content_length(head), 5)

    def test_fault_applies_to_a_given_body_too(self):
        self.server.set_scenario([{"kind": "truncate", "endpoint": "getcrumb", "body": "abcdefgh", "fraction": 0.25}])
        head, body, error = raw_exchange(self.server.port, "/v1/test/getcrumb")
        self.assertEqual((content_length(head), body, error), (8, b"ab", None))

    def test_gzip_only_to_clients_that_accept_it_and_never_twice(self):
        plain = self.get(CHART + "AAPL")
        packed_bomb = gzip.compress(bytes(1 << 20))
        cases = [  # (scenario, Accept-Encoding, body as received, decoded body or None)
            ({"gzip": True}, "gzip, deflate", "gzip", plain.body),
            ({"gzip": True}, "br;q=1, GZIP", "gzip", plain.body),
            ({"gzip": True}, "gzip;q=0", None, plain.body),
            ({"gzip": True}, None, None, plain.body),
            ({"gzip": False}, "gzip", None, plain.body),
            ({"gzip": True, "rules": [{"kind": "truncate"}]}, "gzip", "gzip", None),
            ({"rules": [{"body_base64": base64.b64encode(packed_bomb).decode(),
                         "headers": {"Content-Encoding": "gzip"}}]}, "gzip", "gzip", bytes(1 << 20)),
            ({"gzip": True, "rules": [{"body_base64": base64.b64encode(b"\x1f\x8b junk").decode(),
                                       "headers": {"Content-Encoding": "gzip"}}]}, "gzip", "gzip", None),
        ]
        for scenario, accept, encoding, decoded in cases:
            with self.subTest(scenario=scenario, accept=accept):
                self.server.set_scenario(scenario)
                headers = {"Accept-Encoding": accept} if accept else {}
                if "truncate" in str(scenario):
                    head, body, error = raw_exchange(self.server.port, CHART + "AAPL", headers=headers)
                    self.assertIn("Content-Encoding: gzip", head)
                    self.assertEqual(len(body), content_length(head) // 2)
                    continue
                reply = self.get(CHART + "AAPL", headers=headers)
                self.assertEqual(reply.headers.get_all("Content-Encoding"), [encoding] if encoding else None)
                if decoded is not None:
                    self.assertEqual(gzip.decompress(reply.body) if encoding else reply.body, decoded)
        with self.assertRaises(ValueError):
            self.server.set_scenario({"rules": [{"body_base64": "not base64!"}]})
        with self.assertRaises(ValueError):
            self.server.set_scenario({"gzip": "yes"})

    def test_no_bars_keeps_meta_and_drops_bars(self):
        self.server.set_scenario([{"kind": "no_bars"}])
        for symbol in ("AAPL", "NEWCO"):
            with self.subTest(symbol):
                reply = self.get(f"{CHART}{symbol}?period1=0&period2=1800000000&events=div")
                self.assertEqual(reply.status, 200)
                result = chart_result(reply)
                self.assertEqual(result["meta"]["symbol"], symbol)
                self.assertNotIn("timestamp", result)
                self.assertNotIn("events", result)
                self.assertEqual(result["indicators"]["quote"], [{}])

    def test_inline_chart_rule_is_served_for_its_symbol(self):
        body = synthetic_chart("AAPL", [1700000000, 1700086400], [10.0, 11.0])
        self.server.set_scenario([{"kind": "chart", "symbol": "AAPL", "times": 1, "chart": body}])
        self.assertEqual(chart_result(self.get(CHART + "AAPL?period1=1700050000&period2=1800000000"))["timestamp"],
                         [1700086400])
        self.assertEqual(len(chart_result(self.get(CHART + "AAPL"))["timestamp"]), 127)

    def test_getcrumb_can_answer_junk(self):
        cases = [({"status": 429, "body": "Too Many Requests"}, 429, b"Too Many Requests"),
                 ({"body": "<html>consent</html>", "content_type": "text/html"}, 200, b"<html>consent</html>"),
                 ({"body": ""}, 200, b"")]
        for rule, status, body in cases:
            with self.subTest(rule=rule):
                self.server.set_scenario([{"endpoint": "getcrumb", **rule}])
                reply = self.get("/v1/test/getcrumb", cookies={"A3": "d=AQAB"})
                self.assertEqual((reply.status, reply.body), (status, body))

    def test_invalid_scenarios_are_refused_and_leave_the_old_one(self):
        self.server.set_scenario([{"kind": "throttle"}])
        bad = [{"rules": [{"kind": "explode"}]},
               {"rules": [{"pth": "/"}]},
               {"rules": [{"times": -1}]},
               {"rules": [{"endpoint": "charts"}]},
               {"rules": [{"kind": "no_bars", "status": 500}]},
               {"rules": [{"kind": "chart"}]},
               {"rules": [{"status": "429"}]},
               {"auth": "eu"},
               {"charts": {"X": {"foo": 1}}},
               {"rule": []}]
        for config in bad:
            with self.subTest(config=config):
                with self.assertRaises(ValueError):
                    self.server.set_scenario(config)
        self.assertEqual(self.get(CHART + "AAPL").status, 429)

    def test_stop_cuts_short_delayed_and_stalled_responses(self):
        server = ReplayServer(FIXTURES, scenarios=[{"symbol": "AAPL", "delay": 600},
                                                   {"symbol": "MSFT", "kind": "stall", "seconds": 600}],
                              latency=0.001).start()
        results = []
        clients = [threading.Thread(target=lambda s=s: results.append(raw_exchange(server.port, CHART + s)))
                   for s in ("AAPL", "MSFT")]
        for client in clients:
            client.start()
        while server.count() < 2:
            time.sleep(0.01)
        server.stop()
        for client in clients:
            client.join()
        self.assertEqual(len(results), 2)


class ControlEndpointTest(ReplayTestCase):
    def control(self, method, path, payload=None):
        body = None if payload is None else json.dumps(payload)
        return self.get("/__control/" + path, method=method, ua=None, body=body)

    def test_scenario_set_over_http(self):
        reply = self.control("POST", "scenario", {"auth": "consent2026", "rules": [{"kind": "throttle", "endpoint": "chart"}]})
        self.assertEqual((reply.status, reply.json()), (200, {"ok": True}))
        self.assertEqual(self.get(CHART + "AAPL").status, 429)
        self.assertEqual(self.server.crumb, "oXbUtz7LglG")

    def test_bad_scenario_over_http_is_400_with_reason(self):
        for payload in ("{not json", json.dumps({"rules": [{"kind": "explode"}]})):
            with self.subTest(payload=payload):
                reply = self.get("/__control/scenario", method="POST", body=payload)
                self.assertEqual(reply.status, 400)
                self.assertTrue(reply.json()["error"])

    def test_requests_and_count_are_reported_without_control_calls(self):
        self.get(CHART + "AAPL?interval=1d")
        self.get(CHART + "MSFT")
        self.get("/v1/test/getcrumb")
        logged = self.control("GET", "requests").json()
        self.assertEqual([r["path"] for r in logged], [CHART + "AAPL", CHART + "MSFT", "/v1/test/getcrumb"])
        self.assertEqual(logged[0]["query"], {"interval": "1d"})
        self.assertEqual(self.control("GET", "count?endpoint=chart").json(), {"count": 2})
        self.assertEqual(self.control("GET", "count?path=/v8/finance/chart/&symbol=MSFT").json(), {"count": 1})

    def test_reset_restores_the_startup_scenario_and_clears_the_log(self):
        with ReplayServer(FIXTURES, scenarios={"rules": [{"kind": "throttle", "symbol": "MSFT"}]}) as server:
            fetch(server.port, "/__control/scenario", method="POST", body="{}")
            self.assertEqual(fetch(server.port, CHART + "MSFT").status, 200)
            self.assertEqual(fetch(server.port, "/__control/reset", method="POST").status, 200)
            self.assertEqual(server.count(), 0)
            self.assertEqual(fetch(server.port, CHART + "MSFT").status, 429)

    def test_unknown_control_request_is_404(self):
        self.assertEqual(self.control("GET", "scenario").status, 404)


class CountingTest(ReplayTestCase):
    def test_request_record_holds_decoded_query_and_headers(self):
        self.get(CHART + "0P000071W8%2ETO?period1=1&period2=2&events=div%7Csplit", cookies={"A3": "x"})
        [record] = self.server.requests()
        self.assertEqual(record["method"], "GET")
        self.assertEqual(record["endpoint"], "chart")
        self.assertEqual(record["symbol"], "0P000071W8.TO")
        self.assertEqual(record["query"], {"period1": "1", "period2": "2", "events": "div|split"})
        self.assertEqual(record["headers"]["user-agent"], BROWSER_UA)
        self.assertEqual(record["headers"]["cookie"], "A3=x")

    def test_counts_by_prefix_endpoint_and_symbol(self):
        for target in (CHART + "AAPL", CHART + "AAPL", CHART + "MSFT", "/v1/test/getcrumb"):
            self.get(target)
        self.get(CHART + "AAPL", ua="curl/8.5.0")  # refused requests are still seen
        self.assertEqual(self.server.count(CHART), 4)
        self.assertEqual(self.server.count(CHART + "AAPL"), 3)
        self.assertEqual(self.server.count(endpoint="chart", symbol="MSFT"), 1)
        self.assertEqual(self.server.count(endpoint="getcrumb"), 1)
        self.server.reset_counts()
        self.assertEqual(self.server.count(), 0)

    def test_keep_alive_connection_serves_consecutive_requests(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        sockets = []
        try:
            for target in (CHART + "AAPL", CHART + "SIX", "/", CHART + "TSLA"):
                conn.request("GET", target, headers={"User-Agent": BROWSER_UA})
                response = conn.getresponse()
                self.assertEqual(len(response.read()), int(response.getheader("Content-Length")))
                sockets.append(conn.sock)
        finally:
            conn.close()
        self.assertTrue(all(s is sockets[0] for s in sockets))

    def test_concurrent_requests_share_one_rule_budget(self):
        self.server.set_scenario([{"kind": "throttle", "times": 5}])
        statuses, lock = [], threading.Lock()

        def client():
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
            for _ in range(10):
                conn.request("GET", CHART + "AAPL", headers={"User-Agent": BROWSER_UA})
                response = conn.getresponse()
                response.read()
                with lock:
                    statuses.append(response.status)
            conn.close()

        threads = [threading.Thread(target=client) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(sorted(statuses), [200] * 35 + [429] * 5)
        self.assertEqual(self.server.count(endpoint="chart"), 40)


class ThrottleTest(ReplayTestCase):
    """Token buckets and escalation on a frozen clock: time moves only by advance_clock()."""

    @classmethod
    def setUpClass(cls):
        cls.server = ReplayServer(FIXTURES, clock=lambda: 0.0).start()

    def run_steps(self, steps):
        """steps: seconds to advance the clock, or (target, expected status); returns the statuses."""
        seen = []
        for step in steps:
            if isinstance(step, (int, float)):
                self.server.advance_clock(step)
                seen.append(step)
            else:
                seen.append((step[0], self.get(step[0]).status))
        return seen

    def test_bucket_allows_its_burst_then_refills_at_its_rate(self):
        c = CHART + "AAPL"
        cases = [  # (chart limits, steps)
            ({"rate": 60, "burst": 3}, [(c, 200), (c, 200), (c, 200), (c, 429), 1, (c, 200), (c, 429),
                                        0.5, (c, 429), 0.5, (c, 200)]),
            ({"rate": 6, "burst": 1}, [(c, 200), (c, 429), 9.9, (c, 429), 0.1, (c, 200), (c, 429)]),
            ({"rate": 60, "burst": 2}, [(c, 200), (c, 200), 600, (c, 200), (c, 200), (c, 429)]),  # capped at burst
            ({"rate": 0}, [(c, 200), 3600, (c, 429)]),  # burst defaults to 1; rate 0 never refills
        ]
        for limits, steps in cases:
            with self.subTest(limits=limits):
                self.server.set_scenario(throttle={"chart": limits})
                self.assertEqual(self.run_steps(steps), steps)

    def test_classes_draw_on_their_own_buckets(self):
        jar, crumb = self.session()  # before any limit
        summary = f"/v10/finance/quoteSummary/AAPL?modules=price&crumb={crumb}"
        consent = "/consent?" + urlencode({"done": "https://finance.yahoo.com/quote/AAPL?guccounter=1"})
        cases = [  # (limits, [(target, throttled?)])
            ({"session": {"rate": 0, "burst": 2}},
             [("/", False), ("/v1/test/getcrumb", False), (consent, True), ("/v1/test/getcrumb", True),
              (CHART + "AAPL", False), (summary, False)]),
            ({"chart": {"rate": 0, "burst": 1}, "quoteSummary": {"rate": 0, "burst": 1}},
             [(CHART + "AAPL", False), (CHART + "MSFT", True), (summary, False),
              ("/v7/finance/quote?symbols=AAPL&crumb=" + crumb, True),  # v7 quote counts as quoteSummary
              ("/", False), ("/no/such/path", False)]),
        ]
        for limits, steps in cases:
            with self.subTest(limits=limits):
                self.server.set_scenario(throttle=limits)
                seen = [(target, self.get(target, cookies=jar).status == 429) for target, _ in steps]
                self.assertEqual(seen, steps)

    def test_refusal_forms(self):
        edge, crlf = b"Edge: Too Many Requests", b"Too Many Requests\r\n"
        one = {"rate": 6, "burst": 1}  # one token every 10 s
        cases = [  # (throttle, target, status, body, content type, Retry-After)
            ({"chart": one}, CHART + "AAPL", 429, edge, "text/html", None),
            ({"chart": one, "body": "crlf"}, CHART + "AAPL", 429, crlf, "text/html", None),
            ({"chart": {**one, "body": "crlf"}, "body": "edge"}, CHART + "AAPL", 429, crlf, "text/html", None),
            ({"chart": one, "retry_after": 30}, CHART + "AAPL", 429, edge, "text/html", "30"),
            ({"chart": {**one, "retry_after": None}, "retry_after": 30}, CHART + "AAPL", 429, edge, "text/html", None),
            ({"chart": one, "retry_after": "auto"}, CHART + "AAPL", 429, edge, "text/html", "10"),
            ({"session": one}, "/v1/test/getcrumb", 429, edge, "text/html", None),
            ({"session": one, "getcrumb_status": 200, "body": "crlf"}, "/v1/test/getcrumb", 200, crlf, "text/plain", None),
            ({"session": one, "getcrumb_status": 200}, "/", 429, edge, "text/html", None),  # only getcrumb
        ]
        for throttle, target, status, body, content_type, retry_after in cases:
            with self.subTest(throttle=throttle, target=target):
                self.server.set_scenario(throttle=throttle)
                self.get(target, cookies={"A3": "d=AQAB"})
                reply = self.get(target, cookies={"A3": "d=AQAB"})
                self.assertEqual((reply.status, reply.body), (status, body))
                self.assertIn(content_type, reply.headers["Content-Type"])
                self.assertEqual(reply.headers["Retry-After"], retry_after)

    def test_escalation_refuses_every_request_for_its_time(self):
        c, q, fc, other = CHART + "AAPL", "/v10/finance/quoteSummary/AAPL", "/", "/no/such/path"
        escalation = {"after": 3, "window": 60, "seconds": 300}
        cases = [  # (escalation, steps, escalations)
            (escalation, [(c, 200), (c, 429), (c, 429), (c, 429), (q, 429), (fc, 429), (other, 429),
                          299.9, (fc, 429), 0.1, (fc, 404), (c, 429), (q, 401)], 1),
            # 429s older than the window do not count
            (escalation, [(c, 200), (c, 429), (c, 429), 60, (c, 429), (fc, 404), (c, 429), (c, 429), (fc, 429)], 1),
            # extend: every request during the refusal starts its time again
            ({**escalation, "extend": True}, [(c, 200), (c, 429), (c, 429), (c, 429), 200, (fc, 429),
                                              299, (fc, 429), 300, (fc, 404)], 1),
            (None, [(c, 200)] + [(c, 429)] * 10 + [(fc, 404)], 0),
        ]
        for escalate, steps, escalations in cases:
            with self.subTest(escalation=escalate, steps=steps):
                throttle = {"chart": {"rate": 0, "burst": 1}}
                if escalate:
                    throttle["escalation"] = escalate
                self.server.set_scenario(throttle=throttle)
                self.assertEqual(self.run_steps(steps), steps)
                self.assertEqual(self.server.throttle_counts()["escalations"], escalations)

    def test_escalation_retry_after_counts_down_its_time(self):
        self.server.set_scenario(throttle={"chart": {"rate": 0, "burst": 1}, "retry_after": "auto",
                                           "escalation": {"after": 1, "window": 60, "seconds": 300}})
        self.get(CHART + "AAPL")
        self.assertEqual(self.get(CHART + "AAPL").headers["Retry-After"], "1")  # the bucket's 429
        self.server.advance_clock(100.5)
        self.assertEqual(self.get("/").headers["Retry-After"], "200")

    def test_counters_and_clock_over_control_requests(self):
        def control(method, path, payload=None):
            return fetch(self.server.port, "/__control/" + path, method=method, ua=None,
                         body=None if payload is None else json.dumps(payload))

        self.assertIsNone(control("GET", "throttle").json())  # no throttle in the scenario
        control("POST", "scenario", {"throttle": {"chart": {"rate": 60, "burst": 2},
                                                  "escalation": {"after": 2, "window": 60, "seconds": 300}}})
        for target in (CHART + "AAPL", CHART + "AAPL", "/", CHART + "AAPL", CHART + "AAPL", "/"):
            self.get(target)
        self.get(CHART + "AAPL", ua="curl/8.5.0")  # refused at the edge before any bucket: not counted
        counts = control("GET", "throttle").json()
        self.assertEqual(counts["classes"]["chart"], {"allowed": 2, "throttled": 2, "refused": 0,
                                                      "rate": 60.0, "burst": 2.0, "tokens": 0.0})
        self.assertEqual(counts["classes"]["session"], {"allowed": 1, "throttled": 0, "refused": 1})
        self.assertEqual((counts["escalations"], counts["escalation_left"]), (1, 300.0))
        self.assertEqual(counts["escalated_until"] - counts["now"], 300.0)

        before = counts["now"]
        self.assertEqual(control("POST", "clock", {"advance": 301}).json(), {"now": before + 301})
        self.assertEqual(control("POST", "clock", {"advance": "soon"}).status, 400)
        self.server.reset_counts()  # counters only: the bucket keeps its tokens
        counts = self.server.throttle_counts()
        self.assertEqual((counts["classes"]["chart"]["allowed"], counts["escalations"]), (0, 0))
        self.assertEqual(counts["classes"]["chart"]["tokens"], 2.0)
        self.assertEqual(counts["escalation_left"], 0.0)

        self.get(CHART + "AAPL")
        self.assertEqual(control("POST", "reset").status, 200)  # back to the startup scenario: no limits
        self.assertIsNone(control("GET", "throttle").json())
        self.assertEqual([self.get(CHART + "AAPL").status for _ in range(5)], [200] * 5)

    def test_invalid_throttles_are_refused(self):
        bad = [{"charts": {"rate": 1}},
               {"chart": {"rate": -1}},
               {"chart": {"rate": "60"}},
               {"chart": {"burst": 5}},
               {"chart": {"rate": 60, "burst": 0.5}},
               {"chart": {"rate": 60, "bursts": 5}},
               {"body": "html"},
               {"retry_after": 1.5},
               {"retry_after": "later"},
               {"getcrumb_status": 401},
               {"escalation": {"after": 20, "window": 60}},
               {"escalation": {"after": 0, "window": 60, "seconds": 300}}]
        for throttle in bad:
            with self.subTest(throttle=throttle):
                with self.assertRaises(ValueError):
                    self.server.set_scenario(throttle=throttle)


class ScriptModeTest(unittest.TestCase):
    SCRIPT = Path(yahoo_replay.__file__)

    def start_script(self, *args):
        proc = subprocess.Popen([sys.executable, str(self.SCRIPT), "--fixtures", str(FIXTURES), *args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        port = read_settings(proc.stdout, "PORT")["PORT"]
        self.assertRegex(port, r"^\d+$")
        return proc, int(port)

    def test_serves_startup_scenario_and_exits_on_stdin_eof(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"rules": [{"kind": "throttle", "symbol": "MSFT"}]}, f)
        self.addCleanup(Path(f.name).unlink)
        proc, port = self.start_script("--scenarios", f.name)
        self.assertEqual(fetch(port, CHART + "AAPL").status, 200)
        self.assertEqual(fetch(port, CHART + "MSFT").status, 429)
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)

    def test_frozen_clock_moves_only_when_told(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"throttle": {"chart": {"rate": 60, "burst": 1}}}, f)
        self.addCleanup(Path(f.name).unlink)
        proc, port = self.start_script("--scenarios", f.name, "--frozen-clock")
        self.assertEqual([fetch(port, CHART + "AAPL").status for _ in range(2)], [200, 429])
        time.sleep(1.1)  # a real second refills nothing
        self.assertEqual(fetch(port, CHART + "AAPL").status, 429)
        fetch(port, "/__control/clock", method="POST", body='{"advance": 1}')
        self.assertEqual(fetch(port, CHART + "AAPL").status, 200)
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)

    def test_exits_on_sigterm(self):
        proc, port = self.start_script()
        self.assertEqual(fetch(port, "/").status, 404)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        proc.stdin.close()


if __name__ == "__main__":
    unittest.main()
