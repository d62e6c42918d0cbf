"""history, history_bulk and splits_bulk through the real binary against the replay server."""

import calendar
import copy
import json
import unittest
from pathlib import Path

from service import FIXTURES, ServiceTest

AAPL_SPLIT = [{"date": "2020-08-31", "ratio": 4.0}]


def chart(symbol, zone, stamps, closes, adjcloses=None, splits=None):
    """A synthetic daily chart result in Yahoo's form."""
    n = len(stamps)
    result = {
        "meta": {"currency": "USD", "symbol": symbol, "exchangeName": "SYN", "instrumentType": "EQUITY",
                 "firstTradeDate": stamps[0] - 86400, "regularMarketTime": stamps[-1],
                 "exchangeTimezoneName": zone, "regularMarketPrice": closes[-1], "dataGranularity": "1d"},
        "timestamp": stamps,
        "indicators": {"quote": [{"open": closes, "high": closes, "low": closes, "close": closes,
                                  "volume": [1000] * n}],
                       "adjclose": [{"adjclose": adjcloses or closes}]},
    }
    if splits:
        result["events"] = {"splits": {str(ts): {"date": ts, "numerator": num, "denominator": den,
                                                 "splitRatio": f"{num}:{den}"}
                                       for ts, num, den in splits}}
    return result


class HistoryTest(ServiceTest):
    def history(self, service, **params):
        return self.result(service, "history", params)


