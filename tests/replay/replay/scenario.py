"""Scenarios: what the server is told to do beyond replaying. Scenario holds the auth flow, the
crumb, synthetic charts, the throttle and the rules; Rule matches requests and says what
happens to them (a fixed answer, a chart, or a broken delivery)."""

from __future__ import annotations

import base64
import json
import os
from pathlib import Path

from replay.chart import ChartRecording
from replay.config import check_keys
from replay.fixtures import AUTH_MODES
from replay.responses import (EDGE_THROTTLE_TEXT, HTML_TYPE, JSON_TYPE, NON_JSON_TEXT, OUTAGE_HTML, TEXT_TYPE,
                              UPSTREAM_ERROR_TEXT, Delivery, Response, dumps)
from replay.routing import ENDPOINTS, Request
from replay.throttle import Throttle

RESPONSE_PRESETS = {  # kind -> (status, body, content type)
    "throttle": (429, EDGE_THROTTLE_TEXT, TEXT_TYPE),
    "upstream_error": (502, UPSTREAM_ERROR_TEXT, TEXT_TYPE),
    "outage": (503, OUTAGE_HTML, HTML_TYPE),
    "non_json": (200, NON_JSON_TEXT, JSON_TYPE),
}
CHART_KINDS = ("no_bars", "chart")
FAULT_KINDS = ("truncate", "stall", "reset", "drop", "endless", "drip")
RULE_KINDS = (*RESPONSE_PRESETS, *CHART_KINDS, *FAULT_KINDS)


def _number(config, name, default, kind=float):
    value = config.get(name, default)
    if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0):
        raise ValueError(f"rule {name} must be a non-negative number: {value!r}")
    return None if value is None else kind(value)


class Rule:
    """One scenario rule: which requests it matches and what it does to them (see README.md).

    Counters are guarded by the owning server's lock."""

    KEYS = ("path", "endpoint", "symbol", "method", "query", "skip", "times", "delay", "kind",
            "status", "body", "body_base64", "json", "content_type", "headers", "chart", "seconds", "bytes",
            "fraction")

    def __init__(self, config: dict):
        check_keys(config, self.KEYS, "rule")
        self.kind = config.get("kind")
        if self.kind is not None and self.kind not in RULE_KINDS:
            raise ValueError(f"unknown rule kind {self.kind!r}")
        self.path = config.get("path", "")
        self.endpoint = config.get("endpoint")
        if self.kind in CHART_KINDS and not self.path and self.endpoint is None:
            self.endpoint = "chart"
        if self.endpoint is not None and self.endpoint not in ENDPOINTS:
            raise ValueError(f"unknown endpoint {self.endpoint!r}")
        self.symbol = config.get("symbol")
        self.method = config.get("method")
        self.query = config.get("query") or {}
        if not isinstance(self.query, dict) or not all(isinstance(v, str) for v in self.query.values()):
            raise ValueError("rule query must map parameter names to texts")
        self.skip = _number(config, "skip", 0, int)
        self.times = _number(config, "times", None, int)
        self.delay = _number(config, "delay", 0.0)
        self.hold = _number(config, "seconds", None)  # None: 30 s for a stall, no wait for a reset
        self.cut_bytes = _number(config, "bytes", None, int)
        self.fraction = _number(config, "fraction", 0.5)
        self.fixed = self._fixed_response(config)
        if self.kind in CHART_KINDS and self.fixed is not None:
            raise ValueError(f"rule kind {self.kind!r} cannot carry a status or body")
        self.chart = ChartRecording.from_body(config.get("chart"), "rule chart") if self.kind == "chart" else None
        self.terminal = self.fixed is not None or self.kind is not None
        self.seen = 0
        self.applied = 0

    def _fixed_response(self, config) -> Response | None:
        status, body, content_type = RESPONSE_PRESETS.get(self.kind, (None, None, None))
        if "json" in config:
            body, content_type = dumps(config["json"]), JSON_TYPE
        elif "body" in config:
            if not isinstance(config["body"], str):
                raise ValueError("rule body must be a string (use json for JSON values)")
            body, content_type = config["body"], content_type or TEXT_TYPE
        elif "body_base64" in config:
            try:
                body = base64.b64decode(config["body_base64"], validate=True)
            except (TypeError, ValueError) as err:
                raise ValueError(f"rule body_base64 is not base64: {err}") from None
            content_type = content_type or TEXT_TYPE
        status = config.get("status", status)
        if status is not None and (isinstance(status, bool) or not isinstance(status, int)):
            raise ValueError(f"rule status must be an integer: {status!r}")
        if status is None and body is None:
            return None
        headers = []
        for name, values in (config.get("headers") or {}).items():
            headers += [(name, v) for v in (values if isinstance(values, list) else [values])]
        body = body.encode("utf-8") if isinstance(body, str) else body or b""
        return Response(status or 200, body, config.get("content_type", content_type or TEXT_TYPE),
                        tuple(headers))

    def take(self, req: Request) -> bool:
        """Whether the rule applies to req, counting it against skip and times."""
        if not (req.path.startswith(self.path)
                and self.endpoint in (None, req.endpoint)
                and (self.symbol is None or self.symbol in req.symbols)
                and self.method in (None, req.method)
                and all(req.query.get(name) == value for name, value in self.query.items())):
            return False
        self.seen += 1
        if self.seen <= self.skip or (self.times is not None and self.applied >= self.times):
            return False
        self.applied += 1
        return True

    def delivery(self, response: Response, delay: float) -> Delivery:
        if self.kind not in FAULT_KINDS:
            return Delivery(delay)
        size = len(response.body)
        defaults = {"truncate": int(size * self.fraction), "stall": 8, "reset": size // 2, "drop": 0, "endless": 0,
                    "drip": 2}
        cut = self.cut_bytes if self.cut_bytes is not None else defaults[self.kind]
        hold = self.hold if self.hold is not None else {"stall": 30.0, "drip": 600.0}.get(self.kind, 0.0)
        return Delivery(delay, self.kind, max(0, min(cut, size - 1)), hold)


