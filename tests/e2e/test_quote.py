"""quote and quote_bulk through the real binary against the replay server."""

import json
import os
import unittest

from service import FIXTURES, ServiceTest

RECORDED = ["AAPL", "QQQ", "MSFT", "TSLA", "OCDO.L", "0P000071W8.TO", "0P0000XTS7"]


def bulk(tickers, id=1, **params):
    return {"id": id, "method": "quote_bulk", "params": {"tickers": tickers, **params}}


def chart_without_currency():
    """QQQ's recorded chart with its meta's currency left out."""
    with open(os.path.join(FIXTURES, "yahoo-finance2", "chart-QQQ-2020-01-01-to-2020-01-03.json")) as f:
        body = json.load(f)["response"]["bodyJson"]
    del body["chart"]["result"][0]["meta"]["currency"]
    return body


class Quote(ServiceTest):
    def test_recorded_quotes(self):
        cases = [
            # symbol, price, currency, previous close (the last bar before the day of the price)
            ("AAPL", 269.7, "USD", 269.0),
            ("QQQ", 539.52, "USD", 216.16000366210938),
            ("OCDO.L", 305.3, "GBp", 1259.5),
            # A fund whose meta price is from July: the newest NAV, of 2024-09-13, and the one before.
            ("0P0000XTS7", 11892.1904296875, "USD", 11887.099609375),
        ]
        service = self.start()
        for symbol, price, currency, previous in cases:
            with self.subTest(symbol=symbol):
                answer = service.call({"id": symbol, "method": "quote", "params": {"ticker": symbol}})
                self.assertEqual(answer, {"id": symbol, "ok": True, "result": {
                    "ticker": symbol, "price": price, "currency": currency, "previousClose": previous}})
        self.assertEqual(self.replay.count(endpoint="chart"), len(cases))  # one request per quote

    def test_dead_symbol_has_no_prices(self):
        service = self.start()
        answer = service.call({"id": 1, "method": "quote", "params": {"ticker": "CAPIO.ST"}})
        self.assertEqual(answer["result"], {"ticker": "CAPIO.ST", "price": None, "currency": None,
                                            "previousClose": None})

    def test_symbols_go_into_the_path_percent_encoded(self):
        service = self.start()
        for symbol in ["six", "^GSPC", "A/../../v10/finance/quoteSummary/AAPL", "X?range=max#"]:
            with self.subTest(symbol=symbol):
                answer = service.call({"id": 1, "method": "quote", "params": {"ticker": symbol}})
                self.assertEqual(answer, {"id": 1, "ok": False, "error": "No data found, symbol may be delisted"})
        paths = [r["path"] for r in self.replay.requests()]
        self.assertEqual(paths, ["/v8/finance/chart/six", "/v8/finance/chart/%5EGSPC",
                                 "/v8/finance/chart/A%2F..%2F..%2Fv10%2Ffinance%2FquoteSummary%2FAAPL",
                                 "/v8/finance/chart/X%3Frange=max%23"])

    def test_failures_of_the_data_service_are_error_answers(self):
        cases = [
            ({"kind": "throttle"}, "Too Many Requests"),
            ({"status": 429, "body": "Too Many Requests"}, "Too Many Requests"),
            ({"status": 429, "body": "Edge: Too Many Requests\r\n"}, "Too Many Requests"),
            ({"status": 429, "body": ""}, "Too Many Requests"),
            ({"status": 500, "body": ""}, "HTTP 500 from Yahoo Finance for chart of AAPL"),
            ({"kind": "upstream_error"}, "HTTP 502 from Yahoo Finance for chart of AAPL: upstream connect error"),
            ({"kind": "outage"}, "HTTP 503 from Yahoo Finance for chart of AAPL: <!DOCTYPE html>"),
            ({"kind": "non_json"}, "malformed chart reply from Yahoo Finance for AAPL: not JSON"),
            ({"status": 200, "body": "<html>Will be right back</html>", "content_type": "text/html"},
             "unexpected text/html reply from Yahoo Finance for chart of AAPL"),
            ({"kind": "truncate"}, ""),  # libcurl's own text
            ({"kind": "reset"}, ""),
        ]
        for rule, message in cases:
            with self.subTest(rule=rule):
                # A process of its own each: a throttled answer sets the pace of later requests.
                service = self.start()
                self.replay.set_scenario([dict(rule, endpoint="chart")])
                answer = service.call({"id": 1, "method": "quote", "params": {"ticker": "AAPL"}})
                self.assertFalse(answer["ok"], answer)
                self.assertIn(message, answer["error"])
                self.assertTrue(answer["error"].strip())
                # The service stays healthy: the next request is served.
                self.replay.clear_scenarios()
                self.assertTrue(service.call({"id": 2, "method": "quote", "params": {"ticker": "AAPL"}})["ok"])

    def test_a_slow_answer_is_waited_for(self):
        service = self.start()
        self.replay.set_scenario([{"endpoint": "chart", "delay": 1.5, "times": 1}])
        self.assertTrue(service.call({"id": 1, "method": "quote", "params": {"ticker": "QQQ"}})["ok"])

    def test_user_agent_is_settable(self):
        service = self.start(env={"PORTFOLIO_YF_USER_AGENT": "curl/8.0"})
        answer = service.call({"id": 1, "method": "quote", "params": {"ticker": "AAPL"}})
        self.assertIn("Too Many Requests", answer["error"])
        headers = {k.lower(): v for k, v in self.replay.requests()[0]["headers"].items()}
        self.assertEqual(headers.get("user-agent"), "curl/8.0")


