"""How Yahoo's refusals, throttling and failures reach the host: each kind of trouble gives the
text of its class (refused, throttled, breaker, session, upstream, network), and costs no more
requests than it should (the breaker, whose cool-down takes real waits, is tested with the
throttling storms). The replay server's throttle runs on a frozen clock, so its buckets refill
only when a test says so."""

import os
import re
import unittest
import urllib.request

from service import ServiceTest

THROTTLED = r"^Too Many Requests: Yahoo Finance is throttling requests \(HTTP 429\)"
DNS_FILTER = ("fc.yahoo.com could not be resolved while other Yahoo hosts were: an ad-blocking DNS filter "
              "(Pi-hole, AdGuard, NextDNS, a router's or a browser's) usually blocks it; allow fc.yahoo.com "
              "there")
# The cookie host's name has no address; every other Yahoo host reaches the TLS front.
COOKIE_HOST_UNRESOLVED = "fc.yahoo.com:443:fc-blocked.invalid:443"


def quote(symbol):
    return {"id": 1, "method": "quote", "params": {"ticker": symbol}}


def profile(symbol):
    return {"id": 1, "method": "profile", "params": {"ticker": symbol}}


def profiles(count):
    return {"id": 1, "method": "profile_bulk",
            "params": {"tickers": [f"S{i}" for i in range(count)], "concurrency": count, "max_retries": 0}}


def chart_bucket(burst, **form):
    """A throttle letting `burst` chart requests through (the frozen clock adds none)."""
    return {"throttle": {"chart": {"rate": 1, "burst": burst, **form}}}


CASES = [
    # name: scenario; requests answered first; the request classified (sent `times` times);
    # the text its (last) error must match (None: it is answered); requests per endpoint
    # the whole case costs; `primed` chart requests used up before the service starts.
    # Throttled from the first request: Yahoo throttles, and when to try again; the advice to
    # leave the network only comes once a probe after the breaker's cool-down is refused.
    {"name": "429 on the first request: throttled, the other User-Agent tried once",
     "scenario": chart_bucket(1), "primed": 1, "request": quote("AAPL"),
     "error": THROTTLED + r"; the next chart request goes in \d+ s$", "asked": {"chart": 2},
     "agents": ["Chrome/", "(compatible;"]},
    {"name": "429 after answers: throttled",
     "scenario": chart_bucket(2), "warm": [quote("AAPL"), quote("QQQ")], "request": quote("MSFT"),
     "error": THROTTLED + r"(; the next chart request goes in \d+ s)?$", "asked": {"chart": 3}},
    {"name": "429 with Retry-After: the wait it asks for is the next request's",
     "scenario": chart_bucket(1, retry_after=30), "warm": [quote("AAPL")], "request": quote("QQQ"),
     "error": THROTTLED + r"; the next chart request goes in (29|30) s$", "asked": {"chart": 2}},
    {"name": "crumb answered 200 'Too Many Requests': nothing stored, the failure kept",
     "scenario": {"throttle": {"session": {"rate": 1, "burst": 1}, "getcrumb_status": 200}},
     "request": profile("AAPL"), "times": 2, "error": r"Too Many Requests", "stored": False,
     "asked": {"fc": 1, "getcrumb": 1, "quoteSummary": 0}},
    {"name": "Invalid Crumb on every answer: one refresh for all workers, no storm",
     "scenario": {"rules": [{"endpoint": "quoteSummary", "status": 401,
                             "json": {"finance": {"result": None, "error": {
                                 "code": "Unauthorized", "description": "Invalid Crumb"}}}}]},
     "request": profiles(20), "error": r"Invalid Crumb", "asked": {"fc": 2, "getcrumb": 2}},
    # 5xx answers and broken HTTP/2 streams are sent once more after 300 ms.
    {"name": "HTML outage page: upstream",
     "scenario": {"rules": [{"endpoint": "chart", "kind": "outage"}]}, "request": quote("AAPL"),
     "error": r"^HTTP 503 from Yahoo Finance for chart of AAPL: <!DOCTYPE html><html><head><title>Yahoo",
     "asked": {"chart": 2}},
    {"name": "every answer an outage page: the session walk says so, not that no cookie was set",
     "scenario": {"rules": [{"kind": "outage"}]}, "request": profile("AAPL"),
     "error": r"^Yahoo Finance outage \(HTTP 503\) while getting a session$",
     "asked": {"fc": 2, "consent": 2, "getcrumb": 0, "quoteSummary": 0}},
    {"name": "outage of the consent pages after the cookie host answered: no cookie, not an outage",
     "scenario": {"auth": "consent2025", "rules": [{"endpoint": "consent", "kind": "outage"}]},
     "request": profile("AAPL"), "error": r"^Yahoo Finance set no session cookie",
     "asked": {"getcrumb": 0, "quoteSummary": 0}},
    {"name": "an outage of the crumb alone after a cookie: the crumb's own 503",
     "scenario": {"rules": [{"endpoint": "getcrumb", "kind": "outage"}]}, "request": profile("AAPL"),
     "error": r"^HTTP 503 from Yahoo Finance for crumb: ", "asked": {"fc": 1, "quoteSummary": 0}},
    {"name": "connection reset in the middle of the body: network, naming scheme, host and port",
     "scenario": {"rules": [{"endpoint": "chart", "kind": "reset"}]}, "request": quote("AAPL"),
     "error": r"^the answer was cut short: the connection dropped \(https?://[^/?]+:\d+\)$",
     "asked": {"chart": {"plain": 1, "tls": 2}}},  # a reset HTTP/2 stream is sent again
    {"name": "cookie host unresolved, no consent: the session failure names the DNS filter",
     "transports": ("tls",), "cookie_host_unresolved": True, "scenario": {},
     "request": profile("AAPL"), "error": "^Yahoo Finance set no session cookie .*" + re.escape(DNS_FILTER) + "$",
     "asked": {"fc": 0, "getcrumb": 0}},
    {"name": "cookie host unresolved, consent pages set the cookie: answered",
     "transports": ("tls",), "cookie_host_unresolved": True, "scenario": {"auth": "consent2026"},
     "request": profile("AAPL"), "error": None, "asked": {"fc": 0, "getcrumb": 1}},
]


