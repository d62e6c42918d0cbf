"""The start of the failure text of every kind of failure a host may act on, as the README's
table of failure texts lists it: these starts stay stable, so that a host can tell the kinds
apart. (The breaker's refusal, which needs 30 s of 429s, is tested on the client's clock in
tests/unit/yahoo/pacing_test.cc and breaker_test.cc.)"""

import unittest

from service import ServiceTest

QUOTE = {"method": "quote", "params": {"ticker": "AAPL"}}

KINDS = [
    # (kind, request, replay rules for it, settings, how its text starts)
    ("a missing parameter", {"method": "quote", "params": {}}, [], {}, "'ticker'"),
    ("a bad parameter", {"method": "history", "params": {"ticker": "AAPL", "from": "2020/01/01"}}, [], {},
     "'from' must be a date YYYY-MM-DD, not '2020/01/01'"),
    ("a symbol Yahoo does not know", {"method": "quote", "params": {"ticker": "NOSUCH"}}, [], {},
     "No data found, symbol may be delisted"),
    ("throttling by Yahoo", QUOTE, [{"endpoint": "chart", "kind": "throttle"}], {},
     "Too Many Requests: Yahoo Finance is throttling requests"),
    ("an outage", QUOTE, [{"endpoint": "chart", "status": 503, "body": ""}], {},
     "HTTP 503 from Yahoo Finance for chart of AAPL"),
    ("a malformed answer", QUOTE, [{"endpoint": "chart", "kind": "non_json"}], {},
     "malformed chart reply from Yahoo Finance for AAPL"),
    ("an answer too large", QUOTE, [{"endpoint": "chart", "kind": "endless"}], {}, "reply from "),
    ("an answer too slow", QUOTE, [{"endpoint": "chart", "kind": "drip", "bytes": 2}],
     {"PORTFOLIO_YF_STALL_TIMEOUT": "1"}, "timed out: "),
    ("a split lookup without an answer", {"method": "splits_bulk", "params": {"tickers": ["AAPL"]}},
     [{"endpoint": "chart", "status": 500, "body": ""}], {}, "split history of AAPL: HTTP 500 from Yahoo Finance"),
    ("a dividend lookup without an answer", {"method": "dividends_bulk", "params": {"tickers": ["AAPL"]}},
     [{"endpoint": "chart", "status": 500, "body": ""}], {}, "dividend history of AAPL: HTTP 500 from Yahoo Finance"),
]


class FailureTexts(ServiceTest):
    def test_every_kind_starts_as_the_readme_says(self):
        services = {}
        for kind, request, rules, settings, start in KINDS:
            with self.subTest(kind=kind):
                key = tuple(sorted(settings.items()))
                if key not in services:
                    services[key] = self.start(env=settings or None)
                    # Answered first: a first answer of 429 is tried again with another identity.
                    self.assertTrue(services[key].call({"id": 0, **QUOTE})["ok"])
                self.replay.set_scenario(rules)
                answer = services[key].call({"id": 1, **request}, timeout=60)
                self.assertFalse(answer["ok"], answer)
                self.assertTrue(answer["error"].startswith(start), answer["error"])
                self.replay.clear_scenarios()

    def test_the_network(self):
        # Nothing listens on port 9 of this machine.
        service = self.start(base_url="http://127.0.0.1:9") if self.rig is None else None
        if service is None:
            self.skipTest("the address is the TLS front's; the plain run covers it")
        answer = service.call({"id": 1, **QUOTE})
        self.assertTrue(answer["error"].startswith("could not connect to the server (http://127.0.0.1:9)"), answer)


if __name__ == "__main__":
    unittest.main()
