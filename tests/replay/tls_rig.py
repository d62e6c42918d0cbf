#!/usr/bin/env python3
"""The replay server as the real Yahoo: TLS and HTTP/2 under the real host names.

`TlsRig` puts nghttpx (Debian's nghttp2-proxy) in front of a ReplayServer. nghttpx ends TLS with a
certificate for the Yahoo hosts, issued by a test CA made here with `openssl`, speaks HTTP/2 (or
HTTP/1.1, by ALPN) to the client and HTTP/1.1 to the replay server, passing the real host name on
as Host. A client reaches it with libcurl's connect-to (`PORTFOLIO_YF_CONNECT_TO`) and trusts the
test CA (`PORTFOLIO_YF_CA_BUNDLE`). nghttpx's access log tells which protocol and which client
connection carried each request. The front can also close its connections (GOAWAY) while the
replay server's rules break single responses.

Script use: tls_rig.py [--fixtures DIR] [--cert yahoo|wrong_name|untrusted]
prints "PORT <n>", "CA_BUNDLE <path>", "CONNECT_TO <value>" and "BACKEND_PORT <n>", and serves
until its piped stdin reaches EOF, Ctrl-C or SIGTERM.
"""

from __future__ import annotations

import argparse
import atexit
import ctypes
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from replay import routing
from replay.fixtures import default_fixtures_dir
from replay.server import ReplayServer
from replay.testkit import serve_until_stdin_closes

# Debian installs nghttpx in /usr/sbin, which is not on a normal user's PATH.
NGHTTPX = os.environ.get("MDS_NGHTTPX") or shutil.which("nghttpx") or "/usr/sbin/nghttpx"
# The Debian packages of the programs the front runs.
TOOL_PACKAGES = {"nghttpx": "nghttp2-proxy", "openssl": "openssl"}

# Every host the client talks to: the API, the cookie host and the consent pages.
YAHOO_HOSTS = tuple(routing.YAHOO_HOSTS)
SERVER_NAMES = ("*.yahoo.com", "*.finance.yahoo.com", *YAHOO_HOSTS)
WRONG_NAME = "www.example.net"

# Which certificate the front shows: the right one, a trusted one for another name, or one for
# the right names from a CA the client does not trust.
CERTIFICATES = ("yahoo", "wrong_name", "untrusted")

# One access log line per request, tab-separated. The client's port names its connection.
LOG_FIELDS = ("connection", "alpn", "tls", "sni", "host", "method", "path", "status", "bytes", "resumed")
LOG_FORMAT = "\t".join(("$remote_port", "$alpn", "$tls_protocol", "$tls_sni", "$http_host", "$method",
                        "$path", "$status", "$body_bytes_sent", "$tls_session_reused"))

START_ATTEMPTS = 5       # a port picked free can be taken before nghttpx binds it
START_TIMEOUT = 10.0     # seconds for nghttpx to accept a TLS handshake
RELOAD_TIMEOUT = 30.0    # seconds for a new worker to start, or an old one to finish
STOP_TIMEOUT = 5.0       # seconds for nghttpx to finish its connections when stopped
IDLE_CUT = 0.1           # seconds idle connections stay open after their GOAWAY


class RigError(RuntimeError):
    pass


def require_tools() -> None:
    """Raises RigError naming the programs that are missing and the command that installs them."""
    missing = []
    if not (os.path.isfile(NGHTTPX) and os.access(NGHTTPX, os.X_OK)):
        missing.append(f"nghttpx (as {NGHTTPX})")
    if shutil.which("openssl") is None:
        missing.append("openssl (on PATH)")
    if missing:
        raise RigError(f"not found: {', '.join(missing)}; install with: "
                       f"apt-get install {' '.join(TOOL_PACKAGES.values())}")


# ---------------------------------------------------------------------------------------------
# Certificates


@dataclass(frozen=True)
class KeyPair:
    key: Path
    cert: Path


