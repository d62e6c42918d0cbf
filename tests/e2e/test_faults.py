"""Faults of the data service, injected by the replay server: each gives an error answer or a
per-symbol failure entry with a message that says what went wrong and where, and the process
answers the next request."""

import base64
import json
import os
import unittest
import zlib
import urllib.request

from service import ServiceTest

JSON = "application/json"
HTML_PAGE = "<!DOCTYPE html><html><body>Will be right back</body></html>"
YAHOO_500 = {"finance": {"result": None, "error": {"code": "internal-error", "description": "Internal Server Error"}}}
THROTTLED = "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"
# A transfer that stalls after its headers fails after this many seconds below one byte per
# second. Only the service facing the stall has it: on a busy machine an answer of the other
# faults may well take a second to come.
STALL_SECONDS = 3
# The stall holds its connection for twice that (a slow client still times out first), and then
# ends: held much longer, it would outlive its test, and the next test would find the replay
# server still busy.
STALL_HOLD = 2 * STALL_SECONDS
# A connection that breaks off in the middle of an answer (through the TLS front, a RST_STREAM
# on its stream, while the connection and its other streams carry on).
CUT_SHORT = "the answer was cut short: the connection dropped ("

CHART, SUMMARY = "chart", "quoteSummary"
# The largest reply the client reads: a quote's chart (a month of bars) is small, a history's
# chart can be a few MB.
LIMIT_MB = {CHART: 16, SUMMARY: 4}
QUOTE_LIMIT_MB = 2


def limit_mb(method: str, endpoint: str) -> int:
    return QUOTE_LIMIT_MB if method == "quote" else LIMIT_MB[endpoint]
WHAT = {CHART: "chart of AAPL", SUMMARY: "quoteSummary of AAPL"}
PATH = {CHART: "/v8/finance/chart/AAPL", SUMMARY: "/v10/finance/quoteSummary/AAPL"}
DECODE_ERROR = {CHART: "malformed chart reply from Yahoo Finance for AAPL: not JSON",
                SUMMARY: "unreadable quoteSummary reply for AAPL"}



def gzip_reply(body: bytes) -> dict:
    """A rule answering with these bytes as a gzip-encoded body."""
    return {"status": 200, "content_type": JSON, "headers": {"Content-Encoding": "gzip"},
            "body_base64": base64.b64encode(body).decode()}


def gzip_of(data: bytes) -> bytes:
    packer = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return packer.compress(data) + packer.flush()


FAULTS = [
    # (name, replay rule for AAPL's answer, what the message says, or per transport; {what},
    #  {path}, {decode_error} and {limit} stand for the faulted request's description, path,
    #  decoding error and body limit)
    ("HTTP 500", {"status": 500, "body": ""}, "HTTP 500 from Yahoo Finance for {what}"),
    ("HTTP 500 with Yahoo's description", {"status": 500, "json": YAHOO_500}, "Internal Server Error"),
    ("HTTP 502", {"kind": "upstream_error"},
     "HTTP 502 from Yahoo Finance for {what}: upstream connect error or disconnect/reset before headers"),
    ("body cut off mid-JSON", {"status": 200, "body": '{"chart":{"result":[{"meta":{"cur', "content_type": JSON},
     "{decode_error}"),
    ("connection closed mid-body", {"kind": "truncate"}, CUT_SHORT),
    ("HTML body", {"status": 200, "body": HTML_PAGE, "content_type": "text/html"},
     "unexpected text/html reply from Yahoo Finance for {what}: " + HTML_PAGE),
    ("HTML labelled as JSON", {"kind": "non_json"}, "{decode_error}"),
    ("connection reset mid-response", {"kind": "reset"}, CUT_SHORT),
    ("stall after the headers", {"kind": "stall", "bytes": 0, "seconds": STALL_HOLD},
     f"timed out: no data for {STALL_SECONDS} s ("),
    ("gzip bomb: 33 MB of zeros in 33 KB", gzip_reply(gzip_of(bytes(33 << 20))),
     "{path} is larger than {limit} MB"),
    ("corrupt gzip body", gzip_reply(b"\x1f\x8b\x08\x00 not a deflate stream"), "{path} is not valid gzip"),
]