class History(HistoryTest):
    def test_full_recorded_history_in_one_request(self):
        service = self.start()
        result = self.history(service, ticker="TSLA")
        rows = result["rows"]
        self.assertEqual(len(rows), 3303)
        self.assertEqual(rows[0], {"date": "2010-06-29", "close": 1.5926669836044312,
                                   "adjClose": 1.5926669836044312})
        self.assertEqual(rows[-1]["date"], "2023-08-11")
        self.assertEqual({k: v for k, v in result.items() if k != "rows"},
                         {"ticker": "TSLA", "skipped": 0, "splits": [], "source": "download",
                          "hasAdjustedClose": False})
        # The whole history also carried the split events: no second request for them.
        # (The dividends are what the repair of bad prices reads.)
        requests = self.chart_requests()
        self.assertEqual(len(requests), 1)
        self.assertLess(int(requests[0]["query"]["period1"]), 0)  # asks from before 1970
        self.assertEqual(requests[0]["query"]["events"], "div|split|capitalGains")

    def test_windows_of_the_recorded_history(self):
        cases = [
            # from, to, rows, first, last
            ("2020-01-01", "2020-02-01", 21, "2020-01-02", "2020-01-31"),
            ("2020-01-02", "2020-01-03", 1, "2020-01-02", "2020-01-02"),  # "to" is exclusive
            ("2023-08-01", None, 9, "2023-08-01", "2023-08-11"),
            (None, "2010-07-01", 2, "2010-06-29", "2010-06-30"),
        ]
        service = self.start()
        for start, end, count, first, last in cases:
            with self.subTest(start=start, end=end):
                self.replay.reset_counts()
                params = {"ticker": "TSLA"}
                if start:
                    params["from"] = start
                if end:
                    params["to"] = end
                rows = self.history(service, **params)["rows"]
                self.assertEqual((len(rows), rows[0]["date"], rows[-1]["date"]), (count, first, last))
                # The window, then the complete split history.
                self.assertEqual(len(self.chart_requests()), 2)

    def test_aapl_across_its_2020_split(self):
        service = self.start()
        result = self.history(service, ticker="AAPL", **{"from": "2020-08-25", "to": "2020-09-05"})
        self.assertEqual(result["rows"][0], {"date": "2020-08-31", "close": 129.0399932861328,
                                             "adjClose": 125.82673645019531})
        self.assertEqual(len(result["rows"]), 5)
        self.assertTrue(result["hasAdjustedClose"])
        self.assertEqual(result["splits"], AAPL_SPLIT)
        # Before the split, "close" is split-adjusted (traded near 300) and "adjClose"
        # is also adjusted for the dividends since.
        early = self.history(service, ticker="AAPL", **{"from": "2020-01-01", "to": "2020-01-03"})
        self.assertEqual(early["rows"], [{"date": "2020-01-02", "close": 75.0875015258789,
                                          "adjClose": 72.71607208251953}])
        # The complete split history, whatever the window.
        late = self.history(service, ticker="AAPL", **{"from": "2024-01-01"})
        self.assertEqual(late["splits"], AAPL_SPLIT)
        self.assertEqual(late["rows"][0]["date"], "2025-04-30")
        self.assertEqual(late["source"], "download")

    def test_a_window_and_its_split_history_are_asked_for_together(self):
        self.replay.set_scenario([{"endpoint": "chart", "delay": 0.5}])
        service = self.start()
        result = self.history(service, ticker="AAPL", **{"from": "2020-08-25", "to": "2020-09-05"})
        self.assertEqual(result["splits"], AAPL_SPLIT)
        self.assertEqual(len(result["rows"]), 5)
        self.assertEqual(sorted(r["query"]["interval"] for r in self.chart_requests()), ["1d", "1mo"])
        self.assertEqual(self.replay.max_in_flight(), 2)
        # With empty answers the attempts and their waits follow, while the split history
        # was asked for once, at the start.
        self.replay.set_scenario([{"endpoint": "chart", "kind": "no_bars", "path": "/v8/finance/chart/TSLA"}])
        self.replay.reset_counts()
        result = self.history(service, ticker="TSLA", **{"from": "2020-01-01"})
        self.assertEqual((result["rows"], result["source"]), ([], "ticker"))
        self.assertEqual([r["query"]["interval"] for r in self.chart_requests()].count("1mo"), 1)
        self.assertEqual(len(self.chart_requests()), 6)

    def test_a_window_without_a_day_asks_only_for_the_split_history(self):
        service = self.start()
        for start, end in [("2020-08-31", "2020-08-31"), ("2020-09-01", "2020-08-01")]:
            with self.subTest(start=start, end=end):
                self.replay.reset_counts()
                result = self.history(service, ticker="AAPL", **{"from": start, "to": end})
                self.assertEqual(result, {"ticker": "AAPL", "rows": [], "skipped": 0, "splits": AAPL_SPLIT,
                                          "source": "ticker", "hasAdjustedClose": False})
                self.assertEqual([r["query"]["interval"] for r in self.chart_requests()], ["1mo"])
        self.replay.reset_counts()
        answer = service.call({"id": 1, "method": "history_bulk", "params": {
            "tickers": ["AAPL", "msft"], "from": "2020-09-01", "to": "2020-08-01"}})
        self.assertEqual(answer["result"]["tickers"], ["AAPL", "MSFT"])
        self.assertEqual({s: r["rows"] for s, r in answer["result"]["results"].items()}, {"AAPL": [], "MSFT": []})
        self.assertEqual(self.replay.requests(), [])

    def test_dates_are_the_exchanges_local_dates(self):
        # Sydney opens at 10:00 local: 23:00 UTC the day before in summer.
        self.replay.register_chart("BHP.AX", chart("BHP.AX", "Australia/Sydney", [1705273200, 1705359600],
                                                   [45.1, 45.6]))
        service = self.start()
        self.assertEqual([r["date"] for r in self.history(service, ticker="BHP.AX")["rows"]],
                         ["2024-01-15", "2024-01-16"])
        one_day = self.history(service, ticker="BHP.AX", **{"from": "2024-01-15", "to": "2024-01-16"})
        self.assertEqual(one_day["rows"], [{"date": "2024-01-15", "close": 45.1, "adjClose": 45.1}])
        # London at 08:00 local.
        self.assertEqual(self.history(service, ticker="OCDO.L")["rows"],
                         [{"date": "2020-01-02", "close": 1259.5, "adjClose": 1259.5}])

    def test_history_before_1970_with_its_early_splits(self):
        def opening(day):  # 09:30 in New York (EST) on that day
            return calendar.timegm(tuple(map(int, day.split("-"))) + (14, 30, 0))

        days = ["1962-01-02", "1964-06-01", "1966-05-02", "1969-12-31", "1973-05-01", "2020-01-02"]
        stamps = [opening(d) for d in days]
        splits = [(opening("1964-05-04"), 2, 1), (opening("1966-05-02"), 3, 2), (opening("1973-05-01"), 2, 1)]
        self.replay.register_chart("OLD", chart("OLD", "America/New_York", stamps,
                                                [10.0, 11.0, 12.0, 13.0, 14.0, 15.0], splits=splits))
        service = self.start()
        all_splits = [{"date": "1964-05-04", "ratio": 2.0}, {"date": "1966-05-02", "ratio": 1.5},
                      {"date": "1973-05-01", "ratio": 2.0}]
        cases = [  # (params, first row, rows)
            ({}, "1962-01-02", 6),
            ({"from": "1964-01-01", "to": "1970-01-01"}, "1964-06-01", 3),
            ({"from": "1969-12-31"}, "1969-12-31", 3),
        ]
        for params, first, count in cases:
            with self.subTest(params=params):
                result = self.history(service, ticker="OLD", **params)
                self.assertEqual((result["rows"][0]["date"], len(result["rows"])), (first, count))
                self.assertEqual(result["splits"], all_splits)
        answer = service.call({"id": 2, "method": "splits_bulk", "params": {"tickers": ["OLD"]}})
        self.assertEqual(answer["result"]["results"]["OLD"], all_splits)

    def test_a_repeated_live_bar_yields_one_row(self):
        # The session bar of 2025-10-29 and a live bar of the same day at 16:00:01 New York.
        self.replay.register_chart("LIVE", chart("LIVE", "America/New_York",
                                                 [1761658200, 1761744600, 1761768001],
                                                 [269.0, 268.0, 269.7], splits=[(1761658200, 2, 1)]))
        service = self.start()
        result = self.history(service, ticker="LIVE")
        self.assertEqual(result["rows"], [{"date": "2025-10-28", "close": 269.0, "adjClose": 269.0},
                                          {"date": "2025-10-29", "close": 269.7, "adjClose": 269.7}])
        self.assertEqual(result["splits"], [{"date": "2025-10-28", "ratio": 2.0}])
        self.assertEqual(len(self.chart_requests()), 1)

    def test_unknown_symbol_has_empty_rows_after_every_attempt(self):
        service = self.start()
        result = self.history(service, ticker="nosuch")
        self.assertEqual(result, {"ticker": "nosuch", "rows": [], "skipped": 0, "splits": [],
                                  "source": "ticker", "hasAdjustedClose": False})
        # Two downloads, two per-security histories, the last direct one; the split
        # lookup is answered by the whole-history answers.
        self.assertEqual(len(self.chart_requests()), 5)

    def test_failures_of_a_price_fetch_end_the_request(self):
        service = self.start()
        self.replay.set_scenario([{"endpoint": "chart", "kind": "upstream_error"}])
        answer = service.call({"id": 1, "method": "history", "params": {"ticker": "TSLA"}})
        self.assertFalse(answer["ok"])
        self.assertIn("HTTP 502 from Yahoo Finance for chart of TSLA", answer["error"])
        self.assertEqual(len(self.chart_requests()), 2)  # the transport's one retry, no other
        self.assertEqual(service.call({"id": 2, "method": "history", "params": {}})["error"], "'ticker'")