class Classifications(ServiceTest):
    replay_clock = staticmethod(lambda: 0.0)

    def prime(self, chart_requests):
        """Uses up chart requests of the throttle from outside the service."""
        for _ in range(chart_requests):
            # The replay server, like Yahoo, refuses clients that do not look like a browser.
            request = urllib.request.Request(self.replay.base_url + "/v8/finance/chart/AAPL?range=1d",
                                             headers={"User-Agent": "Mozilla/5.0"})
            with urllib.request.urlopen(request) as reply:
                reply.read()

    def error_of(self, answer):
        """The answer's error, or the first failed entry's of a per-symbol answer."""
        if answer["ok"] and isinstance(answer["result"], list):
            failed = [entry for entry in answer["result"] if not entry["ok"]]
            self.assertEqual(len(failed), len(answer["result"]), answer)
            return failed[0]["error"]
        self.assertFalse(answer["ok"], answer)
        return answer["error"]

    def test_each_kind_of_trouble(self):
        for case in CASES:
            if self.transport not in case.get("transports", (self.transport,)):
                continue
            with self.subTest(case["name"]):
                self.replay.set_scenario(case["scenario"])
                self.prime(case.get("primed", 0))
                self.replay.reset_counts()
                env = {}
                if case.get("cookie_host_unresolved"):
                    env["PORTFOLIO_YF_CONNECT_TO"] = COOKIE_HOST_UNRESOLVED + "," + self.rig.connect_to
                service = self.start(env=env)
                for request in case.get("warm", []):
                    self.assertTrue(service.call(request)["ok"], request)
                answers = [service.call(case["request"], timeout=60) for _ in range(case.get("times", 1))]
                if case["error"] is None:
                    self.assertTrue(answers[-1]["ok"], answers[-1])
                else:
                    self.assertRegex(self.error_of(answers[-1]), case["error"])
                expected = {endpoint: count[self.transport] if isinstance(count, dict) else count
                            for endpoint, count in case["asked"].items()}
                asked = {endpoint: self.replay.count(endpoint=endpoint) for endpoint in expected}
                self.assertEqual(asked, expected)
                if "agents" in case:
                    agents = [r["headers"]["user-agent"] for r in self.replay.requests()]
                    self.assertEqual(len(agents), len(case["agents"]))
                    for agent, part in zip(agents, case["agents"]):
                        self.assertIn(part, agent)
                if "stored" in case:
                    session = os.path.join(service.cache_dir, "yahoo-session.json")
                    self.assertEqual(os.path.exists(session), case["stored"])


if __name__ == "__main__":
    unittest.main()
