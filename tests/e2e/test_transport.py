"""What only the real transport shows: the service reaching the real https://...yahoo.com
addresses through the TLS + HTTP/2 front (tests/replay/tls_rig.py). HTTP/2 is negotiated, the
workers of a bulk profile share one connection per host, a bulk request comes through stream
resets and GOAWAY complete, certificates the service must not trust give a clear error, and a
bulk profile at full concurrency answers whatever state the connections and the saved session
are in."""

import json
import re
import tempfile
import time
import unittest

from service import ServiceTest
from test_profiles import PROFILES, bulk
from tls_rig import TlsRig

# A bound on the time to an answer that only tells a hang from a slow run.
HANG = 60

SUMMARY, CHART = "quoteSummary", "chart"
PROFILE_TICKERS = [list(PROFILES)[i % len(PROFILES)] for i in range(60)]
# Every recorded chart symbol and unknown ones (no rows): more than the 8 that history_bulk
# keeps in flight, so that requests also start while others are under way.
HISTORY_TICKERS = ["AAPL", "TSLA", "MSFT", "QQQ", "OCDO.L", "0P000071W8.TO", "0P0000XTS7", "CAPIO.ST"]
HISTORY_TICKERS += [f"X{i}" for i in range(12)]
# Twenty distinct symbols (a repeated one is asked once): the recorded profiles and unknown
# symbols, whose "not found" answers are whole answers too.
BULK_PROFILE_TICKERS = list(PROFILES) + [f"NOPE{i}" for i in range(20 - len(PROFILES))]
BULKS = [
    # (method, request, endpoint of its per-symbol requests, how many of them, a symbol asked)
    ("profile_bulk", bulk(BULK_PROFILE_TICKERS, concurrency=20), SUMMARY, 20, "QQQ"),
    ("history_bulk", {"id": 1, "method": "history_bulk", "params": {"tickers": HISTORY_TICKERS}},
     CHART, len(HISTORY_TICKERS), "MSFT"),
]


def expected_profiles(tickers):
    return [{"ticker": t, "ok": True, "result": PROFILES[t]} for t in tickers]


class TransportTest(ServiceTest):
    transport = "tls"  # whatever MDS_TRANSPORT says: these cases exist only through the front

    def call(self, service, request):
        answer = service.call(request, timeout=HANG)
        self.assertTrue(answer["ok"], answer)
        return answer

    def session_requests(self):
        return self.replay.count(endpoint="fc"), self.replay.count(endpoint="getcrumb")

    def wait_for_requests(self, endpoint, count):
        """Until the replay server has seen count requests of the endpoint (they are in flight)."""
        deadline = time.monotonic() + HANG
        while self.replay.count(endpoint=endpoint) < count:
            self.assertLess(time.monotonic(), deadline, f"fewer than {count} {endpoint} requests arrived")
            time.sleep(0.01)


class Protocol(TransportTest):
    def test_http2_on_every_host(self):
        cases = [  # (cookie flow, the hosts it uses: fc gives no cookie to the consent flows)
            ("fc", {"fc", "query1.finance", "query2.finance"}),
            ("consent2025", {"fc", "finance", "guce", "consent", "query1.finance", "query2.finance"}),
            ("consent2026", {"fc", "finance", "guce", "query1.finance", "query2.finance"}),
        ]
        for auth, hosts in cases:
            with self.subTest(auth=auth):
                self.replay.set_scenario(auth=auth)
                self.replay.reset_counts()
                self.rig.clear_log()
                service = self.start()
                self.call(service, {"id": 1, "method": "quote", "params": {"ticker": "AAPL"}})
                self.call(service, {"id": 2, "method": "profile", "params": {"ticker": "QQQ"}})
                entries = self.rig.access_log(wait_for=len(self.replay.requests()))
                self.assertEqual({e["host"] for e in entries}, {f"{h}.yahoo.com" for h in hosts})
                self.assertEqual([e["alpn"] for e in entries], ["h2"] * len(entries), entries)
                self.assertEqual([e["sni"] for e in entries], [e["host"] for e in entries])

    def test_twenty_workers_share_one_connection_per_host(self):
        # Answers held a moment, so that the workers' requests overlap.
        self.replay.set_scenario([{"endpoint": SUMMARY, "delay": 0.2}])
        tickers = PROFILE_TICKERS[:40]
        service = self.start()
        answer = self.call(service, bulk(tickers, concurrency=20))
        self.assertEqual(answer["result"], expected_profiles(tickers))
        self.assertGreater(self.replay.max_in_flight(), 1)
        connections = self.rig.connections(self.rig.access_log(wait_for=len(tickers) + 2))
        self.assertEqual({host: len(ports) for host, ports in connections.items()},
                         {"fc.yahoo.com": 1, "query1.finance.yahoo.com": 1, "query2.finance.yahoo.com": 1})


class ProfileBulkAnswers(TransportTest):
    """A bulk profile at concurrency 20 once hung on the real transport: it must answer, with
    or without a saved session, and after the front has closed the idle connections."""

    def test_at_concurrency_20_with_and_without_a_saved_session(self):
        self.replay.set_scenario([{"endpoint": SUMMARY, "delay": 0.05}])
        request = bulk(PROFILE_TICKERS, concurrency=20)
        with tempfile.TemporaryDirectory(prefix="mds-transport-") as cache:
            for saved in (False, True):  # the first service saves the session, the second reuses it
                service = self.start(cache_dir=cache)
                for after_idle_close in (False, True):
                    with self.subTest(saved_session=saved, after_idle_close=after_idle_close):
                        if after_idle_close:
                            self.rig.close_idle_connections()
                        answer = self.call(service, request)
                        self.assertEqual(answer["result"], expected_profiles(PROFILE_TICKERS))
                        self.assertEqual(self.session_requests(), (1, 1))  # one cookie and crumb in all
                self.assertEqual(service.close(), 0)


