"""quote_bulk through Yahoo's v7 quote, 50 symbols a request, through the real binary against the
replay server: its entries are what quote answers whichever way they came, and a v7 that fails
costs no entry."""

import copy
import json
import os
import time
import unittest

from service import FIXTURES, ServiceTest


def recorded_record(name, symbol):
    """The v7 record of `symbol` in the recording `name`."""
    with open(os.path.join(FIXTURES, name)) as f:
        body = json.load(f)
    body = body["response"]["bodyJson"] if "response" in body else body
    return next(r for r in body["quoteResponse"]["result"] if r["symbol"] == symbol)


def fresh(record):
    """`record` as Yahoo would send it a minute after its last trade: its time now."""
    record = copy.deepcopy(record)
    record["regularMarketTime"] = int(time.time()) - 60
    return record


def synthetic_record(symbol, price, previous, currency, zone):
    return fresh({"symbol": symbol, "quoteType": "EQUITY", "regularMarketPrice": price,
                  "regularMarketPreviousClose": previous, "currency": currency,
                  "exchangeTimezoneName": zone})


def chart_of(record):
    """The chart Yahoo answers at the same moment as `record`: the last price and its time in the
    meta, the close of two days before as the bar before today's."""
    at = record["regularMarketTime"]
    meta = {"symbol": record["symbol"], "currency": record.get("currency"),
            "exchangeTimezoneName": record["exchangeTimezoneName"],
            "regularMarketPrice": record["regularMarketPrice"], "regularMarketTime": at,
            "chartPreviousClose": record["regularMarketPreviousClose"]}
    closes = [record["regularMarketPreviousClose"], record["regularMarketPrice"]]
    return {"chart": {"result": [{
        "meta": meta, "timestamp": [at - 2 * 86400, at],
        "indicators": {"quote": [{"open": closes, "high": closes, "low": closes, "close": closes,
                                  "volume": [100, 100]}], "adjclose": [{"adjclose": closes}]}}],
        "error": None}}


def lagging_fund():
    """0P0000XTS7's recorded chart, whose regularMarketTime is months older than its newest NAV
    bar, and the v7 record of that moment (synthetic: no v7 recording of it exists)."""
    name = "yahoo-finance2/historical-via-chart-0P0000XTS7-2024-09-12-to-2024-09-16.json"
    with open(os.path.join(FIXTURES, name)) as f:
        meta = json.load(f)["response"]["bodyJson"]["chart"]["result"][0]["meta"]
    return {"symbol": "0P0000XTS7", "quoteType": "MUTUALFUND", "currency": meta["currency"],
            "regularMarketPrice": meta["regularMarketPrice"], "regularMarketTime": meta["regularMarketTime"],
            "regularMarketPreviousClose": meta["chartPreviousClose"],
            "exchangeTimezoneName": meta["exchangeTimezoneName"]}


# The records v7 answers for, each with the chart of the same moment.
RECORDS = [
    fresh(recorded_record("rust-client/quote_v7_AAPL-MSFT.json", "AAPL")),           # a stock
    fresh(recorded_record("rust-client/quote_v7_QQQ.json", "QQQ")),                  # an ETF
    fresh(recorded_record("yahoo-finance2/quote-AAPL-BABA.json", "BABA")),           # accounts in CNY
    fresh(recorded_record("yahoo-finance2/quote-0P000071W8.TO.json", "0P000071W8.TO")),  # a fund in CAD
    synthetic_record("OCDO.L", 305.3, 301.1, "GBp", "Europe/London"),                # pence
]
SCENARIO = {"quotes": {r["symbol"]: r for r in RECORDS + [lagging_fund()]},
            "charts": {r["symbol"]: chart_of(r) for r in RECORDS}}
ANSWERED = [r["symbol"] for r in RECORDS]


def bulk(tickers, id=1, **params):
    return {"id": id, "method": "quote_bulk", "params": {"tickers": tickers, **params}}


