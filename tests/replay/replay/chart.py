"""Chart answers (/v8/finance/chart/{SYM}): a recorded or synthetic chart result cut to the
requested window and event kinds, chosen among a symbol's recordings by interval and coverage."""

from __future__ import annotations

import bisect
import datetime
import re
from dataclasses import dataclass

from replay.responses import RenderCache, Response, json_response, new_key, yahoo_error

EVENT_NAMES = {"div": "dividends", "split": "splits",
               "capitalGain": "capitalGains", "capitalGains": "capitalGains"}

# `range` is approximated in calendar days back from the recording's last bar (5d = one week).
RANGE_DAYS = {"1d": 1, "5d": 7, "1mo": 31, "3mo": 92, "6mo": 183,
              "1y": 366, "2y": 731, "5y": 1827, "10y": 3653}


def _within(ts, lo, hi) -> bool:
    return (lo is None or ts >= lo) and (hi is None or ts < hi)


def _event_time(key: str, event) -> int:
    if isinstance(event, dict) and "date" in event:
        return event["date"]
    return int(key)


def _slice_indicators(indicators: dict, i: int, j: int) -> dict:
    """Cuts every per-bar series to bars [i, j); with no bar left each becomes [{}], as Yahoo sends it."""
    if i >= j:
        return {name: [{}] for name in indicators}
    return {name: [{key: values[i:j] if isinstance(values, list) else values
                    for key, values in series.items()} for series in serieses]
            for name, serieses in indicators.items()}


class ChartRecording:
    """One chart result (recorded or synthetic) with its bar times, answering window queries.

    Bar timestamps must be ascending. Read-only after construction."""

    def __init__(self, result: dict, source: str):
        self.key = new_key()
        self.result = result
        self.source = source
        self.timestamps = result.get("timestamp") or []
        meta = result.get("meta") or {}
        self.granularity = meta.get("dataGranularity", "1d")
        self.first_trade = meta.get("firstTradeDate")
        self.last_time = self.timestamps[-1] if self.timestamps else meta.get("regularMarketTime") or 0

    @classmethod
    def from_body(cls, body, source: str) -> ChartRecording:
        """Accepts a whole chart body {"chart":{"result":[…]}} or a single result object."""
        try:
            result = body["chart"]["result"][0] if "chart" in body else body
        except (KeyError, IndexError, TypeError):
            result = None
        if not isinstance(result, dict) or "meta" not in result:
            raise ValueError(f"{source}: not a chart result")
        return cls(result, source)

    @classmethod
    def placeholder(cls, symbol: str) -> ChartRecording:
        return cls({"meta": {"symbol": symbol, "dataGranularity": "1d"},
                    "indicators": {"quote": [{}]}}, f"placeholder {symbol}")

    def span(self, lo, hi) -> tuple[int, int]:
        """Index range of the bars with lo <= ts < hi (None = unbounded)."""
        i = 0 if lo is None else bisect.bisect_left(self.timestamps, lo)
        j = len(self.timestamps) if hi is None else bisect.bisect_left(self.timestamps, hi)
        return i, max(i, j)

    def events_in(self, kinds: frozenset, lo, hi) -> dict:
        out = {}
        for kind, entries in (self.result.get("events") or {}).items():
            if kind in kinds:
                kept = {k: e for k, e in entries.items() if _within(_event_time(k, e), lo, hi)}
                if kept:
                    out[kind] = kept
        return out

    def window(self, lo, hi, kinds: frozenset) -> dict:
        """The result restricted to bars and events in [lo, hi), with only the requested event kinds."""
        i, j = self.span(lo, hi)
        whole = (i, j) == (0, len(self.timestamps))  # untouched, so malformed synthetic arrays survive
        out = {}
        for key, value in self.result.items():
            if key == "timestamp":
                if i < j:
                    out[key] = value if whole else value[i:j]
            elif key == "events":
                events = self.events_in(kinds, lo, hi)
                if events:
                    out[key] = events
            elif key == "indicators":
                out[key] = value if whole else _slice_indicators(value, i, j)
            else:
                out[key] = value
        return out

    def range_start(self, range_: str):
        if range_ == "ytd":
            year = datetime.datetime.fromtimestamp(self.last_time, datetime.timezone.utc).year
            return int(datetime.datetime(year, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
        days = RANGE_DAYS.get(range_)
        return None if days is None else self.last_time - days * 86400 + 1


@dataclass(frozen=True)
class ChartQuery:
    period1: int | None
    period2: int | None
    range: str | None
    interval: str
    events: frozenset

    @classmethod
    def parse(cls, query: dict) -> ChartQuery:
        def period(name):
            value = query.get(name)
            if value is None or value == "":
                return None
            try:
                return int(value)
            except ValueError:
                raise ValueError(f"Invalid input - {name} is not an integer: {value}") from None

        kinds = frozenset(EVENT_NAMES[name] for name in re.split(r"[|,]", query.get("events", ""))
                          if name in EVENT_NAMES)
        return cls(period("period1"), period("period2"), query.get("range") or None,
                   query.get("interval") or "1d", kinds)

    @property
    def has_period(self) -> bool:
        return self.period1 is not None or self.period2 is not None

    def bounds(self, recording: ChartRecording) -> tuple:
        if self.has_period:  # period1/period2 take precedence over range
            return self.period1, self.period2
        if self.range:
            return recording.range_start(self.range), None
        return None, None


def choose_chart(recordings: list, q: ChartQuery) -> ChartRecording:
    candidates = [r for r in recordings if r.granularity == q.interval] or recordings
    if not q.has_period:
        return max(candidates, key=lambda r: (r.last_time, len(r.events_in(q.events, None, None)),
                                              len(r.timestamps)))

    def coverage(r):
        i, j = r.span(q.period1, q.period2)
        return j - i, len(r.events_in(q.events, q.period1, q.period2)), r.last_time

    return max(candidates, key=coverage)


def chart_response(recordings: list, query: dict, cache: RenderCache, no_bars=False) -> Response:
    try:
        q = ChartQuery.parse(query)
    except ValueError as err:
        return json_response(400, yahoo_error("chart", "Bad Request", str(err)))
    recording = choose_chart(recordings, q)
    if no_bars:
        lo = hi = 0
    else:
        if q.period2 is not None and recording.first_trade is not None and q.period2 <= recording.first_trade:
            return json_response(400, yahoo_error(
                "chart", "Bad Request",
                f"Data doesn't exist for startDate = {q.period1 or 0}, endDate = {q.period2}"))
        lo, hi = q.bounds(recording)
    return cache.get((recording.key, lo, hi, q.events), lambda: json_response(
        200, {"chart": {"result": [recording.window(lo, hi, q.events)], "error": None}}))