METHODS = [
    # (method, params, the endpoint its AAPL request goes to)
    ("quote", {"ticker": "AAPL"}, CHART),
    ("history", {"ticker": "AAPL", "from": "2020-01-01"}, CHART),
    ("history_bulk", {"tickers": ["QQQ", "AAPL"], "from": "2020-01-01"}, CHART),
    ("profile", {"ticker": "AAPL"}, SUMMARY),
    ("profile_bulk", {"tickers": ["QQQ", "AAPL"], "concurrency": 2, "max_retries": 0}, SUMMARY),
]

NEXT = {"id": "next", "method": "quote", "params": {"ticker": "QQQ"}}


class FaultTest(ServiceTest):
    def assert_next_request_is_answered(self, service):
        self.replay.clear_scenarios()
        answer = service.call(NEXT)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["result"]["ticker"], "QQQ")

    def failure_message(self, method, answer):
        """The error of the answer, or of AAPL's entry when the method answers per symbol."""
        if method != "profile_bulk":
            self.assertFalse(answer["ok"], answer)
            return answer["error"]
        self.assertTrue(answer["ok"], answer)
        qqq, aapl = answer["result"]
        self.assertTrue(qqq["ok"], qqq)  # one symbol's failure stays in its entry
        self.assertEqual((aapl["ticker"], aapl["ok"]), ("AAPL", False))
        return aapl["error"]


class Faults(FaultTest):
    def test_each_fault_of_each_request_kind(self):
        services = {}
        for fault, rule, message in FAULTS:
            stalls = rule.get("kind") == "stall"
            if stalls not in services:
                services[stalls] = self.start(
                    env={"PORTFOLIO_YF_STALL_TIMEOUT": str(STALL_SECONDS)} if stalls else None)
            service = services[stalls]
            for method, params, endpoint in METHODS:
                with self.subTest(fault=fault, method=method):
                    self.replay.set_scenario([dict(rule, endpoint=endpoint, symbol="AAPL")])
                    answer = service.call({"id": 1, "method": method, "params": params}, timeout=60)
                    self.assertEqual(answer["id"], 1)
                    text = message[self.transport] if isinstance(message, dict) else message
                    expected = text.format(what=WHAT[endpoint], path=PATH[endpoint],
                                           decode_error=DECODE_ERROR[endpoint], limit=limit_mb(method, endpoint))
                    self.assertIn(expected, self.failure_message(method, answer))
                    self.assert_next_request_is_answered(service)

    def test_transport_failures_name_only_scheme_host_and_port(self):
        service = self.start()
        for method, params, endpoint in METHODS:
            with self.subTest(method=method):
                self.replay.set_scenario([{"endpoint": endpoint, "symbol": "AAPL", "kind": "reset"}])
                answer = service.call({"id": 1, "method": method, "params": params})
                message = self.failure_message(method, answer)
                asked = [r for r in self.replay.requests() if r["endpoint"] == endpoint and r["symbol"] == "AAPL"]
                self.assertEqual(asked[-1]["path"], PATH[endpoint])
                origin = self.address(asked[-1])[:-len(PATH[endpoint])]
                if self.rig is not None:
                    origin += ":443"
                # A price download names the symbol whose chart failed.
                named = "chart of AAPL: " if method.startswith("history") else ""
                self.assertEqual(message, named + CUT_SHORT + origin + ")")
                self.assert_next_request_is_answered(service)


