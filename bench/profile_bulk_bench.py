#!/usr/bin/env python3
"""profile_bulk of many symbols through the replay server with latency added to every response.

Each run starts a fresh marketdata-service with an empty cache folder, so the run pays for the
cookie and the crumb once. A first request of an unknown method sets the process and its client
up without touching the network; then one profile_bulk request is timed, from writing it to
reading its answer. The HTTP requests the replay server saw are reported too.
With N symbols, C workers and L seconds per response, the ideal is N / C * L for the profiles,
plus 2 * L for the cookie and crumb fetched before them; the target is 1.5 * N / C * L and
exactly N + 2 requests.

With --tls the service reaches the replay server as it reaches Yahoo: HTTPS and HTTP/2 to the
real host names, through the local TLS front (tests/replay/tls_rig.py); the connections the
front saw per host are reported too (one per host is the aim).

Usage: profile_bulk_bench.py [BINARY] [--symbols 100] [--concurrency 20] [--latency 0.1] [--runs 5]
                             [--tls]
"""

import contextlib
import statistics
import sys
import time
from collections import Counter
from pathlib import Path

import repo_paths  # noqa: F401 (puts tests/e2e and tests/replay on the import path)

import bench_cli
from bench_cli import ms

import service
import tls_rig
import yahoo_replay

# An equity, an ETF and a fund, recorded in full.
PROFILE_RECORDINGS = ("AAPL", "QQQ", "0P000071W8.TO")


def distinct_profiles(count):
    """Distinct profile symbols P000, P001, ... (a repeated symbol is asked once) and the
    replay server's rules that answer them: each with the whole raw quoteSummary recording of
    one of PROFILE_RECORDINGS in turn."""
    bodies = [yahoo_replay.load_recording(Path(service.FIXTURES) / yahoo_replay.QUOTE_SUMMARY_RECORDINGS[s]["raw"]).json
              for s in PROFILE_RECORDINGS]
    tickers = [f"P{i:03d}" for i in range(count)]
    rules = [{"endpoint": "quoteSummary", "symbol": t, "json": bodies[i % len(bodies)]} for i, t in enumerate(tickers)]
    return tickers, rules


def main():
    parser = bench_cli.latency_parser()
    parser.add_argument("--symbols", type=int, default=100)
    parser.add_argument("--concurrency", type=int, default=20)
    args = bench_cli.parse(parser)

    tickers, rules = distinct_profiles(args.symbols)
    request = {"id": 1, "method": "profile_bulk",
               "params": {"tickers": tickers, "concurrency": args.concurrency}}
    target = 1.5 * args.symbols / args.concurrency * args.latency
    walls, counts, connections = [], [], []
    with yahoo_replay.ReplayServer(service.FIXTURES, scenarios={"rules": rules}, latency=args.latency) as replay, \
            (tls_rig.TlsRig(replay) if args.tls else contextlib.nullcontext()) as front:
        for _ in range(args.runs):
            replay.reset_counts()
            if args.tls:
                front.clear_log()
                svc = service.Service(env=front.env())
            else:
                svc = service.Service(base_url=replay.base_url)
            try:
                svc.call({"id": 0, "method": "warm_up"})
                start = time.perf_counter()
                answer = svc.call(request, timeout=120)
                walls.append(time.perf_counter() - start)
            finally:
                svc.close()
            failed = [e for e in answer.get("result", []) if not e["ok"]]
            if not answer["ok"] or failed:
                sys.exit(f"profile_bulk failed: {answer.get('error') or failed[0]}")
            counts.append(Counter(r["endpoint"] for r in replay.requests()))
            if args.tls:
                log = front.access_log(wait_for=args.symbols + 2)
                connections.append({host: len(c) for host, c in front.connections(log).items()})

    print(f"profile_bulk: {args.symbols} symbols, concurrency {args.concurrency}, "
          f"{args.latency * 1000:.0f} ms per response, {args.runs} fresh processes, "
          f"{'HTTPS + HTTP/2 through the TLS front' if args.tls else 'plain HTTP'}")
    print(f"  wall: median {statistics.median(walls) * 1000:.0f} ms, "
          f"min {min(walls) * 1000:.0f} ms, max {max(walls) * 1000:.0f} ms "
          f"(target <= {target * 1000:.0f} ms)")
    for count in sorted({tuple(sorted(c.items())) for c in counts}):
        total = sum(n for _, n in count)
        print(f"  requests: {total} ({', '.join(f'{k} {n}' for k, n in count)}; "
              f"target {args.symbols + 2})")
    for seen in sorted({tuple(sorted(c.items())) for c in connections}):
        print(f"  connections per host: {', '.join(f'{h} {n}' for h, n in seen)}")


if __name__ == "__main__":
    main()
