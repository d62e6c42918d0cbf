"""The /__control/ endpoints, through which tests in other languages drive a ReplayServer: set
or reset the scenario, read the request log, counts and throttle counters, move the clock."""

from __future__ import annotations

import json

from replay.config import check_keys
from replay.responses import Response, json_response


def answer(server, method: str, path: str, query: dict, body: bytes) -> Response:
    """The answer of server (a ReplayServer) to a control request; 404 for an unknown one, 400
    for one it refuses."""
    route = ROUTES.get((method, path))
    if route is None:
        return json_response(404, {"error": f"unknown control request {method} {path}"})
    try:
        return route(server, query, body)
    except ValueError as err:  # includes malformed JSON
        return json_response(400, {"error": str(err)})


def _scenario(server, query, body) -> Response:
    server.set_scenario(json.loads(body or b"{}"))
    return json_response(200, {"ok": True})


def _reset(server, query, body) -> Response:
    server.clear_scenarios()
    server.reset_counts()
    return json_response(200, {"ok": True})


def _requests(server, query, body) -> Response:
    return json_response(200, server.requests())


def _throttle(server, query, body) -> Response:
    return json_response(200, server.throttle_counts())


def _clock(server, query, body) -> Response:
    config = json.loads(body or b"{}")
    check_keys(config, ("advance",), "clock request")
    advance = config.get("advance", 0)
    if isinstance(advance, bool) or not isinstance(advance, (int, float)):
        raise ValueError(f"advance must be a number of seconds: {advance!r}")
    server.advance_clock(advance)
    return json_response(200, {"now": server.throttle_now()})


def _count(server, query, body) -> Response:
    return json_response(200, {"count": server.count(query.get("path", ""), query.get("endpoint"),
                                                     query.get("symbol"))})


ROUTES = {("POST", "/__control/scenario"): _scenario,
          ("POST", "/__control/reset"): _reset,
          ("GET", "/__control/requests"): _requests,
          ("GET", "/__control/count"): _count,
          ("GET", "/__control/throttle"): _throttle,
          ("POST", "/__control/clock"): _clock}