class ThrottlingStorms(FaultTest):
    def assert_two_429s_cost_two_more_requests(self, service, request, endpoint, calm):
        """The request of 50 symbols, its first two requests to endpoint throttled, is answered as
        it was when calm, with those two asked again."""
        self.replay.set_scenario([{"endpoint": endpoint, "kind": "throttle", "times": 2}])
        self.replay.reset_counts()
        self.assertEqual(service.call(request, timeout=60), calm)
        self.assertEqual(self.replay.count(endpoint=endpoint), 52)
        self.assert_next_request_is_answered(service)

    def test_every_profile_fails_with_the_throttling_message_without_retries(self):
        # Every request of every endpoint (cookie and crumb included) is throttled.
        self.replay.set_scenario([{"kind": "throttle"}])
        service = self.start()
        tickers = [f"S{i}" for i in range(50)]
        answer = service.call({"id": 1, "method": "profile_bulk",
                               "params": {"tickers": tickers, "concurrency": 20, "max_retries": 0}})
        self.assertEqual([entry["ticker"] for entry in answer["result"]], tickers)
        for entry in answer["result"]:
            self.assertFalse(entry["ok"])
            self.assertIn("Too Many Requests: Yahoo Finance", entry["error"])
        # Throttled from the first request on: the text says so (no advice to leave the network
        # before a probe was refused), and the failed cookie fetch is handed to every worker
        # instead of a storm of new fetches.
        errors = {entry["error"] for entry in answer["result"]}
        self.assertTrue(all(e.startswith("Too Many Requests: Yahoo Finance is throttling requests")
                            for e in errors), errors)
        self.assertLess(len(self.replay.requests()), 5)
        self.assert_next_request_is_answered(service)

    def test_profiles_come_through_a_storm_that_ends(self):
        # Fifty distinct symbols (a repeated one is asked once): the recorded profiles and unknown
        # symbols, whose "not found" entries are answers too.
        known = ["AAPL", "QQQ", "0P000071W8.TO", "VFINX"]
        tickers = known + [f"NOPE{i}" for i in range(50 - len(known))]
        request = {"id": 1, "method": "profile_bulk",
                   "params": {"tickers": tickers, "concurrency": 20, "max_retries": 1}}
        service = self.start()
        calm = service.call(request)
        self.assertEqual([entry["ok"] for entry in calm["result"]], [True] * 4 + [False] * 46, calm)
        # Two throttled answers: the workers that got them retry after 1-2 s, at a pace.
        self.assert_two_429s_cost_two_more_requests(service, request, SUMMARY, calm)

    def test_a_few_429s_are_no_block(self):
        # Every chart throttled: the second quote goes after the back-off of 1 s; both are answered
        # with Yahoo's throttling, never with the breaker's refusal. The breaker itself, which
        # opens only after 30 s of 429s, is tested on the client's clock.
        service = self.start()
        self.assertTrue(service.call({"id": 0, "method": "quote", "params": {"ticker": "AAPL"}})["ok"])
        self.replay.set_scenario([{"endpoint": CHART, "kind": "throttle"}])
        self.replay.reset_counts()
        answers = [service.call({"id": i, "method": "quote", "params": {"ticker": "AAPL"}}, timeout=60)
                   for i in range(2)]
        self.assertEqual(self.replay.count(endpoint=CHART), 2)
        for answer in answers:
            self.assertRegex(answer["error"], r"^Too Many Requests: Yahoo Finance is throttling requests \(HTTP 429\)")
        diagnostics = service.call({"id": 9, "method": "diagnostics"})["result"]
        self.assertEqual(diagnostics["breaker"]["state"], "closed")
        self.assertEqual(diagnostics["traffic"]["chart"]["statuses"]["429"], 2)
        self.assert_next_request_is_answered(service)

    def test_history_bulk_comes_through_a_storm_that_ends(self):
        tickers = ["AAPL", "TSLA", "MSFT", "QQQ", "OCDO.L", "0P000071W8.TO", "0P0000XTS7"]
        tickers += [f"X{i}" for i in range(50 - len(tickers))]
        request = {"id": 1, "method": "history_bulk", "params": {"tickers": tickers, "from": "2020-01-01"}}
        service = self.start()
        calm = service.call(request)
        self.assertTrue(calm["ok"], calm)
        self.assertEqual(len(calm["result"]["results"]["TSLA"]["rows"]), 909)
        # Two requests are throttled: the download backs off, goes on with fewer at once and at
        # a pace, and retries them.
        self.assert_two_429s_cost_two_more_requests(service, request, CHART, calm)


