"""quote through the real binary against the replay server."""

import unittest

from service import ServiceTest

SLOW_START = {"PORTFOLIO_YF_STALL_TIMEOUT": "1"}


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

    def test_a_stalled_server_gives_an_error_not_a_hang(self):
        service = self.start(env=SLOW_START)
        self.replay.set_scenario([{"endpoint": "chart", "kind": "stall", "seconds": 20, "times": 1}])
        answer = service.call({"id": 1, "method": "quote", "params": {"ticker": "AAPL"}}, timeout=15)
        self.assertFalse(answer["ok"])
        self.assertIn("timed out: no data for ", answer["error"])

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


if __name__ == "__main__":
    unittest.main()
