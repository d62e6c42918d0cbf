"""ReplayServer: the replay server's state (fixtures, scenario, request log, throttle clock) and
its answer to each request; LocalServer, what every server here offers on 127.0.0.1."""

from __future__ import annotations

import dataclasses
import socket
import threading
import time
from urllib.parse import parse_qsl, urlsplit

from replay import control
from replay.chart import ChartRecording
from replay.fixtures import Fixtures
from replay.handler import ReplayHandler, ReplayHTTPServer
from replay.responses import EDGE_THROTTLE, Delivery, Response, accepts_gzip, gzip_bytes
from replay.routes import Routes
from replay.routing import CONTROL_PREFIX, Request, classify, is_browser, yahoo_host
from replay.scenario import Scenario, scenario_config


class LocalServer:
    """What a server here (the replay server, the recorder) offers on 127.0.0.1 around its own
    start() and stop(): use as a context manager, and its port and base URL while it runs."""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"


class ReplayServer(LocalServer):
    """Replays Yahoo on 127.0.0.1 (port chosen by the OS) from a background thread.

    All public methods are safe to call from any thread while the server runs."""

    def __init__(self, fixtures_dir, scenarios=None, latency: float = 0.0, verbose: bool = False,
                 gzip: bool = False, clock=time.monotonic, port: int = 0):
        """scenarios: a scenario object, a list of rules, or the path of a JSON file holding one.
        latency: seconds added before every response (benchmarks). gzip: answer gzip-encoded to
        clients that accept it, as Yahoo does (a scenario's "gzip" overrides it).
        clock: seconds for the throttle's buckets and escalation; `lambda: 0.0` freezes it, so
        that only advance_clock() moves it. port: 0 lets the OS choose."""
        self._requested_port = port
        self.fixtures = Fixtures.load(fixtures_dir)
        self.latency = float(latency)
        self.gzip = gzip
        self._gzipped: dict[bytes, bytes] = {}          # guarded by _lock; body -> gzip member
        self.verbose = verbose
        self._clock = clock
        self._clock_offset = 0.0                        # guarded by _lock
        self._startup_config = scenario_config(scenarios)
        self._lock = threading.Lock()
        self._scenario = Scenario(self._startup_config)  # guarded by _lock
        self._log: list[Request] = []                   # guarded by _lock
        self._connections: set = set()                  # guarded by _lock
        self._in_flight = 0                             # guarded by _lock
        self._max_in_flight = 0                         # guarded by _lock
        self._stopping = threading.Event()
        self._httpd = None
        self._thread = None
        self._routes = Routes(self.fixtures, lambda: f"127.0.0.1:{self.port}")

    # --- lifecycle

    def start(self) -> ReplayServer:
        self._stopping = threading.Event()
        self._httpd = ReplayHTTPServer(("127.0.0.1", self._requested_port), ReplayHandler)
        self._httpd.replay = self
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="yahoo-replay", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd is None:
            return
        self._stopping.set()  # wakes delayed and stalled responses
        self._httpd.shutdown()
        self._httpd.server_close()
        with self._lock:
            connections = list(self._connections)
        for connection in connections:  # ends idle keep-alive connections
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join()
        self._httpd = None

    # --- request log

    def requests(self) -> list[dict]:
        """Every request served so far except control requests, oldest first, as
        {method, path, query, headers, body, time, endpoint, symbol} dicts."""
        with self._lock:
            return [req.record() for req in self._log]

    def count(self, path_prefix: str = "", endpoint: str | None = None, symbol: str | None = None) -> int:
        with self._lock:
            return sum(1 for req in self._log
                       if req.path.startswith(path_prefix) and endpoint in (None, req.endpoint)
                       and (symbol is None or symbol in req.symbols))

    def reset_counts(self) -> None:
        """Clears the request log and the throttle's counters (its buckets keep their tokens)."""
        with self._lock:
            self._log.clear()
            self._max_in_flight = self._in_flight
            throttle = self._scenario.throttle
        if throttle is not None:
            throttle.reset_counters()

    def wait_idle(self, timeout: float = 10.0) -> bool:
        """Waits until no request is being answered (a test's last request may still be held by a
        delay after its client has gone); False if one still is after timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if self._in_flight == 0:
                    return True
            time.sleep(0.01)
        return False

    def max_in_flight(self) -> int:
        """The most requests (control requests aside) that were being answered at one time since
        the server started or reset_counts() was last called."""
        with self._lock:
            return self._max_in_flight

    def _answering(self, delta: int) -> None:
        with self._lock:
            self._in_flight += delta
            self._max_in_flight = max(self._max_in_flight, self._in_flight)

    # --- scenario

    def set_scenario(self, scenario=None, **fields) -> None:
        """Replaces the scenario (rules restart their counts). scenario: an object or a list of
        rules; keyword fields are merged into it: set_scenario(auth="consent2026")."""
        config = {"rules": scenario} if isinstance(scenario, list) else dict(scenario or {})
        config.update(fields)
        new = Scenario(config)
        with self._lock:
            self._scenario = new

    def clear_scenarios(self) -> None:
        """Back to the scenario given at construction (none: plain replay)."""
        new = Scenario(self._startup_config)
        with self._lock:
            self._scenario = new

    def register_chart(self, symbol: str, body) -> None:
        """Serves body (a chart body or result) for symbol, instead of any recording, until the
        scenario is replaced. Windows and events are applied to it like to a recording."""
        chart = ChartRecording.from_body(body, f"chart for {symbol}")
        with self._lock:
            self._scenario.charts = {**self._scenario.charts, symbol: [chart]}

    @property
    def crumb(self) -> str:
        with self._lock:
            return self._routes.crumb(self._scenario)

    # --- throttle clock and counters

    def throttle_now(self) -> float:
        """The throttle's clock: the clock given at construction plus every advance_clock()."""
        with self._lock:
            return self._clock() + self._clock_offset

    def advance_clock(self, seconds: float) -> None:
        """Moves the throttle's clock forward: buckets refill, windows and escalations pass."""
        if seconds < 0:
            raise ValueError("the clock only moves forward")
        with self._lock:
            self._clock_offset += seconds

    def throttle_counts(self) -> dict | None:
        """The throttle's counters (see Throttle.snapshot), None when the scenario has none."""
        with self._lock:
            throttle = self._scenario.throttle
        return None if throttle is None else throttle.snapshot(self.throttle_now())

    # --- request handling (called on connection threads)

    def _handle(self, method: str, target: str, headers: dict, body: bytes) -> tuple[Response, Delivery]:
        url = urlsplit(target)
        query = dict(parse_qsl(url.query, keep_blank_values=True))
        if url.path.startswith(CONTROL_PREFIX):
            return control.answer(self, method, url.path, query, body), Delivery()
        endpoint, symbols = classify(url.path, query, yahoo_host(headers.get("host", "")))
        req = Request(method, url.path, query, headers, body, time.time(), endpoint, symbols)
        browser = is_browser(headers.get("user-agent", ""))
        with self._lock:
            self._log.append(req)
            scenario = self._scenario
        if not browser:  # Yahoo's edge refuses clients that do not look like a browser
            return EDGE_THROTTLE, Delivery(self.latency)
        if scenario.throttle is not None:  # the limits come before anything the rules do
            refusal = scenario.throttle.admit(endpoint, self.throttle_now())
            if refusal is not None:
                return refusal, Delivery(self.latency)
        with self._lock:
            rule, delay = scenario.pick(req)
        delay += self.latency
        if rule is None:
            response, delivery = self._routes.answer(req, scenario), Delivery(delay)
        else:
            response = self._routes.rule_answer(rule, req, scenario)
            delivery = rule.delivery(response, delay)
        if (scenario.gzip if scenario.gzip is not None else self.gzip) \
                and accepts_gzip(headers.get("accept-encoding", "")) and delivery.fault != "endless":
            response = self._compressed(response)
            delivery = rule.delivery(response, delay) if rule else delivery
        return response, delivery

    def _compressed(self, response: Response) -> Response:
        """response gzip-encoded, unless it is empty or carries an encoding of its own."""
        if not response.body or any(name.lower() == "content-encoding" for name, _ in response.headers):
            return response
        with self._lock:
            packed = self._gzipped.get(response.body)
        if packed is None:
            packed = gzip_bytes(response.body)
            with self._lock:
                if len(self._gzipped) >= 256:
                    self._gzipped.clear()
                self._gzipped[response.body] = packed
        headers = response.headers + (("Content-Encoding", "gzip"), ("Vary", "Accept-Encoding"))
        return dataclasses.replace(response, body=packed, headers=headers)

    def _pause(self, seconds: float) -> bool:
        """Sleeps, unless the server is stopping; False when cut short."""
        return not self._stopping.wait(seconds)

    def _connection_opened(self, connection) -> None:
        with self._lock:
            self._connections.add(connection)

    def _connection_closed(self, connection) -> None:
        with self._lock:
            self._connections.discard(connection)
