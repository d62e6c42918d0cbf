"""scripts/replay-server, the offline Yahoo for host developers: what it announces and lists, its
named scenarios, and --record, tried against a second replay server standing in for Yahoo with
the built service going through the recorder."""

import calendar
import datetime
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
from pathlib import Path

import yahoo_replay
from replay.testkit import clean_env, read_settings

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "replay-server"
BINARY = os.environ.get("MDS_BINARY") or str(ROOT / "build" / "marketdata-service")
FIXTURES = yahoo_replay.default_fixtures_dir()
BROWSER = {"User-Agent": "Mozilla/5.0 (test)"}


class Tool:
    """scripts/replay-server running with the given arguments on a free port."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, str(SCRIPT), "--port", "0", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=clean_env())
        try:
            self.base_url = read_settings(self.proc.stdout, "PORTFOLIO_YF_BASE_URL")["PORTFOLIO_YF_BASE_URL"]
        except AssertionError:
            self.stop()
            raise

    def get(self, path: str):
        request = urllib.request.Request(self.base_url + path, headers=BROWSER)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=30) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as err:
            return err.code, err.read()
        except (urllib.error.URLError, ConnectionError, http.client.HTTPException) as err:
            return None, str(err).encode()

    def stop(self) -> int:
        self.proc.stdin.close()
        try:
            return self.proc.wait(30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.stdout.close()


def service(base_url: str, requests: list) -> list:
    """The built service's answers to `requests` (sent at once), through base_url."""
    lines = "".join(json.dumps(r) + "\n" for r in requests)
    with tempfile.TemporaryDirectory(prefix="mds-tool-") as cache:
        done = subprocess.run([BINARY], input=lines, capture_output=True, text=True, timeout=120,
                              env=clean_env(PORTFOLIO_YF_BASE_URL=base_url, PORTFOLIO_YF_CACHE_DIR=cache))
    return [json.loads(line) for line in done.stdout.splitlines()]


class ReplayToolTest(unittest.TestCase):
    def test_announces_base_url_and_lists_what_it_serves(self):
        tool = Tool()
        try:
            rest = []
            for line in tool.proc.stdout:
                rest.append(line)
                if line.startswith("Serving until"):
                    break
            text = "".join(rest)
            self.assertIn(f"PORTFOLIO_YF_BASE_URL={tool.base_url} ", text)
            for symbol in yahoo_replay.CHART_RECORDINGS:
                self.assertRegex(text, rf"(?m)^  {symbol.replace('.', '[.]')} ")
            for scenario in ("429", "throttling", "404", "slow", "cut-off", "consent"):
                self.assertRegex(text, rf"(?m)^  {scenario} ")
            self.assertEqual(tool.get("/v8/finance/chart/AAPL?range=1mo&interval=1d")[0], 200)
        finally:
            self.assertEqual(tool.stop(), 0)

    def test_named_scenarios(self):
        chart = "/v8/finance/chart/MSFT?period1=1612137600&period2=1612396800&interval=1d"
        cases = [  # scenario, then the statuses of the same chart request asked repeatedly
            ("ok", [200]),
            ("429", [429, 429]),
            ("throttling", [429, 429, 429, 200]),
            ("404", [404]),
            ("outage", [503]),
            ("cut-off", [None]),  # the body ends before its Content-Length
        ]
        for scenario, statuses in cases:
            with self.subTest(scenario=scenario):
                tool = Tool("--scenario", scenario)
                try:
                    self.assertEqual([tool.get(chart)[0] for _ in statuses], statuses)
                finally:
                    tool.stop()

    def test_consent_scenario_through_the_service(self):
        tool = Tool("--scenario", "consent")
        try:
            [answer] = service(tool.base_url, [{"id": 1, "method": "profile", "params": {"ticker": "QQQ"}}])
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(answer["result"]["category"], "Large Growth")
        finally:
            tool.stop()


def day(ts: int) -> str:
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%d")


