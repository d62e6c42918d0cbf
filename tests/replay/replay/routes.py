"""What each endpoint answers (fc, getcrumb, chart, quoteSummary, v7 quote, search, consent) from the
fixtures under the scenario in force, and what a rule's chart or fault is applied to."""

from __future__ import annotations

from typing import Callable

from replay.chart import ChartRecording, chart_response
from replay.consent import consent_step_key, rewrite_location, usable_cookie
from replay.fixtures import Fixtures
from replay.responses import (HTML_TYPE, INVALID_COOKIE, INVALID_CRUMB, NOT_FOUND, TEXT_TYPE, Response,
                              json_response, yahoo_error)
from replay.routing import Request
from replay.scenario import Rule, Scenario
from replay.summary import summary_response

FC_PAGE_HTML = "<!DOCTYPE html><html><head><title>Yahoo</title></head><body>404 Not Found</body></html>"
QUOTE_PAGE_HTML = "<!DOCTYPE html><html><head><title>{symbol} - Yahoo Finance</title></head><body></body></html>"


class Routes:
    """The answer to each endpoint. Keeps no state of its own (the fixtures are read-only and the
    scenario is passed in), so safe from any thread."""

    def __init__(self, fixtures: Fixtures, own_host: Callable[[], str]):
        """own_host: "127.0.0.1:<port>" of the running server, for a request without a Host."""
        self.fixtures = fixtures
        self._own_host = own_host
        self._table = {"fc": self.fc, "getcrumb": self.getcrumb, "chart": self.chart,
                       "quoteSummary": self.quote_summary, "quote": self.quote, "search": self.search,
                       "consent": self.consent, "other": lambda req, scenario: NOT_FOUND}

    def answer(self, req: Request, scenario: Scenario) -> Response:
        """The recorded answer to req's endpoint."""
        return self._table[req.endpoint](req, scenario)

    def rule_answer(self, rule: Rule, req: Request, scenario: Scenario) -> Response:
        """The answer when rule applies to req: its fixed response, its chart, or the normal answer
        that its fault will break."""
        if rule.fixed is not None:
            return rule.fixed
        if rule.kind == "chart":
            return self.chart(req, scenario, rule.chart and [rule.chart])
        if rule.kind == "no_bars":
            return self.chart(req, scenario, no_bars=True)
        return self.answer(req, scenario)

    def crumb(self, scenario: Scenario) -> str:
        return scenario.crumb if scenario.crumb is not None else self.fixtures.crumbs[scenario.auth]

    def _cookie(self, set_cookie: str, req: Request, scenario: Scenario) -> str:
        # Over https with the real host names a client keeps Domain=.yahoo.com and Secure cookies.
        if scenario.raw_cookies or req.yahoo_host:
            return set_cookie
        return usable_cookie(set_cookie)

    def _session_error(self, req: Request, scenario: Scenario) -> Response | None:
        cookies = req.cookies()
        if not (cookies.get("A3") or cookies.get("A1")):
            return INVALID_COOKIE
        if req.query.get("crumb") != self.crumb(scenario):
            return INVALID_CRUMB
        return None

    def fc(self, req: Request, scenario: Scenario) -> Response:
        # fc.yahoo.com answers 404 either way; only the basic flow gets a cookie from it.
        headers = ()
        if scenario.auth == "fc":
            headers = (("Set-Cookie", self._cookie(self.fixtures.fc_cookie, req, scenario)),)
        return Response(404, FC_PAGE_HTML.encode(), HTML_TYPE, headers)

    def getcrumb(self, req: Request, scenario: Scenario) -> Response:
        cookies = req.cookies()
        if not (cookies.get("A3") or cookies.get("A1")):
            return INVALID_COOKIE
        return Response(200, self.crumb(scenario).encode(), TEXT_TYPE)

    def chart(self, req: Request, scenario: Scenario, recordings=None, no_bars=False) -> Response:
        symbol = req.symbols[0] if req.symbols else ""
        recordings = recordings or scenario.charts.get(symbol) or self.fixtures.charts.get(symbol)
        if not recordings:
            if not no_bars:
                return self.fixtures.unknown_chart
            recordings = [ChartRecording.placeholder(symbol)]
        return chart_response(recordings, req.query, self.fixtures.renders, no_bars)

    def quote_summary(self, req: Request, scenario: Scenario) -> Response:
        denied = self._session_error(req, scenario)
        if denied:
            return denied
        forms = self.fixtures.summaries.get(req.symbols[0])
        if forms is None:
            return json_response(404, yahoo_error("quoteSummary", "Not Found",
                                                  f"Quote not found for symbol: {req.symbols[0]}"))
        return summary_response(forms, req.query, self.fixtures.renders)

    def quote(self, req: Request, scenario: Scenario) -> Response:
        denied = self._session_error(req, scenario)
        if denied:
            return denied
        records = {**self.fixtures.quotes, **scenario.quotes}
        found = [records[s] for s in req.symbols if s in records]
        return json_response(200, {"quoteResponse": {"result": found, "error": None}})

    def search(self, req: Request, scenario: Scenario) -> Response:
        # No cookie or crumb: Yahoo's search answers without them.
        recorded = self.fixtures.searches.get(req.symbols[0].lower() if req.symbols else "")
        return recorded[1] if recorded else self.fixtures.empty_search

    def consent(self, req: Request, scenario: Scenario) -> Response:
        chain = self.fixtures.consent.get(scenario.auth, {})
        step = chain.get(consent_step_key(req.method, req.path, req.query))
        if step is None:
            if req.path.startswith("/quote/"):
                return Response(200, QUOTE_PAGE_HTML.format(symbol=req.symbols[0]).encode(), HTML_TYPE)
            return NOT_FOUND
        locations = step.headers.get("location", [])
        if not req.yahoo_host:  # the next hop must come back here, not go to Yahoo
            base = "http://" + req.headers.get("host", self._own_host())
            locations = [rewrite_location(loc, base) for loc in locations]
        headers = [("Location", loc) for loc in locations]
        headers += [("Set-Cookie", self._cookie(c, req, scenario)) for c in step.headers.get("set-cookie", [])]
        content_type = step.headers.get("content-type", [None])[0]
        return Response(step.status, (step.text or "").encode(), content_type, tuple(headers))