class Scenario:
    """What the server is told to do beyond replaying: auth flow, crumb, synthetic charts and v7
    quote records, rules."""

    KEYS = ("auth", "crumb", "raw_cookies", "gzip", "charts", "quotes", "rules", "throttle")

    def __init__(self, config=None):
        if config is None:
            config = {}
        elif isinstance(config, list):
            config = {"rules": config}
        check_keys(config, self.KEYS, "scenario")
        self.auth = config.get("auth", "fc")
        if self.auth not in AUTH_MODES:
            raise ValueError(f"unknown auth flow {self.auth!r}")
        self.crumb = config.get("crumb")  # None: the crumb recorded with the auth flow
        if self.crumb is not None and not isinstance(self.crumb, str):
            raise ValueError("crumb must be a string")
        self.raw_cookies = bool(config.get("raw_cookies", False))
        self.gzip = config.get("gzip")  # None: as the server was started
        if self.gzip is not None and not isinstance(self.gzip, bool):
            raise ValueError("gzip must be true or false")
        charts = config.get("charts") or {}
        if not isinstance(charts, dict):
            raise ValueError("charts must map symbols to chart bodies")
        self.charts = {symbol: [ChartRecording.from_body(body, f"chart for {symbol}")]
                       for symbol, body in charts.items()}
        quotes = config.get("quotes") or {}
        if not isinstance(quotes, dict) or not all(isinstance(q, dict) for q in quotes.values()):
            raise ValueError("quotes must map symbols to v7 quote records")
        self.quotes = quotes
        rules = config.get("rules") or []
        if not isinstance(rules, list):
            raise ValueError("rules must be a list")
        self.rules = [Rule(rule) for rule in rules]
        throttle = config.get("throttle")
        self.throttle = None if throttle is None else Throttle(throttle)

    def pick(self, req: Request) -> tuple[Rule | None, float]:
        """The first terminal rule that applies to req, and the delay of every rule that applied.

        Rules without an action only add their delay and let matching go on."""
        delay = 0.0
        for rule in self.rules:
            if rule.take(req):
                delay += rule.delay
                if rule.terminal:
                    return rule, delay
        return None, delay


def scenario_config(scenarios):
    """A scenario given as the path of a JSON file, read; any other form as it is."""
    if isinstance(scenarios, (str, os.PathLike)):
        return json.loads(Path(scenarios).read_text(encoding="utf-8"))
    return scenarios
