"""No address shows its user information: a base URL or a proxy written with a user name and a
password leaves neither in an answer, the exchange log, diagnostics or the --check report, however
the password is written ('@' and '/' in it unescaped included)."""

import base64
import json
import os
import re
import tempfile
import unittest

from service import ServiceTest
from test_command_line import closed_port, report, run

SECRETS = ("alice", "s3cret", "p@ss", "ss/word")
# A gzip body that does not decode: a failure that names the address the reply came from.
CORRUPT_GZIP = {"endpoint": "chart", "status": 200, "content_type": "application/json",
                "headers": {"Content-Encoding": "gzip"},
                "body_base64": base64.b64encode(b"\x1f\x8b\x08\x00 not a deflate stream").decode()}


class Credentials(ServiceTest):
    def cases(self):
        closed = closed_port()
        tls = self.rig is not None
        # The service's own address (without credentials) and the proxy variable libcurl reads for it.
        reached = self.rig.env() if tls else {"PORTFOLIO_YF_BASE_URL": self.replay.base_url}
        variable = "https_proxy" if tls else "http_proxy"
        through_proxy = {**reached, "NO_PROXY": "", "no_proxy": ""}  # 127.0.0.1 is not exempted
        origin = "https://query2.finance.yahoo.com" if tls else self.replay.base_url
        with_credentials = origin.replace("://", "://alice:s3cret@")
        return [
            {"name": "base URL with nothing listening",
             "env": {"PORTFOLIO_YF_BASE_URL": f"http://alice:s3cret@127.0.0.1:{closed}"},
             "error": rf"^could not connect to the server \(http://127\.0\.0\.1:{closed}\)$",
             "check": {"chart": r"^failed \(connect\)",
                       "base URL": rf"^http://127\.0\.0\.1:{closed} \(PORTFOLIO_YF_BASE_URL, credentials not shown\)$"}},
            {"name": "base URL whose reply cannot be read",
             "env": {**reached, "PORTFOLIO_YF_BASE_URL": with_credentials}, "rules": [CORRUPT_GZIP],
             "session_fails": False,
             "error": rf"^reply from {re.escape(origin)}/v8/finance/chart/AAPL is not valid gzip$",
             "check": {"chart": r"^failed \(refused\)",
                       "base URL": rf"^{re.escape(origin)} \(PORTFOLIO_YF_BASE_URL, credentials not shown\)$"}},
            {"name": "proxy of a scheme libcurl does not speak",
             "env": {**through_proxy, variable: "htps://alice:s3cret@proxy.example:3128"},
             "error": r"^the proxy's scheme is not supported \(htps://proxy\.example:3128\)$",
             "check": {"chart": r"^failed \(proxy\)[^\n]*\nwhat to do: the proxy could not be used",
                       "proxy": rf"^htps://proxy\.example:3128 \({variable}, credentials not shown\)$"}},
            # libcurl reads "ss" out of the password as the proxy's host.
            {"name": "proxy with '@' and '/' in its password",
             "env": {**through_proxy, variable: f"http://alice:p@ss/word@127.0.0.1:{closed}"},
             "error": rf"^could not (resolve the proxy's host name|connect to the proxy) \(http://127\.0\.0\.1:{closed}\)$",
             "check": {"chart": r"^failed \(proxy\)",
                       "proxy": rf"^http://127\.0\.0\.1:{closed} \({variable}, credentials not shown\)$"}},
        ]

    def test_no_text_shows_user_information(self):
        for case in self.cases():
            with self.subTest(case["name"]), tempfile.TemporaryDirectory(prefix="mds-credentials-") as folder:
                self.replay.set_scenario(case.get("rules"))
                log = os.path.join(folder, "exchanges.log")
                env = {**case["env"], "PORTFOLIO_YF_LOG": log}
                service = self.start(cache_dir=os.path.join(folder, "cache"), env=env)
                quote = service.call({"id": 1, "method": "quote", "params": {"ticker": "AAPL"}})
                profile = service.call({"id": 2, "method": "profile", "params": {"ticker": "AAPL"}})
                diagnostics = service.call({"id": 3, "method": "diagnostics"})["result"]
                self.assertEqual(service.close(), 0)
                self.assertRegex(quote.get("error", ""), case["error"])
                if case.get("session_fails", True):  # the session's failure is in diagnostics too
                    self.assertFalse(profile["ok"], profile)
                    self.assertIsNotNone(diagnostics["session"]["lastFailure"])
                with open(log, encoding="utf-8") as f:
                    logged = f.read()
                self.assertIn(" GET ", logged)
                done = run(["--check"], {**case["env"], "PORTFOLIO_YF_CACHE_DIR": os.path.join(folder, "check")})
                self.assertEqual(done.returncode, 1, done.stdout)
                fields = report(done.stdout)
                for label, pattern in case["check"].items():
                    self.assertRegex(fields.get(label, ""), re.compile(pattern, re.S), f"{label}:\n{done.stdout}")
                shown = {"answers": json.dumps([quote, profile]), "diagnostics": json.dumps(diagnostics),
                         "log": logged, "--check": done.stdout + done.stderr}
                for place, text in shown.items():
                    for secret in SECRETS:
                        self.assertNotIn(secret, text, f"{place}:\n{text}")


if __name__ == "__main__":
    unittest.main()
