"""Cookies and the consent pages: which consent-chain step a request is, and the rewriting of
recorded Set-Cookie and Location headers for a client on http://127.0.0.1."""

from __future__ import annotations

import re
from urllib.parse import parse_qsl, urlsplit


def consent_step_key(method: str, path: str, query: dict):
    """Names the consent-chain step a request belongs to; None for the quote page itself.

    Recorded and live requests map to the same key, so a chain is only its list of files. Quote
    pages and guce hops are told apart by the redirect counter Yahoo carries in the URL
    (guccounter / _guc_consent_skip), directly or inside guce's `done` URL."""
    def stage(q):
        return "skip" if "_guc_consent_skip" in q else q.get("guccounter", "0")

    if path.startswith("/quote/"):
        return None if path.endswith("/") else (method, "quote", stage(query))
    if path == "/consent":
        return (method, "guce", stage(dict(parse_qsl(urlsplit(query.get("done", "")).query))))
    if path in ("/v2/collectConsent", "/copyConsent"):
        return (method, path, "")
    return None


def usable_cookie(set_cookie: str) -> str:
    """Rewrites a recorded Set-Cookie so that a client talking to http://127.0.0.1 keeps it.

    Domain=.yahoo.com does not match 127.0.0.1 and Secure cookies are refused over plain http,
    so both go. Expires goes when Max-Age is present (Max-Age wins anyway), because the recorded
    dates are in the past now."""
    name_value, *attributes = [part.strip() for part in set_cookie.split(";")]
    names = {a.split("=", 1)[0].strip().lower() for a in attributes}
    drop = {"domain", "secure"} | ({"expires"} if "max-age" in names else set())
    kept = [a for a in attributes if a and a.split("=", 1)[0].strip().lower() not in drop]
    return "; ".join([name_value, *kept])


def rewrite_location(location: str, base: str) -> str:
    """Points a redirect at any Yahoo host to the replay server, keeping path and query."""
    return re.sub(r"^https?://[^/]*yahoo\.com(?=/|$)", base, location)


def consent_chain(read, files: list) -> dict:
    """The steps of one consent chain by consent_step_key, read(rel) giving each file's Recording."""
    steps = {}
    for rel in files:
        recording = read(rel)
        url = urlsplit(recording.url)
        key = consent_step_key(recording.method, url.path, dict(parse_qsl(url.query)))
        if key is None or key in steps:
            raise ValueError(f"{rel}: not a distinct consent step")
        steps[key] = recording
    return steps