class HistoryBulk(HistoryTest):
    def bulk(self, service, **params):
        return self.result(service, "history_bulk", params)

    def test_each_symbol_from_its_own_first_day(self):
        service = self.start()
        result = self.bulk(service, tickers=["aapl", "MSFT", "nosuch", " "],
                           fromByTicker={"AAPL": "2025-10-01", "MSFT": "2021-06-01"})
        self.assertEqual(result["tickers"], ["AAPL", "MSFT", "NOSUCH"])
        results = result["results"]
        self.assertEqual(list(results), ["AAPL", "MSFT", "NOSUCH"])
        self.assertEqual(results["AAPL"]["rows"][0]["date"], "2025-10-01")
        self.assertEqual(results["MSFT"]["rows"][0]["date"], "2021-06-01")
        self.assertEqual(results["MSFT"]["rows"][-1]["date"], "2022-01-28")
        self.assertEqual(results["NOSUCH"], {"ticker": "NOSUCH", "rows": [], "skipped": 0, "splits": [],
                                             "source": "download_bulk", "hasAdjustedClose": False})
        for symbol in ("AAPL", "MSFT"):
            self.assertEqual(results[symbol]["source"], "download_bulk")
            self.assertEqual(results[symbol]["splits"], [])
        self.assertTrue(results["MSFT"]["hasAdjustedClose"])  # dividends after its first day
        # One request per symbol, all from the earliest first day (a day of margin before it).
        requests = self.chart_requests()
        self.assertEqual(sorted(r["symbol"] for r in requests), ["AAPL", "MSFT", "NOSUCH"])
        self.assertEqual({r["query"]["period1"] for r in requests}, {"1622419200"})  # 2021-05-31

    def test_many_symbols_run_side_by_side_at_most_eight_at_once(self):
        symbols = ["AAPL", "TSLA", "MSFT", "QQQ", "OCDO.L", "0P000071W8.TO", "0P0000XTS7", "CAPIO.ST"]
        symbols += [f"X{i}" for i in range(12)]
        self.replay.set_scenario([{"endpoint": "chart", "delay": 0.3}])
        service = self.start()
        result = self.bulk(service, tickers=symbols, **{"from": "2020-01-01"})
        self.assertEqual(len(result["results"]["TSLA"]["rows"]), 909)
        self.assertEqual(len(result["results"]["MSFT"]["rows"]), 252)
        self.assertEqual(sorted(r["symbol"] for r in self.chart_requests()), sorted(symbols))
        self.assertLessEqual(self.replay.max_in_flight(), 8)
        self.assertGreater(self.replay.max_in_flight(), 1)

    def test_a_throttled_symbol_is_retried_inside_the_download(self):
        self.replay.set_scenario([{"endpoint": "chart", "symbol": "MSFT", "kind": "throttle", "times": 1}])
        service = self.start()
        result = self.bulk(service, tickers=["QQQ", "MSFT"], **{"from": "2021-01-01"})
        self.assertEqual(len(result["results"]["MSFT"]["rows"]), 252)
        self.assertEqual(len(result["results"]["QQQ"]["rows"]), 0)
        self.assertEqual(sorted(r["symbol"] for r in self.chart_requests()), ["MSFT", "MSFT", "QQQ"])

    def test_a_broken_transfer_fails_the_whole_request(self):
        self.replay.set_scenario([{"endpoint": "chart", "symbol": "MSFT", "kind": "reset"}])
        service = self.start()
        answer = service.call({"id": 1, "method": "history_bulk", "params": {"tickers": ["QQQ", "MSFT"]}})
        self.assertFalse(answer["ok"])
        # The symbol whose chart failed is named before what happened to it.
        self.assertTrue(answer["error"].startswith("chart of MSFT: the answer was cut short: the connection dropped ("),
                        answer)

    def test_every_first_day_is_a_date(self):
        # Beside "from" too: a bad first day would otherwise bound its symbol to no row at all.
        cases = [
            ({"from": "2020-01-01", "fromByTicker": {"AAPL": "2025/05/01"}},
             "'fromByTicker.AAPL' must be a date YYYY-MM-DD, not '2025/05/01'"),
            ({"fromByTicker": {"MSFT": "2021-06-01", "AAPL": "June 2021"}},
             "'fromByTicker.AAPL' must be a date YYYY-MM-DD, not 'June 2021'"),
            ({"from": "2020-01-01", "fromByTicker": {"AAPL": "2025-02-30"}},
             "'fromByTicker.AAPL' must be a date YYYY-MM-DD, not '2025-02-30'"),
            ({"fromByTicker": {"AAPL": 20250501}}, "'fromByTicker.AAPL' must be text, not a number"),
            # A key that matches no symbol (keys are the cleaned, upper-cased symbols) all the same.
            ({"from": "2020-01-01", "fromByTicker": {"aapl": "2025/05/01"}},
             "'fromByTicker.aapl' must be a date YYYY-MM-DD, not '2025/05/01'"),
        ]
        service = self.start()
        for params, error in cases:
            with self.subTest(params=params):
                answer = service.call({"id": 1, "method": "history_bulk",
                                       "params": dict(params, tickers=["MSFT", "AAPL"])})
                self.assertEqual(answer, {"id": 1, "ok": False, "error": error})
        # A null first day is none, as a null "from" is.
        result = self.bulk(service, tickers=["MSFT"], fromByTicker={"MSFT": None},
                           **{"from": "2022-01-27"})
        self.assertEqual([r["date"] for r in result["results"]["MSFT"]["rows"]], ["2022-01-27", "2022-01-28"])
        self.assertEqual([r["symbol"] for r in self.chart_requests()], ["MSFT"])

    def test_a_number_is_sent_as_its_text(self):
        service = self.start()
        result = self.bulk(service, tickers=[7203], **{"from": "2024-01-01"})
        self.assertEqual(result["tickers"], ["7203"])
        self.assertEqual([r["symbol"] for r in self.chart_requests()], ["7203"])
        for tickers, error in [([None], "'tickers'[0] must be text, not null"),
                               (["AAPL", True], "'tickers'[1] must be text, not a boolean"),
                               (["AAPL", {"S": "AAPL"}], "'tickers'[1] must be text, not an object")]:
            with self.subTest(tickers=tickers):
                for method in ("history_bulk", "splits_bulk"):
                    answer = service.call({"id": 1, "method": method, "params": {"tickers": tickers}})
                    self.assertEqual(answer, {"id": 1, "ok": False, "error": error})
        self.assertEqual(len(self.chart_requests()), 1)

    def test_an_empty_list_asks_nothing(self):
        service = self.start()
        for params in [{}, {"tickers": []}, {"tickers": None}, {"tickers": ["", "  "]}]:
            with self.subTest(params=params):
                self.assertEqual(self.bulk(service, **params), {"tickers": [], "results": {}})
        self.assertEqual(self.replay.requests(), [])