class QuoteBulk(ServiceTest):
    def test_entries_are_what_quote_answers_byte_for_byte(self):
        self.replay.set_scenario(charts={"NOCUR": chart_without_currency()})
        tickers = [
            "AAPL",        # a stock
            "0P0000XTS7",  # a fund whose regularMarketTime lags its newest NAV
            "NOCUR",       # bars but no currency
            "CAPIO.ST",    # delisted: a placeholder without bars
            "NOPE",        # unknown: Yahoo's 404
            " aapl ",      # used as given: neither trimmed nor upper-cased
            "AAPL",        # a duplicate
        ]
        service = self.start()
        entries = self.quote_entries(service, tickers)
        self.assertIn('"currency": null', entries[2])
        self.replay.reset_counts()
        service.send(bulk(tickers, id=2))
        self.assertEqual(service.read_line(), '{"id": 2, "ok": true, "result": [' + ", ".join(entries) + "]}")
        self.assertEqual(self.replay.count(endpoint="chart"), len(set(tickers)))  # one per distinct symbol

    def test_request_order_is_kept_when_answers_arrive_out_of_order(self):
        # AAPL's answer is held back: the others arrive before it.
        self.replay.set_scenario([{"endpoint": "chart", "symbol": "AAPL", "delay": 0.5}])
        answer = self.start().call(bulk(RECORDED))
        self.assertEqual([(entry["ticker"], entry["ok"]) for entry in answer["result"]],
                         [(ticker, True) for ticker in RECORDED])

    def test_no_more_requests_at_once_than_the_concurrency(self):
        # Every answer is held a moment, so that the requests overlap.
        self.replay.set_scenario([{"endpoint": "chart", "delay": 0.15}])
        service = self.start()
        for concurrency, count, most in ((3, 9, 3), (None, 16, 8), (50, 24, 20)):
            with self.subTest(concurrency=concurrency):
                self.replay.wait_idle()
                self.replay.reset_counts()
                params = {} if concurrency is None else {"concurrency": concurrency}
                answer = service.call(bulk([RECORDED[i % len(RECORDED)] for i in range(count)], **params))
                self.assertTrue(all(entry["ok"] for entry in answer["result"]), answer)
                self.assertGreater(self.replay.max_in_flight(), 1)
                self.assertLessEqual(self.replay.max_in_flight(), most)

    def test_bad_params_fail_the_request_and_an_empty_list_asks_nothing(self):
        service = self.start()
        cases = [
            ({"tickers": ["AAPL"], "concurrency": 0}, "'concurrency' must be at least 1, not 0"),
            ({"tickers": ["AAPL"], "max_retries": "many"}, "'max_retries' must be a whole number, not \"many\""),
            ({"tickers": "AAPL"}, "'tickers' must be a list, not \"AAPL\""),
            ({}, "'tickers'"),
        ]
        for params, error in cases:
            with self.subTest(params=params):
                self.assertEqual(service.call({"id": 1, "method": "quote_bulk", "params": params}),
                                 {"id": 1, "ok": False, "error": error})
        self.assertEqual(service.call(bulk([])), {"id": 1, "ok": True, "result": []})
        self.assertEqual(self.replay.requests(), [])


if __name__ == "__main__":
    unittest.main()