class Certificates:
    """A test CA and the server certificates signed with it, made once per process in a
    temporary folder that goes at exit."""

    _lock = threading.Lock()
    _made: Certificates | None = None

    @classmethod
    def get(cls) -> Certificates:
        with cls._lock:
            if cls._made is None:
                cls._made = cls(Path(tempfile.mkdtemp(prefix="mds-tls-")))
                atexit.register(shutil.rmtree, cls._made.dir, True)
            return cls._made

    def __init__(self, folder: Path):
        self.dir = folder
        self.ca = self._authority("ca", "mds test root CA")
        other_ca = self._authority("other-ca", "mds untrusted CA")
        self.pairs = {
            "yahoo": self._server("yahoo", SERVER_NAMES, self.ca),
            "wrong_name": self._server("wrong-name", (WRONG_NAME,), self.ca),
            "untrusted": self._server("untrusted", SERVER_NAMES, other_ca),
        }

    @property
    def ca_bundle(self) -> Path:
        """The PEM file of the only root the client should trust."""
        return self.ca.cert

    def _openssl(self, *args: str) -> None:
        result = subprocess.run(["openssl", *args], cwd=self.dir, capture_output=True, text=True)
        if result.returncode != 0:
            raise RigError(f"openssl {args[0]} failed: {result.stderr.strip()}")

    def _authority(self, name: str, subject: str) -> KeyPair:
        pair = KeyPair(self.dir / f"{name}.key", self.dir / f"{name}.pem")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", str(pair.key), "-out", str(pair.cert), "-days", "7", "-subj", f"/CN={subject}",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return pair

    def _server(self, name: str, names: tuple, issuer: KeyPair) -> KeyPair:
        pair = KeyPair(self.dir / f"{name}.key", self.dir / f"{name}.pem")
        request, extensions = self.dir / f"{name}.csr", self.dir / f"{name}.ext"
        extensions.write_text("basicConstraints=critical,CA:FALSE\n"
                              "keyUsage=critical,digitalSignature\n"
                              "extendedKeyUsage=serverAuth\n"
                              "subjectAltName=" + ",".join(f"DNS:{n}" for n in names) + "\n")
        self._openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", str(pair.key), "-out", str(request), "-subj", f"/CN={names[0]}")
        self._openssl("x509", "-req", "-in", str(request), "-CA", str(issuer.cert), "-CAkey", str(issuer.key),
                      "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "7",
                      "-extfile", str(extensions), "-out", str(pair.cert))
        return pair


