#!/usr/bin/env python3
"""quote_bulk of many symbols through the replay server with latency added to every answer: asked
of Yahoo's v7 quote (a fresh process's first call, which fetches the cookie and crumb, and a later
call of the same process), with v7 failing (404: every symbol through the chart), and with v7
knowing none of the symbols, beside the same quotes asked as one `quote` request each, all
written at once; then the peak resident memory of a quote_bulk of many more symbols.

v7: each call's wall time in round trips (wall / latency) and its requests by endpoint. The
first call sends the cookie request, getcrumb and ceil(N / 50) v7 requests side by side: 3
round trips and 4 requests for 100 symbols; a later call only the v7 requests. With v7 failing,
the first call pays those round trips and then the chart path, a later call (v7 resting) only
the chart path.

Each run starts a fresh marketdata-service with an empty cache folder. A first request of an
unknown method sets the process and its client up without touching the network; then the
requests are timed, from writing them to reading the last answer. With N symbols, C lookups at
once (8 unless --concurrency says) and L seconds per answer, the ideal of quote_bulk is
ceil(N / C) * L and the target at most 1.5 times that; `quote` requests are answered one after
another, so N of them take about N * L. The symbols are distinct synthetic ones (Q0000, ...: a
repeated symbol is asked once); every run checks that each was answered and cost one chart
request.

Memory: the peak resident set (VmHWM) of a fresh process after its set-up, after a quote_bulk of
--symbols symbols and after one of --memory-symbols, without added latency. A process that held
every chart answer of a request would grow with the symbols by their bodies (a few KB each);
what grows is the answer line and its entries.

With --tls the service reaches the replay server as it reaches Yahoo: HTTPS and HTTP/2 to the
real host names, through the local TLS front (tests/replay/tls_rig.py).

Usage: quote_bulk_bench.py [BINARY] [--symbols 100] [--latency 0.1] [--runs 5] [--concurrency C]
                           [--memory-symbols 2000] [--tls]
"""

import contextlib
import json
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
from history_bench import synthetic_chart


def tickers(n):
    """Distinct symbols (a repeated one is asked once), each with a synthetic month of bars."""
    return [f"Q{i:04d}" for i in range(n)]


def charts(n):
    return {"charts": {t: synthetic_chart(t, 22) for t in tickers(n)}}


def v7_records(n):
    """A v7 record of each symbol, as Yahoo sends it a minute after the last trade."""
    records = {}
    for t in tickers(n):
        closes = synthetic_chart(t, 22)["indicators"]["quote"][0]["close"]
        records[t] = {"symbol": t, "quoteType": "EQUITY", "currency": "USD",
                      "regularMarketPrice": closes[-1], "regularMarketPreviousClose": closes[-2],
                      "regularMarketTime": int(time.time()) - 60, "exchangeTimezoneName": "America/New_York"}
    return records


V7_FAILS = [{"endpoint": "quote", "status": 404, "json": {"finance": {"result": None, "error": {
    "code": "Not Found", "description": "HTTP 404 Not Found"}}}}]


def peak_rss_kb(pid):
    """The peak resident set of a process so far (VmHWM), in KB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


class Bench:
    def __init__(self, replay, front):
        self.replay, self.front = replay, front

    def fresh_service(self):
        self.replay.wait_idle()
        self.replay.reset_counts()
        svc = service.Service(env=self.front.env()) if self.front else \
            service.Service(base_url=self.replay.base_url)
        svc.call({"id": 0, "method": "warm_up"})
        return svc

    def check_charts(self, n):
        charts = self.replay.count(endpoint="chart")
        if charts != n:
            sys.exit(f"{charts} chart requests for {n} symbols")

    def bulk(self, n, params):
        """Seconds for one quote_bulk of n symbols, and the process's peak RSS after it."""
        svc = self.fresh_service()
        try:
            start = time.perf_counter()
            answer = svc.call({"id": 1, "method": "quote_bulk", "params": {"tickers": tickers(n), **params}},
                              timeout=600)
            wall = time.perf_counter() - start
            rss = peak_rss_kb(svc.proc.pid)
        finally:
            svc.close()
        failed = [e for e in answer.get("result", []) if not e["ok"]]
        if not answer["ok"] or failed or len(answer["result"]) != n:
            sys.exit(f"quote_bulk failed: {answer.get('error') or failed[:1]}")
        self.check_charts(n)
        return wall, rss

    def first_and_later(self, n, params):
        """Seconds and requests by endpoint of a fresh process's first quote_bulk of n symbols and
        of a second one right after it."""
        svc = self.fresh_service()
        out = []
        try:
            for call in (1, 2):
                self.replay.wait_idle()
                self.replay.reset_counts()
                start = time.perf_counter()
                answer = svc.call({"id": call, "method": "quote_bulk",
                                   "params": {"tickers": tickers(n), **params}}, timeout=600)
                wall = time.perf_counter() - start
                if not answer["ok"] or not all(e["ok"] for e in answer["result"]):
                    sys.exit(f"quote_bulk failed: {answer}")
                endpoints = {}
                for r in self.replay.requests():
                    endpoints[r["endpoint"]] = endpoints.get(r["endpoint"], 0) + 1
                out.append((wall, endpoints))
        finally:
            svc.close()
        return out

    def quotes(self, n):
        """Seconds for n quote requests written at once, until the last answer is read."""
        svc = self.fresh_service()
        try:
            lines = b"".join(json.dumps({"id": i, "method": "quote", "params": {"ticker": t}}).encode() + b"\n"
                             for i, t in enumerate(tickers(n)))
            start = time.perf_counter()
            svc.send_raw(lines)
            answers = [json.loads(svc.read_line(600)) for _ in range(n)]
            wall = time.perf_counter() - start
        finally:
            svc.close()
        if not all(a["ok"] for a in answers):
            sys.exit(f"quote failed: {next(a for a in answers if not a['ok'])}")
        self.check_charts(n)
        return wall

    def baseline_rss(self):
        svc = self.fresh_service()
        try:
            return peak_rss_kb(svc.proc.pid)
        finally:
            svc.close()