class SplitsBulk(HistoryTest):
    def test_cleaned_symbols_with_their_complete_split_histories(self):
        service = self.start()
        answer = service.call({"id": 1, "method": "splits_bulk",
                               "params": {"tickers": ["aapl", "", "  ", "tsla", "nosuch"]}})
        self.assertEqual(answer["result"], {"tickers": ["AAPL", "TSLA", "NOSUCH"],
                                            "results": {"AAPL": AAPL_SPLIT, "TSLA": [], "NOSUCH": []}})
        requests = self.chart_requests()
        self.assertEqual([r["symbol"] for r in requests], ["AAPL", "TSLA", "NOSUCH"])
        for r in requests:  # monthly bars from a hundred years back keep the answer small
            self.assertEqual((r["query"]["interval"], r["query"]["events"]), ("1mo", "split"))
            self.assertLess(int(r["query"]["period1"]), 0)


def split_rule(**action):
    """A rule for AAPL's split lookups only: of the chart requests, they alone ask for monthly bars."""
    return {"endpoint": "chart", "symbol": "AAPL", "query": {"interval": "1mo"}, **action}


# The two requests that read a split history: a history with a window, whose split lookup is a
# request of its own, and splits_bulk.
SPLIT_LOOKUPS = [
    ("history", {"ticker": "AAPL", "from": "2020-08-25", "to": "2020-09-05"}),
    ("splits_bulk", {"tickers": ["AAPL"]}),
]


