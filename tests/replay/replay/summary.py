"""quoteSummary answers (/v10/finance/quoteSummary/{SYM}): the requested modules of a symbol's
recording, from the raw or the formatted form."""

from __future__ import annotations

from replay.responses import RenderCache, Response, json_response, new_key, yahoo_error


class SummaryRecording:
    """One quoteSummary recording's modules by name (none when its result is null). Read-only."""

    def __init__(self, body: dict):
        self.key = new_key()
        result = body["quoteSummary"]["result"]
        self.modules: dict = result[0] if result else {}


def summary_response(forms: dict, query: dict, cache: RenderCache) -> Response:
    requested = [m for m in query.get("modules", "").split(",") if m]
    wanted = "raw" if query.get("formatted", "").lower() == "false" else "formatted"
    form = max(forms, key=lambda f: (sum(m in forms[f].modules for m in requested), f == wanted))
    recording = forms[form]
    present = tuple(m for m in recording.modules if m in requested)
    if not present:
        return json_response(404, yahoo_error(
            "quoteSummary", "Not Found",
            f"No fundamentals data found for any of the summaryTypes={query.get('modules', '')}"))
    return cache.get((recording.key, present), lambda: json_response(200, {"quoteSummary": {
        "result": [{m: recording.modules[m] for m in present}], "error": None}}))
