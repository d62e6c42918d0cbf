"""Writes seed inputs for a fuzz target from the recorded Yahoo answers.

    python3 fuzz/fixture_seeds.py TARGET FIXTURES_DIR OUT_DIR

quote_summary: the quoteSummary bodies. yahoo_session: getcrumb answers, consent pages, redirect
addresses and saved-session files, each behind the selector byte that yahoo_session_fuzz.cc reads.
"""

import json
import sys
from pathlib import Path

# The getcrumb address that yahoo_session_fuzz.cc loads sessions for.
CRUMB_URL = "http://127.0.0.1:8123/v1/test/getcrumb"


def recordings(root: Path):
    """(relative name, response dict or None, Yahoo body text) of every recording."""
    for path in sorted(root.rglob("*.json")):
        text = path.read_text(encoding="utf-8")
        try:
            doc = json.loads(text)
        except ValueError:
            continue
        response = doc.get("response") if isinstance(doc, dict) else None
        if not isinstance(response, dict):
            yield str(path.relative_to(root)), None, text
            continue
        if "bodyJson" in response:
            body = json.dumps(response["bodyJson"], separators=(",", ":"))
        else:
            body = response.get("bodyText") or response.get("body") or ""
        yield str(path.relative_to(root)), response, body


def header_values(response, name):
    values = (response or {}).get("headers", {}).get(name, [])
    return values if isinstance(values, list) else [values]


def quote_summary_seeds(root: Path):
    for name, _, body in recordings(root):
        if "quoteSummary" in name or "profile_api" in name:
            yield name, body.encode()


def session_file(crumb: str, cookie: str) -> bytes:
    """A saved session holding the recorded cookie as a Netscape cookie-file line."""
    name, _, value = cookie.split(";")[0].partition("=")
    line = "\t".join(["127.0.0.1", "FALSE", "/", "FALSE", "0", name, value])
    return json.dumps({"crumbUrl": CRUMB_URL, "crumb": crumb, "cookies": [line]}).encode()


def yahoo_session_seeds(root: Path):
    crumbs = []
    for name, response, body in recordings(root):
        if "getCrumb" not in name or response is None:
            continue
        if name.endswith("getcrumb.json"):
            crumbs.append(body)
            yield name + ".crumb", b"\x00\x00" + body.encode()
        if "<form" in body:
            yield name + ".page", b"\x01" + body.encode()
        for location in header_values(response, "location"):
            yield name + ".location", b"\x02" + location.encode()
    for name, response, _ in recordings(root):
        for cookie in header_values(response, "set-cookie"):
            if cookie.startswith(("A1=", "A3=")):
                yield name + ".session", b"\x03" + session_file(crumbs[0] if crumbs else "haT3oykhHqZ", cookie)
                break


SEEDS = {"quote_summary": quote_summary_seeds, "yahoo_session": yahoo_session_seeds}


def main(argv) -> int:
    target, fixtures, out = argv[1], Path(argv[2]), Path(argv[3])
    out.mkdir(parents=True, exist_ok=True)
    for i, (name, data) in enumerate(SEEDS[target](fixtures)):
        (out / f"{i:03d}-{Path(name).name}").write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
