"""Self-test of the TLS + HTTP/2 front (tls_rig.py), checked with the curl command line: real host
names, the test CA, HTTP/2, cookies and redirects as Yahoo sends them, and what the client sees
when a response is reset or the front sends GOAWAY.

Run: cd tests/replay && python3 -m unittest -v test_tls_rig
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import tls_rig
import yahoo_replay
from replay.testkit import read_settings
from tls_rig import TlsRig

FIXTURES = yahoo_replay.default_fixtures_dir()
UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36"
QUERY2 = "https://query2.finance.yahoo.com"
CHART = QUERY2 + "/v8/finance/chart/"
STREAM_RESET = "was not closed cleanly: INTERNAL_ERROR (err 2)"           # RST_STREAM from the front
CUT_OFF = "was not closed cleanly before end of the underlying stream"    # connection gone mid-stream


def curl(rig, *args, timeout=60):
    """curl over HTTP/2 through the front, verbose; returns the finished process (text)."""
    return subprocess.run(["curl", "-sS", "-v", "--http2", "-A", UA, *rig.curl_args(), *args],
                          capture_output=True, text=True, timeout=timeout)


def start_curl(rig, *args):
    return subprocess.Popen(["curl", "-sS", "-v", "--http2", "-A", UA, *rig.curl_args(), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def fetch_all(*urls):
    """curl arguments fetching each URL into /dev/null."""
    return [arg for url in urls for arg in ("-o", "/dev/null", url)]


def lines(text, *needles):
    """The lines of text holding every needle."""
    return [line for line in text.splitlines() if all(n in line for n in needles)]


class RigTest(unittest.TestCase):
    """One front and replay server per class; each test starts from plain replay and empty logs."""

    @classmethod
    def setUpClass(cls):
        cls.rig = TlsRig(fixtures=FIXTURES).start()
        cls.replay = cls.rig.replay

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def setUp(self):
        self.replay.clear_scenarios()
        self.replay.reset_counts()
        self.rig.clear_log()

    def wait_for_requests(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.replay.count() < count:
            self.assertLess(time.monotonic(), deadline, "the requests did not reach the replay server")
            time.sleep(0.01)


class RealHostsTest(RigTest):
    def test_every_host_over_http2_with_the_test_ca(self):
        cases = [  # (url, status, endpoint the replay server saw)
            ("https://fc.yahoo.com/", 404, "fc"),
            ("https://finance.yahoo.com/", 404, "other"),  # the cookie comes only from fc
            ("https://query1.finance.yahoo.com/v1/test/getcrumb", 401, "getcrumb"),
            (CHART + "AAPL?range=5d&interval=1d", 200, "chart"),
            ("https://finance.yahoo.com/quote/AAPL/", 200, "consent"),
            ("https://guce.yahoo.com/v8/finance/chart/AAPL", 404, "other"),
        ]
        for url, status, endpoint in cases:
            with self.subTest(url=url):
                self.replay.reset_counts()
                self.rig.clear_log()
                result = curl(self.rig, "-o", "/dev/null", "-w", "%{http_version} %{http_code}", url)
                self.assertEqual(result.stdout, f"2 {status}", result.stderr)
                host = url.split("/")[2]
                self.assertIn(f'subjectAltName: host "{host}" matched', result.stderr)
                [entry] = self.rig.access_log(1)
                self.assertEqual((entry["alpn"], entry["sni"], entry["host"], entry["status"]),
                                 ("h2", host, host, str(status)))
                [record] = self.replay.requests()
                self.assertEqual((record["host"], record["endpoint"]), (host, endpoint))
                self.assertEqual(record["headers"]["x-forwarded-proto"], "https")
                self.assertEqual(record["headers"]["user-agent"], UA)

    def test_cookie_and_crumb_as_recorded_then_a_profile(self):
        jar = Path(self.rig.folder) / "jar.txt"
        cookie = curl(self.rig, "-c", str(jar), "-o", "/dev/null", "https://fc.yahoo.com/")
        [set_cookie] = lines(cookie.stderr, "< set-cookie:")
        self.assertIn("Domain=.yahoo.com", set_cookie)
        self.assertIn("Secure", set_cookie)
        crumb = curl(self.rig, "-b", str(jar), "https://query1.finance.yahoo.com/v1/test/getcrumb").stdout
        self.assertEqual(crumb, self.replay.crumb)
        summary = curl(self.rig, "-b", str(jar), "-o", "/dev/null", "-w", "%{http_code}",
                       f"{QUERY2}/v10/finance/quoteSummary/QQQ?modules=price&formatted=false&crumb={crumb}")
        self.assertEqual(summary.stdout, "200", summary.stderr)

    def test_consent_chain_redirects_to_the_real_hosts(self):
        self.replay.set_scenario(auth="consent2026")
        jar = Path(self.rig.folder) / "consent-jar.txt"
        walk = curl(self.rig, "-L", "-c", str(jar), "-b", str(jar), "-o", "/dev/null",
                    "-w", "%{num_redirects} %{url_effective}", "https://finance.yahoo.com/quote/AAPL")
        self.assertEqual(walk.stdout, "7 https://finance.yahoo.com/quote/AAPL/", walk.stderr)
        hosts = [r["host"] for r in self.replay.requests()]
        self.assertEqual(hosts, ["finance.yahoo.com", "guce.yahoo.com"] * 3 + ["finance.yahoo.com"] * 2)
        crumb = curl(self.rig, "-b", str(jar), "https://query1.finance.yahoo.com/v1/test/getcrumb").stdout
        self.assertEqual(crumb, "oXbUtz7LglG")


class CertificateTest(unittest.TestCase):
    def test_certificates_the_client_must_refuse(self):
        cases = [
            ("untrusted", "SSL certificate problem: unable to get local issuer certificate"),
            ("wrong_name", "SSL: no alternative certificate subject name matches target host name "
                           "'query2.finance.yahoo.com'"),
        ]
        for cert, message in cases:
            with self.subTest(cert=cert), TlsRig(fixtures=FIXTURES, cert=cert) as rig:
                result = curl(rig, CHART + "AAPL")
                self.assertEqual(result.returncode, 60, result.stderr)  # CURLE_PEER_FAILED_VERIFICATION
                self.assertIn(message, result.stderr)
                self.assertEqual(rig.replay.requests(), [])


class ConnectionFaultTest(RigTest):
    def test_stream_reset_mid_response_spares_the_other_streams(self):
        # The replay server sends the headers and half the body, then resets the backend
        # connection; the front answers that with RST_STREAM(INTERNAL_ERROR) on that stream only.
        self.replay.set_scenario([{"symbol": "QQQ", "kind": "reset", "seconds": 0.2}])
        result = curl(self.rig, "-Z", *fetch_all(CHART + "AAPL", CHART + "QQQ", CHART + "MSFT"))
        self.assertEqual(result.returncode, 92, result.stderr)  # CURLE_HTTP2_STREAM
        self.assertEqual(len(lines(result.stderr, "< HTTP/2 200")), 3)  # QQQ's headers came through
        [failure] = lines(result.stderr, "curl: (")
        self.assertIn(STREAM_RESET, failure)
        entries = self.rig.access_log(3)
        self.assertEqual(len({e["connection"] for e in entries}), 1)

    def test_idle_connections_closed_with_goaway(self):
        # Two requests two seconds apart; the front closes the idle connection in between.
        client = start_curl(self.rig, "--rate", "30/m", *fetch_all(CHART + "AAPL", CHART + "QQQ"))
        self.rig.access_log(wait_for=1)
        self.rig.close_idle_connections()
        _, err = client.communicate(timeout=60)
        self.assertEqual(client.returncode, 0, err)
        self.assertEqual(lines(err, "GOAWAY"), ["* recveived GOAWAY, error=0, last_stream=2147483647"])
        first, second = self.rig.access_log(2)
        self.assertNotEqual(first["connection"], second["connection"])

    def test_goaway_in_the_middle_of_traffic(self):
        cases = [  # (cut_after, curl's exit status, the failure of each stream in flight)
            (None, 0, None),            # the requests in flight are still answered
            (0.3, 18, CUT_OFF),         # ... unless the connection is cut: CURLE_PARTIAL_FILE
        ]
        for cut_after, status, failure in cases:
            with self.subTest(cut_after=cut_after):
                self.setUp()
                self.replay.set_scenario([{"endpoint": "chart", "delay": 1.0, "times": 2}])
                client = start_curl(self.rig, "-Z", *fetch_all(CHART + "AAPL", CHART + "QQQ"))
                self.wait_for_requests(2)
                self.rig.goaway(cut_after)
                _, err = client.communicate(timeout=60)
                self.assertEqual(client.returncode, status, err)
                self.assertEqual(lines(err, "GOAWAY"), ["* recveived GOAWAY, error=0, last_stream=2147483647"])
                if failure:
                    self.assertEqual(len(lines(err, "curl: (18)", failure)), 2, err)
                else:
                    self.assertEqual(len(lines(err, "< HTTP/2 200")), 2, err)
                # Later requests get a new connection.
                self.assertEqual(curl(self.rig, "-o", "/dev/null", "-w", "%{http_code}", CHART + "MSFT").stdout,
                                 "200")

    def test_goaway_after_a_number_of_requests_per_connection(self):
        with TlsRig(self.replay, max_requests=2) as rig:
            result = curl(rig, *fetch_all(*(CHART + s for s in ("AAPL", "QQQ", "MSFT", "TSLA", "OCDO.L"))))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(len(lines(result.stderr, "GOAWAY")), 2)
            connections = [e["connection"] for e in rig.access_log(5)]
        self.assertEqual([connections.index(c) for c in connections], [0, 0, 2, 2, 4])


class ScriptModeTest(unittest.TestCase):
    def test_prints_its_settings_and_exits_on_stdin_eof(self):
        proc = subprocess.Popen([sys.executable, tls_rig.__file__, "--fixtures", str(FIXTURES)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        settings = read_settings(proc.stdout, "PORT", "CA_BUNDLE", "CONNECT_TO", "BACKEND_PORT")
        self.assertEqual(sorted(settings), ["BACKEND_PORT", "CA_BUNDLE", "CONNECT_TO", "PORT"])
        port = settings["PORT"]
        self.assertIn(f"fc.yahoo.com:443:127.0.0.1:{port}", settings["CONNECT_TO"].split(","))
        args = ["--cacert", settings["CA_BUNDLE"], "--connect-to", f"fc.yahoo.com:443:127.0.0.1:{port}"]
        result = subprocess.run(["curl", "-sS", "--http2", "-A", UA, *args, "-o", "/dev/null",
                                 "-w", "%{http_version} %{http_code}", "https://fc.yahoo.com/"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.stdout, "2 404", result.stderr)
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)


class MissingToolsTest(unittest.TestCase):
    """The script without the programs it runs says what to install and exits, with no traceback
    and before it prints anything a caller would read as the front's address."""

    def test_says_what_to_install(self):
        with tempfile.TemporaryDirectory() as empty:
            cases = [  # a PATH holding neither nghttpx nor openssl; an nghttpx named that is not there
                {"name": "bare PATH", "env": {"PATH": empty}, "named": "openssl"},
                {"name": "nghttpx absent", "env": {"MDS_NGHTTPX": f"{empty}/nghttpx"},
                 "named": f"nghttpx (as {empty}/nghttpx)"},
            ]
            for case in cases:
                with self.subTest(case["name"]):
                    env = {k: v for k, v in os.environ.items() if k != "MDS_NGHTTPX"}
                    done = subprocess.run([sys.executable, str(Path(tls_rig.__file__))], input="",
                                          env={**env, **case["env"]}, capture_output=True, text=True, timeout=60)
                    self.assertEqual((done.returncode, done.stdout), (1, ""))
                    self.assertIn(case["named"], done.stderr)
                    self.assertRegex(done.stderr, r"install with: apt-get install nghttp2-proxy openssl\n$")
                    self.assertNotIn("Traceback", done.stderr)


if __name__ == "__main__":
    unittest.main()
