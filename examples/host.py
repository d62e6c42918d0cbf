#!/usr/bin/env python3
"""An example host of marketdata-service, using the Python standard library only.

It starts the service as a child process, sends several requests at once without waiting
(pipelined), matches each answer to its request by id, treats {"ok": false} as a per-request
failure, and turns split-adjusted closes back into the prices that actually traded.

    python3 examples/host.py [--service PATH] [TICKER ...]

Offline, against the recorded answers:
    scripts/replay-server            # prints PORTFOLIO_YF_BASE_URL=http://127.0.0.1:8123
    PORTFOLIO_YF_BASE_URL=http://127.0.0.1:8123 python3 examples/host.py
"""

import argparse
import json
import shutil
import subprocess
import sys
from itertools import count


class MarketData:
    """The service as a child process. Answers come in request order, one line each; matching
    them by id keeps the host correct even if it sends from several places."""

    def __init__(self, path: str):
        # stderr is inherited: the service writes nothing there in normal operation.
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     encoding="utf-8", bufsize=1)
        self.ids = count(1)

    def send(self, method: str, **params) -> int:
        """Writes one request line and returns its id, without waiting for the answer."""
        request_id = next(self.ids)
        self.proc.stdin.write(json.dumps({"id": request_id, "method": method, "params": params}) + "\n")
        return request_id

    def collect(self, ids) -> dict:
        """Reads answers until every id in `ids` has one; returns {id: answer}."""
        self.proc.stdin.flush()
        wanted, answers = set(ids), {}
        while wanted - answers.keys():
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the service ended before answering")
            answer = json.loads(line)
            answers[answer["id"]] = answer
        return answers

    def close(self) -> int:
        self.proc.stdin.close()  # end of input: the service finishes and exits with status 0
        return self.proc.wait(timeout=30)


def as_traded(rows: list, splits: list) -> list:
    """(date, adjusted close, as-traded close) per row. Yahoo's closes are adjusted for every
    split after their day: a close before a 4:1 split reads a quarter of what traded then, so
    multiply it by the ratio of each split dated after the row."""
    out = []
    for row in rows:
        factor = 1.0
        for split in splits:
            if split["date"] > row["date"]:  # ISO dates compare as text
                factor *= split["ratio"]
        out.append((row["date"], row["close"], row["close"] * factor))
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--service", default=shutil.which("marketdata-service") or "marketdata-service",
                        help="the service executable (default: marketdata-service on PATH)")
    parser.add_argument("tickers", nargs="*", default=["AAPL", "NOSUCH"])
    args = parser.parse_args()

    service = MarketData(args.service)
    try:
        # Everything is sent first; the service answers one after another meanwhile. (A host
        # sending thousands at once should read while it writes, so neither pipe fills up.)
        quotes = {t: service.send("quote", ticker=t) for t in args.tickers}
        before = service.send("history", ticker="AAPL", **{"from": "2020-01-01", "to": "2020-01-03"})
        after = service.send("history", ticker="AAPL", **{"from": "2020-08-27", "to": "2020-09-03"})
        profile = service.send("profile", ticker="QQQ")
        answers = service.collect([*quotes.values(), before, after, profile])

        failed = 0
        for ticker, request_id in quotes.items():
            answer = answers[request_id]
            if answer["ok"]:
                q = answer["result"]
                print(f"quote {ticker}: {q['price']} {q['currency']} (previous close {q['previousClose']})")
            else:  # one symbol failing is an answer like any other; the service goes on
                failed += 1
                print(f"quote {ticker} failed: {answer['error']}")

        for request_id in (before, after):
            answer = answers[request_id]
            if not answer["ok"]:
                print(f"history failed: {answer['error']}")
                failed += 1
                continue
            result = answer["result"]
            splits = ", ".join(f"{s['date']} {s['ratio']:g}:1" for s in result["splits"]) or "none"
            print(f"history {result['ticker']} (splits: {splits})")
            for day, close, traded in as_traded(result["rows"], result["splits"]):
                print(f"  {day} close {close:.4f} as traded {traded:.2f}")

        answer = answers[profile]
        if answer["ok"]:
            p = answer["result"]
            print(f"profile {p['ticker']}: {p['name']}, {p['category']}, expense ratio {p['expenseRatio']}")
        else:
            failed += 1
            print(f"profile failed: {answer['error']}")
        print(f"{failed} request(s) answered with ok: false")
    finally:
        status = service.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
