"""Throttling: Yahoo's per-client limits as token buckets per endpoint class (TokenBucket), and
the scenario's "throttle" object (Throttle) that answers 429 beyond them and escalates."""

from __future__ import annotations

import collections
import math
import threading

from replay.config import check_keys
from replay.responses import EDGE_THROTTLE_TEXT, HTML_TYPE, TEXT_TYPE, Response

# The class whose bucket a request draws on. v7 quote needs the crumb like quoteSummary and is
# limited with it; "other" (unknown paths) is never limited but is refused during an escalation.
THROTTLE_CLASSES = {"chart": "chart", "quoteSummary": "quoteSummary", "quote": "quoteSummary",
                    "fc": "session", "getcrumb": "session", "consent": "session", "other": "other"}
THROTTLE_BODIES = {"edge": EDGE_THROTTLE_TEXT.encode(), "crlf": b"Too Many Requests\r\n"}


def _limit(config, name, what, minimum=0.0):
    value = config.get(name)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < minimum or value != value:
        raise ValueError(f"{what} {name} must be a number of at least {minimum:g}: {value!r}")
    return float(value)


def _retry_after(value, what):
    if value is None or value == "auto":
        return value
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{what} retry_after must be whole seconds, \"auto\" or null: {value!r}")
    return value


class TokenBucket:
    """`rate` tokens a minute, at most `burst` kept; a request takes one or is refused."""

    def __init__(self, rate: float, burst: float):
        self.rate = rate
        self.burst = burst
        self.tokens = burst
        self.updated = None  # the clock reading of the last refill; full until first asked

    def refill(self, now: float) -> None:
        if self.updated is None:
            self.updated = now
        if now > self.updated:
            self.tokens = min(self.burst, self.tokens + (now - self.updated) * self.rate / 60.0)
        self.updated = max(self.updated, now)

    def take(self, now: float) -> bool:
        self.refill(now)
        if self.tokens >= 1.0:
            self.tokens -= 1.0
            return True
        return False

    def wait(self, now: float) -> float:
        """Seconds until the next token (0 when one is there)."""
        self.refill(now)
        return 0.0 if self.tokens >= 1.0 or self.rate <= 0 else (1.0 - self.tokens) * 60.0 / self.rate