# ---------------------------------------------------------------------------------------------
# The front


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent() -> None:
    """In the child before exec: SIGTERM when the process that started it ends, so a test run
    that is killed leaves no front behind."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _is_nghttpx(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().startswith(NGHTTPX.encode())
    except OSError:
        return False


def _end_workers(pids: list, timeout: float = 5.0) -> None:
    """Waits for the worker processes of a stopped nghttpx to end, and kills those that do not."""
    deadline = time.monotonic() + timeout
    while any(_is_nghttpx(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.01)
    for pid in pids:
        if _is_nghttpx(pid):
            os.kill(pid, signal.SIGKILL)


class TlsRig:
    """nghttpx in front of a replay server, on 127.0.0.1 at a port of its own.

    replay: the ReplayServer to front; one is made (and stopped with the rig) when None.
    cert: one of CERTIFICATES.
    max_requests: each client connection gets GOAWAY after this many requests (nghttpx's
      --frontend-max-requests); the requests already sent are still answered.

    Methods are for the thread that made the rig."""

    def __init__(self, replay: ReplayServer | None = None, *, fixtures=None,
                 cert: str = "yahoo", max_requests: int | None = None):
        if cert not in CERTIFICATES:
            raise ValueError(f"unknown certificate {cert!r}")
        require_tools()
        self._own_replay = replay is None
        self.replay = replay or ReplayServer(fixtures or default_fixtures_dir())
        self.cert = cert
        self.max_requests = max_requests
        self.certificates = Certificates.get()
        self.port = 0
        self._proc: subprocess.Popen | None = None
        self._dir: tempfile.TemporaryDirectory | None = None

    # --- lifecycle

    def start(self) -> TlsRig:
        if self._own_replay:
            self.replay.start()
        self._dir = tempfile.TemporaryDirectory(prefix="mds-rig-")
        try:
            for _ in range(START_ATTEMPTS):
                if self._start_front(_free_port()):
                    return self
            raise RigError(f"nghttpx did not start: {self._error_log_tail()}")
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        proc, self._proc = self._proc, None
        if proc is not None:
            workers = [int(pid) for pid in self._workers()]
            # SIGQUIT: nghttpx stops its workers once their connections are done and waits for
            # them (after SIGTERM they would be left to init, which may never reap them).
            for sig, wait in ((signal.SIGQUIT, STOP_TIMEOUT), (signal.SIGTERM, STOP_TIMEOUT), (signal.SIGKILL, None)):
                if proc.poll() is not None:
                    break
                proc.send_signal(sig)
                try:
                    proc.wait(wait)
                except subprocess.TimeoutExpired:
                    pass
            _end_workers(workers)
        if self._dir is not None:
            self._dir.cleanup()
            self._dir = None
        if self._own_replay:
            self.replay.stop()

    def __enter__(self) -> TlsRig:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _start_front(self, port: int) -> bool:
        """Starts nghttpx on port; False if the port was taken meanwhile."""
        pair = self.certificates.pairs[self.cert]
        for name in ("access.log", "error.log", "nghttpx.conf"):
            (self.folder / name).write_bytes(b"")
        # The configuration file holds only what changes from one reload to the next.
        args = [NGHTTPX, f"--conf={self.folder / 'nghttpx.conf'}", "--workers=1", "--no-ocsp",
                f"--frontend=127.0.0.1,{port}", f"--backend=127.0.0.1,{self.replay.port}",
                f"--accesslog-file={self.folder / 'access.log'}", f"--accesslog-format={LOG_FORMAT}",
                f"--errorlog-file={self.folder / 'error.log'}",
                "--no-location-rewrite",  # redirects reach the client as the replay server sends them
                "--no-via", str(pair.key), str(pair.cert)]
        if self.max_requests is not None:
            args.append(f"--frontend-max-requests={self.max_requests}")
        self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.port = port
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                if "Address already in use" in self._error_log():
                    return False
                raise RigError(f"nghttpx exited with {self._proc.returncode}: {self._error_log_tail()}")
            if self._handshake():
                return True
            time.sleep(0.02)
        raise RigError(f"nghttpx did not accept a TLS handshake within {START_TIMEOUT} s: "
                       f"{self._error_log_tail()}")

    def _handshake(self) -> bool:
        """Whether a worker completes a TLS handshake (certificate not checked here)."""
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as raw:
                with context.wrap_socket(raw, server_hostname="fc.yahoo.com"):
                    return True
        except OSError:
            return False

    # --- what the client is given

    @property
    def folder(self) -> Path:
        return Path(self._dir.name)

    @property
    def ca_bundle(self) -> str:
        return str(self.certificates.ca_bundle)

    @property
    def connect_to(self) -> str:
        """libcurl's connect-to list sending every Yahoo host's port 443 to the front."""
        return ",".join(f"{host}:443:127.0.0.1:{self.port}" for host in YAHOO_HOSTS)

    def env(self) -> dict:
        """The service's settings for reaching Yahoo through the front."""
        return {"PORTFOLIO_YF_CONNECT_TO": self.connect_to, "PORTFOLIO_YF_CA_BUNDLE": self.ca_bundle}

    def curl_args(self) -> list:
        """The same settings as curl command-line options."""
        args = ["--cacert", self.ca_bundle]
        for entry in self.connect_to.split(","):
            args += ["--connect-to", entry]
        return args

    # --- what nghttpx saw

    def access_log(self, wait_for: int = 0, timeout: float = 10.0) -> list[dict]:
        """Requests the front has finished, oldest first, as dicts of LOG_FIELDS ("connection" is
        the client's port). nghttpx writes a line once a response is done, which can be just
        after the client has read it: wait_for waits until at least that many lines are there."""
        deadline = time.monotonic() + timeout
        while True:
            entries = [dict(zip(LOG_FIELDS, line.split("\t")))
                       for line in (self.folder / "access.log").read_text().splitlines() if line]
            if len(entries) >= wait_for or time.monotonic() > deadline:
                return entries
            time.sleep(0.02)

    def connections(self, entries: list[dict] | None = None) -> dict:
        """Host name -> the set of client connections that carried its requests."""
        by_host: dict = {}
        for entry in self.access_log() if entries is None else entries:
            by_host.setdefault(entry["host"], set()).add(entry["connection"])
        return by_host

    def clear_log(self) -> None:
        """Forgets the access log so far (nghttpx keeps appending to the same file)."""
        with open(self.folder / "access.log", "r+b") as f:
            f.truncate(0)

    # --- connection faults

    def goaway(self, cut_after: float | None = None) -> None:
        """Every open client connection gets GOAWAY (NO_ERROR, last stream 2^31-1) at once. New
        requests need a new connection; the requests in flight are still answered on the old
        one, or, with cut_after, the old connections are cut when that many seconds have passed,
        whatever is in flight. Returns as soon as a new worker serves the port; the old one
        finishes in the background."""
        self._reload(cut_after)

    def close_idle_connections(self) -> None:
        """GOAWAY on every client connection, which is closed a moment later; returns once they
        are closed. Meant for a client with nothing in flight: its next request needs a new
        connection."""
        old = self._reload(IDLE_CUT)
        self._wait(lambda: old in self._exited(), "the old nghttpx worker to finish")

    def _reload(self, cut_after: float | None) -> str:
        """Starts a new worker and shuts the old one down; returns the old one's process id.

        On SIGHUP nghttpx reads its configuration file again, starts a new worker process on the
        same listening socket and shuts the old one down gracefully, which sends GOAWAY on each
        of its connections. The old worker ends when its connections have closed, or is killed
        after the grace period the new configuration gives."""
        old = self._workers()
        if not old:
            raise RigError("no nghttpx worker is running")
        grace = "0" if cut_after is None else f"{max(1, round(cut_after * 1000))}ms"  # 0: no limit
        (self.folder / "nghttpx.conf").write_text(f"worker-process-grace-shutdown-period={grace}\n")
        self._proc.send_signal(signal.SIGHUP)
        self._wait(lambda: len(self._workers()) > len(old), "a new nghttpx worker")
        return old[-1]

    def _workers(self) -> list:
        """The worker processes started so far, oldest first."""
        return re.findall(r"Worker process \[(\d+)\] spawned", self._error_log())

    def _exited(self) -> set:
        log = self._error_log()
        return set(re.findall(r"Worker process: \[(\d+)\] exited", log)) | \
            set(re.findall(r"Deleting worker process pid=(\d+)", log))

    def _wait(self, condition, what: str) -> None:
        deadline = time.monotonic() + RELOAD_TIMEOUT
        while not condition():
            if time.monotonic() > deadline:
                raise RigError(f"no sign of {what} within {RELOAD_TIMEOUT} s: {self._error_log_tail()}")
            time.sleep(0.01)

    def _error_log(self) -> str:
        try:
            return (self.folder / "error.log").read_text(errors="replace")
        except (OSError, TypeError):
            return ""

    def _error_log_tail(self) -> str:
        return " | ".join(self._error_log().strip().splitlines()[-5:])


# ---------------------------------------------------------------------------------------------
# Script


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="The Yahoo replay server behind a TLS + HTTP/2 front.")
    parser.add_argument("--fixtures", default=str(default_fixtures_dir()),
                        help="recorded fixtures directory (default: $MDS_FIXTURES or tests/fixtures/yahoo)")
    parser.add_argument("--cert", choices=CERTIFICATES, default="yahoo", help="certificate the front shows")
    args = parser.parse_args(argv)

    try:
        rig = TlsRig(fixtures=args.fixtures, cert=args.cert).start()
    except RigError as err:
        print(f"tls_rig.py: {err}", file=sys.stderr)
        return 1
    try:
        print(f"PORT {rig.port}\nCA_BUNDLE {rig.ca_bundle}\nCONNECT_TO {rig.connect_to}\n"
              f"BACKEND_PORT {rig.replay.port}", flush=True)
        serve_until_stdin_closes()
    finally:
        rig.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
