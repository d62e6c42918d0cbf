"""examples/host.py, the example host, run against the replay server as a host developer would."""

import subprocess
import sys
import unittest
from pathlib import Path

from replay.testkit import clean_env, temp_dir
from service import BINARY, ServiceTest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "host.py"


class ExampleHostTest(ServiceTest):
    def run_example(self, *tickers) -> subprocess.CompletedProcess:
        env = clean_env(PORTFOLIO_YF_BASE_URL=self.replay.base_url, PORTFOLIO_YF_CACHE_DIR=self.cache)
        return subprocess.run([sys.executable, str(EXAMPLE), "--service", BINARY, *tickers],
                              env=env, capture_output=True, text=True, timeout=120)

    def setUp(self):
        super().setUp()
        self.cache = temp_dir(self, prefix="mds-example-")

    def test_pipelined_requests_failures_and_as_traded_prices(self):
        done = self.run_example()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        out = done.stdout
        self.assertRegex(out, r"(?m)^quote AAPL: [\d.]+ USD \(previous close [\d.]+\)$")
        self.assertIn("quote NOSUCH failed: No data found, symbol may be delisted", out)
        # Before the 4:1 split of 2020-08-31 the adjusted close is a quarter of the traded one;
        # from the split day on they are the same.
        self.assertIn("history AAPL (splits: 2020-08-31 4:1)", out)
        self.assertIn("  2020-01-02 close 75.0875 as traded 300.35", out)
        self.assertIn("  2020-08-31 close 129.0400 as traded 129.04", out)
        self.assertIn("profile QQQ: Invesco QQQ Trust, Large Growth, expense ratio 0.002", out)
        self.assertIn("1 request(s) answered with ok: false", out)
        # Every request went out before the first answer was read: one process, one request each.
        self.assertEqual(self.replay.count("/v8/finance/chart/NOSUCH"), 1)


if __name__ == "__main__":
    unittest.main()