class Throttle:
    """The scenario's "throttle" object: a token bucket per endpoint class (chart, quoteSummary,
    session), 429 in one of Yahoo's forms beyond it, and an escalation that refuses every request
    for a while once too many 429s were answered within a window.

    Yahoo limits per address; every caller of the replay server comes from 127.0.0.1, so all of
    them are one client here. Time is the server's throttle clock (ReplayServer.throttle_now),
    passed in by the caller; buckets start full. Thread-safe."""

    KEYS = ("chart", "quoteSummary", "session", "body", "retry_after", "getcrumb_status", "escalation")
    CLASS_KEYS = ("rate", "burst", "body", "retry_after")
    ESCALATION_KEYS = ("after", "window", "seconds", "extend")

    def __init__(self, config: dict):
        check_keys(config, self.KEYS, "throttle")
        self.body, self.retry_after = self._form(config, "throttle")
        self.getcrumb_status = config.get("getcrumb_status", 429)
        if self.getcrumb_status not in (200, 429):
            raise ValueError(f"throttle getcrumb_status must be 200 or 429: {self.getcrumb_status!r}")
        self.buckets, self.forms = {}, {}
        for name in ("chart", "quoteSummary", "session"):
            limits = config.get(name)
            if limits is None:
                continue
            check_keys(limits, self.CLASS_KEYS, f"throttle {name}")
            rate = _limit(limits, "rate", f"throttle {name}")
            burst = _limit(limits, "burst", f"throttle {name}", 1.0) if "burst" in limits else 1.0
            self.buckets[name] = TokenBucket(rate, burst)
            self.forms[name] = self._form(limits, f"throttle {name}", (self.body, self.retry_after))
        escalation = config.get("escalation")
        self.escalate_after = None
        if escalation is not None:
            check_keys(escalation, self.ESCALATION_KEYS, "throttle escalation")
            self.escalate_after = int(_limit(escalation, "after", "throttle escalation", 1.0))
            self.escalate_window = _limit(escalation, "window", "throttle escalation")
            self.escalate_seconds = _limit(escalation, "seconds", "throttle escalation")
            self.escalate_extend = bool(escalation.get("extend", False))
        self._lock = threading.Lock()
        self._recent = collections.deque()  # times of the 429s a bucket answered, for the escalation
        self._escalated_until = None
        self._reset_counters()

    @staticmethod
    def _form(config, what, default=(THROTTLE_BODIES["edge"], None)):
        body = config.get("body")
        if body is not None and body not in THROTTLE_BODIES:
            raise ValueError(f"{what} body must be one of {', '.join(THROTTLE_BODIES)}: {body!r}")
        retry_after = _retry_after(config["retry_after"], what) if "retry_after" in config else default[1]
        return (THROTTLE_BODIES[body] if body else default[0]), retry_after

    def _reset_counters(self) -> None:
        self._counts = {name: {"allowed": 0, "throttled": 0, "refused": 0}
                        for name in ("chart", "quoteSummary", "session", "other")}
        self._escalations = 0

    def reset_counters(self) -> None:
        with self._lock:
            self._reset_counters()

    def admit(self, endpoint: str, now: float) -> Response | None:
        """None when the request may be answered; else the 429 (or getcrumb's 200) to send."""
        name = THROTTLE_CLASSES.get(endpoint, "other")
        with self._lock:
            counts = self._counts[name]
            if self._escalated_until is not None and now < self._escalated_until:
                counts["refused"] += 1
                if self.escalate_extend:
                    self._escalated_until = now + self.escalate_seconds
                body, retry_after = self.forms.get(name, (self.body, self.retry_after))
                return self._refusal(endpoint, body, retry_after, self._escalated_until - now)
            bucket = self.buckets.get(name)
            if bucket is None or bucket.take(now):
                counts["allowed"] += 1
                return None
            counts["throttled"] += 1
            body, retry_after = self.forms[name]
            response = self._refusal(endpoint, body, retry_after, bucket.wait(now))
            self._escalate(now)
            return response

    def _escalate(self, now: float) -> None:
        if self.escalate_after is None:
            return
        self._recent.append(now)
        while self._recent and self._recent[0] <= now - self.escalate_window:
            self._recent.popleft()
        if len(self._recent) >= self.escalate_after:
            self._recent.clear()
            self._escalations += 1
            self._escalated_until = now + self.escalate_seconds

    def _refusal(self, endpoint: str, body: bytes, retry_after, wait: float) -> Response:
        headers = ()
        if retry_after == "auto":
            headers = (("Retry-After", str(max(1, math.ceil(wait)))),)
        elif retry_after is not None:
            headers = (("Retry-After", str(retry_after)),)
        if endpoint == "getcrumb" and self.getcrumb_status == 200:
            return Response(200, body, TEXT_TYPE, headers)  # Yahoo's crumb that is not one
        return Response(429, body, HTML_TYPE, headers)

    def snapshot(self, now: float) -> dict:
        """Counters since the scenario was set (or reset_counts): per class allowed (answered),
        throttled (429 from its bucket) and refused (429 during an escalation), plus the bucket's
        tokens; escalations so far and the seconds left of the current one."""
        with self._lock:
            classes = {}
            for name, counts in self._counts.items():
                entry = dict(counts)
                bucket = self.buckets.get(name)
                if bucket is not None:
                    bucket.refill(now)
                    entry.update(rate=bucket.rate, burst=bucket.burst, tokens=round(bucket.tokens, 6))
                classes[name] = entry
            until = self._escalated_until
            return {"classes": classes, "escalations": self._escalations,
                    "escalated_until": until, "escalation_left": max(0.0, until - now) if until else 0.0,
                    "now": now}