class SplitLookupFaults(HistoryTest):
    """A split lookup that got no answer fails the request, naming the symbol: an empty list would
    read as "no splits" and a host would turn every earlier close into a wrong as-traded price. A
    lookup that Yahoo answered gives its splits, or none."""

    def call(self, service, method, params):
        return service.call({"id": 1, "method": method, "params": params}, timeout=60)

    def test_a_lookup_that_got_no_answer_fails_naming_the_symbol(self):
        cases = [  # (fault, rule, how the text goes on after "split history of AAPL: ")
            ("500 every time", split_rule(status=500, body="oops"), "HTTP 500 from Yahoo Finance for chart of AAPL: oops"),
            ("503 every time", split_rule(kind="outage"), "HTTP 503 from Yahoo Finance for chart of AAPL"),
            ("cut short every time", split_rule(kind="truncate"), "the answer was cut short"),
            ("malformed", split_rule(kind="non_json"), "malformed chart reply from Yahoo Finance for AAPL: not JSON"),
        ]
        service = self.start()
        for fault, rule, text in cases:
            for method, params in SPLIT_LOOKUPS:
                with self.subTest(fault=fault, method=method):
                    self.replay.set_scenario([rule])
                    answer = self.call(service, method, params)
                    self.assertFalse(answer["ok"], answer)
                    self.assertTrue(answer["error"].startswith("split history of AAPL: " + text), answer)
        self.replay.clear_scenarios()
        self.assertEqual(self.history(service, ticker="AAPL", **{"from": "2020-08-25"})["splits"], AAPL_SPLIT)

    def test_a_stalled_lookup_fails_naming_the_symbol(self):
        # Each of the two attempts waits out the stall time in real time: splits_bulk here,
        # history in the unit tests. The stall ends a little after that time, so that it does
        # not outlive the test.
        self.replay.set_scenario([split_rule(kind="stall", bytes=0, seconds=3)])
        service = self.start(env={"PORTFOLIO_YF_STALL_TIMEOUT": "1"})
        answer = self.call(service, "splits_bulk", {"tickers": ["MSFT", "AAPL"]})
        self.assertFalse(answer["ok"], answer)
        self.assertTrue(answer["error"].startswith("split history of AAPL: timed out: no data for 1 s ("), answer)

    def test_an_unreachable_yahoo_fails_the_lookup_naming_the_symbol(self):
        service, address = self.start_unreachable()
        answer = self.call(service, "splits_bulk", {"tickers": ["AAPL"]})
        self.assertEqual(answer["error"], f"split history of AAPL: could not connect to the server ({address})")

    def test_a_lookup_that_yahoo_answered_gives_its_splits_or_none(self):
        no_events = chart("AAPL", "America/New_York", [1598880600], [129.04])
        not_found = {"chart": {"result": None, "error": {"code": "Not Found",
                                                         "description": "No data found, symbol may be delisted"}}}
        cases = [  # (case, rule, splits)
            ("as recorded", None, AAPL_SPLIT),
            ("failed once, then answered", split_rule(status=500, body="oops", times=1), AAPL_SPLIT),
            ("no split events", split_rule(kind="chart", chart={"chart": {"result": [no_events], "error": None}}), []),
            ("a symbol Yahoo does not know", split_rule(status=404, json=not_found), []),
        ]
        service = self.start()
        for case, rule, splits in cases:
            for method, params in SPLIT_LOOKUPS:
                with self.subTest(case=case, method=method):
                    self.replay.set_scenario([rule] if rule else [])
                    answer = self.call(service, method, params)
                    self.assertTrue(answer["ok"], answer)
                    result = answer["result"]
                    self.assertEqual(result["splits"] if method == "history" else result["results"]["AAPL"], splits)


