"""Helpers for end-to-end tests: the built marketdata-service binary, talked to over its
standard input and output, and the local Yahoo replay server it is pointed at.

MDS_TRANSPORT chooses how the service reaches the replay server: "plain" (the default) is
http://127.0.0.1:<port> as PORTFOLIO_YF_BASE_URL; "tls" is the real https://...yahoo.com
addresses, sent by PORTFOLIO_YF_CONNECT_TO to the TLS + HTTP/2 front of tls_rig.py, whose test
CA is PORTFOLIO_YF_CA_BUNDLE."""

from __future__ import annotations

import json
import os
import resource
import select
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

# tests/replay is on the import path: ctest's PYTHONPATH, or bench/repo_paths.py.
import tls_rig
import yahoo_replay
from replay.testkit import clean_env

HERE = Path(__file__).resolve().parent
BINARY = os.environ.get("MDS_BINARY") or str(HERE.parents[1] / "build" / "marketdata-service")
FIXTURES = os.environ.get("MDS_FIXTURES") or str(yahoo_replay.default_fixtures_dir())
TRANSPORTS = ("plain", "tls")
TRANSPORT = os.environ.get("MDS_TRANSPORT") or "plain"
if TRANSPORT not in TRANSPORTS:
    raise SystemExit(f"MDS_TRANSPORT must be one of {', '.join(TRANSPORTS)}, not {TRANSPORT!r}")