class QuoteBatches(ServiceTest):
    def v7_requests(self):
        return [r for r in self.replay.requests() if r["endpoint"] == "quote"]

    def test_entries_are_what_quote_answers_whichever_way_they_came(self):
        self.replay.set_scenario(SCENARIO)
        tickers = ANSWERED + [
            "0P0000XTS7",  # a fund whose regularMarketTime lags its NAV bars: the chart corrects it
            "SIX",         # unknown: v7 has no record, the chart's 404
            "BRKS",        # dead: v7's NONE placeholder
            "QQQ",         # a duplicate
            "qqq",         # lower case and blanks, used as given: never asked of v7
            " QQQ",
        ]
        service = self.start()
        entries = self.quote_entries(service, tickers)
        self.assertIn('"currency": "GBp"', entries[ANSWERED.index("OCDO.L")])
        self.replay.reset_counts()
        service.send(bulk(tickers, id=2))
        self.assertEqual(service.read_line(), '{"id": 2, "ok": true, "result": [' + ", ".join(entries) + "]}")
        asked = [r["query"]["symbols"] for r in self.v7_requests()]
        self.assertEqual(asked, [",".join(ANSWERED + ["0P0000XTS7", "SIX", "BRKS"])])
        charts = sorted(r["symbol"] for r in self.replay.requests() if r["endpoint"] == "chart")
        self.assertEqual(charts, sorted(["0P0000XTS7", "SIX", "BRKS", "qqq", " QQQ"]))

    def test_a_later_call_asks_v7_alone(self):
        self.replay.set_scenario(SCENARIO)
        service = self.start()
        self.assertTrue(all(e["ok"] for e in service.call(bulk(ANSWERED))["result"]))
        self.replay.reset_counts()
        answer = service.call(bulk(ANSWERED, id=2))
        self.assertEqual([e["result"]["price"] for e in answer["result"]],
                         [r["regularMarketPrice"] for r in RECORDS])
        self.assertEqual([r["endpoint"] for r in self.replay.requests()], ["quote"])

    def test_120_symbols_make_three_requests_side_by_side(self):
        symbols = [f"S{i:03d}" for i in range(120)]
        records = [synthetic_record(s, 10.0 + i, 9.0 + i, "USD", "America/New_York") for i, s in enumerate(symbols)]
        self.replay.set_scenario(quotes={r["symbol"]: r for r in records},
                                 rules=[{"endpoint": "quote", "delay": 0.3}])
        answer = self.start().call(bulk(symbols))
        self.assertEqual([e["result"]["price"] for e in answer["result"]], [r["regularMarketPrice"] for r in records])
        batches = [r["query"]["symbols"].split(",") for r in self.v7_requests()]
        self.assertEqual(sorted(len(b) for b in batches), [20, 50, 50])
        self.assertEqual(sorted(s for b in batches for s in b), symbols)
        self.assertEqual(self.replay.max_in_flight(), 3)
        self.assertEqual(self.replay.count(endpoint="chart"), 0)
        # At most "concurrency" of them at once.
        self.replay.reset_counts()
        service = self.start()
        self.assertTrue(all(e["ok"] for e in service.call(bulk(symbols, concurrency=2))["result"]))
        self.assertEqual(self.replay.max_in_flight(), 2)

    def test_a_v7_that_fails_costs_no_entry(self):
        invalid_crumb = {"status": 401, "json": {"finance": {"result": None, "error": {
            "code": "Unauthorized", "description": "Invalid Crumb"}}}}
        cases = [
            # rule, v7 requests, the symbols the chart serves, whether a later call asks v7 again
            ("no crumb", {"endpoint": "getcrumb", "kind": "throttle"}, 0, ANSWERED, False),
            ("a crumb refused once", dict(invalid_crumb, endpoint="quote", times=1), 2, [], True),
            ("a crumb refused twice", dict(invalid_crumb, endpoint="quote"), 2, ANSWERED, False),
            ("404", {"endpoint": "quote", "status": 404, "json": {"finance": {"result": None, "error": {
                "code": "Not Found", "description": "HTTP 404 Not Found"}}}}, 1, ANSWERED, False),
            ("forbidden", {"endpoint": "quote", "status": 403, "body": "Forbidden"}, 1, ANSWERED, False),
            ("malformed", {"endpoint": "quote", "kind": "non_json"}, 1, ANSWERED, False),
            ("throttled", {"endpoint": "quote", "kind": "throttle"}, 1, ANSWERED, False),
            ("an answer that never ends", {"endpoint": "quote", "kind": "endless"}, 1, ANSWERED, False),
            # The engine sends a GET that met a gateway's failure once more, and one whose
            # HTTP/2 stream was reset (an HTTP/1 body cut short is the server's answer).
            ("an outage page", {"endpoint": "quote", "kind": "outage"}, 2, ANSWERED, False),
            # No answer at all says nothing of v7: the next call asks it again.
            ("a reset", {"endpoint": "quote", "kind": "reset"}, 2 if self.rig else 1, ANSWERED, True),
            ("a stall", {"endpoint": "quote", "kind": "stall", "seconds": 2}, 1, ANSWERED, True),
        ]
        for name, rule, v7, charted, again in cases:
            with self.subTest(name):
                self.replay.set_scenario(SCENARIO, rules=[rule])
                # A process of its own each: a failed v7 rests for minutes. A stall fails
                # after 1 s, before the replay server lets it go.
                service = self.start(env={"PORTFOLIO_YF_STALL_TIMEOUT": "1"})
                expected = self.quote_entries(service, ANSWERED)
                self.replay.reset_counts()
                service.send(bulk(ANSWERED, id=2))
                self.assertEqual(service.read_line(), '{"id": 2, "ok": true, "result": [' + ", ".join(expected) + "]}")
                self.assertEqual(len(self.v7_requests()), v7)
                self.assertEqual(sorted(r["symbol"] for r in self.replay.requests() if r["endpoint"] == "chart"),
                                 sorted(charted))
                self.replay.reset_counts()
                self.replay.clear_scenarios()
                self.replay.set_scenario(SCENARIO)
                self.assertTrue(all(e["ok"] for e in service.call(bulk(ANSWERED, id=3))["result"]))
                self.assertEqual(len(self.v7_requests()), 1 if again else 0)
                state = service.call({"id": 4, "method": "diagnostics"})["result"]["v7Quote"]
                self.assertEqual(state["state"], "usable" if again else "resting")


if __name__ == "__main__":
    unittest.main()
