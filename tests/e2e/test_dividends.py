"""dividends_bulk through the real binary against the replay server: the recorded dividend events,
a synthetic fund's capital gains, the cleaning of the symbol list, lookups side by side, and
lookups that got no answer."""

import json
import unittest
from pathlib import Path

from service import FIXTURES, ServiceTest

NONE = {"currency": None, "dividends": [], "capitalGains": []}
MSFT = {"currency": "USD", "capitalGains": [], "dividends": [
    {"date": "2021-02-17", "amount": 0.56}, {"date": "2021-05-19", "amount": 0.56},
    {"date": "2021-08-18", "amount": 0.56}, {"date": "2021-11-17", "amount": 0.62}]}


def dividend_rule(symbol, **action):
    """A rule for the dividend lookups of `symbol`: chart requests for dividend events."""
    return {"endpoint": "chart", "symbol": symbol, "query": {"events": "div|capitalGains"}, **action}


def recorded_events(name, kind):
    """(date as Unix time, amount) of each event of a recording, in time order."""
    result = json.loads((Path(FIXTURES) / name).read_text())["chart"]["result"][0]
    return sorted((e["date"], e["amount"]) for e in result["events"][kind].values())


class DividendsTest(ServiceTest):
    def dividends(self, service, **params):
        return self.result(service, "dividends_bulk", params, timeout=60)


class Recorded(DividendsTest):
    def test_the_recorded_histories(self):
        service = self.start()
        result = self.dividends(service, tickers=["aapl", "MSFT", "tsla", "nosuch", "SYNFX"])
        self.assertEqual(result["tickers"], ["AAPL", "MSFT", "TSLA", "NOSUCH", "SYNFX"])
        results = result["results"]
        self.assertEqual(list(results), result["tickers"])
        # AAPL's monthly recording: quarterly amounts on today's split basis (0.82 paid on
        # 2020-05-08 is 0.205 after the 4:1 split of 2020-08-31), dated in New York.
        aapl = results["AAPL"]
        self.assertEqual((aapl["currency"], aapl["capitalGains"]), ("USD", []))
        self.assertEqual([d for d in aapl["dividends"] if d["date"].startswith("2020")], [
            {"date": "2020-02-07", "amount": 0.1925}, {"date": "2020-05-08", "amount": 0.205},
            {"date": "2020-08-07", "amount": 0.205}, {"date": "2020-11-06", "amount": 0.205}])
        events = recorded_events("scheb-yahoo-finance-api/dividendData.json", "dividends")
        self.assertEqual([d["amount"] for d in aapl["dividends"]], [amount for _, amount in events])
        self.assertEqual(sorted(d["date"] for d in aapl["dividends"]), [d["date"] for d in aapl["dividends"]])
        self.assertEqual(results["MSFT"], MSFT)
        self.assertEqual(results["TSLA"], {"currency": "USD", "dividends": [], "capitalGains": []})
        self.assertEqual(results["NOSUCH"], NONE)
        # The synthetic fund: capital gains beside its dividends, each December's on the same day.
        fund = results["SYNFX"]
        self.assertEqual(fund["capitalGains"], [
            {"date": "2023-12-20", "amount": 1.05}, {"date": "2024-12-19", "amount": 2.3},
            {"date": "2025-12-18", "amount": 6.42}])
        self.assertEqual(len(fund["dividends"]), 12)
        self.assertEqual(fund["dividends"][-1], {"date": "2025-12-18", "amount": 7.857})
        # One small request per symbol: monthly bars from a hundred years back, the events asked.
        requests = self.chart_requests()
        self.assertEqual(sorted(r["symbol"] for r in requests), sorted(result["tickers"]))
        for r in requests:
            self.assertEqual((r["query"]["interval"], r["query"]["events"]), ("1mo", "div|capitalGains"))
            self.assertLess(int(r["query"]["period1"]), 0)

    def test_the_list_is_cleaned_and_each_symbol_asked_once(self):
        service = self.start()
        result = self.dividends(service, tickers=["msft", "", "  ", "MSFT", 7203, "msft"])
        self.assertEqual(result, {"tickers": ["MSFT", "MSFT", "7203", "MSFT"],
                                  "results": {"MSFT": MSFT, "7203": NONE}})
        self.assertEqual(sorted(r["symbol"] for r in self.chart_requests()), ["7203", "MSFT"])
        for params in [{}, {"tickers": []}, {"tickers": None}, {"tickers": ["", " "]}]:
            with self.subTest(params=params):
                self.assertEqual(self.dividends(service, **params), {"tickers": [], "results": {}})
        self.assertEqual(len(self.chart_requests()), 2)

    def test_lookups_run_side_by_side_at_most_concurrency_at_once(self):
        symbols = ["AAPL", "MSFT", "TSLA", "SYNFX", "QQQ"] + [f"X{i}" for i in range(11)]
        service = self.start()
        for concurrency, most in [(None, 8), (3, 3), (1, 1)]:
            with self.subTest(concurrency=concurrency):
                self.replay.set_scenario([{"endpoint": "chart", "delay": 0.2}])
                self.replay.wait_idle()
                self.replay.reset_counts()
                params = {"tickers": symbols}
                if concurrency is not None:
                    params["concurrency"] = concurrency
                result = self.dividends(service, **params)
                self.assertEqual(result["results"]["MSFT"], MSFT)
                self.assertEqual(len(self.chart_requests()), len(symbols))
                self.assertLessEqual(self.replay.max_in_flight(), most)
                if most > 1:
                    self.assertGreater(self.replay.max_in_flight(), 1)