class RequestCounts(HistoryTest):
    def test_http_requests_per_method(self):
        cases = [
            ({"method": "history", "params": {"ticker": "TSLA"}}, 1),
            ({"method": "history", "params": {"ticker": "TSLA", "from": "2020-01-01"}}, 2),
            ({"method": "history", "params": {"ticker": "TSLA", "to": "2020-01-01"}}, 2),
            # A window without a day ("to" is exclusive): the split history alone, at once.
            ({"method": "history", "params": {"ticker": "TSLA", "from": "2020-01-01", "to": "2020-01-01"}}, 1),
            ({"method": "history", "params": {"ticker": "TSLA", "from": "2020-01-02", "to": "2020-01-01"}}, 1),
            ({"method": "history_bulk", "params": {"tickers": ["TSLA", "AAPL"], "from": "2020-01-01",
                                                   "to": "2019-01-01"}}, 0),
            ({"method": "history_bulk", "params": {"tickers": ["TSLA", "AAPL", "MSFT", "tsla"]}}, 3),
            ({"method": "history_bulk", "params": {"tickers": []}}, 0),
            ({"method": "splits_bulk", "params": {"tickers": ["TSLA", "AAPL"]}}, 2),
            ({"method": "splits_bulk", "params": {}}, 0),
        ]
        service = self.start()
        for request, count in cases:
            with self.subTest(request=request):
                self.replay.reset_counts()
                answer = service.call(dict(request, id=1))
                self.assertTrue(answer["ok"], answer)
                self.assertEqual(len(self.replay.requests()), count)


if __name__ == "__main__":
    unittest.main()


MSFT_RECORDING = "yahoo-finance2/historical-via-chart-MSFT-dividends-2021-02-01-to-2022-01-31.csv.json"
# Every daily recording the replay server serves, with a window of each where it has one.
RECORDED = [("AAPL", None, None), ("AAPL", "2020-08-25", "2020-11-07"), ("MSFT", None, None),
            ("MSFT", "2021-05-01", "2021-09-01"), ("TSLA", None, None), ("TSLA", "2020-08-01", "2020-10-01"),
            ("QQQ", None, None), ("OCDO.L", None, None), ("0P000071W8.TO", None, None),
            ("0P0000XTS7", None, None)]


def recorded_chart(name):
    """The chart result of a recording in the fixture folder."""
    wrapped = json.loads((Path(FIXTURES) / name).read_text())
    return copy.deepcopy(wrapped["response"]["bodyJson"]["chart"]["result"][0])


