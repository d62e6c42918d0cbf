#!/usr/bin/env python3
"""dividends_bulk of many symbols through the replay server with latency added to every answer,
against its round-trip floor.

Each run starts a fresh marketdata-service with an empty cache folder. A first request of an
unknown method sets the process and its client up without touching the network; then one
dividends_bulk is timed, from writing it to reading its answer. With N symbols, C lookups at
once (8 unless --concurrency says) and L seconds per answer, the floor is ceil(N / C) * L: the
rounds of answers the lookups cannot do without. The symbols are distinct synthetic ones (D0000,
...: a repeated symbol is asked once), each a monthly chart of 30 years with a quarterly
dividend and a yearly capital gain; every run checks that each symbol got all of its events and
cost one chart request.

With --tls the service reaches the replay server as it reaches Yahoo: HTTPS and HTTP/2 to the
real host names, through the local TLS front (tests/replay/tls_rig.py).

Usage: dividends_bulk_bench.py [BINARY] [--symbols 50] [--latency 0.1] [--runs 5] [--concurrency C]
                               [--tls]
"""

import calendar
import contextlib
import math
import statistics
import sys
import time

import repo_paths  # noqa: F401 (puts tests/e2e and tests/replay on the import path)

import bench_cli
from bench_cli import ms

import service
import tls_rig
import yahoo_replay

YEARS = range(1995, 2025)


def tickers(n):
    return [f"D{i:04d}" for i in range(n)]


def monthly_chart(symbol):
    """A fund's monthly chart: a bar a month, a dividend each quarter, a capital gain each December."""
    stamps = [calendar.timegm((y, m, 1, 5, 0, 0)) for y in YEARS for m in range(1, 13)]
    closes = [20 + (i % 97) * 0.11 for i in range(len(stamps))]

    def event(y, m, amount):
        return str(calendar.timegm((y, m, 1, 5, 0, 0))), {"amount": amount,
                                                          "date": calendar.timegm((y, m, 15, 14, 30, 0))}

    dividends = dict(event(y, m, 0.1 + 0.001 * y % 7) for y in YEARS for m in (3, 6, 9, 12))
    gains = dict(event(y, 12, 0.5 + 0.01 * (y % 5)) for y in YEARS)
    return {"meta": {"currency": "USD", "symbol": symbol, "exchangeTimezoneName": "America/New_York",
                     "instrumentType": "MUTUALFUND", "dataGranularity": "1mo", "firstTradeDate": stamps[0]},
            "timestamp": stamps,
            "events": {"dividends": dividends, "capitalGains": gains},
            "indicators": {"quote": [{"open": closes, "high": closes, "low": closes, "close": closes,
                                      "volume": [0] * len(stamps)}],
                           "adjclose": [{"adjclose": closes}]}}


class Bench:
    def __init__(self, replay, front):
        self.replay, self.front = replay, front

    def run(self, n, params):
        """Seconds for one dividends_bulk of n symbols in a fresh process."""
        self.replay.wait_idle()
        self.replay.reset_counts()
        svc = service.Service(env=self.front.env()) if self.front else \
            service.Service(base_url=self.replay.base_url)
        try:
            svc.call({"id": 0, "method": "warm_up"})
            start = time.perf_counter()
            answer = svc.call({"id": 1, "method": "dividends_bulk", "params": {"tickers": tickers(n), **params}},
                              timeout=600)
            wall = time.perf_counter() - start
        finally:
            svc.close()
        if not answer["ok"]:
            sys.exit(f"dividends_bulk failed: {answer['error']}")
        for symbol, result in answer["result"]["results"].items():
            if (len(result["dividends"]), len(result["capitalGains"])) != (4 * len(YEARS), len(YEARS)):
                sys.exit(f"{symbol}: {len(result['dividends'])} dividends, {len(result['capitalGains'])} gains")
        charts = self.replay.count(endpoint="chart")
        if charts != n:
            sys.exit(f"{charts} chart requests for {n} symbols")
        return wall



def main():
    parser = bench_cli.latency_parser()
    parser.add_argument("--symbols", type=int, default=50)
    parser.add_argument("--concurrency", type=int, help="default: the service's own (8)")
    args = bench_cli.parse(parser)

    params = {} if args.concurrency is None else {"concurrency": args.concurrency}
    at_once = args.concurrency or 8
    floor = math.ceil(args.symbols / at_once) * args.latency
    transport = "HTTPS + HTTP/2 through the TLS front" if args.tls else "plain HTTP"
    scenario = {"charts": {t: monthly_chart(t) for t in tickers(args.symbols)}}

    with yahoo_replay.ReplayServer(service.FIXTURES, scenarios=scenario, latency=args.latency) as replay, \
            (tls_rig.TlsRig(replay) if args.tls else contextlib.nullcontext()) as front:
        bench = Bench(replay, front if args.tls else None)
        walls = [bench.run(args.symbols, params) for _ in range(args.runs)]

    median = statistics.median(walls)
    print(f"{args.symbols} symbols, {args.latency * 1000:.0f} ms added per answer, {transport}, fresh processes")
    print(f"  dividends_bulk, {at_once} at once ({args.runs} runs): median {ms(median)}, min {ms(min(walls))}, "
          f"max {ms(max(walls))}; floor ceil({args.symbols}/{at_once}) x {ms(args.latency)} = {ms(floor)} "
          f"({median / floor:.2f}x the floor)")


if __name__ == "__main__":
    main()