class LookupFaults(DividendsTest):
    """A lookup that got no answer fails the request, naming the symbol: an empty list would read
    as "no dividends". A lookup that Yahoo answered gives its events, or none."""

    def call(self, service, params):
        return service.call({"id": 1, "method": "dividends_bulk", "params": params}, timeout=60)

    def test_a_lookup_that_got_no_answer_fails_naming_the_symbol(self):
        cases = [  # (fault, rule for MSFT, how the text goes on after "dividend history of MSFT: ")
            ("500 every time", dividend_rule("MSFT", status=500, body="oops"),
             "HTTP 500 from Yahoo Finance for chart of MSFT: oops"),
            ("503 every time", dividend_rule("MSFT", kind="outage"), "HTTP 503 from Yahoo Finance for chart of MSFT"),
            ("cut short every time", dividend_rule("MSFT", kind="truncate"), "the answer was cut short"),
            ("malformed", dividend_rule("MSFT", kind="non_json"),
             "malformed chart reply from Yahoo Finance for MSFT: not JSON"),
        ]
        service = self.start()
        for fault, rule, text in cases:
            with self.subTest(fault=fault):
                self.replay.set_scenario([rule])
                answer = self.call(service, {"tickers": ["AAPL", "MSFT", "TSLA"]})
                self.assertFalse(answer["ok"], answer)
                self.assertTrue(answer["error"].startswith("dividend history of MSFT: " + text), answer)
        self.replay.clear_scenarios()
        self.assertEqual(self.dividends(service, tickers=["MSFT"])["results"]["MSFT"], MSFT)

    def test_an_unreachable_yahoo_fails_the_lookup_naming_the_symbol(self):
        service, address = self.start_unreachable()
        answer = self.call(service, {"tickers": ["MSFT"]})
        self.assertEqual(answer["error"], f"dividend history of MSFT: could not connect to the server ({address})")

    def test_a_lookup_that_yahoo_answered_gives_its_events_or_none(self):
        no_events = {"meta": {"currency": "USD", "symbol": "MSFT", "exchangeTimezoneName": "America/New_York",
                              "dataGranularity": "1mo"},
                     "timestamp": [1612155600], "indicators": {"quote": [{"close": [231.96]}]}}
        not_found = {"chart": {"result": None, "error": {"code": "Not Found",
                                                         "description": "No data found, symbol may be delisted"}}}
        cases = [  # (case, rule, MSFT's result, its requests)
            ("failed once, then answered", dividend_rule("MSFT", status=500, body="oops", times=1), MSFT, 2),
            ("throttled once, then answered", dividend_rule("MSFT", kind="throttle", times=1), MSFT, 2),
            ("no events", dividend_rule("MSFT", kind="chart", chart={"chart": {"result": [no_events], "error": None}}),
             {"currency": "USD", "dividends": [], "capitalGains": []}, 1),
            ("a symbol Yahoo does not know", dividend_rule("MSFT", status=404, json=not_found), NONE, 1),
        ]
        service = self.start()
        for case, rule, expected, requests in cases:
            with self.subTest(case=case):
                self.replay.set_scenario([rule])
                self.replay.reset_counts()
                answer = self.call(service, {"tickers": ["MSFT", "TSLA"]})
                self.assertTrue(answer["ok"], answer)
                self.assertEqual(answer["result"]["results"]["MSFT"], expected)
                self.assertEqual(len([r for r in self.chart_requests() if r["symbol"] == "MSFT"]), requests)


if __name__ == "__main__":
    unittest.main()