class Service:
    """One running marketdata-service process."""

    def __init__(self, base_url: str | None = None, cache_dir: str | None = None, env: dict | None = None,
                 address_space_mb: int | None = None):
        self._tmp = tempfile.TemporaryDirectory(prefix="mds-e2e-")
        environment = clean_env()
        self.cache_dir = cache_dir if cache_dir is not None else self._tmp.name + "/cache"
        environment["PORTFOLIO_YF_CACHE_DIR"] = self.cache_dir
        if base_url is not None:
            environment["PORTFOLIO_YF_BASE_URL"] = base_url
        environment.update(env or {})
        def limit_address_space():
            if address_space_mb is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space_mb << 20, address_space_mb << 20))

        self.proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=environment, preexec_fn=limit_address_space)
        self._pending = b""

    def send_raw(self, data: bytes) -> None:
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, request) -> None:
        line = request if isinstance(request, str) else json.dumps(request)
        self.send_raw(line.encode() + b"\n")

    def read_line(self, timeout: float = 30.0) -> str | None:
        """The next response line (without its line feed), or None when none arrives in time."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        chunks = [self._pending]
        end = self._pending.find(b"\n")
        while end < 0:  # search only the new chunk: long lines stay linear
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self._pending = b"".join(chunks)
                return None
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                self._pending = b"".join(chunks)
                return None
            chunks.append(chunk)
            end = chunk.find(b"\n")
            if end >= 0:
                end += sum(len(c) for c in chunks[:-1])
        data = b"".join(chunks)
        line, self._pending = data[:end], data[end + 1:]
        return line.decode("ascii")

    def stderr_line(self, timeout: float = 10.0) -> str:
        """The first line the service writes on its standard error, with its line feed (what
        has come when none is complete in time)."""
        deadline, data = time.monotonic() + timeout, b""
        fd = self.proc.stderr.fileno()
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
        return data.decode()

    def call(self, request, timeout: float = 30.0) -> dict:
        self.send(request)
        line = self.read_line(timeout)
        if line is None:
            raise AssertionError(f"no answer to {request!r} within {timeout} s")
        return json.loads(line)

    def close(self, timeout: float = 10.0) -> int:
        """Ends standard input and returns the exit status."""
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            return self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
            self._tmp.cleanup()


class ServiceTest(unittest.TestCase):
    """A replay server for the whole class (answering in gzip), behind the TLS front when the
    transport is "tls"; a fresh service per test, stopped after it."""

    transport = TRANSPORT
    replay: yahoo_replay.ReplayServer
    rig: tls_rig.TlsRig | None = None
    # The clock of the replay server's throttling (its token buckets and escalation).
    replay_clock = staticmethod(time.monotonic)

    @classmethod
    def setUpClass(cls):
        # Answers are gzip-encoded, as Yahoo sends them to a client that accepts gzip.
        cls.replay = yahoo_replay.ReplayServer(FIXTURES, gzip=True, clock=cls.replay_clock).start()
        if cls.transport == "tls":
            try:
                cls.rig = tls_rig.TlsRig(cls.replay).start()
            except BaseException:
                cls.replay.stop()
                raise

    @classmethod
    def tearDownClass(cls):
        if cls.rig is not None:
            cls.rig.stop()
        cls.replay.stop()

    def setUp(self):
        self.replay.clear_scenarios()
        # A request of the previous test that is still held would count in this one's: the
        # previous test's faults must end soon after the client has given up on them.
        self.assertTrue(self.replay.wait_idle(), "the replay server is still answering a request of the last test")
        self.replay.reset_counts()
        if self.rig is not None:
            self.rig.clear_log()

    def start(self, rig: tls_rig.TlsRig | None = None, **kwargs) -> Service:
        """A service reaching the replay server over the class's transport, or through rig."""
        rig = rig or self.rig
        if rig is None:
            kwargs.setdefault("base_url", self.replay.base_url)
        else:
            kwargs["env"] = {**rig.env(), **(kwargs.get("env") or {})}
        service = Service(**kwargs)
        self.addCleanup(service.close)
        return service

    def start_unreachable(self) -> tuple[Service, str]:
        """A service whose Yahoo is the discard port of 127.0.0.1, where nothing listens, and the
        address its failures to connect name: the base URL over plain HTTP; through the front,
        every Yahoo host is sent there, and a chart's failure names its host."""
        if self.rig is None:
            return self.start(base_url="http://127.0.0.1:9"), "http://127.0.0.1:9"
        return self.start(env={"PORTFOLIO_YF_CONNECT_TO": "::127.0.0.1:9"}), "https://query2.finance.yahoo.com:443"

    def result(self, service: Service, method: str, params: dict, timeout: float = 30.0):
        """The result of a request to `service` that must be answered with ok: true."""
        answer = service.call({"id": 1, "method": method, "params": params}, timeout=timeout)
        self.assertTrue(answer["ok"], answer)
        return answer["result"]

    def chart_requests(self) -> list[dict]:
        """The replay server's records of the chart requests of this test."""
        return [r for r in self.replay.requests() if r["endpoint"] == "chart"]

    def quote_entries(self, service: Service, tickers) -> list[str]:
        """What `quote` answers for each of `tickers`, one request each, written as an entry of
        quote_bulk's answer would hold it: {"ticker": ..., "ok": ..., "result" or "error"}."""
        entries = []
        for ticker in tickers:
            service.send({"id": 1, "method": "quote", "params": {"ticker": ticker}})
            line = service.read_line()
            head = '{"id": 1, '
            self.assertTrue(line.startswith(head), line)
            entries.append('{"ticker": ' + json.dumps(ticker) + ", " + line[len(head):])
        return entries

    def session_file(self, folder: str, **fields) -> str:
        """Plants in `folder` a session file of the form the service writes, for the class's
        transport (its getcrumb address and cookie domain), with `fields` replacing its values;
        returns its path. Its crumb is "planted0Crumb", its A3 cookie's value "planted"."""
        base = self.replay.base_url if self.rig is None else "https://query1.finance.yahoo.com"
        # A host-only cookie of 127.0.0.1, or one of every Yahoo host.
        domain = "127.0.0.1\tFALSE" if self.rig is None else ".yahoo.com\tTRUE"
        session = {"crumbUrl": base + "/v1/test/getcrumb", "crumb": "planted0Crumb",
                   "cookies": [f"{domain}\t/\tFALSE\t0\tA3\tplanted"],
                   "userAgent": "Mozilla/5.0 (X11; Linux x86_64) planted", **fields}
        path = os.path.join(folder, "yahoo-session.json")
        with open(path, "w", encoding="ascii") as f:
            json.dump(session, f)
        os.chmod(path, 0o600)
        return path

    @staticmethod
    def address(record: dict) -> str:
        """The address the service asked for, without its query, from a request record of the
        replay server: http://127.0.0.1:<port>/... or https://<Yahoo host>/..."""
        scheme = record["headers"].get("x-forwarded-proto", "http")
        return f"{scheme}://{record['host']}{record['path']}"
