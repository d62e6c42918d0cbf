"""The command line for people: --version, --help and --check of the built binary, their output
and exit status; --check against the replay server in each case it tells apart."""

import os
import re
import shutil
import socket
import subprocess
import unittest
from pathlib import Path

from replay.testkit import clean_env, temp_dir
from service import BINARY, ServiceTest

SOURCE = Path(__file__).resolve().parents[2]
MAN_PAGE = SOURCE / "docs" / "marketdata-service.1.in"
# The page as installed: the version and the date (the commit's) filled in at configure time.
BUILT_MAN_PAGE = Path(os.environ["MDS_BUILD_DIR"]) / "marketdata-service.1"
OTHER_VARIABLES = ("HTTPS_PROXY", "NO_PROXY")


def methods_in_code() -> list:
    """The methods of the service's method table."""
    return re.findall(r'Handler\{"(\w+)"', (SOURCE / "src" / "service" / "handlers.cc").read_text())


def variables_in_code() -> list:
    """Every PORTFOLIO_YF_ variable the source names."""
    names = set()
    for path in (SOURCE / "src").rglob("*"):
        if path.suffix in (".cc", ".h"):
            names.update(re.findall(r"\bPORTFOLIO_YF_[A-Z_]+\b", path.read_text()))
    return sorted(names)


METHODS = methods_in_code()
VARIABLES = (*variables_in_code(), *OTHER_VARIABLES)


def closed_port() -> int:
    """A port of 127.0.0.1 that nothing listens on (just released by the OS)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, env: dict) -> subprocess.CompletedProcess:
    return subprocess.run([BINARY, *args], env=clean_env(**env), capture_output=True, text=True, timeout=120)


def report(text: str) -> dict:
    """The check's report as {label: text}, advice lines kept with the line they follow."""
    fields, label = {}, None
    for line in text.splitlines()[1:]:
        if line.startswith(" ") and label:
            fields[label] += "\n" + line.strip()
        else:
            label, _, value = line.partition(":")
            fields[label] = value.strip()
    return fields