class Repair(HistoryTest):
    def raw_history(self, service, params):
        """The answer line of a history request as the service wrote it."""
        service.send({"id": 1, "method": "history", "params": params})
        line = service.read_line()
        self.assertIsNotNone(line)
        return line

    def test_a_unit_block_is_repaired_and_reported(self):
        # AET.L's shape: 14 bars of a pence listing in pounds, in MSFT's recording.
        chart = recorded_chart(MSFT_RECORDING)
        chart["meta"].update(currency="GBp", symbol="AET.L")
        quote = chart["indicators"]["quote"][0]
        for i in range(100, 114):
            for series in (quote["open"], quote["high"], quote["low"], quote["close"],
                           chart["indicators"]["adjclose"][0]["adjclose"]):
                series[i] /= 100
        self.replay.register_chart("AET.L", chart)
        service = self.start()
        window = {"from": "2021-06-01", "to": "2021-08-01"}
        truth = self.history(service, ticker="MSFT", **window)["rows"]

        self.replay.reset_counts()
        repaired = self.history(service, ticker="AET.L", **window)
        self.assertEqual(len(self.chart_requests()), 2)  # the window and the split history
        self.assertEqual(len(repaired["rows"]), len(truth))
        for got, want in zip(repaired["rows"], truth):
            self.assertEqual(got["date"], want["date"])
            for key in ("close", "adjClose"):
                self.assertAlmostEqual(got[key], want[key], delta=want[key] * 0.005)
        self.assertEqual(repaired["repaired"], [{"from": "2021-06-24", "to": "2021-07-14", "kind": "unit",
                                                 "factor": 100.0, "rows": 14}])
        self.assertNotIn("suspect", repaired)
        self.assertEqual(list(repaired)[-2:], ["hasAdjustedClose", "repaired"])

        self.replay.reset_counts()
        served = self.history(service, ticker="AET.L", repair=False, **window)
        self.assertEqual(len(self.chart_requests()), 2)
        self.assertNotIn("repaired", served)
        block = [row for row in served["rows"] if "2021-06-24" <= row["date"] <= "2021-07-14"]
        self.assertEqual(len(block), 14)
        by_date = {row["date"]: row for row in truth}
        for row in block:
            self.assertAlmostEqual(row["close"] * 100, by_date[row["date"]]["close"], delta=1e-6)

    def test_clean_recordings_answer_the_same_with_repair_on_and_off(self):
        service = self.start()
        for symbol, start, end in RECORDED:
            with self.subTest(symbol=symbol, start=start, end=end):
                params = {"ticker": symbol}
                if start:
                    params.update({"from": start, "to": end})
                self.replay.reset_counts()
                repaired = self.raw_history(service, params)
                requests_repaired = len(self.chart_requests())
                self.replay.reset_counts()
                served = self.raw_history(service, {**params, "repair": False})
                self.assertEqual(repaired, served)
                # The same number of requests: the repair reads the same answers.
                self.assertEqual(requests_repaired, len(self.chart_requests()))
                self.assertEqual(requests_repaired, 2 if start else 1)

    def test_bulk_histories_are_never_repaired(self):
        chart = recorded_chart(MSFT_RECORDING)
        chart["meta"]["currency"] = "GBp"
        chart["indicators"]["quote"][0]["close"][100] /= 100
        self.replay.register_chart("AET.L", chart)
        service = self.start()
        answer = service.call({"id": 1, "method": "history_bulk", "params": {"tickers": ["AET.L"]}})
        result = answer["result"]["results"]["AET.L"]
        self.assertNotIn("repaired", result)
        self.assertEqual(result["rows"][100]["close"], chart["indicators"]["quote"][0]["close"][100])
        # Nor asked for the dividends the repair would read.
        self.assertEqual([r["query"].get("events") for r in self.chart_requests()], ["split"])

    def test_repair_takes_true_or_false_only(self):
        service = self.start()
        for value, shown in [("yes", '"yes"'), (1, "1"), ([], "a list")]:
            with self.subTest(value=value):
                answer = service.call({"id": 1, "method": "history", "params": {"ticker": "QQQ", "repair": value}})
                self.assertEqual(answer, {"id": 1, "ok": False, "error": f"'repair' must be true or false, not {shown}"})
        self.assertEqual(self.chart_requests(), [])