def main():
    parser = bench_cli.latency_parser()
    parser.add_argument("--symbols", type=int, default=100)
    parser.add_argument("--concurrency", type=int, help="default: the service's own (8)")
    parser.add_argument("--memory-symbols", type=int, default=2000)
    args = bench_cli.parse(parser)

    params = {} if args.concurrency is None else {"concurrency": args.concurrency}
    at_once = args.concurrency or 8
    ideal = math.ceil(args.symbols / at_once) * args.latency
    transport = "HTTPS + HTTP/2 through the TLS front" if args.tls else "plain HTTP"

    with yahoo_replay.ReplayServer(service.FIXTURES, scenarios=charts(args.symbols), latency=args.latency) as replay, \
            (tls_rig.TlsRig(replay) if args.tls else contextlib.nullcontext()) as front:
        bench = Bench(replay, front if args.tls else None)
        v7 = {}
        for name, scenario in (("v7 answers", {**charts(args.symbols), "quotes": v7_records(args.symbols)}),
                               ("v7 fails (404)", {**charts(args.symbols), "rules": V7_FAILS})):
            replay.set_scenario(scenario)
            v7[name] = [bench.first_and_later(args.symbols, params) for _ in range(args.runs)]
        replay.clear_scenarios()
        bulk_walls = [bench.bulk(args.symbols, params)[0] for _ in range(args.runs)]
        quote_walls = [bench.quotes(args.symbols) for _ in range(max(1, args.runs // 2))]

    with yahoo_replay.ReplayServer(service.FIXTURES, scenarios=charts(max(args.symbols, args.memory_symbols))) as replay, \
            (tls_rig.TlsRig(replay) if args.tls else contextlib.nullcontext()) as front:
        bench = Bench(replay, front if args.tls else None)
        rss = {0: bench.baseline_rss()}
        for n in (args.symbols, args.memory_symbols):
            rss[n] = bench.bulk(n, params)[1]

    print(f"{args.symbols} symbols, {args.latency * 1000:.0f} ms added per answer, {transport}, "
          f"fresh processes")
    for name, runs in v7.items():
        for call, what in ((0, "first call"), (1, "later call")):
            walls = [run[call][0] for run in runs]
            wall = statistics.median(walls)
            endpoints = runs[0][call][1]
            asked = ", ".join(f"{k} {v}" for k, v in sorted(endpoints.items()))
            print(f"  quote_bulk, {name}, {what} ({args.runs} runs): median {ms(wall)} "
                  f"({wall / args.latency:.1f} round trips), min {ms(min(walls))}, max {ms(max(walls))}; "
                  f"{sum(endpoints.values())} requests ({asked})")
    print(f"  quote_bulk, v7 knows none, {at_once} at once ({args.runs} runs): median {ms(statistics.median(bulk_walls))}, "
          f"min {ms(min(bulk_walls))}, max {ms(max(bulk_walls))}; ideal {ms(ideal)}, "
          f"target <= {ms(1.5 * ideal)} ({statistics.median(bulk_walls) / ideal:.2f}x the ideal)")
    print(f"  {args.symbols} quote requests written at once ({len(quote_walls)} runs): "
          f"median {ms(statistics.median(quote_walls))} "
          f"({statistics.median(quote_walls) / statistics.median(bulk_walls):.1f}x quote_bulk)")
    print(f"peak resident memory (VmHWM), no added latency, {transport}:")
    for n, kb in rss.items():
        what = "after set-up" if n == 0 else f"after quote_bulk of {n} symbols"
        print(f"  {what}: {kb / 1024:.1f} MB")


if __name__ == "__main__":
    main()