def epoch(date: str, days: int = 0) -> int:
    """The start of a UTC day, `days` after `date`."""
    return calendar.timegm((datetime.date.fromisoformat(date) + datetime.timedelta(days=days)).timetuple())


class ListTest(unittest.TestCase):
    """--list against what the replay server really answers: each daily stretch it lists is
    served bar for bar, a window between two stretches answers no bars, and the split and
    dividend series it says a symbol has are the events the server's charts hold."""

    @classmethod
    def setUpClass(cls):
        done = subprocess.run([sys.executable, str(SCRIPT), "--list"], capture_output=True, text=True,
                              timeout=60, env=clean_env())
        if done.returncode != 0:
            raise AssertionError(done.stderr)
        cls.text = done.stdout
        # {symbol: [(first, last)]} of the daily stretches; {symbol: [series line, notes...]}.
        cls.stretches, cls.series = {}, {}
        section, symbol = None, None
        for line in cls.text.splitlines():
            if not line.startswith(" "):
                section = line.split(" ")[0]
                continue
            symbol, rest = line[2:17].strip() or symbol, line[18:]
            if section == "Charts" and (m := re.fullmatch(r"(\S+) to (\S+)", rest)):
                cls.stretches.setdefault(symbol, []).append(m.groups())
            elif section == "Series":
                cls.series.setdefault(symbol, []).append(rest)

    def held(self, symbol: str) -> set:
        listed = self.series[symbol][0].split(";")[0]
        return set() if listed == "nothing" else set(listed.split(", "))

    def chart(self, replay, symbol: str, first: int, end: int) -> dict:
        path = f"/v8/finance/chart/{symbol}?period1={first}&period2={end}&interval=1d&events=div%7Csplit"
        request = urllib.request.Request(replay.base_url + path, headers=BROWSER)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=30) as answer:
            return json.loads(answer.read())["chart"]["result"][0]

    def test_each_stretch_is_served_and_the_gaps_between_them_are_empty(self):
        self.assertGreater(len(self.stretches.get("AAPL", [])), 1, self.text)
        with yahoo_replay.ReplayServer(FIXTURES) as replay:
            for symbol, stretches in self.stretches.items():
                for first, last in stretches:
                    with self.subTest(symbol=symbol, stretch=f"{first} to {last}"):
                        bars = self.chart(replay, symbol, epoch(first), epoch(last, 1)).get("timestamp")
                        self.assertTrue(bars)
                        self.assertEqual((day(bars[0]), day(bars[-1])), (first, last))
                for (_, before), (after, _) in zip(stretches, stretches[1:]):
                    with self.subTest(symbol=symbol, gap=f"{before} to {after}"):
                        self.assertFalse(self.chart(replay, symbol, epoch(before, 1), epoch(after)).get("timestamp"))

    def test_series_listed_are_those_served(self):
        self.assertEqual(self.held("AAPL"), {"prices", "splits", "dividends", "profile"})
        # TSLA did split, but its recording has no split series: the listing says so.
        self.assertNotIn("splits", self.held("TSLA"))
        self.assertIn("no split series", " ".join(self.series["TSLA"][1:]))
        with yahoo_replay.ReplayServer(FIXTURES) as replay:
            for symbol, stretches in self.stretches.items():
                events = set()
                for first, last in stretches:
                    result = self.chart(replay, symbol, epoch(first), epoch(last, 1))
                    events |= {kind for kind, entries in (result.get("events") or {}).items() if entries}
                with self.subTest(symbol=symbol):
                    self.assertIn("prices", self.held(symbol))
                    self.assertEqual(events & {"splits", "dividends"}, self.held(symbol) & {"splits", "dividends"})