class BrokenTransfers(TransportTest):
    """A transfer broken by the transport is retried once, so a bulk answer stays complete."""

    def calm_answer(self, service, request):
        answer = self.call(service, request)
        self.replay.reset_counts()
        self.rig.clear_log()
        return answer

    def assert_complete(self, answer, calm):
        """answer is calm's: no failure of the whole request, and no entry failed but those of
        the symbols Yahoo does not know."""
        self.assertTrue(answer["ok"], answer)
        if isinstance(answer["result"], list):
            self.assertEqual([e for e in answer["result"]
                              if not e["ok"] and not e["error"].startswith("Quote not found for symbol")], [])
        self.assertEqual(answer, calm)

    def test_stream_reset_in_the_middle_of_a_response(self):
        # The front passes on the headers and half the body, then RST_STREAM(INTERNAL_ERROR).
        for method, request, endpoint, count, symbol in BULKS:
            with self.subTest(method=method):
                service = self.start()
                calm = self.calm_answer(service, request)
                self.replay.set_scenario([{"endpoint": endpoint, "symbol": symbol, "kind": "reset",
                                           "seconds": 0.2, "times": 1}])
                self.assert_complete(service.call(request, timeout=HANG), calm)
                self.assertEqual(self.replay.count(endpoint=endpoint), count + 1)  # one retry

    def test_goaway_in_the_middle_of_a_bulk_request(self):
        cases = [
            # (what the front does once the first requests are in flight, whether those fail
            #  and must be asked again)
            ("GOAWAY, the requests in flight are answered", None, False),
            ("GOAWAY, the connection cut 0.3 s later", 0.3, True),
        ]
        for name, cut_after, retried in cases:
            for method, request, endpoint, count, _ in BULKS:
                with self.subTest(name, method=method):
                    service = self.start()
                    calm = self.calm_answer(service, request)
                    # The first wave is held long enough to be in flight when GOAWAY comes.
                    self.replay.set_scenario([{"endpoint": endpoint, "delay": 1.5, "times": min(count, 8)}])
                    service.send(request)
                    self.wait_for_requests(endpoint, 2)
                    self.rig.goaway(cut_after)
                    answer = service.read_line(HANG)
                    self.assertIsNotNone(answer, f"no answer within {HANG} s")
                    self.assert_complete(json.loads(answer), calm)
                    if retried:
                        self.assertGreater(self.replay.count(endpoint=endpoint), count)

    def test_goaway_after_every_few_requests_of_a_connection(self):
        for method, request, endpoint, count, _ in BULKS:
            with self.subTest(method=method):
                calm = self.call(self.start(), request)
                self.replay.reset_counts()
                with TlsRig(self.replay, max_requests=3) as rig:
                    service = self.start(rig=rig)
                    answer = service.call(request, timeout=HANG)
                    self.assertEqual(self.replay.count(endpoint=endpoint), count)
                    # A burst may be read whole before the front's GOAWAY takes effect; requests
                    # one after another surely outlive a connection.
                    for i in range(4):
                        self.assertTrue(service.call({"id": 10 + i, "method": "quote",
                                                      "params": {"ticker": "AAPL"}})["ok"])
                    query2 = rig.connections(rig.access_log(wait_for=count + 4))["query2.finance.yahoo.com"]
                self.assert_complete(answer, calm)
                self.assertGreater(len(query2), 1)


class Certificates(TransportTest):
    def test_certificates_the_service_must_not_trust(self):
        cases = [
            # (front's certificate, service settings beyond the rig's, what the failure says)
            ("untrusted", {}, "the server's TLS certificate could not be verified"),
            ("wrong_name", {}, "the server's TLS certificate could not be verified"),
            ("yahoo", {"PORTFOLIO_YF_CA_BUNDLE": ""},  # the system's roots do not hold the test CA
             "the server's TLS certificate could not be verified"),
        ]
        for cert, env, message in cases:
            with self.subTest(cert=cert, env=env), TlsRig(self.replay, cert=cert) as rig:
                self.replay.reset_counts()
                service = self.start(rig=rig, env=env)
                for request in ({"id": 1, "method": "quote", "params": {"ticker": "AAPL"}},
                                {"id": 2, "method": "profile", "params": {"ticker": "AAPL"}}):
                    answer = service.call(request)
                    self.assertEqual(set(answer), {"id", "ok", "error"})  # an error, no data
                    # The failure names the scheme, host and port it was for.
                    address = re.search(r" \((https://[a-z0-9.]+\.yahoo\.com:443)\)$", answer["error"])
                    self.assertIsNotNone(address, answer)
                    if request["method"] == "quote":
                        self.assertEqual(address[1], "https://query2.finance.yahoo.com:443")
                    self.assertEqual(answer["error"], f"{message} ({address[1]})")
                self.assertEqual(self.replay.requests(), [])  # nothing got through
                self.assertEqual(service.close(), 0)


if __name__ == "__main__":
    unittest.main()