class LargeAnswers(FaultTest):
    MB = 1 << 20
    LIMIT = LIMIT_MB

    def recorded_chart(self, path):
        request = urllib.request.Request(self.replay.base_url + path, headers={"User-Agent": "Mozilla/5.0"})
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.load(response)

    def test_a_chart_just_under_the_limit_is_read(self):
        service = self.start()
        quote = {"id": 1, "method": "quote", "params": {"ticker": "AAPL"}}
        calm = service.call(quote)
        self.assertTrue(calm["ok"], calm)
        chart = self.recorded_chart("/v8/finance/chart/AAPL?range=1mo&interval=1d&includePrePost=false")
        chart["chart"]["result"][0]["meta"]["padding"] = "x" * ((QUOTE_LIMIT_MB - 1) * self.MB)
        self.replay.set_scenario([{"endpoint": CHART, "symbol": "AAPL", "json": chart}])
        self.assertEqual(service.call(quote, timeout=60), calm)
        self.assert_next_request_is_answered(service)

    def test_endless_replies_at_the_highest_concurrency_under_an_address_space_limit(self):
        # Each transfer stops at its kind's limit, and a failure to find memory fails only
        # its own transfer: under 700 MB of address space the process answers every method and
        # carries on. (The sanitizers' shadow memory needs more address space than that.)
        service = self.start(address_space_mb=None if os.environ.get("MDS_SANITIZE") else 700)
        symbols = [f"Q{i:03d}" for i in range(20)]
        cases = [
            ("quote_bulk", {"tickers": symbols, "concurrency": 20, "max_retries": 0}, CHART, QUOTE_LIMIT_MB),
            ("profile_bulk", {"tickers": symbols, "concurrency": 20, "max_retries": 0}, SUMMARY,
             LIMIT_MB[SUMMARY]),
            ("history_bulk", {"tickers": symbols}, CHART, LIMIT_MB[CHART]),
        ]
        for method, params, endpoint, limit in cases:
            with self.subTest(method=method):
                self.replay.set_scenario([{"endpoint": endpoint, "kind": "endless"}])
                answer = service.call({"id": 1, "method": method, "params": params}, timeout=120)
                errors = ({answer["error"]} if method == "history_bulk"
                          else {entry.get("error") for entry in answer["result"]})
                for error in errors:
                    self.assertRegex(error, rf" is larger than {limit} MB$")
                self.assert_next_request_is_answered(service)

    def test_large_replies_that_are_not_json(self):
        service = self.start()
        cases = [
            # (method, params, endpoint, size of the reply in MB: under or over the limit)
            ("profile", {"ticker": "AAPL"}, SUMMARY, 3),
            ("profile", {"ticker": "AAPL"}, SUMMARY, 50),
            ("history_bulk", {"tickers": ["QQQ", "AAPL"]}, CHART, 15),
            ("history_bulk", {"tickers": ["QQQ", "AAPL"]}, CHART, 50),
        ]
        for method, params, endpoint, size in cases:
            with self.subTest(method=method, size=size):
                self.replay.set_scenario([{"endpoint": endpoint, "symbol": "AAPL", "status": 200,
                                           "body": "<html>" + "x" * (size * self.MB), "content_type": JSON}])
                answer = service.call({"id": 1, "method": method, "params": params}, timeout=60)
                if size < self.LIMIT[endpoint]:
                    expected = DECODE_ERROR[endpoint]
                else:  # refused before it is read, naming the address without its query
                    asked = [r for r in self.replay.requests() if r["endpoint"] == endpoint and r["symbol"] == "AAPL"]
                    expected = f"reply from {self.address(asked[-1])} is larger than {self.LIMIT[endpoint]} MB"
                if method == "history_bulk":  # a download names the symbol whose chart failed
                    expected = "chart of AAPL: " + expected
                self.assertEqual(answer, {"id": 1, "ok": False, "error": expected})
                self.assert_next_request_is_answered(service)


if __name__ == "__main__":
    unittest.main()