class RecordTest(unittest.TestCase):
    """--record with a replay server as the upstream: the service gets the same answers through the
    recorder as straight from the upstream, and the recordings are fixtures without the session."""

    REQUESTS = [
        {"id": 1, "method": "quote", "params": {"ticker": "AAPL"}},
        {"id": 2, "method": "history", "params": {"ticker": "MSFT", "from": "2021-02-01", "to": "2021-03-01"}},
        {"id": 3, "method": "profile", "params": {"ticker": "QQQ"}},
        {"id": 4, "method": "quote", "params": {"ticker": "SIX"}},
    ]

    def test_each_path_goes_to_the_yahoo_host_that_serves_it(self):
        import yahoo_recorder
        cases = [
            ("/", "https://fc.yahoo.com"),
            ("/v1/test/getcrumb", "https://query1.finance.yahoo.com"),
            ("/v7/finance/quote", "https://query1.finance.yahoo.com"),
            ("/v8/finance/chart/AAPL", "https://query2.finance.yahoo.com"),
            ("/v10/finance/quoteSummary/QQQ", "https://query2.finance.yahoo.com"),
            ("/quote/AAPL", "https://finance.yahoo.com"),
            ("/consent", "https://guce.yahoo.com"),
            ("/copyConsent", "https://guce.yahoo.com"),
            ("/v2/collectConsent", "https://consent.yahoo.com"),
        ]
        for path, origin in cases:
            with self.subTest(path=path):
                endpoint, _ = yahoo_replay.classify(path, {})
                self.assertEqual(yahoo_recorder.yahoo_origin(path, endpoint), origin)

    def test_recording_through_the_service(self):
        with yahoo_replay.ReplayServer(FIXTURES) as upstream, tempfile.TemporaryDirectory() as folder:
            direct = service(upstream.base_url, self.REQUESTS)
            upstream.reset_counts()
            tool = Tool("--record", folder, "--upstream", upstream.base_url)
            try:
                recorded = service(tool.base_url, self.REQUESTS)
            finally:
                self.assertEqual(tool.stop(), 0)
            self.assertEqual(recorded, direct)
            self.assertEqual(len(recorded), len(self.REQUESTS))
            self.assertTrue(upstream.count("/v10/finance/quoteSummary/QQQ"))

            files = {p.name: p for p in Path(folder).glob("*.json")}
            secrets = [upstream.crumb, upstream.fixtures.fc_cookie.split(";")[0].split("=", 1)[1]]
            for name, path in files.items():
                with self.subTest(file=name):
                    text = path.read_text()
                    for secret in secrets:
                        self.assertNotIn(secret, text)
                    record = json.loads(text)
                    self.assertNotIn("cookie", record["request"]["headers"])
                    self.assertNotIn("crumb=", record["request"]["url"])
                    self.assertNotIn("set-cookie", record["response"]["headers"])
                    self.assertRegex(record["request"]["url"], r"^https://[a-z0-9.]*yahoo\.com/")
                    yahoo_replay.load_recording(path)  # the replay server reads it

            by_endpoint = {}
            for name in files:
                by_endpoint.setdefault(name.split("-")[0], []).append(name)
            self.assertEqual(sorted(by_endpoint), ["chart", "fc", "getcrumb", "quoteSummary"])
            [crumb] = by_endpoint["getcrumb"]
            self.assertEqual(yahoo_replay.load_recording(files[crumb]).text, "")
            [unknown] = [n for n in by_endpoint["chart"] if n.startswith("chart-SIX-")]
            missing = yahoo_replay.load_recording(files[unknown])
            self.assertEqual((missing.status, missing.json["chart"]["error"]["code"]), (404, "Not Found"))
            # A recorded chart serves again as a recording: the same bars as the upstream's answer.
            [msft] = [n for n in by_endpoint["chart"] if n.startswith("chart-MSFT-")
                      and "interval=1d" in json.loads(files[n].read_text())["request"]["url"]]
            again = yahoo_replay.ChartRecording.from_body(yahoo_replay.load_recording(files[msft]).json, msft)
            with yahoo_replay.ReplayServer(FIXTURES) as replay:
                replay.register_chart("MSFT", again.result)
                self.assertEqual(service(replay.base_url, self.REQUESTS[1:2]), direct[1:2])


if __name__ == "__main__":
    unittest.main()