class InformationTest(unittest.TestCase):
    def test_version_help_and_wrong_arguments(self):
        version = re.escape(os.environ["MDS_VERSION"]) if "MDS_VERSION" in os.environ else r"\d+\.\d+\.\d+"
        cases = [
            {"args": ["--version"], "status": 0, "stdout": [
                rf"^marketdata-service {version}$", r"^libcurl 7\.\d+\.\d+ \(OpenSSL/[\d.]+, nghttp2/",
                r"^simdjson \d+\.\d+\.\d+$", r"^User-Agent: Mozilla/5\.0 .*Chrome/"]},
            {"args": ["--version"], "env": {"PORTFOLIO_YF_USER_AGENT": "Mozilla/5.0 (X11) Test/1"},
             "status": 0, "stdout": [r"^User-Agent: Mozilla/5\.0 \(X11\) Test/1$"]},
            {"args": ["--help"], "status": 0,
             "stdout": [r"^Usage: marketdata-service ", r'"ok": false'] +
                       [rf"^  {m}\b" for m in METHODS] + [re.escape(v) for v in VARIABLES]},
            {"args": ["-h"], "status": 0, "stdout": [r"^Usage: "]},
            {"args": ["--nosuch"], "status": 2, "stderr": [r"unknown argument: --nosuch", r"^Usage: "]},
            {"args": ["--version", "extra"], "status": 2, "stderr": [r"unknown argument: extra"]},
        ]
        for case in cases:
            with self.subTest(args=case["args"], env=case.get("env")):
                done = run(case["args"], case.get("env", {}))
                self.assertEqual(done.returncode, case["status"], done.stderr)
                for stream in ("stdout", "stderr"):
                    text = getattr(done, stream)
                    for pattern in case.get(stream, []):
                        self.assertRegex(text, re.compile(pattern, re.M))
                    if not case.get(stream):
                        self.assertEqual(text, "", stream)

    def test_help_and_man_page_name_every_method_and_variable_of_the_code(self):
        # The tables read from the source are not empty: a changed declaration must not make
        # this test check nothing.
        self.assertIn("diagnostics", METHODS)
        self.assertIn("PORTFOLIO_YF_LOG", VARIABLES)
        help_text = run(["--help"], {}).stdout
        page = MAN_PAGE.read_text()
        # Each as an entry of its own: at the start of a line of --help, as a term of the page.
        for name in (*METHODS, *variables_in_code()):
            with self.subTest(name=name):
                self.assertRegex(help_text, re.compile(rf"^  {re.escape(name)}\b", re.M))
                self.assertRegex(page, re.compile(rf"^\.B[IR]? {re.escape(name)}\b", re.M))
        for name in OTHER_VARIABLES:
            self.assertIn(name, help_text)
            self.assertIn(name, page)
        for option in (r"\-\-version", r"\-\-help", r"\-\-check"):
            self.assertIn(option, page)
        for section in ("EXIT STATUS", "SIGNALS", "FILES", "SEE ALSO", "ENVIRONMENT"):
            self.assertRegex(page, re.compile(rf"^\.SH {section}$", re.M))
        self.assertIn("repair", page)
        self.assertIn("yahoo-session.json", help_text)
        for line in help_text.splitlines():
            self.assertLessEqual(len(line), 80, line)

    @unittest.skipUnless(shutil.which("mandoc"), "needs mandoc")
    def test_man_page_is_lint_clean(self):
        done = subprocess.run(["mandoc", "-Tlint", str(BUILT_MAN_PAGE)], capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        self.assertRegex(BUILT_MAN_PAGE.read_text().splitlines()[0],
                         r'^\.TH MARKETDATA-SERVICE 1 \d{4}-\d\d-\d\d "marketdata-service \d+\.\d+\.\d+"')


class CheckTest(ServiceTest):
    """--check against the replay server (or its TLS front): each row is a scenario and what the
    report must say."""

    def env(self, **extra) -> dict:
        env = {"PORTFOLIO_YF_CACHE_DIR": temp_dir(self, prefix="mds-check-")}
        if self.rig is not None:
            env.update(self.rig.env())
        else:
            env["PORTFOLIO_YF_BASE_URL"] = self.replay.base_url
        env.update(extra)
        return env

    @unittest.skipUnless(os.environ.get("MDS_TRANSPORT") == "tls", "needs the TLS front")
    def test_untrusted_certificate_is_a_tls_failure(self):
        import tls_rig
        with tls_rig.TlsRig(self.replay, cert="untrusted") as rig:
            done = run(["--check"], {**self.env(), **rig.env()})
        self.assertEqual(done.returncode, 1, done.stdout)
        fields = report(done.stdout)
        for label in ("chart", "cookie+crumb"):
            self.assertRegex(fields[label], r"^failed \(TLS\): the server's TLS certificate could not be verified "
                                            r"\(https://[a-z0-9.]+\.yahoo\.com:443\)\nwhat to do: .*CA_BUNDLE")
        self.assertEqual(fields["reachable"], "no")

    def test_report_and_status_per_case(self):
        http = "2" if self.rig is not None else "1.1"
        cases = [
            {"name": "success", "status": 0, "expect": {
                "chart": rf"^ok, HTTP 200 over HTTP/{http} in \d+ ms$",
                "cookie+crumb": rf"^ok, cookie and crumb received, HTTP 200 over HTTP/{http}",
                "consent pages": "^not needed$", "reachable": rf"^yes, HTTP/{http}, \d+ ms",
                "saved session": "^none$",
                "result": "^ok: Yahoo Finance answers this machine$"}},
            {"name": "consent flow", "scenario": {"auth": "consent2025"}, "status": 0, "expect": {
                "cookie+crumb": "^ok", "consent pages": "^needed, accepted$", "result": "^ok"}},
            {"name": "throttled", "scenario": {"rules": [{"kind": "throttle"}]}, "status": 1, "expect": {
                "chart": r"^failed \(throttled\): Too Many Requests[^\n]*\nwhat to do: .*wait",
                "cookie+crumb": r"^failed \(throttled\)", "reachable": "^yes", "result": "^failed$"}},
            {"name": "crumb refused", "status": 1,
             "scenario": {"rules": [{"endpoint": "getcrumb", "status": 401, "body": "Unauthorized"}]},
             "expect": {"chart": "^ok", "cookie+crumb": r"^failed \(consent/crumb\)", "result": "^failed$"}},
            {"name": "chart refused", "scenario": {"rules": [{"endpoint": "chart", "status": 403, "body": "no"}]},
             "status": 1, "expect": {"chart": r"^failed \(refused\): Forbidden: [^\n]*HTTP 403[^\n]*\nwhat to do: .*USER_AGENT",
                                     "cookie+crumb": "^ok"}},
            {"name": "DNS failure", "env": {"PORTFOLIO_YF_BASE_URL": "http://nosuch-host.invalid"},
             "status": 1, "expect": {
                 "chart": r"^failed \(DNS\): could not resolve the host name \(http://nosuch-host\.invalid:80\)\n"
                          r"what to do: .*DNS",
                 "cookie+crumb": r"^failed \(DNS\)", "reachable": "^no$", "result": "^failed$"}},
            {"name": "nothing listening", "env": {"PORTFOLIO_YF_BASE_URL": f"http://127.0.0.1:{closed_port()}"},
             "status": 1, "expect": {"chart": r"^failed \(connect\)", "reachable": "^no$"}},
            {"name": "outage page", "scenario": {"rules": [{"endpoint": "chart", "kind": "outage"}]}, "status": 1,
             "expect": {"chart": r"^failed \(outage\): HTTP 503 from Yahoo Finance for chart of AAPL: [^\n]*\n"
                                 r"what to do: Yahoo Finance outage \(HTTP 5xx\): try later$",
                        "cookie+crumb": "^ok", "reachable": "^yes", "result": "^failed$"}},
            {"name": "every answer an outage page", "scenario": {"rules": [{"kind": "outage"}]}, "status": 1,
             "expect": {"cookie+crumb": r"^failed \(outage\): Yahoo Finance outage \(HTTP 503\) while getting a "
                                        r"session\nwhat to do: Yahoo Finance outage \(HTTP 5xx\): try later$",
                        "consent pages": "^not determined$", "reachable": "^yes", "result": "^failed$"}},
            {"name": "body cut short", "scenario": {"rules": [{"endpoint": "chart", "kind": "truncate"}]},
             "status": 1, "expect": {
                 "chart": r"^failed \(cut short\): the answer was cut short: the connection dropped "
                          r"\(https?://[^/]+:\d+\)\nwhat to do: the answer was cut short \(the connection dropped\): "
                          r"try again",
                 "cookie+crumb": "^ok", "result": "^failed$"}},
            {"name": "saved session usable", "status": 0, "expect": {"saved session": "^usable$", "result": "^ok"},
             "plant": lambda folder: self.session_file(folder, userAgent="")},
            {"name": "saved session not the service's", "status": 0,
             "plant": lambda folder: os.mkfifo(os.path.join(folder, "yahoo-session.json")),
             "expect": {"saved session": "^not used: not a regular file$", "result": "^ok"}},
            {"name": "cache folder unusable", "env": {"PORTFOLIO_YF_CACHE_DIR": ""}, "status": 1,
             "expect": {"cache folder": r"^failed \(settings\): cannot create cache folder", "chart": "^ok",
                        "result": "^failed$"}},
            {"name": "bad setting", "env": {"PORTFOLIO_YF_STALL_TIMEOUT": "soon"}, "status": 1,
             "expect": {"settings": r"^failed \(settings\): PORTFOLIO_YF_STALL_TIMEOUT", "result": "^failed$"}},
            {"name": "malformed base URL", "env": {"PORTFOLIO_YF_BASE_URL": "http://127.0.0.1:99999"},
             "status": 1,
             "expect": {"settings": r"^failed \(settings\): PORTFOLIO_YF_BASE_URL is not a well-formed "
                                   r"address: 'http://127\.0\.0\.1:99999'\nwhat to do: correct the environment",
                        "result": "^failed$"}},
        ]
        if self.rig is not None:  # Yahoo's host names: only the cookie host's has no address
            cases.append({"name": "cookie host unresolved", "status": 1,
                          "env": {"PORTFOLIO_YF_CONNECT_TO": "fc.yahoo.com:443:fc-blocked.invalid:443,"
                                                             + self.rig.connect_to},
                          "expect": {"chart": "^ok", "consent pages": "^walked, no session cookie set$",
                                     "cookie+crumb": r"^failed \(consent/crumb\): Yahoo Finance set no session "
                                                     r"cookie [^\n]*; fc\.yahoo\.com could not be resolved while "
                                                     r"other Yahoo hosts were: an ad-blocking DNS filter"}})
        if self.rig is None:  # a proxy for plain http; the replay server answers absolute requests
            cases.append({"name": "through a proxy with credentials", "status": 0,
                          "env": {"PORTFOLIO_YF_BASE_URL": "http://finance.invalid",
                                  "http_proxy": f"http://user:hunter2@127.0.0.1:{self.replay.port}"},
                          "expect": {"proxy": rf"^http://127\.0\.0\.1:{self.replay.port} "
                                              r"\(http_proxy, credentials not shown\)", "result": "^ok"}})
        for case in cases:
            with self.subTest(case["name"]):
                self.replay.set_scenario(case.get("scenario"))
                self.replay.reset_counts()
                user_agent = "Mozilla/5.0 (check) " + case["name"]
                env = self.env(PORTFOLIO_YF_USER_AGENT=user_agent, **case.get("env", {}))
                if "plant" in case:
                    case["plant"](env["PORTFOLIO_YF_CACHE_DIR"])
                done = run(["--check"], env)
                self.assertEqual(done.returncode, case["status"], done.stdout)
                self.assertEqual(done.stderr, "")
                fields = report(done.stdout)
                for label, pattern in case["expect"].items():
                    self.assertRegex(fields.get(label, ""), re.compile(pattern, re.S), f"{label}:\n{done.stdout}")
                # Never the session: neither the crumb nor a cookie value, nor a proxy password.
                self.assertNotIn(self.replay.crumb, done.stdout)
                self.assertNotIn(self.replay.fixtures.fc_cookie.split(";")[0].split("=", 1)[1], done.stdout)
                self.assertNotIn("hunter2", done.stdout)
                # Every request the check made carried the configured User-Agent.
                for record in self.replay.requests():
                    self.assertEqual(record["headers"].get("user-agent"), user_agent)


if __name__ == "__main__":
    unittest.main()
